/*
 * Lists a project's checkpoints and finds thumbnails on disk, then shapes the results for the
 * page's commands and for the agents' short list. The disk work sits in plain functions that run
 * on the blocking pool; the coroutines around them ask Blender for the open scene's project when
 * none is given, join the pool task and pass on its answer. Failures return as error text, and
 * those of the bridge, the history and the thumbnail search are also captured for diagnostics. A
 * store that does not exist yet counts as empty, not as a failure. The state kept between calls is
 * one flag, which limits how often a thumbnail failure is reported.
 */
#include "src/core/checkpoints/history.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "platform/async/runtime.h"
#include "platform/facts/small_file.h"
#include "platform/json/json_reader.h"
#include "platform/json/json_text.h"
#include "src/core/checkpoints/bridge.h"
#include "src/core/checkpoints/commands.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/report_memory.h"
#include "src/core/runtime.h"
#include "src/core/utf8.h"

namespace app_lib::core::checkpoints::history {

namespace fs = std::filesystem;
namespace desktop = platform::desktop;
namespace engine = vorn::engine;
using boost::asio::awaitable;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kArea = "checkpoints";
// These two limits apply to the agents' short list; the page gets the whole listing with every
// object name.
constexpr std::size_t kRouteEntries = 30;
constexpr std::size_t kRouteObjects = 8;
constexpr std::string_view kNoSavedBlend = "No saved .blend file is open in Blender";
// Bounds the work of live_thumbs, which may look for each wanted id in each project folder.
constexpr std::size_t kLiveThumbIds = 200;

// Atomic because searches run on pool threads and two may fail at the same time.
std::atomic<bool> g_live_thumbs_reported{false};
// Defined for the side effect of its initializer, which registers a reset: after reports are
// forgotten, the next failure is captured again. Nothing reads the value, hence maybe_unused.
[[maybe_unused]] const bool kHistoryReportsForgettable =
    report_memory::on_forget([] { g_live_thumbs_reported = false; });

// Takes upper and lower case digits. The cast matters because isxdigit is undefined for negative
// values, which bytes above 127 become where char is signed.
bool all_hex(std::string_view text, std::size_t n) {
  if (text.size() != n) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Keeps live_thumbs out of entries in the root that are not named like a project.
bool project_folder_name(std::string_view name) {
  return name.size() == 32 &&
         std::all_of(name.begin(), name.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// The error kind as the page's diagnostics name it.
std::string_view error_kind_name(const std::error_code& ec) {
  // The category is not looked at: the value is read as an errno number, which is what filesystem
  // calls give on POSIX systems.
  switch (static_cast<std::errc>(ec.value())) {
    case std::errc::permission_denied:
    case std::errc::operation_not_permitted: return "PermissionDenied";
    case std::errc::no_such_file_or_directory: return "NotFound";
    case std::errc::not_a_directory: return "NotADirectory";
    case std::errc::interrupted: return "Interrupted";
    case std::errc::too_many_files_open: return "TooManyOpenFiles";
    default: return "Other";
  }
}

// A listing has no values for the last two arguments. project is empty when the failure does not
// belong to one known project.
void capture_error(std::string_view code, std::string_view detail, const fs::path& root,
                   const std::optional<std::string>& project) {
  commands::capture_error(root, code, detail, project, std::nullopt, std::nullopt);
}

// A kept scene graph is at most the snapshot's own limit of one.
std::optional<json> read_graph(const fs::path& path) {
  // 64 << 20 is 67,108,864 bytes, or 64 MiB.
  constexpr std::size_t kGraphBytes = 64u << 20;
  // A failed read, invalid UTF-8 and broken JSON all end as nullopt, so one bad graph costs its
  // entry the objects and changes but does not fail the listing.
  auto read = platform::facts::read_small_file(path, kGraphBytes);
  if (!read) return std::nullopt;
  const std::string text = std::move(*read);
  if (!utf8::valid(text)) return std::nullopt;
  auto parsed = platform::json::parse_or_discarded(text);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// A graph of another shape gives an empty list, and objects without a text name are skipped.
// unique removes only neighbours, so the sort must come first: Cube, Lamp, Cube becomes Cube,
// Lamp. The names are therefore in byte order, not scene order.
std::vector<std::string> object_names(const json& graph) {
  std::vector<std::string> names;
  if (!graph.is_object() || !graph.contains("objects") || !graph["objects"].is_array()) return names;
  for (const auto& o : graph["objects"])
    if (o.is_object() && o.contains("name") && o["name"].is_string()) names.push_back(o["name"].get<std::string>());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// The project of the scene Blender has open, or the error text.
awaitable<std::expected<std::string, std::string>> open_project(blender::types::SharedBlenderConnection shared,
                                                                fs::path root) {
  auto asking = bridge::get_blender_info(std::move(shared));
  auto info = co_await std::move(asking);
  if (!info) {
    capture_error("bridge_get_info_failed", info.error(), root, std::nullopt);
    co_return std::unexpected(info.error());
  }
  // An unsaved scene is answered with a text but, unlike the bridge failure above, not captured.
  if (!info->blend_path) co_return std::unexpected(std::string(kNoSavedBlend));
  co_return engine::project_id(*info->blend_path);
}

// Shared by the page's and the agents' path, so both capture a failure with its project and answer
// with the same text. It blocks on disk and is called from the pool.
std::expected<std::vector<CheckpointDto>, std::string> listed(const fs::path& root, const std::string& id) {
  auto list = history_for(root, id);
  if (!list) {
    capture_error("history_failed", list.error().text(), root, id);
    return std::unexpected(list.error().text());
  }
  return std::move(*list);
}

}  // namespace

// screenshot_path is written even when empty, as null; changes, objects, variation and
// retention_lost are left out when there is nothing to tell. The ordered type keeps the keys in
// the order they are added.
ojson CheckpointDto::to_json() const {
  ojson out = checkpoint.to_json();
  out["screenshot_path"] = screenshot_path ? ojson(*screenshot_path) : ojson(nullptr);
  if (changes) out["changes"] = changes->to_json();
  if (!objects.empty()) out["objects"] = objects;
  if (variation) {
    ojson v = ojson::object();
    v["setId"] = variation->set_id;
    v["setLabel"] = variation->set_label;
    v["name"] = variation->name;
    v["resolved"] = variation->resolved;
    v["keptId"] = variation->kept_id ? ojson(*variation->kept_id) : ojson(nullptr);
    out["variation"] = std::move(v);
  }
  if (retention_lost) out["retention_lost"] = *retention_lost;
  return out;
}

// Works from oldest to newest, because each entry is compared with the one before it, and turns
// the list round at the end. Internal checkpoints are dropped before the comparison: with 1, 2
// (internal) and 3, entry 3 is compared with 1 and so also shows what changed in 2.
std::expected<std::vector<CheckpointDto>, engine::EngineError> history_for(const fs::path& root,
                                                                           const std::string& id) {
  engine::VornEngine eng(root);
  // Passed so that the filesystem checks do not throw; a folder or thumbnail that cannot be
  // examined is treated as absent.
  std::error_code ec;
  // A project without a store has no checkpoints yet.
  if (!fs::is_directory(eng.vorn_dir(id), ec)) return std::vector<CheckpointDto>{};
  auto list = eng.history(id);
  if (!list) return std::unexpected(list.error());
  auto variations = eng.read_variations(id);
  if (!variations) return std::unexpected(engine::engine_error(variations.error()));

  std::vector<engine::Checkpoint> kept;
  for (auto& c : *list) {
    // A checkpoint without a record among the variations is an ordinary one and stays.
    auto it = variations->checkpoints.find(c.id);
    if (it != variations->checkpoints.end() && it->second.role == "internal") continue;
    kept.push_back(std::move(c));
  }
  // Stable, so entries with the same seq keep the engine's order.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });

  // graphs[i] belongs to kept[i], so neither may be filtered or reordered from here on. A graph is
  // read once but can be used three times: for its own names, its own changes and those of the
  // next entry.
  std::vector<std::optional<json>> graphs;
  graphs.reserve(kept.size());
  for (const auto& c : kept) graphs.push_back(read_graph(eng.graph_path(id, c.id)));

  const auto retention_lost = eng.retention_lost_at(id);
  std::vector<CheckpointDto> out;
  out.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    CheckpointDto dto;
    dto.checkpoint = kept[i];
    const fs::path thumb = engine::paths::thumb_path(root, id, kept[i].id);
    if (fs::exists(thumb, ec)) dto.screenshot_path = utf8::path_text(thumb);
    // The oldest entry has nothing to compare with. If either graph is missing, changes stays
    // unset; the search does not go back to an older graph.
    if (i > 0 && graphs[i - 1] && graphs[i]) dto.changes = changes::summarize(*graphs[i - 1], *graphs[i]);
    if (auto it = variations->checkpoints.find(kept[i].id);
        it != variations->checkpoints.end() && it->second.role == "variation") {
      VariationDto v{it->second.set_id, it->second.set_label, it->second.name};
      // If the set has no record, the defaults stay: not resolved and no kept id.
      if (auto s = variations->sets.find(it->second.set_id); s != variations->sets.end()) {
        v.resolved = s->second.resolved;
        v.kept_id = s->second.kept_id;
      }
      dto.variation = std::move(v);
    }
    if (graphs[i]) dto.objects = object_names(*graphs[i]);
    // The turns a retention counts.
    if (retention_lost && engine::retention_counts(kept[i], *variations)) dto.retention_lost = retention_lost;
    out.push_back(std::move(dto));
  }
  // Must come after the loop, which pairs by index. history_list_items relies on the new order
  // when it takes its 30 entries from the front.
  std::reverse(out.begin(), out.end());
  return out;
}

awaitable<std::expected<json, std::string>> history_list_items(blender::types::SharedBlenderConnection shared,
                                                               fs::path root) {
  auto asking = open_project(std::move(shared), root);
  auto id = co_await std::move(asking);
  if (!id) co_return std::unexpected(std::move(id.error()));
  // File reads and JSON parsing would hold up the thread that runs coroutines, so they go to the
  // blocking pool. root and id are copied, and the task shares nothing with this frame.
  auto handle = async_runtime().spawn_blocking([root, id = *id] { return listed(root, id); });
  auto joined = co_await handle.join();
  // joined fails when the task did not run to its end; the value inside it fails when the listing
  // did.
  if (!joined) co_return std::unexpected(std::string("the checkpoint task did not complete"));
  if (!*joined) co_return std::unexpected(std::move(joined->error()));
  json items = json::array();
  for (const auto& dto : **joined) {
    if (items.size() == kRouteEntries) break;
    json item{{"id", dto.checkpoint.id}, {"time", dto.checkpoint.timestamp}, {"title", dto.checkpoint.prompt}};
    if (!dto.objects.empty()) {
      // min keeps the end iterator inside the vector: 3 names give n = 3, and 12 give n = 8.
      const auto n = std::min(dto.objects.size(), kRouteObjects);
      item["objects"] = std::vector<std::string>(dto.objects.begin(), dto.objects.begin() + n);
    }
    items.push_back(std::move(item));
  }
  co_return items;
}

namespace {

// Owns inv, since it goes on after the command that spawned it has returned. Every early exit
// rejects first, so the page gets one answer on each path.
awaitable<void> history_from_page(desktop::Invoke inv, std::optional<std::string> project) {
  const fs::path root = commands::checkpoints_root();
  if (!project) {
    // Without a registered connection no scene can be asked for, so the page gets the same text as
    // for an unsaved one.
    auto shared = inv.app().try_state<blender::types::SharedBlenderConnection>();
    if (!shared) {
      inv.resolver.reject(std::string(kNoSavedBlend));
      co_return;
    }
    auto asking = open_project(*shared, root);
    auto id = co_await std::move(asking);
    if (!id) {
      inv.resolver.reject(id.error());
      co_return;
    }
    project = *id;
  }
  auto handle = async_runtime().spawn_blocking([root, id = *project] { return listed(root, id); });
  auto joined = co_await handle.join();
  if (!joined) {
    inv.resolver.reject(std::string("the checkpoint task did not complete"));
    co_return;
  }
  if (!*joined) {
    inv.resolver.reject(joined->error());
    co_return;
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& dto : **joined) out.push_back(dto.to_json());
  // Turned into text from the ordered type, which keeps the key order chosen in to_json.
  inv.resolver.resolve_text(desktop::JsonText{platform::json::text(out)});
}

}  // namespace

// Filters the ids first, then walks the project folders and strikes an id from wanted as soon as
// its thumbnail is found. That gives one answer per id even if two projects hold the same
// thumbnail, and ends the walk once nothing is left to find.
std::expected<std::vector<LiveThumb>, std::string> live_thumbs(const fs::path& root,
                                                               const std::vector<std::string>& ids) {
  std::vector<std::string> wanted;
  for (const auto& id : ids) {
    // Counted before duplicates are removed, so repeats use up places: 200 copies of one id
    // followed by another id leave just the first to look for.
    if (wanted.size() == kLiveThumbIds) break;
    // An id becomes part of a path below, so whatever is not 64 hex digits is dropped, without an
    // error.
    if (all_hex(id, 64)) wanted.push_back(id);
  }
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::vector<LiveThumb> found;
  // Comes before the root is opened, so a call with no valid id is answered as empty even if the
  // folder cannot be read.
  if (wanted.empty()) return found;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return found;
    std::string why = "read_dir failed: " + std::string(error_kind_name(ec));
    // exchange returns the old value: false for the first failure, which is captured, and true for
    // later ones. The caller gets the error in both cases.
    if (!g_live_thumbs_reported.exchange(true)) capture_error("live_thumbs_failed", why, root, std::nullopt);
    return std::unexpected(std::move(why));
  }
  // increment(ec) does not throw. If the walk fails partway it ends there, and the thumbnails
  // found so far are returned as a success.
  for (; it != fs::directory_iterator() && !wanted.empty(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!utf8::valid(name) || !project_folder_name(name)) continue;
    // erase already returns the next position, so w is advanced only when nothing was erased;
    // doing both would skip an id.
    for (auto w = wanted.begin(); w != wanted.end();) {
      const fs::path thumb = engine::paths::thumb_path(root, name, *w);
      // Kept apart from ec, which tells whether the walk itself can go on.
      std::error_code exists_ec;
      if (fs::exists(thumb, exists_ec)) {
        found.push_back({*w, utf8::path_text(thumb)});
        w = wanted.erase(w);
      } else {
        ++w;
      }
    }
  }
  return found;
}

namespace {

// Runs on the pool together with the search, so the JSON is built there too. An error text is
// wrapped as a JSON string.
desktop::CommandResult live_thumbs_answer(const fs::path& root, const std::vector<std::string>& ids) {
  auto found = live_thumbs(root, ids);
  if (!found) return std::unexpected(json(found.error()));
  json out = json::array();
  for (const auto& t : *found) {
    json item = json::object();
    item["id"] = t.id;
    item["screenshot_path"] = t.screenshot_path;
    out.push_back(std::move(item));
  }
  return out;
}

// The listing runs on the blocking pool; the answer goes back from here.
awaitable<void> live_thumbs_from_pool(desktop::Resolver resolver, fs::path root, std::vector<std::string> ids) {
  // Both parameters are moved into the task and must not be used after this statement.
  auto handle = async_runtime().spawn_blocking(
      [root = std::move(root), ids = std::move(ids)] { return live_thumbs_answer(root, ids); });
  auto joined = co_await handle.join();
  if (!joined) {
    resolver.reject(std::string("the checkpoint task did not complete"));
    co_return;
  }
  resolver.respond(std::move(*joined));
}

}  // namespace

// Reads the argument and returns at once; the answer comes later through a copy of the resolver
// held by the spawned coroutine.
void checkpoints_live_thumbs_command(desktop::Invoke inv) {
  auto ids = desktop::arg<std::vector<std::string>>(inv, "checkpointIds");
  if (!ids) return inv.resolver.reject(ids.error());
  async_runtime().spawn(live_thumbs_from_pool(inv.resolver, commands::checkpoints_root(), std::move(*ids)));
}

// id tells whether the argument could be read, *id whether a project was named. No name is not an
// error: the coroutine then asks for the open scene's project.
void checkpoints_history_command(desktop::Invoke inv) {
  auto id = desktop::arg<std::optional<std::string>>(inv, "projectId");
  if (!id) return inv.resolver.reject(id.error());
  // Only what the store makes is a project id: "../x" never reaches a path.
  if (*id) {
    if (auto ok = commands::validate_project_id(**id); !ok) return inv.resolver.reject(ok.error());
  }
  async_runtime().spawn(history_from_page(std::move(inv), std::move(*id)));
}

}  // namespace app_lib::core::checkpoints::history
