// The whole application, run as a process by the media tests:
//   media_probe <script file>
// The script is a JSON object with "steps", in order:
//   {"invoke": name, "args": {...}, "headers": {...}, "raw": text} calls a
//     command from the main window's page (a raw-body call when "raw" is given);
//   {"http": {"method", "path", "body", "origin", "bearer"}} sends one request
//     to the application's loopback server and answers {"status", "body"}.
//   {"secret": {"key", "value"}} stores a secret in the running application's
//     secret store (what a finished sign-in would have left there).
//   {"run": [program, args...]} runs a program (a client of the loopback
//     server; "$port" is the server's port) and answers {"exit", "out"}.
//   {"http_async": {...}, "name": n} sends the request on a thread of its own
//     (a route that waits for the page's answer) and {"await": n} answers it.
//   {"events": name, "until_count": n} waits (up to 60 s) for n such events;
//     with "where": {member: [values]} only events whose payload member holds
//     one of the values count.
//   {"page_answers": {"broken": [checkpoint ids]}} starts the page's answers
//     for the rest of the script: every bisect question is answered "broken"
//     for a listed checkpoint and "fine" otherwise, every restore confirmed.
// An "invoke" step with "until" repeats the call until its answer holds that text.
// A step with "save_as" keeps its answer (or the member "field" of an HTTP
// answer's body, or a JSON pointer there when "field" starts with "/") under
// that name; a string "$name" anywhere in a later step is replaced by it. One line per step goes to the file named by
// "answers":
//   answer <step> <ok|err> <json>
// (an invoke's JSON answer as the page received it).
// then the application is asked to exit. A script member "log_max_level":
// "info" starts the application with a log writer that keeps Info and above.
// A script member "kill_at" ends the probe with SIGKILL at one point of its
// progress, after saying "killed at <point>": {"before_step": n} once the
// application is up, before step n; {"after_step": n} once step n's answer is
// written; {"store_step": name} at that step of a store phase (see the
// engine's test hooks), {"prune_step": text} at the first prune step that
// begins with the text; with "occurrence": n at the nth time the step is
// reached (the first without it); with "writes": n as well, at the nth write,
// sync or rename of the revision library's files after that step; with
// "landed": true and a store step, once the library's write-back of what it
// did until then is on disk (a fast disk's power cut at that step).
// A script member "trace_steps": true says "step <name>" at every store step
// and "prune step <name>" at every prune step, in order, each after "writes
// <n>", the library's writes, syncs and renames since the step before (the
// last once the run ends), so a test can list the steps an operation passes
// and the writes after each.
// A script member "rename_at": {"store_step": name, "from": path, "to": path}
// renames one file over another the first time that store step is reached,
// as another program may while the application works.
// A script member "slow_writes_ms": n delays each of those writes, syncs and
// renames by n ms, on whichever of the library's threads makes it, as a slow
// or loaded disk does: what the library writes back after a command has
// returned is then still to come for a while.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/desktop/headless.h"
#include "platform/text/ascii.h"
#include "src/core/checkpoints/vorn/engine.h"
#include "src/core/checkpoints/vorn/test_hooks.h"
#include "src/core/log_writer_test_hooks.h"
#include "src/core/setup.h"
#include "src/secret_store.h"
#include "tests/helpers/headless_app.h"
#include "vorn-io/src/test_hooks.h"

namespace desktop = platform::desktop;
using json = nlohmann::json;

namespace {

using probe::say;

[[noreturn]] void killed_at(const std::string& point) {
  say("killed at " + point);
  ::kill(::getpid(), SIGKILL);
  std::abort();
}

// Where "kill_at" ends the probe; a point the run never reaches leaves it to end as usual.
struct KillPoint {
  std::optional<int> before_step, after_step;
  std::string store_step;
  std::string prune_step;  // the start of the prune step's text
  int occurrence = 1;      // with `store_step` or `prune_step`: the time it is reached that counts
  int writes = 0;          // with either: the library's writes after it, the last one killed
  bool landed = false;     // with either: the library's write-back waited for first
  std::string name;

  bool at_a_step() const { return !store_step.empty() || !prune_step.empty(); }

