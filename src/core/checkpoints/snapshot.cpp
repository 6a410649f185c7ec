#include "src/core/checkpoints/snapshot.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>

#include <sodium.h>

#include <fmt/format.h>

#include "platform/async/runtime.h"
#include "platform/facts/small_file.h"
#include "platform/json/json_reader.h"
#include "platform/json/json_text.h"
#include "src/core/blender/connection.h"
#include "src/core/checkpoints/bridge.h"
#include "src/core/checkpoints/commands.h"
#include "src/core/checkpoints/preview_events.h"
#include "src/core/checkpoints/thumbnail.h"
#include "src/core/checkpoints/variations.h"
#include "src/core/checkpoints/vorn/side_files.h"
#include "src/core/checkpoints/vorn/temp_sync.h"
#include "src/core/checkpoints/vorn/test_hooks.h"
#include "src/core/log.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/report_memory.h"
#include "src/core/runtime.h"
#include "src/core/strict_json.h"
#include "src/core/utc_time.h"
#include "src/core/utf8.h"

namespace app_lib::core::checkpoints::snapshot {

namespace fs = std::filesystem;
namespace desktop = platform::desktop;
namespace engine = vorn::engine;
using boost::asio::awaitable;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using thumbnail::capture_temp_nonce;

namespace {

constexpr std::string_view kArea = "checkpoints";
constexpr std::string_view kTarget = "app_lib::core::checkpoints::snapshot";
constexpr std::string_view kPreviewTarget = "app_lib::core::checkpoints::commands";
constexpr std::uintmax_t kGraphLimit = 64ull * 1024 * 1024;

std::atomic<bool> g_preview_failure_reported{false};
std::atomic<bool> g_outdated_reported{false};
std::atomic<bool> g_graph_warning_reported{false};
[[maybe_unused]] const bool kSnapshotReportsForgettable = report_memory::on_forget([] {
  g_preview_failure_reported = false;
  g_outdated_reported = false;
  g_graph_warning_reported = false;
});

using commands::breadcrumb;
using commands::capture_error;
using commands::capture_warning;

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
}

std::string compact_stamp(std::string_view rfc3339) {
  // "2026-01-02T03:04:05..." → "20260102T030405"
  std::string out;
  for (char c : rfc3339.substr(0, 19))
    if (c != '-' && c != ':') out += c;
  return out;
}

// Byte-for-byte, both read through 64 KiB buffers; each opened once, as a
// regular file, so that a FIFO at a scene's name cannot hold the snapshot.
std::expected<bool, std::string> same_bytes(const fs::path& a, const fs::path& b) {
  auto oa = platform::facts::open_regular_file(a);
  if (!oa) return std::unexpected("cannot open " + a.string());
  auto ob = platform::facts::open_regular_file(b);
  if (!ob) return std::unexpected("cannot open " + b.string());
  // As many bytes as the buffer holds, fewer only at the end; -1 on a failed read.
  auto fill = [](int fd, std::vector<char>& buf) -> ssize_t {
    std::size_t done = 0;
    while (done < buf.size()) {
      const ssize_t n = ::read(fd, buf.data() + done, buf.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
  };
  std::vector<char> ba(65536), bb(65536);
  for (;;) {
    const ssize_t na = fill(oa->fd.get(), ba), nb = fill(ob->fd.get(), bb);
    if (na < 0 || nb < 0) return std::unexpected(std::string("read failed"));
    if (na != nb) return false;
    if (na == 0) return true;
    if (!std::equal(ba.begin(), ba.begin() + na, bb.begin())) return false;
  }
}

// The name of the library error's kind, as the compare warning gives it.
std::string_view error_class(const vorn::VornError& e) {
  switch (e.kind) {
    case vorn::VornError::Kind::op: return "vorn_operation";
    case vorn::VornError::Kind::no_result: return "missing_result";
    case vorn::VornError::Kind::json: return "serialization";
    case vorn::VornError::Kind::rollback_failed: return "rollback";
    case vorn::VornError::Kind::io:
    case vorn::VornError::Kind::fault: return "io";
  }
  return "io";
}

std::string store_error(const vorn::VornError& e) { return engine::engine_error(e).text(); }

// The head's record as the history lists it, with the label when given.
std::optional<engine::Checkpoint> head_record(const engine::VornEngine& eng, const std::string& id,
                                              const std::string& head_id) {
  auto list = eng.history_checkpoints(id);
  if (!list) return std::nullopt;
  for (auto& c : *list)
    if (c.id == head_id) return c;
  return std::nullopt;
}

// Identical with a label: the head gets the label. False when the labels
// could not be read or written.
bool relabel_head(const engine::VornEngine& eng, const std::string& id, const std::string& head_id,
                  const std::string& label, const std::optional<std::string>& version) {
  auto lock = engine::repo_op_lock();
  auto labels = eng.read_checkpoint_labels(id);
  std::expected<void, vorn::VornError> written;
  if (labels) {
    (*labels)[head_id] = label;
    ojson doc = ojson::object();
    for (const auto& [k, v] : *labels) doc[k] = v;
    written = engine::write_json_atomic(eng.labels_path(id), doc);
  }
  if (labels && written) return true;
  const std::string why = labels ? written.error().text() : labels.error().text();
  capture_error(eng.root(), "checkpoint_label_sidecar_write_failed", why, id, head_id, version);
  return false;
}

// Whether the staged scene equals the head's stored scene; on failure the
// class of the error, as the compare warning names it.
//
// A disposable capture is linked in as the working scene and compared with
// the head's stored scene: a size other than the head's decides at once, an
// equal one goes to the library's compare with the head's stored chunks,
// which reads the capture on all cores and stops at the first chunk that
// differs; the commit that follows a difference then takes that working scene
// as it is. `replaced` keeps the working scene the link replaced. Otherwise
// the content hash recorded when the head was committed decides, compared
// with the capture's SHA-256, which is one sequential stream; and a head
// without a recorded hash (taken before hashes were kept, or whose record
// failed) is written out and compared byte for byte. `staged_hash` receives
// the capture's hash when the compare took it.
std::expected<bool, std::string_view> same_as_head(const engine::VornEngine& eng, const std::string& id,
                                                   const std::string& head_id, const Capture& capture,
                                                   engine::BackgroundHash& hashing,
                                                   std::optional<std::string>& staged_hash,
                                                   std::unique_ptr<engine::HeldFile>& replaced) {
  if (capture.staged_disposable) {
    if (auto linked = eng.link_scene(id, capture.staged, head_id)) {
      replaced = std::move(linked->replaced);
      if (!linked->holds) return std::unexpected(error_class(linked->holds.error()));
      return *linked->holds;
    }
  }
  if (auto hashes = eng.read_content_hashes(id); hashes) {
    if (auto recorded = hashes->find(head_id); recorded != hashes->end()) {
      auto hash = hashing.get();
      if (!hash) return std::unexpected(std::string_view("io"));
      staged_hash = *hash;
      return *hash == recorded->second;
    }
  }
  // The store's own scratch folder, which the start-up sweep cleans after a
  // crash; the system temp folder is not.
  engine::prepare_tmp_dir(eng.root());
  engine::paths::TempFileGuard out(engine::paths::scratch_path(
      eng.root(), fmt::format("checkpoint_head_{}_{}", id, engine::paths::nonce_text(capture_temp_nonce())), ".blend"));
  if (auto written = eng.write_scene_at(id, head_id, out.path()); !written)
    return std::unexpected(error_class(written.error()));
  auto same = same_bytes(out.path(), capture.staged);
  if (!same) return std::unexpected(std::string_view("io"));
  return *same;
}

enum class Dedup { commit, unchanged, relabeled };

struct DedupOutcome {
  Dedup what = Dedup::commit;
  std::optional<engine::Checkpoint> head;
  std::optional<std::string> staged_hash;  // when the compare took the capture's hash
  // The working scene a capture linked in for the compare replaced; dropped
  // once the result is made, so that freeing its blocks waits for nothing.
  std::unique_ptr<engine::HeldFile> replaced;
};

// Runs under `lock`, which it gives up when the scene is identical; a commit
// keeps it, so that nothing replaces a working scene linked in for the
// compare before the commit takes it.
DedupOutcome dedup_against_head(const engine::VornEngine& eng, std::unique_lock<std::mutex>& lock,
                                const std::string& id, const SnapshotInputs& in, const Capture& capture,
                                engine::BackgroundHash& hashing) {
  std::error_code ec;
  if (!fs::is_directory(eng.vorn_dir(id), ec)) return {};
  if (!engine::mend_interrupted_sync(eng, id)) return {};
  auto latest = eng.latest_revision(id);
  if (!latest || !*latest) return {};
  auto head = head_record(eng, id, (*latest)->id);
  if (!head || head->kind == engine::CheckpointKind::pre_restore) return {};
  std::optional<std::string> staged_hash;
  std::unique_ptr<engine::HeldFile> replaced;
  auto same = same_as_head(eng, id, head->id, capture, hashing, staged_hash, replaced);
  if (!same) {
    log::warn(kTarget, "[checkpoints] operation=snapshot_compare error_class={}; saving normally", same.error());
    auto tags = eng.project_tags(id);
    tags["operation"] = "snapshot_compare";
    logging::sentry_init::capture_handled_error_with_context_privacy_minimal(
        kArea, "checkpoint_head_scene_compare_failed", std::nullopt, &tags, nullptr);
    breadcrumb("snapshot dedup: persisted scene compare failed; saving normally");
    return {Dedup::commit, std::nullopt, std::nullopt, std::move(replaced)};
  }
  if (!*same) return {Dedup::commit, std::nullopt, std::move(staged_hash), std::move(replaced)};
  // The compare reads the head's stored hashes, not its fragments: what the
  // store lost of them (a damaged index or pack file) the linked-in scene
  // still holds, and its stage stores it again.
  if (replaced) {
    if (auto kept = eng.store_unchanged_scene_again(id, head->id); !kept)
      log::warn(kTarget, "[checkpoints] the unchanged scene of {} was not checked against the store: {}", id,
                kept.error().text());
  }
  lock.unlock();
  if (!in.label) {
    breadcrumb("snapshot dedup: identical persisted scene; skipping per-turn checkpoint");
    return {Dedup::unchanged, std::nullopt, std::nullopt, std::move(replaced)};
  }
  if (!relabel_head(eng, id, head->id, *in.label, capture.blender_version)) {
    breadcrumb("labeled save: label write failed; falling back to normal save");
    lock.lock();
    return {Dedup::commit, std::nullopt, std::nullopt, std::move(replaced)};
  }
  breadcrumb("labeled save: identical persisted head relabeled");
  head->prompt = *in.label;
  return {Dedup::relabeled, head, std::nullopt, std::move(replaced)};
}

// A save right after a restore (no agent code ran since) must land on the
// pre-restore checkpoint the restore synced back to; true when it does and
// the commit is to be forced, false when the newest checkpoint is no
// pre-restore one. The error text fails the store.
std::expected<bool, std::string> restored_anchor_check(const engine::VornEngine& eng, const std::string& id,
                                                       std::uint64_t seq, const SnapshotInputs& in) {
  if (!in.executed_code.empty()) return false;
  auto list = eng.history_checkpoints(id);
  if (!list) return std::unexpected(store_error(list.error()));
  const auto previous =
      std::find_if(list->begin(), list->end(), [seq](const engine::Checkpoint& c) { return c.seq + 1 == seq; });
  if (previous == list->end() || previous->kind != engine::CheckpointKind::pre_restore) return false;
  auto current = eng.current_revision(id);
  if (!current) return std::unexpected(store_error(current.error()));
  if (!*current) {
    vorn::VornError none;
    none.kind = vorn::VornError::Kind::no_result;
    none.op = "revision::info";
    return std::unexpected(store_error(none));
  }
  if (**current != previous->id)
    return std::unexpected(
        engine::EngineError{engine::EngineError::Kind::io, "checkpoint_visible_save_anchor_mismatch"}.text());
  return true;
}

bool nothing_staged(const vorn::VornError& e) {
  for (const auto& d : e.details)
    if (d.find("Nothing staged for commit") != std::string::npos) return true;
  return false;
}

std::optional<std::uint64_t> size_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

// Reads the scene-graph reply: a JSON object without "error", at most 64 MiB.
std::optional<json> read_graph(const fs::path& path) {
  auto bytes = platform::facts::read_small_file(path, kGraphLimit);
  if (!bytes) return std::nullopt;
  auto parsed = platform::json::parse_or_discarded(*bytes);
  if (parsed.is_discarded() || !parsed.is_object() || parsed.contains("error")) return std::nullopt;
  return parsed;
}

std::string hex(const unsigned char* bytes, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

std::string base64_png_url(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return "data:image/png;base64," + out;
}

struct PreviewFailure {
  std::string_view stage;
  std::string_view reason;
  std::uint64_t byte_count = 0;
  bool discard = false;  // the screenshot is no usable thumbnail either
};

// Reads the screenshot, at most one byte past the limit.
std::expected<std::string, PreviewFailure> read_preview(const fs::path& path) {
  // A folder, FIFO or device at the name opens, but no file can be read from it.
  auto opened = platform::facts::open_regular_file(path);
  if (!opened && (opened.error() == std::errc::is_a_directory || opened.error() == std::errc::not_supported))
    return std::unexpected(PreviewFailure{"read", "read_failed"});
  if (!opened) return std::unexpected(PreviewFailure{"read", "open_failed"});
  auto head = platform::facts::read_opened_head(*opened, kPreviewLimit + 1);
  if (!head) return std::unexpected(PreviewFailure{"read", "read_failed"});
  std::string bytes = std::move(*head);
  if (bytes.size() > kPreviewLimit) return std::unexpected(PreviewFailure{"read", "too_large", bytes.size(), true});
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  if (!std::string_view(bytes).starts_with(kSignature))
    return std::unexpected(PreviewFailure{"read", "invalid_png", bytes.size(), true});
  return bytes;
}

template <class T>
std::string or_unknown(const std::optional<std::string>& v, std::initializer_list<T> known) {
  if (v)
    for (auto k : known)
      if (*v == k) return *v;
  return "unknown";
}

// The scene preview of a per-turn snapshot: the screenshot goes to the
// callback once; a failure is logged and reported once per process.
void run_preview(SnapshotInputs& in, std::optional<thumbnail::CapturedScreenshot>& screenshot,
                 std::chrono::steady_clock::time_point capture_start) {
  const std::string turn_hash = preview_events::scene_preview_identifier_hash(in.turn_id.value_or(""));
  const std::string chat_hash = preview_events::scene_preview_identifier_hash(in.chat_id.value_or(""));
  std::expected<std::string, PreviewFailure> bytes =
      std::unexpected(PreviewFailure{"capture", "snapshot_thumbnail_failed"});
  if (screenshot) bytes = read_preview(screenshot->file.path());
  const std::uint64_t duration_ms = ms_since(capture_start);
  if (!bytes) {
    const PreviewFailure& f = bytes.error();
    if (f.discard) screenshot.reset();
    log::warn(kPreviewTarget,
              "[checkpoints] diagnostic_schema=scene_preview_v1 scene preview failed: turn_id_hash={} chat_id_hash={} "
              "stage={} reason={} byte_count={} duration_ms={}",
              turn_hash, chat_hash, f.stage, f.reason, f.byte_count, duration_ms);
    if (!g_preview_failure_reported.exchange(true)) {
      const logging::sentry_init::JsonMap tags{{"diagnostic_schema", "scene_preview_v1"},
                                               {"failure_stage", std::string(f.stage)},
                                               {"reason", std::string(f.reason)}};
      const logging::sentry_init::JsonMap context{{"byte_count", f.byte_count},
                                                  {"duration_ms", duration_ms},
                                                  {"turn_id_hash", turn_hash},
                                                  {"chat_id_hash", chat_hash}};
      logging::sentry_init::capture_handled_error_with_context_privacy_minimal(
          "scene_preview", "preview_capture_failed", std::nullopt, &tags, &context);
    }
    return;
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size());
  ScenePreviewImage image;
  image.image_hash = hex(digest, 8);
  image.byte_count = bytes->size();
  image.data_url = base64_png_url(*bytes);
  const thumbnail::ThumbnailCapture& c = screenshot->capture;
  const std::string intent = !c.capture_intent                     ? "legacy"
                             : *c.capture_intent == "current_view" ? "current_view"
                                                                   : "unknown";
  log::info(kPreviewTarget,
            "[checkpoints] diagnostic_schema=scene_preview_v1 scene preview ready: turn_id_hash={} chat_id_hash={} "
            "image_hash={} capture_intent={} strategy={} selection_provenance={} shading_mode={} width={} height={} "
            "capture_duration_ms={} byte_count={} duration_ms={} view_hash={}",
            turn_hash, chat_hash, image.image_hash, intent,
            thumbnail::thumbnail_strategy_label(c.strategy.value_or("unknown")),
            or_unknown(c.selection_provenance, {"contextual_area", "contextual_screen", "sole_available"}),
            or_unknown(c.shading_mode, {"wireframe", "solid", "material_preview", "rendered"}), c.width.value_or(0),
            c.height.value_or(0), c.duration_ms.value_or(0), image.byte_count, duration_ms,
            c.view_hash.value_or("unknown"));
  breadcrumb("scene preview ready");
  auto callback = std::move(in.on_preview);
  in.on_preview = nullptr;
  callback(std::move(image));
}

}  // namespace

std::expected<void, std::string> check_capture_reply(const std::expected<json, std::string>& reply,
                                                     const std::string& expected,
                                                     const std::optional<std::uint64_t>& process_id,
                                                     const fs::path& staged) {
  if (!reply) return std::unexpected(reply.error());
  const json& r = *reply;
  auto str = [&](const char* key) -> std::optional<std::string> {
    if (!r.is_object() || !r.contains(key) || !r[key].is_string()) return std::nullopt;
    return r[key].get<std::string>();
  };
  if (str("blend_filepath") != expected) return std::unexpected(std::string("snapshot_project_changed"));
  if (process_id && !(r.contains("process_id") && r["process_id"].is_number_unsigned() &&
                      r["process_id"].get<std::uint64_t>() == *process_id))
    return std::unexpected(std::string("snapshot_project_changed"));
  std::error_code ec;
  if (str("staged_path") != staged.string() || !fs::is_regular_file(staged, ec))
    return std::unexpected(std::string("snapshot_staging_missing"));
  return {};
}

SnapshotResult SnapshotResult::skip(std::string reason) {
  SnapshotResult r;
  r.skipped = true;
  r.reason = std::move(reason);
  return r;
}

ojson SnapshotResult::to_json() const {
  ojson out = ojson::object();
  out["skipped"] = skipped;
  if (reason) out["reason"] = *reason;
  if (checkpoint) out["checkpoint"] = checkpoint->to_json();
  if (project_id) out["project_id"] = *project_id;
  if (deduped) out["deduped"] = true;
  return out;
}

std::string turn_slug(std::string_view prompt) {
  std::string slug;
  const auto chars = utf8::lossy(std::string(prompt));
  for (std::size_t i = 0; i < chars.size() && slug.size() < 40;) {
    const unsigned char c = static_cast<unsigned char>(chars[i]);
    std::size_t len = 1;
    if (c >= 0xF0)
      len = 4;
    else if (c >= 0xE0)
      len = 3;
    else if (c >= 0xC0)
      len = 2;
    if (c < 0x80 && std::isalnum(c)) {
      slug += static_cast<char>(std::tolower(c));
    } else if (!slug.empty() && slug.back() != '-') {
      slug += '-';
    }
    i += len;
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  while (!slug.empty() && slug.front() == '-') slug.erase(slug.begin());
  return slug.empty() ? "turn" : slug;
}

namespace {

// The set a try joins and the base it was tried on, as the capture records
// them afterwards: the base of the set's members, else the newest checkpoint
// that is no try. None when the store cannot say, and the try's capture
// finds them as before.
std::optional<engine::VariationTag> variation_tag(const engine::VornEngine& eng, const std::string& id,
                                                  const std::string& label) {
  auto known = eng.read_variations(id);
  if (!known) return std::nullopt;
  auto listed = eng.history_checkpoints(id);
  if (!listed) return std::nullopt;
  engine::VariationTag tag;
  tag.set_id = variations::set_id(id, label);
  tag.set_label = label;
  const auto member = std::find_if(known->checkpoints.begin(), known->checkpoints.end(),
                                   [&](const auto& entry) { return entry.second.set_id == tag.set_id; });
  if (member != known->checkpoints.end()) {
    tag.base_id = member->second.base_id;
    return tag;
  }
  for (const auto& c : *listed) {
    if (c.variation && c.variation->set_id == tag.set_id) {
      tag.base_id = c.variation->base_id.value_or(c.id);
      return tag;
    }
  }
  if (std::string base = variations::choose_base(*listed, *known, std::string()); !base.empty()) tag.base_id = base;
  return tag;
}

}  // namespace

std::expected<SnapshotResult, std::string> store_capture(const fs::path& root, const SnapshotInputs& in,
                                                         const Capture& capture) {
  const auto store_start = std::chrono::steady_clock::now();
  const std::string id = engine::project_id(capture.blend_path);
  engine::VornEngine eng(root);
  const auto staged_size = size_of(capture.staged);

  auto measured = [&](SnapshotResult r) {
    r.capture_ms = capture.capture_ms;
    r.store_ms = ms_since(store_start);
    r.staged_size = staged_size;
    return r;
  };
  auto deduped_result = [&](engine::Checkpoint head) {
    SnapshotResult r;
    r.checkpoint = std::move(head);
    r.project_id = id;
    r.deduped = true;
    return measured(std::move(r));
  };

  // The capture's SHA-256 is the content hash of the checkpoint it becomes
  // (the commit moves or copies these bytes in). One stream of it takes
  // seconds for a large scene, so it starts first and runs beside the compare,
  // the stage and the commit; an identical scene stops it unused.
  engine::BackgroundHash hashing(capture.staged);
  std::optional<std::string> staged_hash;
  // Kept until the result is made, so freeing its blocks is no step of the store.
  std::unique_ptr<engine::HeldFile> replaced;
  std::error_code ec;
  auto lock = engine::repo_op_lock();
  if (in.dedup) {
    auto outcome = dedup_against_head(eng, lock, id, in, capture, hashing);
    replaced = std::move(outcome.replaced);
    if (outcome.what != Dedup::commit) {
      // A capture linked in for the compare is given up as the commit's move
      // would give it up, so its name no longer reaches the working scene.
      if (fs::equivalent(capture.staged, eng.repo_scene_path(id), ec)) fs::remove(capture.staged, ec);
      if (outcome.what == Dedup::unchanged) return measured(SnapshotResult::skip("unchanged"));
      return deduped_result(std::move(*outcome.head));
    }
    staged_hash = std::move(outcome.staged_hash);
  }
  engine::test_hooks::store_step("compare");

  const std::string prompt = in.label ? *in.label : in.prompt;
  const auto fail = [&](std::string text) -> std::expected<SnapshotResult, std::string> {
    capture_error(root, "snapshot_failed", text, id, std::nullopt, capture.blender_version);
    return std::unexpected(std::move(text));
  };

  if (!fs::is_regular_file(capture.staged, ec))
    return fail(engine::EngineError{engine::EngineError::Kind::source_blend_missing, capture.staged.string()}.text());

  breadcrumb(fmt::format("vorn snapshot: ensure_repo {}", id));
  if (auto ok = eng.ensure_repo(id, capture.blend_path, capture.blender_version); !ok)
    return fail(store_error(ok.error()));
  // The captured scene's path is this project's: a record whose scene's path
  // alone is off is written again from it.
  (void)engine::mend_project_scene(eng, id, capture.blend_path);
  if (auto mended = engine::mend_interrupted_sync(eng, id); !mended) return fail(store_error(mended.error()));
  // Before the turn's code file is written: a current-revision record written
  // again resets the working copy onto the head.
  if (auto checked = eng.check_head_records(id); !checked) return fail(store_error(checked.error()));
  auto seq = eng.next_revision_number(id);
  if (!seq) return fail(store_error(seq.error()));
  auto after_restore = restored_anchor_check(eng, id, *seq, in);
  if (!after_restore) return fail(after_restore.error());
  const std::string created =
      utc_time::rfc3339(std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()));

  if (!in.executed_code.empty()) {
    std::string code;
    for (std::size_t i = 0; i < in.executed_code.size(); ++i) {
      if (i != 0) code += "\n\n# ---\n\n";
      code += in.executed_code[i];
    }
    const fs::path file = engine::paths::turns_dir(root, id) /
                          fmt::format("{}-{}-{}.py", *seq, compact_stamp(created), turn_slug(prompt));
    if (auto ok = engine::write_atomic(file, code); !ok) return fail(store_error(ok.error()));
  }

  std::optional<engine::VariationTag> tag;
  if (in.variation_label) tag = variation_tag(eng, id, *in.variation_label);
  auto message =
      engine::commit_message(engine::CheckpointKind::turn, prompt, in.turn_id, in.chat_id, *seq, created, tag);
  if (!message) return fail(store_error(message.error()));
  breadcrumb(fmt::format("vorn snapshot: stage+commit {}", id));
  auto committed =
      eng.commit_scene(id, capture.staged, *message, *after_restore,
                       capture.staged_disposable ? engine::SceneHandoff::move : engine::SceneHandoff::copy);
  if (!committed) {
    if (*after_restore || !nothing_staged(committed.error())) return fail(store_error(committed.error()));
    // Nothing changed since the head: answer the head as it is rather than
    // claiming a new checkpoint under the head's id.
    auto latest = eng.latest_revision(id);
    if (!latest) return fail(store_error(latest.error()));
    if (!*latest) return fail(store_error(committed.error()));
    auto head = head_record(eng, id, (*latest)->id);
    if (!head) return fail(store_error(committed.error()));
    lock.unlock();
    // A variation try names the try, not the checkpoint it equals: that
    // checkpoint keeps its own label.
    const bool relabel = in.label && !in.variation_label;
    if (relabel && !relabel_head(eng, id, head->id, *in.label, capture.blender_version))
      return fail(store_error(committed.error()));
    if (relabel) head->prompt = *in.label;
    return deduped_result(std::move(*head));
  }
  eng.record_content_hash(id, committed->id, staged_hash ? staged_hash : eng.content_hash_of(id, hashing));
  if (capture.thumbnail) eng.store_thumb(id, committed->id, *capture.thumbnail);
  if (capture.graph && fs::exists(*capture.graph, ec)) {
    if (auto ok = engine::copy_atomic(*capture.graph, eng.graph_path(id, committed->id)); !ok) {
      log::warn(kTarget, "[checkpoints] scene-graph copy failed (non-fatal): {}", ok.error().text());
      capture_error(root, "scene_graph_copy_failed", ok.error().text(), id, std::nullopt, std::nullopt);
    }
  }
  engine::test_hooks::store_step("side files");
  engine::Checkpoint made;
  made.id = committed->id;
  made.seq = committed->number;
  made.timestamp = created;
  made.prompt = prompt;
  made.turn_id = in.turn_id;
  made.chat_id = in.chat_id;
  made.variation = std::move(tag);
  breadcrumb(fmt::format("vorn snapshot: done in {}ms {}", ms_since(store_start), id));
  lock.unlock();

  if (auto keep = eng.get_retention(id); !keep)
    capture_error(root, "retention_read_failed", keep.error().text(), id, made.id, capture.blender_version);
  else if (auto pruned = eng.prune_to_keep(id, *keep); !pruned)
    capture_error(root, "prune_failed", pruned.error().text(), id, made.id, capture.blender_version);
  engine::test_hooks::store_step("prune");

  SnapshotResult r;
  r.checkpoint = std::move(made);
  r.project_id = id;
  return measured(std::move(r));
}

awaitable<std::expected<SnapshotResult, std::string>> run_snapshot(SnapshotInputs in,
                                                                   blender::types::SharedBlenderConnection shared,
                                                                   fs::path root) {
  if (in.label && in.label->empty()) in.label.reset();
  if (!engine::is_enabled(root)) co_return SnapshotResult::skip("disabled");
  engine::prepare_tmp_dir(root);

  auto asking = bridge::get_blender_info(shared);
  auto info = co_await std::move(asking);
  if (!info) {
    capture_error(root, "bridge_get_info_failed", info.error(), std::nullopt, std::nullopt, std::nullopt);
    co_return std::unexpected(info.error());
  }
  std::optional<std::string> managed;
  std::string blend_path;
  if (info->blend_path) {
    blend_path = *info->blend_path;
  } else if (auto m = bridge::managed_untitled_blend_path()) {
    managed = utf8::lossy(m->native());
    blend_path = *managed;
  } else {
    co_return SnapshotResult::skip("unsaved");
  }
  const std::string id = engine::project_id(blend_path);
  const auto shot = engine::paths::thumbnail_temp_path(root, id, capture_temp_nonce());
  engine::paths::TempFileGuard staged(fs::path(shot).replace_extension("blend"));
  engine::paths::TempFileGuard graph_reply(fs::path(staged.path()).replace_extension("json"));
  engine::paths::TempFileGuard thumb(engine::paths::thumbnail_temp_path(root, id, capture_temp_nonce()));
  engine::paths::TempFileGuard graph_summary(engine::paths::scratch_path(
      root, fmt::format("checkpoint_graph_{}_{}", id, engine::paths::nonce_text(capture_temp_nonce())), ".json"));

  const bool current_view = static_cast<bool>(in.on_preview);
  const auto capture_start = std::chrono::steady_clock::now();
  bridge::CaptureParams params;
  params.expected_path = info->blend_path.value_or("");
  params.expected_process_id = info->process_id;
  params.managed_path = managed;
  params.staged_path = staged.path();
  params.scene_graph_path = graph_reply.path();
  params.thumbnail_path = thumb.path();
  params.current_view = current_view;
  auto cause = bridge::CaptureFailureCause::other;
  auto capturing = bridge::capture_checkpoint_with_diagnostics(shared, std::move(params), cause);
  auto reply = co_await std::move(capturing);

  auto checked =
      check_capture_reply(reply, info->blend_path.value_or(managed.value_or("")), info->process_id, staged.path());
  if (!checked) {
    const std::string& text = checked.error();
    if (text.find("snapshot_project_changed") != std::string::npos) {
      capture_warning(root, "snapshot_project_changed", "Blender changed project during checkpoint capture", id,
                      std::nullopt, info->blender_version);
      co_return SnapshotResult::skip("project_changed");
    }
    if (text.find("Unknown command type") != std::string::npos) {
      if (!g_outdated_reported.exchange(true))
        capture_warning(root, "snapshot_extension_outdated", "Restart Blender to load checkpoint capture support", id,
                        std::nullopt, info->blender_version);
      co_return SnapshotResult::skip("extension_outdated");
    }
    commands::CaptureTags failed = commands::checkpoint_capture_tags(root, id, std::nullopt, info->blender_version);
    // A failed check after a successful exchange leaves the cause at "other".
    failed["cause"] = std::string(bridge::cause_tag(cause));
    std::optional<std::uint64_t> user_size;
    if (info->blend_path) user_size = size_of(*info->blend_path);
    failed["blend_size_bucket"] = snapshot_metrics::blend_size_bucket(user_size);
    const auto elapsed_s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - capture_start).count();
    failed["capture_elapsed_bucket"] =
        std::string(blender::connection::elapsed_bucket(elapsed_s < 0 ? 0 : static_cast<std::uint64_t>(elapsed_s)));
    logging::sentry_init::capture_handled_error_with_context(kArea, "snapshot_capture_failed", std::nullopt, &failed,
                                                             nullptr);
    co_return std::unexpected(text);
  }

  Capture capture;
  capture.blend_path = blend_path;
  capture.blender_version = info->blender_version;
  capture.staged = staged.path();
  capture.staged_disposable = true;  // a scratch file of this capture alone
  engine::mark_capture_as_new(capture.staged);
  capture.capture_ms = ms_since(capture_start);
  const json& r = *reply;
  std::optional<json> graph;
  if (r.contains("scene_graph_path") && r["scene_graph_path"] == graph_reply.path().string()) {
    graph = read_graph(graph_reply.path());
    std::error_code ec;
    fs::remove(graph_reply.path(), ec);
  }

  // The thumbnail: the reply's report, checked as a current-view
  // acknowledgement when the turn asked for one. Never fails the capture.
  std::expected<thumbnail::ThumbnailCapture, std::string> shot_outcome =
      std::unexpected(std::string("thumbnail_capture_failed"));
  {
    std::error_code ec;
    const auto t = r.find("thumbnail");
    if (t != r.end() && t->is_object()) {
      if (t->contains("error") || !fs::exists(thumb.path(), ec)) {
        const auto e = t->find("error");
        if (e != t->end() && e->is_string()) shot_outcome = std::unexpected(e->get<std::string>());
      } else {
        auto parsed = thumbnail::parse_thumbnail_capture(*t);
        shot_outcome = current_view ? thumbnail::validate_current_view_capture(std::move(parsed))
                                    : std::expected<thumbnail::ThumbnailCapture, std::string>(std::move(parsed));
      }
    }
  }
  auto finished =
      thumbnail::finish_screenshot_capture(std::move(thumb), std::move(shot_outcome), id, root, current_view);
  std::optional<thumbnail::CapturedScreenshot> screenshot;
  if (finished) screenshot.emplace(std::move(*finished));

  if (in.on_preview) run_preview(in, screenshot, capture_start);
  if (screenshot) capture.thumbnail = screenshot->file.path();

  if (graph) {
    engine::prepare_tmp_dir(root);
    if (auto ok = engine::write_atomic(graph_summary.path(), graph->dump()); ok)
      capture.graph = graph_summary.path();
    else
      breadcrumb(fmt::format("scene-graph temp write failed ({})", ok.error().text()));
  } else if (!g_graph_warning_reported.exchange(true)) {
    capture_warning(root, "scene_graph_capture_failed", "checkpoint summary unavailable", id, std::nullopt,
                    info->blender_version);
  }

  in.on_preview = nullptr;
  auto storing = async_runtime().spawn_blocking(
      [root, in = std::move(in), capture = std::move(capture)] { return store_capture(root, in, capture); });
  auto joined = co_await storing.join();
  if (!joined) co_return std::unexpected(std::string("the checkpoint task did not complete"));
  co_return std::move(*joined);
}

namespace {

awaitable<void> snapshot_from_page(desktop::Invoke inv, SnapshotInputs in) {
  auto shared = inv.app().try_state<blender::types::SharedBlenderConnection>();
  if (!shared) {
    inv.resolver.reject(std::string("Blender connection is not available"));
    co_return;
  }
  auto running = run_snapshot(std::move(in), *shared, commands::checkpoints_root());
  auto result = co_await std::move(running);
  if (!result) {
    inv.resolver.reject(result.error());
    co_return;
  }
  inv.resolver.resolve_text(desktop::JsonText{platform::json::text(result->to_json())});
}

}  // namespace

void checkpoints_snapshot_command(desktop::Invoke inv) {
  auto prompt = desktop::arg<std::string>(inv, "prompt");
  if (!prompt) return inv.resolver.reject(prompt.error());
  auto turn = desktop::arg<std::optional<std::string>>(inv, "turnId");
  if (!turn) return inv.resolver.reject(turn.error());
  auto chat = desktop::arg<std::optional<std::string>>(inv, "chatId");
  if (!chat) return inv.resolver.reject(chat.error());
  auto code = desktop::arg<std::vector<std::string>>(inv, "executedCode");
  if (!code) return inv.resolver.reject(code.error());
  SnapshotInputs in;
  in.prompt = std::move(*prompt);
  in.executed_code = std::move(*code);
  in.turn_id = std::move(*turn);
  in.chat_id = std::move(*chat);
  async_runtime().spawn(snapshot_from_page(std::move(inv), std::move(in)));
}

namespace {

namespace sm = snapshot_metrics;

sm::SnapshotOutcome for_turn(std::expected<SnapshotResult, std::string> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  sm::SnapshotResult r;
  r.skipped = done->skipped;
  r.deduped = done->deduped;
  r.reason = done->reason;
  r.project_id = done->project_id;
  if (done->checkpoint) {
    r.checkpoint_id = done->checkpoint->id;
    r.created_at = done->checkpoint->timestamp;
  }
  r.capture_ms = done->capture_ms;
  r.store_ms = done->store_ms;
  r.blend_size = done->staged_size;
  return r;
}

SnapshotInputs turn_inputs(const sm::SnapshotRequest& request) {
  SnapshotInputs in;
  in.prompt = request.prompt_summary;
  in.turn_id = request.turn_id.empty() ? std::nullopt : std::optional(request.turn_id);
  in.chat_id = request.chat_id;
  return in;
}

// The store side of the turn end: every call is one snapshot of the open scene.
class TurnOperations final : public sm::CheckpointOperations {
 public:
  std::expected<fs::path, std::string> checkpoints_root() override { return commands::checkpoints_root(); }
  bool is_enabled(const fs::path& root) override { return engine::is_enabled(root); }
  awaitable<sm::SnapshotOutcome> run_snapshot(sm::SnapshotRequest request) override {
    if (!request.blender) co_return std::unexpected(std::string("Blender connection is not available"));
    auto op = snapshot::run_snapshot(turn_inputs(request), request.blender, request.root);
    auto done = co_await std::move(op);
    co_return for_turn(std::move(done));
  }
  awaitable<sm::SnapshotOutcome> run_snapshot_inner(sm::SnapshotRequest request,
                                                    sm::PreviewCallback on_preview) override {
    if (!request.blender) co_return std::unexpected(std::string("Blender connection is not available"));
    SnapshotInputs in = turn_inputs(request);
    in.on_preview = [on_preview = std::move(on_preview)](ScenePreviewImage image) {
      if (on_preview) on_preview(std::move(image.data_url));
    };
    auto op = snapshot::run_snapshot(std::move(in), request.blender, request.root);
    auto done = co_await std::move(op);
    co_return for_turn(std::move(done));
  }
  fs::path thumb_path(const fs::path& root, std::string_view project_id, std::string_view checkpoint_id) override {
    return engine::paths::thumb_path(root, project_id, checkpoint_id);
  }
  std::string blend_size_bucket(std::uint64_t bytes) override { return sm::blend_size_bucket(bytes); }
};

}  // namespace

sm::SharedCheckpointOperations turn_snapshot_operations() { return std::make_shared<TurnOperations>(); }

}  // namespace app_lib::core::checkpoints::snapshot
