#include "src/core/byo_chatgpt/computer_login.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <vector>

#include "platform/facts/facts.h"
#include "platform/lifetime/keep_until_exit.h"
#include "src/core/byo_claude/names.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/report_memory.h"

namespace app_lib::core::byo_chatgpt {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::string_view kHomeUnavailable = "computer_login_home_unavailable";
constexpr std::string_view kFailed = "computer_login_failed";

// Any failure inside an operation; its cause is not reported.
struct Failure {};

template <class T>
using Step = std::expected<T, Failure>;

Failure fail() { return Failure{}; }

struct ProbeCache {
  std::mutex mu;
  std::vector<std::pair<fs::path, bool>> probed;
};

ProbeCache& probe_cache() {
  static auto* c = platform::lifetime::keep_until_exit<ProbeCache>();
  return *c;
}

std::atomic<bool> g_resolve_reported{false};
[[maybe_unused]] const bool kComputerLoginReportsForgettable =
    report_memory::on_forget([] { g_resolve_reported = false; });

void report_warning(std::string_view code, std::string_view key, std::string_view value) {
  logging::sentry_init::JsonMap context{{std::string(key), json(std::string(value))}};
  logging::sentry_init::capture_handled_warning_with_context("byo_chatgpt", code, std::nullopt, nullptr, &context);
}

// parent / name, created if missing, and not reached through a link.
Step<fs::path> local_dir(const fs::path& parent, const std::string& name) {
  const fs::path p = parent / name;
  std::error_code ec;
  fs::create_directory(p, ec);
  if (ec && ec != std::errc::file_exists) return std::unexpected(fail());
  auto resolved = fs::canonical(p, ec);
  if (ec || resolved != p) return std::unexpected(fail());
  return p;
}

std::optional<fs::path> resolve_cli_path(const fs::path& p) {
  std::error_code ec;
  auto resolved = fs::canonical(p, ec);
  if (!ec) return resolved;
  if (ec != std::errc::no_such_file_or_directory && !g_resolve_reported.exchange(true)) {
    report_warning("computer_login_source_unreadable", "stage", "resolve");
  }
  return std::nullopt;
}

Step<void> remove_marker_if_present(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(fail());
  return {};
}

bool writable(const fs::path& p) {
  const std::string& text = p.native();
  if (text.find('\0') != std::string::npos) return false;
  return ::access(text.c_str(), W_OK) == 0;
}

bool inside(const fs::path& p, const fs::path& root) {
  auto it = p.begin();
  for (const auto& part : root) {
    if (it == p.end() || *it != part) return false;
    ++it;
  }
  return true;
}

// Follows links as the existing-file test does; an error other than absence is a failure.
Step<bool> exists_following(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return false;
    return std::unexpected(fail());
  }
  return fs::exists(st);
}

struct Paths {
  fs::path cli_home;
  std::optional<fs::path> canonical_home;
  std::optional<fs::path> source;
  std::optional<fs::path> canonical_source;
  fs::path engine_root;
  fs::path account;
  fs::path linked_home;
  fs::path link;
  fs::path marker;
  fs::path own_file;
  bool link_exists = false;
  bool link_present = false;  // exists and is a symbolic link
};

std::optional<fs::path> resolved_link(const Paths& p) {
  std::error_code ec;
  auto r = fs::canonical(p.link, ec);
  if (ec) return std::nullopt;
  return r;
}

bool link_points_at_source(const Paths& p) {
  auto r = resolved_link(p);
  return r && p.canonical_source && *r == *p.canonical_source;
}

// The checks shared by detect, link, confirm and status: a state ends the
// operation early, nothing lets it go on.
Step<std::optional<json>> common_checks(const Paths& p, bool check_home_inside) {
  if (!p.canonical_home) return json("absent");
  if (check_home_inside && inside(*p.canonical_home, p.engine_root)) return std::unexpected(fail());
  if (p.link_exists && !p.link_present) return json("absent");
  std::error_code ec;
  if (!p.canonical_source || !fs::is_regular_file(*p.canonical_source, ec)) return json("absent");
  if (inside(*p.source, p.engine_root) || inside(*p.canonical_source, p.engine_root)) return std::unexpected(fail());
  auto own = exists_following(p.own_file);
  if (!own) return std::unexpected(own.error());
  if (*own) return json("absent");
  return std::optional<json>();
}

