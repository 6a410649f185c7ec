/*
 * Searches a fixed list of places for the CLI by running each candidate with --version and reading
 * the answer. candidate_paths() gives the order, find_claude_among() probes one path after
 * another, and the first supported version ends the search. Each probe goes through
 * bounded_output(), which limits both the time and the size of what a child may print. No state is
 * kept between searches, so their cost is paid again each time.
 */
#include "src/core/byo_claude/detect.h"

#include <charconv>
#include <cstdlib>

#include "platform/async/join_set.h"
#include "platform/async/time.h"
#include "platform/facts/facts.h"
#include "src/core/byo_claude/process.h"
#include "src/core/utf8.h"

namespace app_lib::core::byo_claude::detect {

namespace fs = std::filesystem;
namespace pa = platform::async;
using json = nlohmann::json;

namespace {

// The whole text must be digits: from_chars takes no sign for an unsigned type, and the end check
// refuses "1x". A number above 4294967295 is refused too, not wrapped.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// For "2.1.330-beta.1" the dots are at 1 and 3, so major is "2", minor is "1" and the rest is
// "330-beta.1", of which three digits are taken: 2.1.330. "2.1.x" leaves no digits, and
// parse_u32() refuses the empty text. Major and minor get no such leniency.
std::optional<Version> parse_word(std::string_view word) {
  while (word.starts_with('v')) word.remove_prefix(1);
  auto first = word.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = word.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto major = parse_u32(word.substr(0, first));
  auto minor = parse_u32(word.substr(first + 1, second - first - 1));
  std::string_view third = word.substr(second + 1);
  std::size_t digits = 0;
  while (digits < third.size() && third[digits] >= '0' && third[digits] <= '9') ++digits;
  auto patch = parse_u32(third.substr(0, digits));
  if (!major || !minor || !patch) return std::nullopt;
  return Version{*major, *minor, *patch};
}

// Reads the whole stream, keeping at most `keep` bytes (one more than the cap
// shows an overlong output); a read error ends the stream quietly.
pa::JoinHandle<std::string> read_all(platform::facts::UniqueFd fd, std::size_t keep) {
  // The lambda captures nothing and takes its state as parameters. Parameters are moved into the
  // coroutine frame, while captures would die with the temporary lambda before the task had run.
  return pa::Handle::try_current()->spawn(
      [](platform::facts::UniqueFd fd, std::size_t keep) -> boost::asio::awaitable<std::string> {
        process::Reader reader(std::move(fd));
        for (;;) {
          auto filled = co_await reader.fill();
          if (!filled || *filled == 0) break;
          if (reader.buffer().size() >= keep) break;
        }
        std::string out = std::move(reader.buffer());
        // The last fill can overshoot, so the text is cut to `keep`. With keep = 65537, a result
        // of that length tells the caller that the cap of 65536 was passed.
        if (out.size() > keep) out.resize(keep);
        co_return out;
      }(std::move(fd), keep));
}

}  // namespace

std::vector<fs::path> candidate_paths(const std::optional<fs::path>& home, const std::optional<std::string>& path_var) {
  std::vector<fs::path> raw;
  if (home) raw.push_back(*home / ".local" / "bin" / "claude");
  raw.push_back(fs::path("/opt/homebrew/bin") / "claude");
  raw.push_back(fs::path("/usr/local/bin") / "claude");
  if (path_var) {
    std::string_view rest = *path_var;
    for (;;) {
      auto colon = rest.find(':');
      // For the last entry `colon` is npos and substr() takes the rest. An empty entry, as in
      // "a::b", becomes the relative path "claude" and is dropped below.
      raw.push_back(fs::path(std::string(rest.substr(0, colon))) / "claude");
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  std::vector<fs::path> out;
  // The first occurrence keeps its place, so a PATH that repeats a fixed location does not change
  // the order of the search.
  for (const auto& p : raw) {
    if (p.empty() || !p.is_absolute()) continue;
    // Component-wise comparison: a doubled "/" is the same path.
    bool seen = false;
    for (const auto& kept : out) {
      if (kept == p) {
        seen = true;
        break;
      }
    }
    if (!seen) out.push_back(p);
  }
  return out;
}

std::vector<fs::path> candidate_paths() {
  std::optional<fs::path> home;
  if (auto h = platform::facts::home_dir(); !h.empty()) home = h;
  std::optional<std::string> path_var;
  if (const char* p = std::getenv("PATH")) path_var = p;
  return candidate_paths(home, path_var);
}

std::optional<Version> parse_version(std::string_view output) {
  // `rest` views this string, so it must live until the loop ends. Invalid UTF-8 is replaced
  // rather than refused.
  const std::string text = utf8::lossy(output);
  std::string_view rest = text;
  constexpr std::string_view ws = " \t\n\r\f\v";
  for (;;) {
    auto start = rest.find_first_not_of(ws);
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    auto end = rest.find_first_of(ws);
    // A word that fails does not end the search. In "99999999999.1.1 2.1.400" the first word
    // overflows and the second gives 2.1.400.
    if (auto v = parse_word(rest.substr(0, end))) return v;
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
}

boost::asio::awaitable<Outcome<BoundedOutput>> bounded_output(Command command, std::chrono::milliseconds limit) {
  auto child = process::Child::start(command);
  if (!child) co_return std::unexpected(child.error());
  // Both streams are read by tasks of their own from the start. Reading them one after the other
  // could hang: a child blocked on a full stderr pipe would never close stdout. For this reason
  // the joins below may come in sequence.
  auto out_task = read_all(child->take_stdout(), kStdoutCap + 1);
  auto err_task = read_all(child->take_stderr(), kStderrCap + 1);
  struct Ended {
    std::string out, err;
    std::optional<platform::facts::ChildExit> exit;
  };
  auto run = [](pa::JoinHandle<std::string> out_task, pa::JoinHandle<std::string> err_task,
                process::Child& child) -> boost::asio::awaitable<Ended> {
    Ended e;
    auto out = co_await out_task.join();
    auto err = co_await err_task.join();
    if (out) e.out = std::move(*out);
    if (err) e.err = std::move(*err);
    // The exit status is awaited after both streams have ended, and inside the timeout, so a child
    // that closes its outputs but keeps running still meets the limit.
    e.exit = co_await child.wait();
    co_return e;
  };
  auto ended = co_await pa::with_timeout(limit, run(out_task, err_task, *child));
  if (!ended) {
    // The readers are separate tasks, so they are stopped explicitly here.
    out_task.abort();
    err_task.abort();
    co_return std::unexpected(ByoClaudeError::timeout);
  }
  if (!ended->exit) co_return std::unexpected(ByoClaudeError::spawn_failed);
  if (ended->out.size() > kStdoutCap || ended->err.size() > kStderrCap)
    co_return std::unexpected(ByoClaudeError::failed);
  co_return BoundedOutput{std::move(ended->out), std::move(ended->err), *ended->exit};
}

boost::asio::awaitable<std::optional<Version>> probe_version(fs::path path) {
  // The probe gets the allow-listed environment but no account's configuration folder, since a
  // version does not depend on an account.
  Command cmd = base_command(path, allowlisted_env(own_environment()), std::nullopt);
  cmd.args = {"--version"};
  auto run = co_await bounded_output(std::move(cmd), kProbeLimit);
  if (!run || !process::succeeded(run->status)) co_return std::nullopt;
  co_return parse_version(run->stdout_bytes);
}

boost::asio::awaitable<std::optional<FoundCli>> find_claude_among(std::vector<fs::path> candidates) {
  std::optional<FoundCli> fallback;
  for (const auto& path : candidates) {
    std::error_code ec;
    // is_regular_file() follows symbolic links, and with the error code a missing path is just
    // false, without an exception.
    if (!fs::is_regular_file(path, ec)) continue;
    auto version = co_await probe_version(path);
    if (!version) continue;
    if (is_supported(*version)) co_return FoundCli{path, *version};
    // Only the first unsupported answer is kept, so a later one does not replace it. Candidates
    // are probed in turn, so with n hanging files the search can take n times kProbeLimit.
    if (!fallback) fallback = FoundCli{path, *version};
  }
  co_return fallback;
}

boost::asio::awaitable<std::optional<FoundCli>> find_claude() { return find_claude_among(candidate_paths()); }

boost::asio::awaitable<Outcome<fs::path>> supported_claude() {
  auto found = co_await find_claude();
  if (!found) co_return std::unexpected(ByoClaudeError::not_installed);
  // The fallback of the search makes this distinction possible: an old CLI is reported as
  // unsupported, not as missing.
  if (!is_supported(found->version)) co_return std::unexpected(ByoClaudeError::unsupported_version);
  co_return found->path;
}

json detection_of(const std::optional<FoundCli>& found) {
  json out = json::object();
  out["installed"] = found.has_value();
  out["supported"] = found && is_supported(found->version);
  out["version"] = found ? json(found->version.text()) : json(nullptr);
  return out;
}

}  // namespace app_lib::core::byo_claude::detect
