// The readers of files another program can replace, each with a FIFO nobody
// writes, a device and a file far past its bound at the name it opens: every
// one answers at once with its usual failure (a reader that waited on the
// FIFO would hold this test until its time-out), and none reads without end.
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/async/sync.h"
#include "platform/desktop/fs_util.h"
#include "platform/facts/facts.h"
#include "platform/facts/small_file.h"
#include "src/core/checkpoints/vorn/engine_internal.h"
#include "src/core/plugins/declarations.h"
#include "src/core/rarur_process/tidy_handback.h"
#include "src/vesk_utils/crypto.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Three ways a plain open and read goes wrong: opening a FIFO can wait for the other end,
// /dev/zero never reaches an end, and the huge file is far longer than a settings file or
// manifest.
enum class Planted { fifo, device, huge };

const char* name_of(Planted p) {
  switch (p) {
    case Planted::fifo: return "a FIFO";
    case Planted::device: return "a link to /dev/zero";
    case Planted::huge: return "a sparse file of 300 MiB";
  }
  // Reached only for a value outside the enum.
  return "?";
}

// Puts `what` at `path`, its folder made first.
void plant(const fs::path& path, Planted what) {
  // Neither mkfifo nor the calls below create missing parent folders.
  fs::create_directories(path.parent_path());
  switch (what) {
    // A failed ASSERT leaves only this function, so the caller wraps the call in
    // ASSERT_NO_FATAL_FAILURE.
    case Planted::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; break;
    case Planted::device: fs::create_symlink("/dev/zero", path); break;
    case Planted::huge: {
      // The temporary stream is closed at the end of this statement, so the byte is on file before
      // the resize. The file then starts like JSON, and the rest, up to 314,572,800 bytes, reads
      // as zeros.
      std::ofstream(path).put('{');
      fs::resize_file(path, 300u << 20);
      break;
    }
  }
}

TEST(PlantedFiles, EveryReaderAnswersAtOnceWithoutReadingPastItsBound) {
  struct Reader {
    std::string name;
    fs::path relative;  // where the reader looks, under the test's folder
    // The plants this row is tried with; a row without huge says nothing about long files.
    std::vector<Planted> kinds;
    // True when the reader gave its answer for a file it cannot use.
    std::function<bool(const fs::path& root, const fs::path& file)> refused;
  };
  const std::vector<Reader> readers = {
      {"the folders of user-dirs.dirs",
       "config/user-dirs.dirs",
       {Planted::fifo, Planted::device, Planted::huge},
       [](const fs::path& root, const fs::path&) {
         test_support::EnvOverride env;
         // The folder variable is cleared so that the answer cannot come from the environment
         // instead of the planted file.
         env.set("XDG_CONFIG_HOME", (root / "config").string()).set("XDG_PICTURES_DIR", std::nullopt);
         return !platform::facts::user_dir("XDG_PICTURES_DIR").has_value();
       }},
      {"a plugin's manifest",
       "plugins/some-plugin/plugin.json",
       {Planted::fifo, Planted::device, Planted::huge},
       [](const fs::path& root, const fs::path&) {
         auto call = app_lib::core::plugins::resolve_plugin_call(root / "plugins", "some-plugin");
         return !call.has_value();
       }},
      {"a file to hash",
       "downloads/item.bin",
       {Planted::fifo, Planted::device},
       [](const fs::path&, const fs::path& file) {
         platform::async::CancellationToken token;
         auto digest = vesk_utils::crypto::compute_file_sha256_with_cancellation(file, token);
         // The token is never cancelled, so the refusal cannot be a cancellation, and the prefix
         // pins it to the opening step.
         return !digest && digest.error().starts_with("Failed to open file for hashing: ");
       }},
      {"an agent's transcript",
       "chat/transcript.jsonl",
       {Planted::fifo, Planted::device},
       [](const fs::path&, const fs::path& file) {
         app_lib::core::rarur_process::tidy_handback::HandbackFacts flags;
         auto facts = app_lib::core::rarur_process::tidy_handback::read_transcript_lines(file, flags);
         // This reader returns facts rather than an error, so the refusal shows in the flag it
         // sets on the side.
         return flags.transcript_unread && facts.images.empty();
       }},
      {"a checkpoint project's side file",
       "project/.vorn/settings.json",
       {Planted::fifo, Planted::device, Planted::huge},
       [](const fs::path&, const fs::path& file) {
         auto bytes = app_lib::core::checkpoints::vorn::engine::read_file(file);
         // Either error is accepted for each of the three plants; which one belongs to which is
         // not checked.
         return !bytes && (bytes.error() == std::errc::not_supported || bytes.error() == std::errc::file_too_large);
       }},
      {"a copied file (a scene into the store)",
       "project/scene.blend",
       {Planted::fifo, Planted::device},
       [](const fs::path& root, const fs::path& file) {
         auto copied = platform::facts::copy_regular_file(file, root / "copy");
         // A refused copy must not leave an empty or partial target behind.
         return !copied && copied.error() == std::errc::not_supported && !fs::exists(root / "copy");
       }},
      {"a copy's target (a FIFO there has no reader)",
       "project/store/scene.blend",
       {Planted::fifo},
       [](const fs::path& root, const fs::path& file) {
         std::ofstream(root / "scene.blend") << "the scene";
         auto copied = platform::facts::copy_regular_file(root / "scene.blend", file);
         return !copied && copied.error() == std::errc::not_supported &&
                fs::symlink_status(file).type() == fs::file_type::fifo;
       }},
      {"a store file written through its \".tmp\" (a FIFO there has no reader)",
       "state/store.json.tmp",
       {Planted::fifo},
       [](const fs::path& root, const fs::path&) {
         // The plant sits at the temporary name, while the call is given the final one, which must
         // not appear when the write fails.
         auto wrote = platform::desktop::detail::write_file_atomic(root / "state/store.json", "{}", 0600);
         return !wrote && !fs::exists(root / "state/store.json");
       }},
      {"the head of a file",
       "any/file",
       {Planted::fifo, Planted::device},
       [](const fs::path&, const fs::path& file) {
         return platform::facts::open_regular_file(file).error() == std::errc::not_supported;
       }},
  };
  for (const auto& reader : readers) {
    for (Planted kind : reader.kinds) {
      SCOPED_TRACE(reader.name + ", " + name_of(kind));
      // A new folder for each pair, so that a "copy" or store file from an earlier round cannot
      // affect the existence checks.
      test_support::TempDir root;
      const fs::path file = root / reader.relative;
      ASSERT_NO_FATAL_FAILURE(plant(file, kind));
      EXPECT_TRUE(reader.refused(root.path(), file));
    }
  }
}