  static KillPoint of(const json& spec) {
    KillPoint k;
    if (!spec.is_object()) return k;
    k.name = spec.dump();
    if (spec.contains("before_step")) k.before_step = spec["before_step"].get<int>();
    if (spec.contains("after_step")) k.after_step = spec["after_step"].get<int>();
    k.store_step = spec.value("store_step", std::string());
    k.prune_step = spec.value("prune_step", std::string());
    k.occurrence = std::max(1, spec.value("occurrence", 1));
    k.writes = spec.value("writes", 0);
    k.landed = spec.value("landed", false);
    return k;
  }
};

// Counts the library's writes once the store or prune step is reached, from
// any of its threads; with `trace`, says each step as it is reached.
class StoreKill {
 public:
  StoreKill(const KillPoint& point, bool trace, std::chrono::milliseconds slow, const json& rename_at)
      : point_(point), trace_(trace), slow_(slow), rename_at_(rename_at) {
    namespace hooks = app_lib::core::checkpoints::vorn::engine::test_hooks;
    if (point_.at_a_step() || trace_ || rename_at_.is_object()) {
      hooks::set_store_step_hook([this](std::string_view step) {
        if (trace_) say_writes_then("step " + std::string(step));
        if (rename_at_.is_object() && step == rename_at_.value("store_step", std::string()) &&
            !renamed_.exchange(true)) {
          const std::string from = rename_at_.value("from", std::string()), to = rename_at_.value("to", std::string());
          say(std::rename(from.c_str(), to.c_str()) == 0 ? "renamed at " + std::string(step)
                                                         : "rename failed at " + std::string(step));
        }
        if (!point_.store_step.empty() && step == point_.store_step) reached();
      });
      hooks::set_prune_step_hook([this](std::string_view step) {
        if (trace_) say_writes_then("prune step " + std::string(step));
        if (!point_.prune_step.empty() && step.starts_with(point_.prune_step)) reached();
      });
    }
    if (point_.writes > 0 || trace_ || slow_.count() > 0) {
      hooks_.emplace([this](vorn_io::testing::FaultHooks& h) {
        using Real = vorn_io::testing::FaultHooks;
        h.pwrite = [this](int fd, const void* b, size_t n, off_t o) {
          count();
          return Real::real().pwrite(fd, b, n, o);
        };
        h.pwritev = [this](int fd, const iovec* v, int n, off_t o) {
          count();
          return Real::real().pwritev(fd, v, n, o);
        };
        h.fsync = [this](int fd) {
          count();
          return Real::real().fsync(fd);
        };
        h.fdatasync = [this](int fd) {
          count();
          return Real::real().fdatasync(fd);
        };
        h.rename = [this](const char* from, const char* to) {
          count();
          return Real::real().rename(from, to);
        };
      });
    }
  }
  ~StoreKill() {
    namespace hooks = app_lib::core::checkpoints::vorn::engine::test_hooks;
    if (trace_) say("writes " + std::to_string(traced_.exchange(0)));
    if (point_.at_a_step() || trace_ || rename_at_.is_object()) {
      hooks::set_store_step_hook({});
      hooks::set_prune_step_hook({});
    }
  }
  StoreKill(const StoreKill&) = delete;
  StoreKill& operator=(const StoreKill&) = delete;

 private:
  void reached() {
    if (seen_.fetch_add(1) + 1 != point_.occurrence || armed_.exchange(true)) return;
    if (point_.landed) (void)app_lib::core::checkpoints::vorn::engine::VornEngine::flush_vorn_runtime();
    if (point_.writes == 0) killed_at(point_.name);
  }
  void count() {
    if (slow_.count() > 0) std::this_thread::sleep_for(slow_);
    if (trace_) traced_.fetch_add(1);
    if (point_.writes > 0 && armed_.load() && written_.fetch_add(1) + 1 == point_.writes) killed_at(point_.name);
  }
  void say_writes_then(const std::string& line) {
    say("writes " + std::to_string(traced_.exchange(0)));
    say(line);
  }

  const KillPoint point_;
  const bool trace_;
  const std::chrono::milliseconds slow_;
  const json rename_at_;
  std::atomic<bool> renamed_{false};
  std::atomic<int> seen_{0};
  std::atomic<int> traced_{0};  // with `trace_`: the writes since the last step said
  std::atomic<bool> armed_{false};
  std::atomic<int> written_{0};
  std::optional<vorn_io::testing::FaultHooks> hooks_;
};

json substitute(const json& value, const std::map<std::string, json>& saved) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s.starts_with("$")) {
      if (auto it = saved.find(s.substr(1)); it != saved.end()) return it->second;
    }
    return value;
  }
  if (value.is_object() || value.is_array()) {
    json out = value;
    for (auto& item : out) item = substitute(item, saved);
    return out;
  }
  return value;
}

std::string dechunk(const std::string& body) {
  std::string out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    auto eol = body.find("\r\n", pos);
    if (eol == std::string::npos) break;
    const std::size_t n = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
    if (n == 0) break;
    out += body.substr(eol + 2, n);
    pos = eol + 2 + n + 2;
  }
  return out;
}

