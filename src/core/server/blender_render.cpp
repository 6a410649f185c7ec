/*
 * Renders one frame by driving a second Blender through a job folder on disk. The coroutine
 * render_preview runs the steps in a fixed order: parse the arguments, make the folder, have the
 * extension save a scene copy into it, check memory, write the script and job file, match the
 * executable, run the worker, then judge its result line and image. Small guard objects own the
 * folder, the in-flight count and the worker's process group, so an early return cleans up by
 * leaving scope. The worker gets its orders through job.json and answers with a prefixed line on
 * stdout, so job_json, read_result and worker_script must agree on names.
 */
#include "src/core/server/blender_render.h"
#include "platform/facts/child_environment.h"
#include "platform/json/json_text.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/report_memory.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/async/runtime.h"
#include "platform/async/time.h"
#include "platform/facts/child_process.h"
#include "platform/json/json_reader.h"
#include "src/core/blender/locator.h"
#include "src/core/blender/process.h"
#include "src/core/blender/resource_snapshot.h"
#include "src/core/log.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/server/blender_route.h"
#include "src/core/utf8.h"

namespace app_lib::core::server::blender_render {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace facts = platform::facts;
using asio::awaitable;
using nlohmann::json;

namespace {

// Output beyond this many bytes is still read but dropped, so a talkative worker does not block on
// a full pipe.
constexpr std::size_t kStdoutCap = 16'777'216;
// Copied by name from the worker's result into the reply. The names must match the keys the Python
// script prints; one that is missing becomes null.
constexpr std::array<const char*, 7> kCopiedMembers{"engine", "device", "samples", "width",
                                                    "height", "frame",  "camera"};
// Deleted after a successful render, which leaves render.png behind in the job folder.
constexpr std::array<const char*, 3> kJobInputs{"scene.blend", "job.json", "render_worker.py"};

std::string_view quality_name(Quality q) { return q == Quality::final ? "final" : "preview"; }

// An empty string counts as blank, so parse_args refuses both "" and "  " as a camera name.
bool blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// Returns a view into the caller's text, which must outlive it. Text of nothing but spaces gives
// an empty view.
std::string_view trim_ascii_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Sends a handled warning. The copy is null for failures that happen before the extension's answer
// has been parsed, and the engine tag is then left out.
void report(std::string_view code, Quality quality, const SceneCopy* copy, logging::sentry_init::JsonMap tags = {},
            logging::sentry_init::JsonMap extras = {}) {
  tags["quality"] = std::string(quality_name(quality));
  if (copy != nullptr) tags["engine"] = copy->engine;
  logging::sentry_init::capture_handled_warning_with_context("blender_render_preview", code, std::nullopt, &tags,
                                                             &extras);
}

BlenderResponse addon_too_old() {
  return coded_error("background_render_unavailable",
                     "Blender's Quorrel add-on is too old for background renders; restart Blender to update it.");
}

// The user sees one text whatever went wrong; the real reason goes only into the spawn_error tag.
BlenderResponse unavailable(Quality quality, const SceneCopy& copy, std::string_view spawn_error) {
  logging::sentry_init::JsonMap tags;
  tags["spawn_error"] = std::string(spawn_error);
  report("unavailable", quality, &copy, std::move(tags));
  return coded_error("background_render_unavailable", "Could not start the background Blender.");
}

BlenderResponse prepare_failed() {
  return coded_error("background_render_failed", "Could not prepare the background render.");
}

// The JSON library keeps signed and unsigned integers apart, and a number built from a C++ int is
// signed even when positive. Both kinds are accepted here if not negative, so 10 passes while -1,
// 10.0 and "10" give none.
std::optional<std::uint64_t> unsigned_member(const json& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end() || !it->is_number_unsigned()) {
    if (it != o.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
    return std::nullopt;
  }
  return it->get<std::uint64_t>();
}

// Removes the job folder unless told to keep it.
struct FolderGuard {
  fs::path folder;
  // Set at the very end of a successful render_preview, so an exit before that removes the folder.
  bool keep = false;
  ~FolderGuard() {
    if (keep || folder.empty()) return;
    // The error code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

// Holds BACKGROUND_RENDERS raised while a worker may run.
struct InFlight {
  InFlight() { BACKGROUND_RENDERS.fetch_add(1, std::memory_order_acq_rel); }
  ~InFlight() { BACKGROUND_RENDERS.fetch_sub(1, std::memory_order_acq_rel); }
  // A copy would lower the counter a second time without having raised it.
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

// The worker runs below the user's own work. A system that refuses the lower
// priority still gets its render; the refusal is logged once per run.
void lower_priority(facts::ChildSpec& spec) { spec.nice = 10; }

void note_priority(const facts::StartedChild& child) {
  // One flag for the whole process, shared by concurrent renders, hence atomic. The static below
  // registers the reset once, on the first call.
  static std::atomic<bool> logged{false};
  static const bool forgettable = report_memory::on_forget([] { logged = false; });
  (void)forgettable;
  // The error is tested before the exchange, so a worker that did get its lower priority does not
  // use up the single log line.
  if (child.nice_error && !logged.exchange(true)) {
    log::warn(kLogTarget, "[render_preview] the render worker runs at normal priority: {}",
              std::strerror(*child.nice_error));
  }
}

// The worker's process group: killed, and the worker reaped off the runtime,
// unless it was reaped here (timeout, a dropped request, a failure).
struct WorkerGroup {
  std::uint32_t pid = 0;
  facts::UniqueFd pidfd;
  // Set by collect once the exit status has been taken. From then on the system may give the pid
  // to another process, so the destructor must not signal it.
  bool reaped = false;
  ~WorkerGroup() {
    // The pid 0 check matters: kill with -0 is kill with 0, which would signal this server's own
    // process group.
    if (reaped || pid == 0) return;
    ::kill(-static_cast<pid_t>(pid), SIGKILL);
    // A destructor cannot co_await and waiting for the child may block, so a detached thread does
    // it. The pidfd moves into that thread and stays open after this object is gone.
    std::thread([fd = std::move(pidfd)] {
      if (fd.valid()) facts::wait_child(fd.get());
    }).detach();
  }
};

// An empty exit means the worker's end could not be observed; render_preview answers that as
// unavailable, not as a failed render.
struct WorkerRun {
  std::string out;
  std::optional<facts::ChildExit> exit;
};

// Reads stdout to its end, then waits for the process to exit and reaps it. It has no limit of its
// own: the caller wraps it in a timeout, and if it is cut off, group.reaped stays false and the
// group's destructor kills the worker.
awaitable<WorkerRun> collect(int stdout_fd, WorkerGroup& group) {
  WorkerRun run;
  auto executor = co_await asio::this_coro::executor;
  // The stream closes the descriptor it is given, while the caller's UniqueFd closes the original,
  // so each needs its own. The copy is close-on-exec to keep it out of other child processes.
  int dup = ::fcntl(stdout_fd, F_DUPFD_CLOEXEC, 3);
  if (dup >= 0) {
    asio::posix::stream_descriptor stream(executor, dup);
    char chunk[65536];
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::interrupted) continue;
      // End of file also arrives as an error code, so this is the normal way out of the loop.
      if (ec) break;
      // Appends only what still fits. With 16 bytes left below the cap and a chunk of 100, 16 are
      // kept and 84 dropped, and reading goes on.
      if (run.out.size() < kStdoutCap) run.out.append(chunk, std::min(n, kStdoutCap - run.out.size()));
    }
  }
  // A pidfd becomes readable when its process ends, which lets the coroutine wait for the exit
  // without blocking a thread.
  int watched = ::fcntl(group.pidfd.get(), F_DUPFD_CLOEXEC, 3);
  if (watched < 0) co_return run;
  asio::posix::stream_descriptor readable(executor, watched);
  for (;;) {
    // Tried before the first wait, so a worker that has already ended is collected at once. After
    // each wake-up the loop comes back here to check again.
    auto ended = facts::reap_if_ended(group.pidfd.get());
    if (ended) {
      group.reaped = true;
      // A status with neither a code nor a signal leaves run.exit empty.
      if (ended->code || ended->signal) run.exit = ended;
      co_return run;
    }
    auto [ec] =
        co_await readable.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec && ec != asio::error::interrupted) co_return run;
  }
}

std::uint64_t ms_since(platform::async::TimePoint start) {
  auto now = platform::async::now();
  // Without this check a start in the future would give a negative count, which turns into a huge
  // number as unsigned.
  if (now <= start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// Codes without a text of their own, such as worker_exception and worker_failed, share the general
// message.
std::string worker_message(std::string_view code) {
  if (code == "no_camera") return "The scene has no camera to render from; add one or pass camera.";
  if (code == "camera_not_found") return "No camera object has that name.";
  return "The background render failed; the user's Blender was not affected.";
}

bool write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so the check below also catches a write that fails late, for
  // example on a full disk.
  out.close();
  return static_cast<bool>(out);
}

fs::path temp_folder() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  // The lookup fails when, for instance, TMPDIR names something that is not a folder.
  return ec ? fs::path("/tmp") : tmp;
}

}  // namespace

BlenderResponse coded_error(std::string_view code, std::string message) {
  BlenderResponse r = BlenderResponse::error_reply(std::move(message));
  r.result = json{{"code", code}};
  return r;
}

// Members are checked in the order quality, camera, frame, and the first bad one decides the code.
// Params that are not an object count as empty and give the defaults: a preview with the scene's
// own camera and frame.
std::expected<RenderArgs, BlenderResponse> parse_args(const json& params) {
  static auto& empty = *platform::lifetime::keep_until_exit<const json>(json::object());
  const json& p = params.is_object() ? params : empty;
  auto invalid = [](std::string_view code) {
    return std::unexpected(coded_error(code, "render_preview arguments are invalid."));
  };
  RenderArgs args;
  // A quality that is not a string is ignored and leaves preview in place; only an unknown string
  // is refused.
  if (auto it = p.find("quality"); it != p.end() && it->is_string()) {
    const auto& q = it->get_ref<const std::string&>();
    if (q == "final") {
      args.quality = Quality::final;
    } else if (q != "preview") {
      return invalid("invalid_quality");
    }
  }
  // Null means the same as absent. A valid name is kept exactly as sent, spaces included, because
  // the script looks it up by exact name.
  if (auto it = p.find("camera"); it != p.end() && !it->is_null()) {
    if (!it->is_string() || blank(it->get_ref<const std::string&>())) return invalid("invalid_camera");
    args.camera = it->get<std::string>();
  }
  if (auto it = p.find("frame"); it != p.end() && !it->is_null()) {
    // The library's is_number_integer is also true for unsigned values, so the second test leaves
    // only signed ones here; those fit int64 already.
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      args.frame = it->get<std::int64_t>();
    } else if (it->is_number_unsigned() &&
               it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      args.frame = static_cast<std::int64_t>(it->get<std::uint64_t>());
    } else {
      return invalid("invalid_frame");
    }
  }
  return args;
}