// A copy holds the source's bytes and permission bits, over a file already there.
TEST(PlantedFiles, ACopyIsTheSourcesBytesAndMode) {
  test_support::TempDir root;
  const fs::path source = root / "scene.blend";
  // Longer than a 64 KiB block, so a copy that stopped after one such block would be noticed.
  const std::string bytes(200000, 'b');
  std::ofstream(source, std::ios::binary) << bytes;
  // Mode 0640, which differs from the 0644 a new file gets under the common umask of 022, so a
  // copy that ignored the mode would show.
  fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  std::ofstream(root / "copy") << "older and longer text than nothing";
  ASSERT_TRUE(platform::facts::copy_regular_file(source, root / "copy"));
  auto read = platform::facts::read_small_file(root / "copy", 1 << 20);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, bytes);
  EXPECT_EQ(fs::status(root / "copy").permissions(), fs::status(source).permissions());
}

// A file's head is its first bytes, whatever its length or its reported size.
TEST(PlantedFiles, AFilesHeadIsItsFirstBytes) {
  test_support::TempDir root;
  const fs::path file = root / "f";
  std::ofstream(file) << "0123456789";
  // With ten bytes in the file, the limits cover nothing, a part ("0123"), the exact length and
  // more than there is.
  for (std::size_t limit : {0u, 4u, 10u, 64u}) {
    // Opened anew for each limit, so no round depends on where the last read stopped.
    auto opened = platform::facts::open_regular_file(file);
    ASSERT_TRUE(opened);
    auto head = platform::facts::read_opened_head(*opened, limit);
    ASSERT_TRUE(head) << head.error().message();
    // substr cuts at the end of the string, so limit 64 expects all ten bytes.
    EXPECT_EQ(*head, std::string("0123456789").substr(0, limit)) << limit;
  }
  // Files under /proc report a size of 0 though they have content, so a reader that trusted the
  // size would return nothing here.
  auto proc = platform::facts::open_regular_file("/proc/self/status");
  ASSERT_TRUE(proc);
  auto head = platform::facts::read_opened_head(*proc, 5);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, "Name:") << "a file that reports no size";
}

}  // namespace