bool linkable(const Paths& p) {
  std::error_code ec;
  auto st = fs::status(*p.canonical_source, ec);
  if (ec) return false;
  // At most 39 links in a row from the source to the file.
  fs::path at = *p.source;
  bool ended = false;
  for (int i = 0; i < 40; ++i) {
    auto own = fs::symlink_status(at, ec);
    if (ec) return false;
    if (own.type() != fs::file_type::symlink) {
      if (i > 38) return false;
      ended = true;
      break;
    }
    auto target = fs::read_symlink(at, ec);
    if (ec) return false;
    if (target.is_absolute()) {
      at = target;
    } else {
      if (!at.has_parent_path()) return false;
      at = at.parent_path() / target;
    }
  }
  if (!ended) return false;
  if (fs::hard_link_count(*p.canonical_source, ec) > 1 || ec) return false;
  if (!writable(*p.canonical_source) || !writable(p.canonical_source->parent_path())) return false;
  constexpr auto any_write = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  return fs::is_regular_file(st) && (st.permissions() & any_write) != fs::perms::none;
}

std::string random_suffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device device;
  std::string out;
  for (int i = 0; i < 6; ++i) out += kAlphabet[device() % (sizeof kAlphabet - 1)];
  return out;
}

json detect_file_link(const Paths& p, SymlinkCall symlink_call) {
  auto& cache = probe_cache();
  std::lock_guard lock(cache.mu);
  for (const auto& [home, ok] : cache.probed) {
    if (home == p.linked_home) return json(ok ? "available" : "absent");
  }
  int err = 0;
  const fs::path temp = p.linked_home / (".tmp" + random_suffix());
  if (::mkdir(temp.c_str(), 0700) != 0) {
    err = errno;
  } else {
    if (symlink_call((temp / "unused").c_str(), (temp / "probe").c_str()) != 0) err = errno;
    std::error_code ec;
    fs::remove_all(temp, ec);
  }
  cache.probed.emplace_back(p.linked_home, err == 0);
  if (err == 0) return json("available");
  const std::string reason(probe_refusal_reason(err));
  report_warning("file_link_probe_refused", "reason", reason);
  return json{{"probeRefused", reason}};
}