// Returns none if a required member is missing or has the wrong type; render_preview takes that as
// a sign of an add-on that is too old.
std::optional<SceneCopy> parse_scene_copy(const json* result) {
  if (result == nullptr || !result->is_object()) return std::nullopt;
  SceneCopy copy;
  auto copy_ms = unsigned_member(*result, "copy_ms");
  auto file_bytes = unsigned_member(*result, "file_bytes");
  auto unsaved = unsigned_member(*result, "unsaved_images");
  auto binary = result->find("binary_path");
  auto engine = result->find("engine");
  // The types are tested before the get calls further down, which would throw on a mismatch.
  if (!copy_ms || !file_bytes || !unsaved || binary == result->end() || !binary->is_string() ||
      engine == result->end() || !engine->is_string()) {
    return std::nullopt;
  }
  copy.copy_ms = *copy_ms;
  copy.file_bytes = *file_bytes;
  copy.unsaved_images = *unsaved;
  copy.binary_path = binary->get<std::string>();
  copy.engine = engine->get<std::string>();
  // Optional and passed on unread; the Python script interprets it and copes with null.
  if (auto it = result->find("cycles_device"); it != result->end()) copy.cycles_device = *it;
  return copy;
}

// Rounding happens on integers, so no binary fraction can tip a half the wrong way. 1235 ms is 123
// hundredths with remainder 5, so 124 and 1.24 s; 1234 ms stays at 123 and 1.23 s.
double secs(std::uint64_t milliseconds) {
  // Half away from zero at the hundredth: whole hundredths first, then seconds.
  const std::uint64_t hundredths = milliseconds / 10 + (milliseconds % 10 >= 5 ? 1 : 0);
  return static_cast<double>(hundredths) / 100.0;
}

