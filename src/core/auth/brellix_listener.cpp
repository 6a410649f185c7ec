// Failures and the private runtime folder of the scoped-token listener.
#include "src/core/auth/brellix_listener.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include <fmt/format.h>
#include <sodium.h>

#include "platform/facts/facts.h"
#include "src/core/log.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/runtime.h"
#include "src/core/utf8.h"

namespace app_lib::core::auth::brellix_listener {

namespace {

using nlohmann::json;
namespace sentry_init = logging::sentry_init;

// Numbers print in decimal, so a mode of 0700 appears as Some(448).
template <typename T>
std::string some_or_none(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, bool>) return *v ? "Some(true)" : "Some(false)";
  return fmt::format("Some({})", *v);
}

BrellixListenerCommandError dir_failure(std::string_view stage, std::string_view reason,
                                        std::optional<std::uint32_t> mode = std::nullopt,
                                        std::optional<bool> owner_matches = std::nullopt,
                                        std::optional<std::int32_t> os_error = std::nullopt) {
  return BrellixListenerCommandError::runtime_dir(RuntimeDirDiagnostic{stage, reason, mode, owner_matches, os_error});
}

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type: 040755 is
// stored as 0755.
BrellixListenerCommandError stat_failure(std::string_view stage, std::string_view reason, const struct stat& st) {
  return dir_failure(stage, reason, st.st_mode & 07777, st.st_uid == ::geteuid());
}

// Trailing slashes are ignored, so "/a/b/" gives "/a". "/" gives "/" again, so a loop that climbs
// has to stop at the root itself. A path without any slash gives an empty string.
std::string parent_of(const std::string& path) {
  auto end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  auto slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A folder that ends in "/" gets no second one; otherwise "/" plus a name would begin with "//",
// which verify_unix_endpoint_shape refuses.
std::string join(const std::string& folder, std::string_view name) {
  if (!folder.empty() && folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

}  // namespace

// --- Failures ------------------------------------------------------------------------

std::string_view safe_code(ListenerErrorCode code) {
  switch (code) {
    case ListenerErrorCode::invalid_rarur_home: return "invalid_rarur_home";
    case ListenerErrorCode::invalid_rarur_process: return "invalid_rarur_process";
    case ListenerErrorCode::invalid_endpoint: return "invalid_endpoint";
    case ListenerErrorCode::invalid_helper_command: return "invalid_helper_command";
    case ListenerErrorCode::invalid_provider_destination: return "invalid_provider_destination";
    case ListenerErrorCode::invalid_runtime_dir: return "invalid_runtime_dir";
    case ListenerErrorCode::invalid_timing: return "invalid_timing";
    case ListenerErrorCode::invalid_listener_id: return "invalid_listener_id";
    case ListenerErrorCode::listener_runtime_unavailable: return "listener_runtime_unavailable";
    case ListenerErrorCode::no_session: return "no_session";
    case ListenerErrorCode::session_changed: return "session_changed";
    case ListenerErrorCode::invalid_launch: return "invalid_launch";
    case ListenerErrorCode::listener_state_unavailable: return "listener_state_unavailable";
  }
  // Reached only by a value outside the enumeration.
  return "invalid_rarur_process";
}

std::string_view BrellixListenerCommandError::safe_code() const { return brellix_listener::safe_code(code); }

// Absent values become null, so every key is present in the report.
json RuntimeDirDiagnostic::to_json() const {
  return json{{"stage", stage},
              {"reason", reason},
              {"mode", mode ? json(*mode) : json(nullptr)},
              {"owner_matches", owner_matches ? json(*owner_matches) : json(nullptr)},
              {"os_error", os_error ? json(*os_error) : json(nullptr)}};
}

// The doubled braces are fmt's escape for a single printed brace.
std::string RuntimeDirDiagnostic::debug() const {
  return fmt::format(
      "RuntimeDirDiagnostic {{ stage: \"{}\", reason: \"{}\", mode: {}, owner_matches: {}, os_error: {} }}", stage,
      reason, some_or_none(mode), some_or_none(owner_matches), some_or_none(os_error));
}

std::string debug_optional(const std::optional<RuntimeDirDiagnostic>& diagnostic) {
  return diagnostic ? "Some(" + diagnostic->debug() + ")" : "None";
}

// --- Rules ---------------------------------------------------------------------------

Expected<TrustedSession> current_unix_trusted_session() {
  // An argument of 0 asks for the session of the calling process.
  const pid_t sid = ::getsid(0);
  if (sid < 0) return std::unexpected(BrellixListenerCommandError::plain(ListenerErrorCode::invalid_rarur_process));
  TrustedSession t{brellix_transport::unix_user_id_key(::geteuid()), brellix_transport::unix_session_id_key(sid)};
  // Both keys must satisfy the identity rule before callers may compare against them.
  if (!brellix_transport::is_identity_component(t.user_key) ||
      !brellix_transport::is_identity_component(t.session_key)) {
    return std::unexpected(BrellixListenerCommandError::plain(ListenerErrorCode::invalid_rarur_process));
  }
  return t;
}

// Checks the text of the path only and does not touch the file system. Bad encoding has its own
// reason, while every other failure is reported as invalid_shape.
Expected<void> verify_unix_endpoint_shape(std::string_view path) {
  if (!utf8::valid(path)) return std::unexpected(dir_failure("socket_path", "invalid_encoding"));
  std::string n(path);
  // Separators are judged on this copy, where a backslash counts as a slash, so "\\..\\" cannot
  // hide a parent step. The length, blank and control character checks use the original path.
  for (char& c : n) {
    if (c == '\\') c = '/';
  }
  const auto shape = dir_failure("socket_path", "invalid_shape");
  if (path.empty() || utf8::trim(path).size() != path.size()) return std::unexpected(shape);
  if (path.size() > 4096) return std::unexpected(shape);
  // With unsigned char, the bytes of multi-byte characters are 0x80 or more and pass; as negative
  // plain chars they would fall below 0x20.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F) return std::unexpected(shape);
  }
  if (n.find("://") != std::string::npos || n.starts_with("//") || !n.starts_with("/")) return std::unexpected(shape);
  std::size_t pos = 0;
  std::string_view last;
  // The condition includes pos == n.size(), so a trailing slash yields one more, empty piece.
  // "/x/" plus the socket name passes, but the same path with "/" at the end leaves last empty and
  // fails the name check. Empty pieces in the middle are allowed.
  while (pos <= n.size()) {
    auto end = n.find('/', pos);
    if (end == std::string::npos) end = n.size();
    std::string_view piece(n.data() + pos, end - pos);
    if (piece == "." || piece == "..") return std::unexpected(shape);
    last = piece;
    pos = end + 1;
  }
  if (last != kSocketFileName) return std::unexpected(shape);
  return {};
}

// Climbs from the path to "/" and judges every entry that exists. Missing entries are skipped, so
// it can run before a folder is created and must run again afterwards to cover the new ones.
Expected<void> verify_unix_runtime_dir_lineage(const std::string& path, std::uint32_t uid) {
  if (path.empty() || path.front() != '/') return std::unexpected(dir_failure("lineage", "relative_root"));
  std::string item = path;
  for (;;) {
    struct stat st {};
    // lstat describes a link itself, not its target, so links reach their own branch below.
    if (::lstat(item.c_str(), &st) != 0) {
      if (errno != ENOENT) return std::unexpected(dir_failure("lineage", "inspect_failed", {}, {}, errno));
    } else if (S_ISDIR(st.st_mode)) {
      // A root-owned folder is judged by the root rule even when we are root:
      // the shared temporary folders are root's, sticky and world-writable.
      if (st.st_uid == 0) {
        // Refuses a root folder that others may write to without the sticky bit: 0777 & 01002 is
        // 0002 and fails, while 01777 & 01002 is 01002 and passes. Group write is not looked at
        // here.
        if ((st.st_mode & 01002) == 0002) return std::unexpected(stat_failure("lineage", "ancestor_writable", st));
      } else if (st.st_uid == uid) {
        // Our own folders must not be writable by group or others: 0755 passes and 0775 is
        // refused.
        if ((st.st_mode & 0022) != 0) return std::unexpected(stat_failure("lineage", "ancestor_writable", st));
      } else {
        return std::unexpected(stat_failure("lineage", "ancestor_owner", st));
      }
    } else if (S_ISLNK(st.st_mode)) {
      // Only root's links are followed, since any other owner could point the link elsewhere after
      // the check. Our own links are refused too unless we are root.
      if (st.st_uid != 0) return std::unexpected(stat_failure("lineage", "ancestor_symlink", st));
      char* resolved = ::realpath(item.c_str(), nullptr);
      if (resolved == nullptr) return std::unexpected(dir_failure("lineage", "resolve_failed", {}, {}, errno));
      std::string canonical(resolved);
      std::free(resolved);
      // Recursing on an unchanged path would not end.
      if (canonical == item) return std::unexpected(dir_failure("lineage", "unresolved_alias"));
      // The target's whole ancestry is checked by the recursion; the loop then carries on with the
      // parents of the link itself.
      auto inner = verify_unix_runtime_dir_lineage(canonical, uid);
      if (!inner) return inner;
    } else {
      return std::unexpected(stat_failure("lineage", "ancestor_type", st));
    }
    // The root has been judged at this point, and parent_of would return "/" forever.
    if (item == "/") break;
    item = parent_of(item);
    if (item.empty()) break;
  }
  return {};
}

namespace {

bool clean_absolute(std::string_view path) { return brellix_transport::is_clean_absolute_path(path); }

}  // namespace

// Makes the folder and any missing parents, then accepts it only as a real directory with mode
// 0700 owned by the user behind expected_user_key. On success the path comes back unchanged.
Expected<std::string> verify_unix_runtime_dir(const std::string& folder, std::string_view expected_user_key) {
  const std::uint32_t uid = ::geteuid();
  if (auto lineage = verify_unix_runtime_dir_lineage(folder, uid); !lineage) return std::unexpected(lineage.error());
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(dir_failure("create", "inspect_failed", {}, {}, errno));
    // Filled from the leaf upwards and created in reverse. If only "/a" exists, "/a/b/c" gives the
    // list "/a/b/c", "/a/b", and "/a/b" is made first.
    std::vector<std::string> missing;
    std::string item = folder;
    for (;;) {
      struct stat up {};
      if (::lstat(item.c_str(), &up) == 0) break;
      if (errno != ENOENT) return std::unexpected(dir_failure("create", "inspect_failed", {}, {}, errno));
      missing.push_back(item);
      auto parent = parent_of(item);
      if (parent.empty() || parent == item) return std::unexpected(dir_failure("create", "missing_parent"));
      item = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      bool created = ::mkdir(it->c_str(), 0700) == 0;
      // EEXIST is tolerated because another process may have made the folder since the lstat; the
      // type and owner check below decides whether it is acceptable.
      if (!created && errno != EEXIST) return std::unexpected(dir_failure("create", "create_failed", {}, {}, errno));
      struct stat made {};
      if (::lstat(it->c_str(), &made) != 0) {
        return std::unexpected(dir_failure("create", "inspect_failed", {}, {}, errno));
      }
      if (!S_ISDIR(made.st_mode) || made.st_uid != uid) {
        return std::unexpected(stat_failure("create", "created_type_or_owner", made));
      }
      // The umask can remove bits from the mode given to mkdir, so it is set explicitly. A folder
      // we did not create keeps its mode.
      if (created && ::chmod(it->c_str(), 0700) != 0) {
        return std::unexpected(runtime_dir_failure("create", made.st_mode, made.st_uid, errno));
      }
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(stat_failure("create", "leaf_type", st));
  }
  // The first pass skipped whatever did not exist yet, so the lineage is judged again now that the
  // folders are there.
  if (auto lineage = verify_unix_runtime_dir_lineage(folder, uid); !lineage) return std::unexpected(lineage.error());
  if (::lstat(folder.c_str(), &st) != 0)
    return std::unexpected(dir_failure("snapshot", "inspect_failed", {}, {}, errno));
  if (!clean_absolute(folder)) return std::unexpected(stat_failure("snapshot", "invalid_path", st));
  const bool owner_ok = brellix_transport::unix_user_id_key(st.st_uid) == expected_user_key;
  // The mode must be exactly 0700 in the nine permission bits, so 0500 fails as well as 0755.
  // Setgid and sticky bits are ignored.
  if (S_ISDIR(st.st_mode) && owner_ok && (st.st_mode & 0777) == 0700) return folder;
  // With several things wrong, the owner is reported first and the mode second.
  if (st.st_uid != uid) return std::unexpected(stat_failure("snapshot", "leaf_owner_mismatch", st));
  if ((st.st_mode & 0777) != 0700) return std::unexpected(stat_failure("snapshot", "leaf_mode", st));
  return std::unexpected(stat_failure("snapshot", "leaf_type", st));
}

// The mode passed in is the one read before the failed chmod, so the report shows what the folder
// still has.
BrellixListenerCommandError runtime_dir_failure(std::string_view stage, std::uint32_t mode, std::uint32_t owner_uid,
                                                std::int32_t os_error) {
  return dir_failure(stage, "set_mode_failed", mode & 07777, owner_uid == ::geteuid(), os_error);
}

// --- Reports -------------------------------------------------------------------------

void capture_runtime_dir_failure(const BrellixListenerCommandError& failure, std::string_view event,
                                 std::string_view candidate, bool as_warning) {
  // Errors made without a folder diagnostic have nothing to report here and are passed over
  // silently.
  if (!failure.diagnostic) return;
  const auto& d = *failure.diagnostic;
  log::warn(kLogTarget,
            "[rarur-runtime-dir] failure={} candidate={} stage={} reason={} mode={} owner_matches={} os_error={}",
            event, candidate, d.stage, d.reason, some_or_none(d.mode), some_or_none(d.owner_matches),
            some_or_none(d.os_error));
  // The tags hold short strings, while the complete diagnostic, with mode and OS error, goes into
  // the extras.
  sentry_init::JsonMap tags{{"runtime_dir_stage", json(d.stage)},
                            {"runtime_dir_reason", json(d.reason)},
                            {"runtime_dir_candidate", json(candidate)}};
  sentry_init::JsonMap extras{{"runtime_dir", d.to_json()}};
  if (as_warning) {
    sentry_init::capture_handled_warning_with_context("brellix", event, failure.safe_code(), &tags, &extras);
  } else {
    sentry_init::capture_handled_error_with_context("brellix", event, failure.safe_code(), &tags, &extras);
  }
}

void capture_runtime_dir_preparation_result(const BrellixListenerCommandError& failure, std::string_view event,
                                            std::string_view candidate, bool as_warning,
                                            const std::vector<Rejection>& rejections) {
  // With Sentry inactive no scope is set up, and the rejection list is left out; the final failure
  // is still logged.
  if (!sentry_init::sentry_active()) {
    capture_runtime_dir_failure(failure, event, candidate, as_warning);
    return;
  }
  // The rejection list belongs to this one report only.
  logging::sentry::ScopeGuard scope;
  json list = json::array();
  for (std::size_t i = 0; i < rejections.size() && i < 4; ++i) {
    list.push_back(json{{"candidate", rejections[i].candidate}, {"diagnostic", rejections[i].diagnostic.to_json()}});
  }
  logging::sentry::configure_scope([&](logging::sentry::Scope& s) { s.set_extra("runtime_dir_rejections", list); });
  capture_runtime_dir_failure(failure, event, candidate, as_warning);
}

// --- Preparing the endpoint ------------------------------------------------------------

std::vector<Candidate> runtime_dir_candidates() {
  // List order is order of preference, since prepare_endpoint_in stops at the first candidate that
  // works. TMPDIR can be long enough to break the socket path limit, and the shorter folders after
  // it then serve as fallbacks.
  std::string os_temp = platform::facts::env_or("TMPDIR", "");
  if (os_temp.empty()) os_temp = platform::facts::env_or("XDG_RUNTIME_DIR", "");
  if (os_temp.empty()) os_temp = "/tmp";
  std::vector<Candidate> out{{"os_temp", os_temp}, {"private_tmp", "/private/tmp"}, {"short_tmp", "/tmp"}};
  if (!platform::facts::home_dir().empty()) out.push_back({"user_cache", platform::facts::cache_home().string()});
  return out;
}

namespace {

// 62 characters in 8 positions give about 2.2e14 names, so a collision is rare.
constexpr std::string_view kNameAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::uint32_t kMaxNames = 65'536;

std::uint64_t system_seed() {
  std::uint64_t seed = 0;
  randombytes_buf(&seed, sizeof seed);
  return seed;
}

// Creates "qvr-" and 8 random letters or digits directly inside the parent.
std::expected<std::string, std::optional<int>> create_named_folder(const std::string& parent) {
  std::mt19937_64 rng(system_seed() ^ static_cast<std::uint64_t>(::getpid()));
  // Both ends of the distribution are inclusive, hence size() - 1.
  std::uniform_int_distribution<std::size_t> pick(0, kNameAlphabet.size() - 1);
  for (std::uint32_t attempt = 0; attempt < kMaxNames; ++attempt) {
    // After three taken names the generator restarts from fresh system randomness.
    if (attempt == 3) rng.seed(system_seed());
    std::string name = "qvr-";
    for (int i = 0; i < 8; ++i) name += kNameAlphabet[pick(rng)];
    std::string path = join(parent, name);
    // mkdir checks and creates in one step and fails on any existing entry, links included, so
    // success means that this call made the folder.
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno == EEXIST || errno == EADDRINUSE) continue;
    // The error holds the OS code, or nothing when all kMaxNames attempts hit names already taken.
    return std::unexpected(errno);
  }
  return std::unexpected(std::nullopt);
}

// Removes a candidate's folder unless released.
class RemovalGuard {
 public:
  explicit RemovalGuard(std::string path) : path_(std::move(path)) {}
  ~RemovalGuard() {
    // An empty path marks a released guard.
    if (path_.empty()) return;
    std::error_code ec;
    // The error_code overload reports failure without throwing for file system errors, which
    // matters in a destructor; a folder that cannot be removed is left behind.
    std::filesystem::remove_all(path_, ec);
  }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

// Checks everything that can be known about the parent before creating anything in it, then makes
// the folder and verifies the result. On success it returns the socket path and leaves the folder
// for the caller.
Expected<std::string> try_candidate(const Candidate& c, const TrustedSession& trusted) {
  const std::uint32_t uid = ::geteuid();
  if (c.parent.empty() || c.parent.front() != '/') return std::unexpected(dir_failure("lineage", "relative_root"));
  // The socket name is appended only so that the parent can be tested with the full endpoint rule.
  if (auto shape = verify_unix_endpoint_shape(join(c.parent, kSocketFileName)); !shape) {
    return std::unexpected(shape.error());
  }
  if (auto lineage = verify_unix_runtime_dir_lineage(c.parent, uid); !lineage) return std::unexpected(lineage.error());
  auto created = create_named_folder(c.parent);
  if (!created) return std::unexpected(dir_failure("allocation", "create_failed", {}, {}, created.error()));
  // From here on, every early return removes the new folder.
  RemovalGuard guard(*created);
  struct stat st {};
  if (::lstat(created->c_str(), &st) != 0) {
    return std::unexpected(dir_failure("allocation", "inspect_failed", {}, {}, errno));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid) {
    return std::unexpected(stat_failure("allocation", "created_type_or_owner", st));
  }
  if (::chmod(created->c_str(), 0700) != 0) {
    return std::unexpected(runtime_dir_failure("allocation", st.st_mode, st.st_uid, errno));
  }
  // The folder adds 13 bytes to the parent, "/" and a 12-character name, so "/tmp" becomes 17
  // bytes before the slash and socket name are added.
  if (join(*created, kSocketFileName).size() > kMaxSocketPathBytes) {
    return std::unexpected(dir_failure("socket_path", "path_too_long"));
  }
  // Repeats the lineage and ownership checks on the finished folder, this time against the
  // session's user key.
  auto verified = verify_unix_runtime_dir(*created, trusted.user_key);
  if (!verified) return std::unexpected(verified.error());
  std::string socket = join(*verified, kSocketFileName);
  if (auto shape = verify_unix_endpoint_shape(socket); !shape) return std::unexpected(shape.error());
  // Must come after the last check that can fail, or a rejected folder would stay on disk.
  guard.release();
  return socket;
}

}  // namespace

// Tries the candidates in order and returns the first socket path obtained. The caller receives
// only a short code on failure; the details go to the log and the report.
std::expected<std::string, std::string> prepare_endpoint_in(const std::vector<Candidate>& candidates) {
  auto trusted = current_unix_trusted_session();
  if (!trusted) return std::unexpected(std::string(trusted.error().safe_code()));
  // With an empty candidate list this initial failure is what gets reported and returned.
  BrellixListenerCommandError last = dir_failure("allocation", "no_candidate");
  std::string last_label = "none";
  std::vector<Rejection> rejections;
  for (const auto& c : candidates) {
    auto socket = try_candidate(c, *trusted);
    if (socket) {
      // "none" means that nothing has been rejected yet. A success after a rejection is reported
      // as a recovery, as a warning that carries the latest rejection.
      if (last_label != "none") {
        capture_runtime_dir_preparation_result(last, "runtime_dir_recovered", last_label, /*as_warning=*/true,
                                               rejections);
      }
      log::info(kLogTarget, "[rarur-runtime-dir] prepared candidate={}", c.label);
      return *socket;
    }
    log::warn(kLogTarget, "[rarur-runtime-dir] candidate_rejected candidate={} diagnostic={}", c.label,
              debug_optional(socket.error().diagnostic));
    // Keeps the first four rejections, the same number that the report sends; last still follows
    // the newest one.
    if (rejections.size() <= 3 && socket.error().diagnostic) {
      rejections.push_back(Rejection{c.label, *socket.error().diagnostic});
    }
    last = socket.error();
    last_label = c.label;
  }
  capture_runtime_dir_preparation_result(last, "runtime_dir_preparation_failed", last_label, /*as_warning=*/false,
                                         rejections);
  return std::unexpected(std::string(last.safe_code()));
}

boost::asio::awaitable<std::expected<std::string, std::string>> prepare_brellix_endpoint() {
  // The file system calls can block, so they run on a blocking task and not on the coroutine's
  // thread.
  auto task = async_runtime().spawn_blocking([] { return prepare_endpoint_in(runtime_dir_candidates()); });
  auto joined = co_await task.join();
  // This covers the task itself failing to finish. An ordinary preparation failure was already
  // reported inside the task and is passed on unchanged below.
  if (!joined) {
    capture_runtime_dir_failure(dir_failure("worker", "join_failed"), "runtime_dir_preparation_failed", "none",
                                /*as_warning=*/false);
    co_return std::unexpected(std::string("invalid_runtime_dir"));
  }
  co_return std::move(*joined);
}

}  // namespace app_lib::core::auth::brellix_listener
