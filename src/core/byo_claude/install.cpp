/*
 * Fetches an installer script, checks it, runs it and reports the CLI found afterwards.
 * byo_claude_install makes a fresh folder, lets download fill it one request at a time, has
 * script_refusal judge the stored bytes and then starts bash on the same file. The downloader and
 * the script both go through run_install_step, which drains their output while racing the child's
 * exit against a deadline common to both. Failures come back as error codes, and a refused script
 * is also reported before its code is returned.
 */
#include "src/core/byo_claude/install.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "platform/async/join_set.h"
#include "platform/facts/facts.h"
#include "platform/facts/small_file.h"
#include "platform/text/ascii.h"
#include "src/core/byo_claude/detect.h"
#include "src/core/byo_claude/process.h"
#include "src/core/log.h"
#include "src/core/logging/sentry.h"
#include "src/core/logging/sentry_init.h"

namespace app_lib::core::byo_claude::install {

namespace fs = std::filesystem;
namespace pa = platform::async;
using json = nlohmann::json;

namespace {

// Limits what is kept, not what is read: pump goes on consuming lines after this, so a talkative
// child is not left blocked on a full pipe.
constexpr std::size_t kCaptureCap = 4096;

struct Origin {
  std::string host;
  std::string port;  // empty: the scheme's own
};

// The https origin of an address; none for anything else.
std::optional<Origin> https_origin(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  // A relative address or plain http gives no origin, which download treats as a refusal.
  if (!parsed || parsed->scheme() != "https" || !parsed->has_authority()) return std::nullopt;
  std::string host = parsed->host();
  platform::text::make_ascii_lower(host);
  if (host.empty()) return std::nullopt;
  std::string port = parsed->port();
  if (port == "443") port.clear();
  return Origin{std::move(host), std::move(port)};
}

// Gives 64 lower-case digits, or an empty string if hashing fails. Pins read by from_env are never
// empty, so a failed hash matches none of them.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  std::string out;
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

fs::path downloader_of(const InstallSettings& settings) {
  if (!settings.downloader.empty()) return settings.downloader;
  std::error_code ec;
  if (fs::is_regular_file("/usr/bin/curl", ec)) return "/usr/bin/curl";
  return "curl";
}

// A bare program name is looked up in the PATH the child receives.
fs::path resolve_program(const fs::path& program, const EnvList& env) {
  // A program given with any directory part is used as it stands, without a search.
  if (program.is_absolute() || program.has_parent_path()) return program;
  std::string path_var;
  for (const auto& [name, value] : env) {
    // There is no break, so the last PATH entry wins if the list holds several.
    if (name == "PATH") path_var = value;
  }
  std::string_view rest = path_var;
  for (;;) {
    auto colon = rest.find(':');
    fs::path dir(std::string(rest.substr(0, colon)));
    // An empty element, which a shell would take as the current directory, is skipped:
    // "/usr/bin::/bin" searches two directories.
    if (!dir.empty()) {
      fs::path candidate = dir / program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  // Nothing was found, so the bare name goes on to the spawn.
  return program;
}

// Reads one stream to its end by capped lines; kept lines go to `sink` when given.
boost::asio::awaitable<int> pump(platform::facts::UniqueFd fd, std::shared_ptr<std::string> sink) {
  process::Reader reader(std::move(fd));
  std::function<void(const std::string&)> handler = [sink](const std::string& line) {
    // Without a sink each line is dropped here, which is how unwanted output is drained.
    if (!sink || sink->size() >= kCaptureCap) return;
    *sink += line.substr(0, kCaptureCap - sink->size());
    *sink += '\n';
  };
  auto op = process::for_each_line(reader, process::kOutputCap, std::move(handler));
  co_await std::move(op);
  co_return 0;
}

// Reads both streams at once, because a child blocked on a full stderr pipe would never finish its
// stdout. Only stdout can be captured. It must be called inside a running runtime, since it takes
// the current handle without checking for one.
pa::JoinHandle<std::string> drain(platform::facts::UniqueFd out, platform::facts::UniqueFd err, bool capture) {
  // The lambda captures nothing and takes everything as parameters, which are moved or copied into
  // the coroutine frame. Captures would live in the lambda object, which is gone once drain
  // returns.
  auto body = [](platform::facts::UniqueFd out, platform::facts::UniqueFd err,
                 bool capture) -> boost::asio::awaitable<std::string> {
    auto captured = capture ? std::make_shared<std::string>() : nullptr;
    auto h = *pa::Handle::try_current();
    pa::JoinSet<int> both;
    both.spawn(h, pump(std::move(out), captured));
    both.spawn(h, pump(std::move(err), nullptr));
    for (;;) {
      // An empty result means no task is left, so the captured text is read only after both pumps
      // have ended.
      auto done = co_await both.join_next();
      if (!done) break;
    }
    co_return captured ? *captured : std::string();
  };
  return pa::Handle::try_current()->spawn(body(std::move(out), std::move(err), capture));
}

void report_unverified(const std::string& reason) {
  log::warn(kLogTarget, "[byo-claude] installer script not verified ({})", reason);
  logging::sentry_init::capture_handled_warning("byo_claude", "installer_unverified", reason);
}

// One byte past the limit, so that the refusal can tell a script too large.
std::optional<std::string> read_script_head(const fs::path& path) {
  auto opened = platform::facts::open_regular_file(path);
  if (!opened) return std::nullopt;
  auto bytes = platform::facts::read_opened_head(*opened, kMaxScriptBytes + 1);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// With both fields empty the download went through. An error is handed on unchanged, while a
// refusal is reported and becomes install_download_failed.
struct Fetched {
  std::optional<ByoClaudeError> error;  // a step's own error code
  std::optional<std::string> refusal;   // why the script must not run
};

// Downloads into `script`, following redirects only within the configured origin.
boost::asio::awaitable<Fetched> download(const InstallSettings& settings, const fs::path& script,
                                         pa::TimePoint deadline) {
  auto origin = https_origin(settings.installer_url);
  if (!origin) co_return Fetched{std::nullopt, std::string("installer address is not an https address")};
  std::string url = settings.installer_url;
  // Hop 0 is the first request, so five redirects mean at most six requests, all under the same
  // deadline.
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    std::error_code ec;
    // The body of an earlier hop must not remain and pass for the script.
    fs::remove(script, ec);
    // The -q has to come first for curl to skip its configuration file. There is no -L, so a
    // redirect is printed by -w and judged here instead of being followed. The -f turns statuses
    // of 400 and above into a failed exit. The body goes to the file, leaving stdout for the
    // status line alone.
    InstallStep step{.program = downloader_of(settings),
                     .args = {"-q", "-fsS", "--proto", "=https", "--max-filesize", std::to_string(kMaxScriptBytes),
                              "-o", script.string(), "-w", "%{http_code} %{redirect_url}\\n", url},
                     .extra_env = {}};
    auto ran = co_await run_install_step(std::move(step), deadline, /*capture=*/true);
    if (!ran) co_return Fetched{ran.error(), std::nullopt};
    if (!process::succeeded(ran->status)) {
      co_return Fetched{std::nullopt, fmt::format("download failed with status {}", ran->status.code.value_or(-1))};
    }
    std::istringstream words(ran->captured);
    int http_code = 0;
    std::string location;
    words >> http_code >> location;
    if (http_code < 300 || http_code > 399) co_return Fetched{};
    auto next = https_origin(location);
    // The comparison is with the configured origin, not the previous hop. A redirect without a
    // location fails here too, because an empty address has no origin.
    if (!next || next->host != origin->host || next->port != origin->port) {
      co_return Fetched{std::nullopt, std::string("redirect to another host")};
    }
    url = location;
  }
  // Reached when the sixth response is still a redirect.
  co_return Fetched{std::nullopt, std::string("too many redirects")};
}

}  // namespace

InstallSettings InstallSettings::from_env() {
  InstallSettings s;
  s.installer_url = platform::facts::env_or("QUORREL_CLAUDE_INSTALLER_URL", kDefaultInstallerUrl);
  const std::string pins = platform::facts::env_or("QUORREL_CLAUDE_INSTALLER_SHA256", "");
  std::string_view rest = pins;
  for (;;) {
    // Without a comma the position is npos and substr takes the whole rest, which is the last
    // piece. "aa, bb," gives "aa" and "bb"; the empty piece after the final comma is dropped.
    // Letter case is left alone, so an upper-case digest would match nothing.
    auto comma = rest.find(',');
    std::string piece(rest.substr(0, comma));
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.pop_back();
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.erase(0, 1);
    if (!piece.empty()) s.sha256_pins.push_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return s;
}

std::optional<std::string> script_refusal(std::string_view bytes, const std::vector<std::string>& pins) {
  // The size is tested first, so an oversized script is never hashed. The caller reads up to one
  // byte more than the limit, and that extra byte is what triggers this.
  if (bytes.size() > kMaxScriptBytes) return "script larger than 1 MiB";
  if (!bytes.starts_with("#!")) return "script does not start with #!";
  if (!pins.empty()) {
    const std::string digest = sha256_hex(bytes);
    bool matched = false;
    // One matching pin is enough, so the digests of an old and a new script can be listed
    // together.
    for (const auto& pin : pins) matched = matched || pin == digest;
    if (!matched) return "script digest matches no pinned digest";
  }
  return std::nullopt;
}

boost::asio::awaitable<Outcome<StepResult>> run_install_step(InstallStep step, pa::TimePoint deadline, bool capture) {
  EnvList env = allowlisted_env(own_environment());
  Command cmd = base_command(resolve_program(step.program, env), std::move(env), std::nullopt);
  cmd.args = std::move(step.args);
  for (auto& extra : step.extra_env) cmd.env.push_back(std::move(extra));
  auto started = process::spawn_tracked(cmd);
  if (!started) co_return std::unexpected(started.error());
  auto& child = started->child;
  // Draining starts before the wait; otherwise a child that fills its pipe would hang until the
  // deadline.
  auto output = drain(child.take_stdout(), child.take_stderr(), capture);

  Outcome<StepResult> result = std::unexpected(ByoClaudeError::failed);
  auto raced = co_await pa::race(child.wait(), pa::sleep_until(deadline));
  if (raced.index() == 1) {
    // Killing the whole group also ends processes the child has started. The second wait then
    // collects the exit status, so no zombie remains.
    process::kill_group(child.pid());
    auto reaped = co_await child.wait();
    (void)reaped;
    result = std::unexpected(ByoClaudeError::timeout);
  } else if (!std::get<0>(raced)) {
    process::kill_group(child.pid());
    result = std::unexpected(ByoClaudeError::failed);
  } else {
    result = StepResult{*std::get<0>(raced), {}};
  }
  // A surviving descendant can hold the pipe open after the child has ended, so the output gets
  // two seconds at most. Without it the step keeps its result, with captured left empty.
  auto captured = co_await process::finish_task(std::move(output), std::chrono::seconds(2));
  if (result && captured) result->captured = std::move(*captured);
  co_return result;
}

boost::asio::awaitable<Outcome<json>> byo_claude_install(fs::path data_folder, InstallSettings settings,
                                                         std::function<void(std::string_view)> progress) {
  const fs::path root = engine_root(data_folder);
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) co_return std::unexpected(ByoClaudeError::failed);
  // The random name keeps simultaneous installs out of each other's folder.
  const fs::path folder = root / ("installer-" + logging::sentry::uuid_v4());
  // Unlike create_directories, mkdir fails if the path exists, so the folder is sure to be new.
  if (::mkdir(folder.c_str(), 0700) != 0) co_return std::unexpected(ByoClaudeError::failed);
  (void)::chmod(folder.c_str(), 0700);
  const fs::path script = folder / "install.sh";

  // Keeps every early co_return inside one inner coroutine, so that the folder removal after it is
  // reached whichever step fails. Capturing by reference works because this frame awaits it to the
  // end.
  auto sequence = [&]() -> boost::asio::awaitable<std::optional<ByoClaudeError>> {
    // Set once for both steps: of 900 seconds, a download that takes 100 leaves 800 for the
    // script.
    const auto deadline = pa::now() + settings.deadline;
    progress("download");
    auto fetched = co_await download(settings, script, deadline);
    if (fetched.error) co_return fetched.error;
    if (fetched.refusal) {
      report_unverified(*fetched.refusal);
      co_return ByoClaudeError::install_download_failed;
    }
    std::error_code ec;
    auto status = fs::status(script, ec);
    // The last test of ec catches a failed file_size, whose return value is then not zero. An
    // empty file is refused as well.
    if (ec || !fs::is_regular_file(status) || fs::file_size(script, ec) == 0 || ec) {
      co_return ByoClaudeError::install_download_failed;
    }
    (void)::chmod(script.c_str(), 0600);
    // The check reads back the stored file, the same one bash is given below.
    auto bytes = read_script_head(script);
    if (!bytes) co_return ByoClaudeError::install_download_failed;
    if (auto why = script_refusal(*bytes, settings.sha256_pins)) {
      report_unverified(*why);
      co_return ByoClaudeError::install_download_failed;
    }
    progress("install");
    // The vendor's installer is a bash script; a POSIX sh would stop at its first bash construct.
    InstallStep step{.program = "/bin/bash", .args = {script.string()}, .extra_env = {}};
    auto op = run_install_step(std::move(step), deadline);
    auto ran = co_await std::move(op);
    // Passes the step's own code on, such as timeout; a script that ran but exited badly becomes
    // failed.
    if (!ran) co_return ran.error();
    if (!process::succeeded(ran->status)) co_return ByoClaudeError::failed;
    co_return std::nullopt;
  };
  auto failure = co_await sequence();
  // The outcome is already held in failure, so an error while removing the folder does not change
  // it.
  fs::remove_all(folder, ec);
  if (failure) co_return std::unexpected(*failure);

  auto found = co_await detect::find_claude();
  // A successful exit is not taken as proof: if no CLI can be found afterwards, the install counts
  // as not done.
  if (!found) co_return std::unexpected(ByoClaudeError::not_installed);
  co_return detect::detection_of(found);
}

}  // namespace app_lib::core::byo_claude::install