// For a 2 GiB file, 2147483648 * 3 / 1048576 is 6144, plus 512 gives 6656 MB. The division drops
// fractions, so a tiny file needs just the 512.
std::uint64_t needed_mb(std::uint64_t file_bytes) {
  // The tripled size would wrap here and look small, letting a huge scene pass the memory check.
  if (file_bytes > std::numeric_limits<std::uint64_t>::max() / 3) return std::numeric_limits<std::uint64_t>::max();
  return file_bytes * 3 / 1'048'576 + 512;
}

// None makes render_preview skip the memory check instead of refusing the render.
std::optional<std::uint64_t> free_mb() {
  auto memory = blender::resource_snapshot::machine_memory();
  if (!memory.available_mb) return std::nullopt;
  std::uint64_t free = *memory.available_mb;
  // Commit figures are given only when the kernel enforces the limit.
  if (memory.commit_limit_mb && memory.commit_used_mb) {
    // Used commit can exceed the limit. With a limit of 8000 and 9000 used, the headroom is 0
    // rather than a wrapped subtraction.
    const std::uint64_t headroom =
        *memory.commit_limit_mb > *memory.commit_used_mb ? *memory.commit_limit_mb - *memory.commit_used_mb : 0;
    free = std::min(free, headroom);
  }
  return free;
}

