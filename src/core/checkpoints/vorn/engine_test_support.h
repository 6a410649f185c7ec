/*
 * Drives a real VornEngine from a test: scene bytes are written to a file under the engine's root,
 * committed with a built message, then read back by writing the stored revision out to another
 * file. The commit helpers ask the engine for the next revision number first, because the message
 * is built from it. Failures surface as gtest failures, except in the read-back, which returns its
 * error for the caller to check.
 */
#pragma once
// What the engine's unit tests share: small file helpers, a checkpoint
// committed from given bytes, the scene a checkpoint stored and the
// SHA-256 of given bytes. For the *_test.cpp files of this folder only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "src/core/checkpoints/vorn/engine.h"
#include "vorn/src/file/file.h"

namespace app_lib::core::checkpoints::vorn::engine {

namespace fs = std::filesystem;

// A file that can't be opened yields an empty string, just as an empty file does.
inline std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces existing content. The temporary stream closes at the end of its statement, so the bytes
// can be read once this returns.
inline void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Lists direct children only, in no guaranteed order. A directory that can't be opened gives an
// empty list, since the error code overload then returns the end iterator.
inline std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

// Commits the scene bytes as one checkpoint of the given kind.
inline CommittedRevision commit(VornEngine& eng, const std::string& id, std::string_view scene, CheckpointKind kind,
                                const std::string& prompt) {
  // gtest's ASSERT macros need a void function, so this one uses EXPECT and carries on with
  // fallback values after a failure.
  auto n = eng.next_revision_number(id);
  EXPECT_TRUE(n.has_value());
  // The revision number becomes the last digit of the seconds: revision 3 gets
  // 2025-01-01T00:00:03+00:00. The form holds for single-digit revisions.
  auto message = commit_message(kind, prompt, std::nullopt, std::nullopt, n.value_or(1),
                                "2025-01-01T00:00:0" + std::to_string(n.value_or(1)) + "+00:00");
  EXPECT_TRUE(message.has_value());
  const fs::path source = eng.root() / "source.blend";
  put(source, scene);
  auto committed = eng.commit_scene(id, source, message.value_or(""));
  EXPECT_TRUE(committed.has_value()) << (committed ? "" : committed.error().text());
  // After a failed commit the caller gets a default-constructed revision.
  return committed.value_or(CommittedRevision{});
}

// The scene as the checkpoint stored it.
inline std::expected<std::string, VornError> scene_at_revision(VornEngine& eng, const std::string& id,
                                                               const std::string& cid) {
  const fs::path out = eng.root() / ("out-" + cid);
  // Both closures below copy these shared pointers, so the values live as long as the command
  // does.
  auto g = std::make_shared<vorn_revision::interface::VornGlobalArgs>(eng.globals(id));
  auto path = std::make_shared<std::string>(eng.repo_scene_path(id).string());
  auto target = std::make_shared<std::string>(out.string());
  auto rev = std::make_shared<std::string>(cid);
  auto done = run_op<bool>("file::write",
                           [=](EventCallback cb) -> exec::Command {
                             return [=]() mutable {
                               ::vorn::file::VornFileWriteArgs args;
                               args.path = vorn_revision::interface::VornString::from_bytes(*path);
                               args.revision = vorn_revision::interface::VornString::from_bytes(*rev);
                               args.output = vorn_revision::interface::VornString::from_bytes(*target);
                               return ::vorn::file::write_blocking(*g, std::move(args), cb);
                             };
                           },
                           {});
  if (!done) return std::unexpected(done.error());
  std::string bytes = read_bytes(out);
  // The bytes are already in memory, so the root is left without the extra file.
  fs::remove(out);
  return bytes;
}

// Takes the next checkpoint, of a scene of its own, over whatever the store
// holds, and checks that it reads back from the store.
inline void expect_next_checkpoint_reads_back(VornEngine& eng, const std::string& id) {
  auto n = eng.next_revision_number(id);
  // A failed ASSERT leaves this helper only; the calling test continues.
  ASSERT_TRUE(n) << n.error().text();
  auto message =
      commit_message(CheckpointKind::turn, "next", std::nullopt, std::nullopt, *n, "2025-01-02T00:00:00+00:00");
  ASSERT_TRUE(message) << message.error().text();
  const fs::path source = eng.root() / "next.blend";
  put(source, "the next scene");
  auto next = eng.commit_scene(id, source, *message);
  ASSERT_TRUE(next) << next.error().text();
  auto back = scene_at_revision(eng, id, next->id);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, "the next scene");
}

inline std::string sha256_of(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string out;
  // Padding to two digits keeps leading zeros, so byte 10 becomes "0a" and the result always has
  // 64 lowercase characters.
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace app_lib::core::checkpoints::vorn::engine