// One request over a fresh connection, read to its close.
json http_call(int port, const json& spec) {
  const std::string body = spec.contains("body") ? spec["body"].dump() : std::string();
  std::string request = spec.value("method", "POST") + " " + spec.value("path", "/") + " HTTP/1.1\r\n" +
                        "host: " + spec.value("host", "127.0.0.1:" + std::to_string(port)) +
                        "\r\nconnection: close\r\ncontent-type: application/json\r\n" +
                        "content-length: " + std::to_string(body.size()) + "\r\n";
  if (spec.contains("origin")) request += "origin: " + spec["origin"].get<std::string>() + "\r\n";
  if (spec.contains("bearer")) request += "authorization: Bearer " + spec["bearer"].get<std::string>() + "\r\n";
  request += "\r\n" + body;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return json{{"status", 0}};
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos) return json{{"status", 0}};
  const std::string head = reply.substr(0, head_end);
  std::string payload = reply.substr(head_end + 4);
  std::string lower_head = head;
  platform::text::make_ascii_lower(lower_head);
  if (lower_head.find("transfer-encoding: chunked") != std::string::npos) payload = dechunk(payload);
  const int status = std::stoi(head.substr(head.find(' ') + 1, 3));
  json parsed = json::parse(payload, nullptr, false);
  return json{{"status", status}, {"body", parsed.is_discarded() ? json(payload) : parsed}};
}