unsigned worker_threads(std::optional<unsigned> logical) {
  if (!logical) return 1;
  // The comparison also keeps the unsigned subtraction from wrapping on 1 processor. 3 processors
  // give 1 thread, 4 give 2 and 8 give 6.
  return *logical > 3 ? *logical - 2 : 1;
}

std::chrono::seconds time_limit(Quality quality) {
  return quality == Quality::final ? std::chrono::seconds(300) : std::chrono::seconds(180);
}

// Absent values are written as null, which the script reads as "leave the scene's setting alone".
// The ordered type keeps the members in the order they are assigned here.
std::string job_json(const RenderArgs& args, const SceneCopy& copy, const fs::path& output) {
  nlohmann::ordered_json job;
  job["camera"] = args.camera ? nlohmann::ordered_json(*args.camera) : nlohmann::ordered_json(nullptr);
  job["cycles_device"] = copy.cycles_device;
  job["frame"] = args.frame ? nlohmann::ordered_json(*args.frame) : nlohmann::ordered_json(nullptr);
  // A ceiling, not a target: the script takes the smaller of this and the scene's own count, so a
  // scene set to 8 samples stays at 8.
  job["max_samples"] = args.quality == Quality::preview ? nlohmann::ordered_json(16) : nlohmann::ordered_json(nullptr);
  job["output"] = output.string();
  // Multiplies the scene's own resolution percentage, so a preview of a scene at 100 percent
  // renders at 50.
  job["resolution_scale"] = args.quality == Quality::preview ? 0.5 : 1.0;
  return platform::json::text(job);
}

std::optional<json> read_result(std::string_view bytes) {
  // Bytes that are not valid UTF-8 are replaced first, so one odd byte in a name does not make the
  // JSON unreadable.
  const std::string text = utf8::lossy(bytes);
  std::string_view rest = text;
  // Walks the lines from the end, since Blender prints its own messages to the same stream. Each
  // round cuts one line off the tail; text without a newline is handled as a single last line.
  while (!rest.empty()) {
    auto nl = rest.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
    line = trim_ascii_space(line);
    if (!line.starts_with(kResultPrefix)) continue;
    auto parsed = platform::json::parse_or_discarded(line.substr(kResultPrefix.size()));
    // The search stops at the last prefixed line even if it does not parse. Falling back to an
    // earlier line could report an outcome the worker has since replaced.
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  }
  return std::nullopt;
}