Step<json> unlink_operation(const Paths& p) {
  auto own_home = local_dir(p.account, "chatgpt");
  if (!own_home) return std::unexpected(own_home.error());
  const fs::path own_file = *own_home / "auth.json";
  // Resolved again: the own home may have only just been created.
  const auto canonical_home = resolve_cli_path(p.cli_home);
  if (canonical_home && (*canonical_home == p.linked_home || *canonical_home == *own_home)) {
    return std::unexpected(fail());
  }
  std::error_code ec;
  auto own_st = fs::symlink_status(own_file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(fail());
  const bool own_is_link = !ec && own_st.type() == fs::file_type::symlink;
  ec.clear();
  auto link_st = fs::symlink_status(p.link, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(fail());
  const bool link_missing = ec == std::errc::no_such_file_or_directory || !fs::exists(link_st);
  const bool link_regular = !link_missing && link_st.type() == fs::file_type::regular;
  const bool link_symlink = !link_missing && link_st.type() == fs::file_type::symlink;
  if (!link_missing && !link_regular && !link_symlink) return std::unexpected(fail());
  auto own_exists = exists_following(own_file);
  if (!own_exists) return std::unexpected(own_exists.error());
  if (link_regular || (!own_is_link && *own_exists)) {
    // The sign-in file itself is followed: the CLI's auth.json may be a link to
    // the very file this would move aside or leave.
    const auto credential = resolve_cli_path(p.cli_home / "auth.json");
    if (credential && (*credential == p.link || *credential == own_file)) return std::unexpected(fail());
  }
  if (auto removed = remove_marker_if_present(p.marker); !removed) return std::unexpected(removed.error());
  bool removed_own = false;
  if (own_is_link) {
    fs::remove(own_file, ec);
    if (ec) return std::unexpected(fail());
    removed_own = true;
  }
  if (link_symlink) {
    fs::remove(p.link, ec);
    if (ec) return std::unexpected(fail());
    return json("unlinked");
  }
  if (link_regular) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const fs::path aside = p.linked_home / ("auth.json.orphan-" + std::to_string(ns));
    int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(fail());
    ::close(fd);
    fs::rename(p.link, aside, ec);
    if (ec) return std::unexpected(fail());
    report_warning("computer_login_orphaned", "stage", "unlink");
    return json("unlinked");
  }
  return json(removed_own ? "unlinked" : "absent");
}

Step<json> run(const fs::path& data_folder, std::string_view segment, Operation op, const LinkEnv& env,
               const fs::path& cli_home) {
  if (!byo_claude::is_account_segment(segment)) return std::unexpected(fail());
  std::error_code ec;
  auto data = fs::canonical(data_folder, ec);
  if (ec) return std::unexpected(fail());
  Paths p;
  p.cli_home = cli_home;
  auto root = local_dir(data, "byo-engines");
  if (!root) return std::unexpected(root.error());
  auto account = local_dir(*root, std::string(segment));
  if (!account) return std::unexpected(account.error());
  auto linked = local_dir(*account, "chatgpt-computer");
  if (!linked) return std::unexpected(linked.error());
  p.engine_root = *root;
  p.account = *account;
  p.linked_home = *linked;
  p.link = p.linked_home / "auth.json";
  p.marker = p.linked_home / "confirmed";
  p.own_file = p.account / "chatgpt" / "auth.json";
  auto link_st = fs::symlink_status(p.link, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(fail());
  p.link_exists = !ec && fs::exists(link_st);
  p.link_present = p.link_exists && link_st.type() == fs::file_type::symlink;
  p.canonical_home = resolve_cli_path(cli_home);
  if (p.canonical_home) {
    p.source = *p.canonical_home / "auth.json";
    p.canonical_source = resolve_cli_path(*p.source);
  }
  const SymlinkCall symlink_call = env.symlink ? env.symlink : &::symlink;

  switch (op) {
    case Operation::status: {
      if (!p.link_present) return json("absent");
      auto marked = exists_following(p.marker);
      if (!marked) return std::unexpected(marked.error());
      if (!*marked) return json("absent");
      auto early = common_checks(p, /*check_home_inside=*/false);
      if (!early) return std::unexpected(early.error());
      if (*early) return **early;
      return json(link_points_at_source(p) ? "linked" : "absent");
    }
    case Operation::detect:
    case Operation::link: {
      auto early = common_checks(p, /*check_home_inside=*/true);
      if (!early) return std::unexpected(early.error());
      if (*early) return **early;
      if (!linkable(p)) return json("absent");
      if (op == Operation::detect) return detect_file_link(p, symlink_call);
      if (auto removed = remove_marker_if_present(p.marker); !removed) return std::unexpected(removed.error());
      if (p.link_present && link_points_at_source(p)) return json("pending");
      if (p.link_present) {
        fs::remove(p.link, ec);
        if (ec) return std::unexpected(fail());
      }
      if (symlink_call(p.source->c_str(), p.link.c_str()) != 0) return std::unexpected(fail());
      return json("pending");
    }
    case Operation::confirm: {
      auto early = common_checks(p, /*check_home_inside=*/true);
      if (!early) return std::unexpected(early.error());
      if (*early) return **early;
      if (!p.link_present || !link_points_at_source(p)) return json("absent");
      int fd = ::open(p.marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        ::close(fd);
      } else if (errno != EEXIST) {
        return std::unexpected(fail());
      }
      return json("linked");
    }
    case Operation::unlink: return unlink_operation(p);
  }
  return std::unexpected(fail());
}

}  // namespace

std::optional<Operation> parse_operation(std::string_view text) {
  if (text == "detect") return Operation::detect;
  if (text == "status") return Operation::status;
  if (text == "link") return Operation::link;
  if (text == "confirm") return Operation::confirm;
  if (text == "unlink") return Operation::unlink;
  return std::nullopt;
}

LinkEnv LinkEnv::from_process() {
  LinkEnv env;
  if (const char* v = std::getenv("RARUR_HOME")) env.rarur_home = v;
  if (auto h = platform::facts::home_dir(); !h.empty()) env.home = h;
  return env;
}

std::string_view probe_refusal_reason(int err) {
  // Named by symbol: the numbers differ between systems (45 and 102 on macOS
  // are ENOTSUP and EOPNOTSUPP, one number here).
  if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS) return "unsupported_volume";
  return "other";
}

std::expected<json, std::string> computer_login(const fs::path& data_folder, std::string_view segment, Operation op,
                                                const LinkEnv& env) {
  fs::path cli_home;
  if (env.rarur_home && !env.rarur_home->empty()) {
    cli_home = *env.rarur_home;
  } else if (env.home) {
    cli_home = *env.home / ".rarur";
  } else {
    return std::unexpected(std::string(kHomeUnavailable));
  }
  auto result = run(data_folder, segment, op, env, cli_home);
  if (!result) return std::unexpected(std::string(kFailed));
  return std::move(*result);
}

}  // namespace app_lib::core::byo_chatgpt