// The program's standard output and exit status; its arguments are quoted for the shell.
json run_program(const json& argv) {
  std::string command;
  for (const auto& arg : argv) {
    std::string quoted = "'";
    for (char c : arg.get<std::string>()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += quoted + "' ";
  }
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return json{{"exit", -1}, {"out", ""}};
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = ::pclose(pipe);
  return json{{"exit", WIFEXITED(status) ? WEXITSTATUS(status) : -1}, {"out", out}};
}

void run_script(const desktop::AppHandle& h, const json& script, const KillPoint& kill) {
  auto page = desktop::headless::page(h, "main");
  if (!page) {
    say("no page");
    std::_Exit(4);
  }
  std::ofstream answers(script.value("answers", std::string()), std::ios::app);
  const int port = probe::loopback_port(*page, std::chrono::seconds(30));
  std::map<std::string, json> saved;
  std::map<std::string, std::thread> pending;
  std::map<std::string, json> pending_answers;
  std::mutex pending_mu;
  std::atomic<bool> script_done{false};
  std::thread answering;
  saved["port"] = std::to_string(port);
  int index = 0;
  for (const auto& raw_step : script.value("steps", json::array())) {
    if (kill.before_step == index) killed_at(kill.name);
    const json step = substitute(raw_step, saved);
    bool ok = true;
    json body;
    std::optional<std::string> written;  // an invoke's JSON answer as the page received it
    // A malformed step is the script's fault: answered, so the test sees which.
    try {
      if (step.contains("http")) {
        body = http_call(port, step["http"]);
      } else if (step.contains("http_async")) {
        const std::string name = step["name"];
        pending[name] = std::thread([&, name, spec = step["http_async"]] {
          json answer = http_call(port, spec);
          std::lock_guard lock(pending_mu);
          pending_answers[name] = std::move(answer);
        });
        body = name;
      } else if (step.contains("page_answers")) {
        std::set<std::string> broken;
        for (const auto& id : step["page_answers"].value("broken", json::array())) broken.insert(id.get<std::string>());
        answering = std::thread([&page, &script_done, broken] {
          // Each question once, by its request id: the window keeps a bounded
          // backlog whose oldest log events go, so a position in it moves.
          std::set<std::string> answered;
          while (!script_done) {
            for (const auto& e : page->events()) {
              if (e.name != "checkpoints:ask-bisect" && e.name != "checkpoints:confirm-restore") continue;
              if (!answered.insert(e.payload.value("requestId", "")).second) continue;
              if (e.name == "checkpoints:ask-bisect") {
                const bool is_broken = broken.contains(e.payload.value("checkpointId", ""));
                json args{{"requestId", e.payload["requestId"]}, {"answer", is_broken ? "broken" : "fine"}};
                (void)page->invoke_async("checkpoints_resolve_bisect", args).get();
              } else if (e.name == "checkpoints:confirm-restore") {
                json args{{"requestId", e.payload["requestId"]}, {"confirmed", true}};
                (void)page->invoke_async("checkpoints_resolve_restore", args).get();
              }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        });
        body = true;
      } else if (step.contains("await")) {
        const std::string name = step["await"];
        if (auto it = pending.find(name); it != pending.end()) {
          it->second.join();
          pending.erase(it);
        }
        std::lock_guard lock(pending_mu);
        body = pending_answers[name];
      } else if (step.contains("events")) {
        const std::size_t wanted = step.value("until_count", std::size_t{0});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
          body = json::array();
          const json where = step.value("where", json::object());
          auto matches = [&](const json& payload) {
            for (const auto& [member, values] : where.items()) {
              if (!payload.is_object() || !payload.contains(member)) return false;
              if (std::find(values.begin(), values.end(), payload[member]) == values.end()) return false;
            }
            return true;
          };
          for (const auto& e : page->events())
            if (e.name == step["events"].get<std::string>() && matches(e.payload)) body.push_back(e.payload);
          if (body.size() >= wanted || std::chrono::steady_clock::now() > deadline) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      } else if (step.contains("secret")) {
        auto state = h.try_state<app_lib::secret_store::SecretStoreState>();
        auto store = state ? state->store() : nullptr;
        ok = store && store
                          ->set(step["secret"]["key"].get<std::string>(),
                                app_lib::secret_store::to_bytes(step["secret"]["value"].get<std::string>()))
                          .has_value();
        body = ok;
      } else if (step.contains("run")) {
        body = run_program(step["run"]);
        ok = body["exit"] == 0;
      } else {
        // A call waits for its answer however long the work takes on a busy
        // machine; a command that never answers ends at the limit of the test
        // that runs the probe.
        desktop::headless::CallOptions options;
        const json headers = step.value("headers", json::object());
        for (const auto& [name, value] : headers.items()) {
          options.headers.add(name, value.get<std::string>());
        }
        if (step.contains("raw")) {
          const std::string text = step["raw"].get<std::string>();
          options.raw = desktop::Bytes(text.begin(), text.end());
        }
        // "until": the call is repeated (for up to 60 s) until its answer's
        // text holds this, for state that background work brings about.
        const std::string until = step.value("until", std::string());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
          auto answer =
              page->invoke_async(step["invoke"].get<std::string>(), step.value("args", json::object()), options).get();
          ok = answer.ok;
          body = std::holds_alternative<json>(answer.body) ? std::get<json>(answer.body) : json(nullptr);
          if (std::holds_alternative<json>(answer.body)) written = desktop::detail::answer_page_text(answer);
          if (until.empty() || body.dump().find(until) != std::string::npos ||
              std::chrono::steady_clock::now() > deadline)
            break;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
    } catch (const std::exception& e) {
      ok = false;
      written.reset();
      body = std::string("probe: ") + e.what() + " in " + step.dump();
    }
    if (step.contains("save_as")) {
      json kept = body;
      if (step.contains("pointer")) {
        // A JSON pointer into the whole answer ("/checkpoint/id", "/0/requestId").
        try {
          kept = body.at(json::json_pointer(step["pointer"].get<std::string>()));
        } catch (const json::exception&) {
          kept = nullptr;
        }
      } else if (step.contains("field")) {
        // A plain member name, or a JSON pointer ("/result/ticket") into the body.
        const std::string field = step["field"];
        const json& answer_body = body.is_object() && body.contains("body") ? body["body"] : json();
        kept = nullptr;
        if (answer_body.is_object()) {
          try {
            kept = field.starts_with("/") ? answer_body.value(json::json_pointer(field), json())
                                          : answer_body.value(field, json());
          } catch (const json::exception&) {
          }
        }
      }
      saved[step["save_as"].get<std::string>()] = kept;
    }
    // An answer of the page goes down as the page received it, its members
    // in the order the command wrote them.
    answers << "answer " << index << (ok ? " ok " : " err ") << (written ? *written : body.dump()) << std::endl;
    if (kill.after_step == index) killed_at(kill.name);
    ++index;
  }
  for (auto& [name, thread] : pending) thread.join();
  script_done = true;
  if (answering.joinable()) answering.join();
  h.exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const auto read = probe::read_script(argc, argv, "media_probe");
  if (!read) return 64;
  const json script = *read;
  if (script.value("log_max_level", "") == "info")
    app_lib::core::log_writer::test_hooks::set_max_level(app_lib::log::Level::info);
  const KillPoint kill = KillPoint::of(script.value("kill_at", json()));
  // In place before the application starts, so that none of its threads meets the hooks half made.
  const StoreKill store_kill(kill, script.value("trace_steps", false),
                             std::chrono::milliseconds(script.value("slow_writes_ms", 0)),
                             script.value("rename_at", json()));
  int code = probe::run_headless_app({
      // The test that runs the probe gives the one limit of the whole run.
      .limit = std::nullopt,
      .on_event = app_lib::core::setup::on_run_event,
      .on_ready = [script, &kill](const desktop::AppHandle& h) { run_script(h, script, kill); },
  });
  say("exited");
  return code;
}