// Blender handles its arguments in order, so the scene stands before --python to be loaded when
// the script runs. What follows -- is left to the script, which finds the job file there. The
// factory start ignores the user's preferences, so the Cycles device has to travel in the job
// file.
std::vector<std::string> worker_args(unsigned threads, const fs::path& folder) {
  return {"-b",
          "--factory-startup",
          "-t",
          std::to_string(threads),
          (folder / "scene.blend").string(),
          "--python",
          (folder / "render_worker.py").string(),
          "--",
          (folder / "job.json").string()};
}

void sweep_stale_jobs(const fs::path& tmp, fs::file_time_type now) {
  std::error_code ec;
  // If the folder cannot be opened or read further, the sweep simply ends; clearing old folders
  // must not fail a render.
  for (auto it = fs::directory_iterator(tmp, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kJobFolderPrefix)) continue;
    // The temporary folder is shared: another account's folder of that name is not ours to remove.
    struct stat st {};
    // lstat does not follow links, so a symbolic link with a matching name fails the folder test
    // and stays.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    std::error_code e;
    auto changed = fs::last_write_time(it->path(), e);
    // The age is that of the folder entry itself. One changed 25 hours ago goes, one changed 23
    // hours ago stays, and one whose time cannot be read stays too.
    if (e || changed > now - kStaleJobAge) continue;
    fs::remove_all(it->path(), e);
  }
}

bool is_trusted(const fs::path& binary, const std::vector<fs::path>& trusted) {
  std::error_code ec;
  // A relative path would depend on the server's working directory, so it is refused before being
  // resolved.
  if (binary.empty() || !binary.is_absolute()) return false;
  // Resolves links and ".." parts and fails if the file does not exist, so two spellings of one
  // executable compare equal.
  fs::path canonical = fs::canonical(binary, ec);
  if (ec) return false;
  for (const auto& t : trusted) {
    std::error_code e;
    fs::path c = fs::canonical(t, e);
    // A listed path that cannot be resolved is passed over, and the rest still count.
    if (!e && c == canonical) return true;
  }
  return false;
}

TrustedBlenders default_trusted(std::function<std::optional<std::string>()> override_path) {
  // The lookups run when the returned function is called, so a Blender started in the meantime is
  // included. The captured override_path lives in the function object, not in the coroutine, so
  // that object must outlive the await. Duplicates do no harm, as is_trusted needs just one match.
  return [override_path = std::move(override_path)]() -> awaitable<std::vector<fs::path>> {
    std::vector<fs::path> out;
    if (override_path) {
      if (auto chosen = override_path()) out.emplace_back(*chosen);
    }
    if (auto running = co_await blender::process::find_running_blender()) {
      for (const auto& b : *running) out.emplace_back(b.exe);
    }
    if (auto found = blender::locator::find_blender()) out.push_back(found->path);
    co_return out;
  };
}

// The parameters are taken by value so that they live in the coroutine's frame across its
// suspensions.
awaitable<BlenderResponse> render_preview(BlenderCommand command, SharedBlenderConnection shared,
                                          TrustedBlenders trusted) {
  auto parsed = parse_args(command.params);
  if (!parsed) co_return std::move(parsed.error());
  const RenderArgs args = std::move(*parsed);
  const Quality quality = args.quality;
  const auto started = platform::async::now();

  const fs::path tmp = temp_folder();
  // A successful render keeps its folder, so this sweep at the start of later renders is what
  // finally removes it.
  sweep_stale_jobs(tmp, fs::file_time_type::clock::now());
  std::string pattern = (tmp / (std::string(kJobFolderPrefix) + "XXXXXX")).string();
  // mkdtemp replaces the X characters inside pattern, which afterwards holds the real folder name.
  // The folder is created with access for its owner alone.
  if (::mkdtemp(pattern.data()) == nullptr) {
    report("job_dir_failed", quality, nullptr);
    co_return prepare_failed();
  }
  // From here on an early return deletes the folder with whatever the extension or the worker has
  // written into it.
  FolderGuard folder{fs::path(pattern)};
  const fs::path scene = folder.folder / "scene.blend";
  const fs::path output = folder.folder / "render.png";

  BlenderCommand save_copy;
  save_copy.type = "save_scene_copy";
  save_copy.params = json::object();
  save_copy.params["filepath"] = scene.native();
  BlenderResponse copied = co_await blender_route::forward(shared, std::move(save_copy));
  if (copied.status != "success") {
    std::string text = copied.error.value_or(copied.message.value_or(""));
    // An add-on without this command gets advice to restart and no warning is reported. Other
    // errors are reported and then handed back in the add-on's own words.
    if (text.starts_with("Unknown command type")) co_return addon_too_old();
    logging::sentry_init::JsonMap extras;
    extras["addon_error"] = text;
    report("copy_failed", quality, nullptr, {}, std::move(extras));
    co_return copied;
  }
  auto copy = parse_scene_copy(copied.result ? &*copied.result : nullptr);
  if (!copy) {
    report("copy_unreadable", quality, nullptr);
    co_return addon_too_old();
  }

  // The estimate needs the size of the saved file, so this check can come only after the copy.
  // Free memory exactly equal to the estimate is enough.
  const std::uint64_t needed = needed_mb(copy->file_bytes);
  if (auto free = free_mb(); free && *free < needed) {
    log::warn(kLogTarget, "[render_preview] refused: free_mb={} needed_mb={}", *free, needed);
    logging::sentry_init::JsonMap extras;
    extras["free_mb"] = *free;
    extras["needed_mb"] = needed;
    report("low_memory", quality, &*copy, {}, std::move(extras));
    co_return coded_error("background_render_low_memory",
                          fmt::format("Not enough free memory for a background render: {} MB free, about {} MB "
                                      "needed. Nothing was rendered and the user's Blender was not touched.",
                                      *free, needed));
  }

  if (!write_file(folder.folder / "render_worker.py", worker_script()) ||
      !write_file(folder.folder / "job.json", job_json(args, *copy, output))) {
    report("job_write_failed", quality, &*copy);
    co_return prepare_failed();
  }

  // sysconf returns -1 when the count is unknown, which leads to a single thread.
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  const unsigned threads =
      worker_threads(online > 0 ? std::optional<unsigned>(static_cast<unsigned>(online)) : std::nullopt);

  // The program comes from the extension's answer: start it only when it is
  // a Blender we found ourselves.
  std::vector<fs::path> known;
  // Without a source the list stays empty, and the check below then refuses whatever path the copy
  // names.
  if (trusted) known = co_await trusted();
  if (!is_trusted(copy->binary_path, known)) {
    log::warn(kLogTarget, "[render_preview] refused to start an unknown Blender executable");
    co_return unavailable(quality, *copy, "untrusted_binary");
  }

  // Raised from just before the worker starts until its output is read.
  std::optional<InFlight> in_flight;
  in_flight.emplace();
  facts::ChildSpec spec;
  spec.program = fs::canonical(copy->binary_path);
  spec.args = worker_args(threads, folder.folder);
  spec.env = facts::inherited_environment();
  lower_priority(spec);
  spec.stdout_only = true;
  auto child = facts::start_child(spec);
  if (!child) co_return unavailable(quality, *copy, child.error());
  note_priority(*child);
  // Declared after the folder and in-flight guards, so it is destroyed before them: the worker's
  // group is killed before the count drops and the folder is removed.
  WorkerGroup group{child->pid, std::move(child->pidfd)};
  facts::UniqueFd out = std::move(child->stdout_fd);
  const auto process_start = platform::async::now();
  const auto limit = time_limit(quality);

  // On timeout collect is abandoned without reaping, and the worker is killed when group leaves
  // scope at the return below.
  auto ran = co_await platform::async::with_timeout(limit, collect(out.get(), group));
  const std::uint64_t worker_ms = ms_since(process_start);
  if (!ran) {
    logging::sentry_init::JsonMap extras;
    extras["after_s"] = worker_ms / 1000;
    report("timeout", quality, &*copy, {}, std::move(extras));
    co_return coded_error("background_render_timeout",
                          fmt::format("The background render passed its {} s limit and was stopped. Try quality "
                                      "\"preview\" or a lighter scene.",
                                      limit.count()));
  }
  if (!ran->exit) co_return unavailable(quality, *copy, "wait_failed");
  const auto result = read_result(ran->out);
  in_flight.reset();
  // Used in the failure report only. A worker that printed a good result and wrote its image
  // counts as a success whatever its exit code.
  const json exit_code = ran->exit->code ? json(*ran->exit->code) : json(nullptr);

  std::error_code ec;
  // The status of the entry itself is read, so a symbolic link at the output path does not count
  // as a rendered image.
  const bool rendered = fs::is_regular_file(fs::symlink_status(output, ec));
  if (!result || !result->is_object() || result->contains("error") || !rendered) {
    // Stands when the worker gave no readable result or claimed success without leaving an image.
    // Otherwise its own error replaces it, so no_camera becomes background_render_no_camera in the
    // reply.
    std::string code = "worker_failed";
    logging::sentry_init::JsonMap tags;
    if (result && result->is_object()) {
      if (auto it = result->find("error"); it != result->end()) {
        code = it->is_string() ? it->get<std::string>() : it->dump();
        if (auto ex = result->find("exception"); ex != result->end() && ex->is_string()) {
          tags["exception"] = ex->get<std::string>();
        }
      }
    }
    logging::sentry_init::JsonMap extras;
    extras["exit_code"] = exit_code;
    report(code, quality, &*copy, std::move(tags), std::move(extras));
    co_return coded_error("background_render_" + code, worker_message(code));
  }

  json body = json::object();
  body["path"] = utf8::path_text(output);
  body["quality"] = quality_name(quality);
  for (const char* name : kCopiedMembers) {
    auto it = result->find(name);
    body[name] = it == result->end() ? json(nullptr) : *it;
  }
  body["render_s"] = secs(unsigned_member(*result, "render_ms").value_or(0));
  // Counted from the start of the request, so it includes the scene copy and the checks as well as
  // the render.
  body["total_s"] = secs(ms_since(started));
  body["user_blender_paused_s"] = secs(copy->copy_ms);
  body["note"] = "Rendered in a separate background Blender; the user's Blender stayed responsive.";
  if (copy->unsaved_images > 0) {
    body["unsaved_images"] = copy->unsaved_images;
    body["warning"] = fmt::format(
        "{} image(s) exist only in memory and render missing in the background copy; save them to disk to include "
        "them.",
        copy->unsaved_images);
  }

  std::optional<json> embedded;
  if (auto rt = platform::async::Handle::try_current()) {
    // Runs the embedding on a blocking thread so this coroutine's thread stays free for other
    // work; without a runtime it runs in place. The task owns copies of the body and the path, so
    // it does not depend on this frame.
    auto job = rt->spawn_blocking([body, path = output.string()]() mutable {
      blender_route::embed_png(body, path, false, "render_preview", "-");
      return body;
    });
    auto done = co_await job.join();
    // If the task failed, embedded stays empty and the reply below is an error, with the folder
    // removed.
    if (done) embedded = std::move(*done);
  } else {
    blender_route::embed_png(body, output.string(), false, "render_preview", "-");
    embedded = std::move(body);
  }
  if (!embedded) {
    report("embed_failed", quality, &*copy);
    co_return coded_error("background_render_failed", "The rendered image could not be read.");
  }

  // The image must stay because the reply names its path, so just the inputs go, among them the
  // scene copy, and the guard is then told to keep the folder.
  for (const char* name : kJobInputs) fs::remove(folder.folder / name, ec);
  folder.keep = true;
  std::string device = "-";
  if (auto it = result->find("device"); it != result->end() && it->is_string()) device = it->get<std::string>();
  log::info(kLogTarget, "[render_preview] done quality={} engine={} device={} copy_ms={} worker_ms={} total_ms={}",
            quality_name(quality), copy->engine, device, copy->copy_ms, worker_ms, ms_since(started));
  BlenderResponse reply;
  reply.status = "success";
  reply.result = std::move(*embedded);
  co_return reply;
}

// The PREFIX in the script must equal kResultPrefix, and its job.get names must match job_json.
// Its finish function ends the process at once, so main can call it midway without returning
// afterwards; it exits with 0 for a render, 3 for a camera problem and 4 for an exception. The
// resolution percentage never falls below 1: 1 * 0.5 rounds to 0 and is raised to 1. Cycles falls
// back to the CPU if no listed device could be enabled or the scene does not ask for the GPU.
std::string_view worker_script() {
  static constexpr std::string_view kScript =
      R"PY(# Quorrel background render worker: renders one frame of a scene copy.
import json
import os
import sys
import time

import bpy

PREFIX = "RENDER_WORKER_RESULT "


def finish(result, code):
    sys.stdout.write(PREFIX + json.dumps(result) + "\n")
    sys.stdout.flush()
    # Leave at once: Blender's own shut-down is not needed for a throwaway copy.
    os._exit(code)


def choose_device(scene, job):
    engine = scene.render.engine
    if engine == "CYCLES":
        choice = job.get("cycles_device")
        if not isinstance(choice, dict):
            choice = {}
        kind = choice.get("compute_device_type") or "NONE"
        ids = choice.get("device_ids") or []
        enabled = 0
        if kind != "NONE":
            prefs = bpy.context.preferences.addons["cycles"].preferences
            prefs.compute_device_type = kind
            for device in prefs.get_devices_for_type(kind):
                device.use = (not ids) or (device.id in ids)
                if device.use:
                    enabled += 1
        if enabled > 0 and scene.cycles.device == "GPU":
            device_name = kind
        else:
            scene.cycles.device = "CPU"
            device_name = "CPU"
        return device_name, (scene.cycles, "samples")
    if engine in ("BLENDER_EEVEE", "BLENDER_EEVEE_NEXT"):
        return "GPU", (scene.eevee, "taa_render_samples")
    if engine == "BLENDER_WORKBENCH":
        return "GPU", None
    return "CPU", None


def main():
    started = time.monotonic()
    argv = sys.argv
    with open(argv[argv.index("--") + 1], "r", encoding="utf-8") as f:
        job = json.load(f)
    scene = bpy.context.scene
    name = job.get("camera")
    if name is not None:
        obj = bpy.data.objects.get(name)
        if obj is None or obj.type != "CAMERA":
            finish({"error": "camera_not_found"}, 3)
        scene.camera = obj
    if scene.camera is None:
        finish({"error": "no_camera"}, 3)
    if job.get("frame") is not None:
        scene.frame_set(int(job["frame"]))

    device, sample_setting = choose_device(scene, job)
    render = scene.render
    render.resolution_percentage = max(1, int(round(render.resolution_percentage * float(job["resolution_scale"]))))
    samples = None
    if sample_setting is not None:
        owner, attr = sample_setting
        if job.get("max_samples") is not None:
            setattr(owner, attr, min(getattr(owner, attr), int(job["max_samples"])))
        samples = getattr(owner, attr)

    render.filepath = job["output"]
    render.use_file_extension = False
    render.image_settings.file_format = "PNG"
    render.image_settings.color_depth = "8"
    render.image_settings.color_mode = "RGB"
    setup_done = time.monotonic()
    bpy.ops.render.render(write_still=True)
    rendered = time.monotonic()
    pct = render.resolution_percentage / 100.0
    finish({
        "engine": render.engine,
        "device": device,
        "samples": samples,
        "width": int(round(render.resolution_x * pct)),
        "height": int(round(render.resolution_y * pct)),
        "frame": scene.frame_current,
        "camera": scene.camera.name,
        "setup_ms": int((setup_done - started) * 1000),
        "render_ms": int((rendered - setup_done) * 1000),
    }, 0)


try:
    main()
except Exception as e:  # the class name only: a message may carry the user's paths or data
    finish({"error": "worker_exception", "exception": type(e).__name__}, 4)
)PY";
  return kScript;
}

}  // namespace app_lib::core::server::blender_render
