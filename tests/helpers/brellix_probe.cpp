// The whole application, run as a process by the scoped-token listener tests:
//   brellix_probe <script file>
// Every line it prints itself starts with "@@probe ". The script is a JSON object: "session" ({"sub", "session_id"}
// signs in before the first step) and "steps", run in order from the main window's page; the application exits after
// the last step.
//
// Steps:
//   {"invoke": name, "args": {...}}   calls the command and prints
//       "answer <step> <ok|err> <json>". In the arguments "$ANSWER<n>" is the
//       body of step n's answer, "$ANSWER<n>.<member>" one member of it, and
//       "$AGENT" the pid of the agent stand-in.
//   {"config": dir}   writes dir/config.toml routing the agent to the bound
//       loopback port; prints "config <step> <port>".
//   {"agent": true}   starts the agent stand-in: /bin/sh reading command
//       lines on its standard input, started by this process and so in the
//       application's login session; prints "agent <step> <pid>".
//   {"agent_run": command}   hands the stand-in one command line (with the
//       same substitutions) and prints "ran <step> {"out": ..., "rc": n}" once
//       it has run.
//       Its answer for "$ANSWER<n>" is {"out": the first line, "rc"}.
//   {"run": command}   runs "/bin/sh -c command" as a child of this process,
//       outside the stand-in's family; prints "ran <step> {...}" likewise.
//   {"raw": {"path": socket, "send": text}}   connects, sends the text, reads
//       until the end and prints "raw <step> <bytes received>".
//   {"agent_exit": true}   ends the stand-in and waits for it.
//   {"http": {"method", "target", "headers": {...}, "body"}}   sends one
//       request to the loopback server (header values and the body with the
//       same substitutions), reads the whole answer and prints
//       "http <step> {"status", "headers": {lower-case name: value}, "body"}".
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "platform/desktop/headless.h"
#include "platform/text/ascii.h"
#include "src/core/server/http_server.h"
#include "src/core/setup.h"
#include "src/lib/app.h"
#include "src/secret_store.h"
#include "tests/helpers/headless_app.h"

namespace desktop = platform::desktop;
using json = nlohmann::json;

namespace {

// One write per line, marked: the application's log lines share this
// standard output, and a line of theirs may still lack its line feed.
void say(const std::string& line) {
  const std::string marked = "@@probe " + line + "\n";
  std::size_t done = 0;
  while (done < marked.size()) {
    ssize_t n = ::write(STDOUT_FILENO, marked.data() + done, marked.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

std::string b64url(const std::string& in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (unsigned char c : in) {
    v = (v << 8) | c;
    bits += 8;
    while (bits >= 6) {
      out += tbl[(v >> (bits - 6)) & 63];
      bits -= 6;
    }
  }
  if (bits > 0) out += tbl[(v << (6 - bits)) & 63];
  return out;
}

struct Agent {
  pid_t pid = 0;
  int in = -1;
  FILE* out = nullptr;
};

Agent start_agent() {
  int to_child[2];
  int from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::close(to_child[1]);
    ::close(from_child[0]);
    ::execl("/bin/sh", "sh", "-c", "while read -r line; do eval \"$line\"; echo \"rc=$?\"; done", nullptr);
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  return Agent{pid, to_child[1], ::fdopen(from_child[0], "r")};
}

std::string substitute_text(std::string s, const std::map<int, json>& answers, const Agent& agent) {
  if (s.find("$AGENT") != std::string::npos) {
    for (auto at = s.find("$AGENT"); at != std::string::npos; at = s.find("$AGENT")) {
      s.replace(at, 6, std::to_string(agent.pid));
    }
  }
  for (auto at = s.find("$ANSWER"); at != std::string::npos; at = s.find("$ANSWER")) {
    std::size_t end = at + 7;
    while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) ++end;
    const int n = std::stoi(s.substr(at + 7, end - at - 7));
    json value = answers.contains(n) ? answers.at(n) : json(nullptr);
    if (end < s.size() && s[end] == '.') {
      std::size_t m = end + 1;
      while (m < s.size() && (std::isalnum(static_cast<unsigned char>(s[m])) || s[m] == '_')) ++m;
      value = value.is_object() ? value.value(s.substr(end + 1, m - end - 1), json(nullptr)) : json(nullptr);
      end = m;
    }
    s.replace(at, end - at, value.is_string() ? value.get<std::string>() : value.dump());
  }
  return s;
}

json substitute(const json& value, const std::map<int, json>& answers, const Agent& agent) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s == "$AGENT") return agent.pid;
    return substitute_text(s, answers, agent);
  }
  if (value.is_object()) {
    json out = json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = substitute(it.value(), answers, agent);
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& v : value) out.push_back(substitute(v, answers, agent));
    return out;
  }
  return value;
}

json http_exchange(int port, const json& step, const std::map<int, json>& answers, const Agent& agent) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)}, ec);
  if (ec) return json{{"error", ec.message()}};
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(step.value("method", "GET")), step.value("target", "/"),
                                         11};
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  const json headers_in = step.value("headers", json::object());
  for (const auto& [name, value] : headers_in.items()) {
    req.set(name, substitute_text(value.get<std::string>(), answers, agent));
  }
  req.body() = substitute_text(step.value("body", ""), answers, agent);
  req.prepare_payload();
  bhttp::write(socket, req, ec);
  if (ec) return json{{"error", ec.message()}};
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  bhttp::read(socket, buffer, parser, ec);
  if (ec) return json{{"error", ec.message()}};
  json headers = json::object();
  for (const auto& f : parser.get()) {
    std::string name(f.name_string());
    platform::text::make_ascii_lower(name);
    headers[name] = std::string(f.value());
  }
  return json{{"status", parser.get().result_int()}, {"headers", headers}, {"body", parser.get().body()}};
}

void run_script(const desktop::AppHandle& h, const json& script) {
  auto page = desktop::headless::page(h, "main");
  if (!page) {
    say("no page");
    std::_Exit(4);
  }
  if (script.contains("session")) {
    auto state = h.try_state<app_lib::secret_store::SecretStoreState>();
    auto store = state ? state->store() : nullptr;
    std::string token = b64url("{\"alg\":\"none\"}") + "." + b64url(script["session"].dump()) + ".sig";
    bool written = false;
    if (store) {
      written = store->set_session_many({{"session_token", std::vector<std::uint8_t>(token.begin(), token.end())}})
                    .has_value();
    }
    say(std::string("session ") + (written ? "ok" : "failed"));
  }
  std::map<int, json> answers;
  Agent agent;
  bool agent_ended_cleanly = true;
  int index = 0;
  for (const auto& step : script.value("steps", json::array())) {
    if (step.contains("invoke")) {
      auto args = substitute(step.value("args", json::object()), answers, agent);
      auto answer = page->invoke(step["invoke"].get<std::string>(), args, {.timeout = std::chrono::seconds(30)});
      json body = std::holds_alternative<json>(answer.body) ? std::get<json>(answer.body) : json(nullptr);
      answers[index] = body;
      say("answer " + std::to_string(index) + (answer.ok ? " ok " : " err ") + body.dump());
    } else if (step.contains("config")) {
      auto port = h.try_state<app_lib::core::server::http_server::LocalServerPort>();
      const int p = port && port->port ? *port->port : 0;
      const std::string base = "http://127.0.0.1:" + std::to_string(p);
      std::ofstream(step["config"].get<std::string>() + "/config.toml")
          << "model_provider = \"quorrel\"\nchatgpt_base_url = \"" << base
          << "/chatgpt-unsupported\"\n[model_providers.quorrel]\nbase_url = \"" << base << "/v1\"\n";
      say("config " + std::to_string(index) + " " + std::to_string(p));
    } else if (step.contains("agent")) {
      agent = start_agent();
      say("agent " + std::to_string(index) + " " + std::to_string(agent.pid));
    } else if (step.contains("agent_run")) {
      std::string line = substitute_text(step["agent_run"].get<std::string>(), answers, agent) + "\n";
      if (::write(agent.in, line.data(), line.size()) < 0) say("note agent write failed");
      std::string out;
      int rc = -1;
      char buf[4096];
      while (std::fgets(buf, sizeof buf, agent.out) != nullptr) {
        std::string l(buf);
        if (l.starts_with("rc=")) {
          rc = std::stoi(l.substr(3));
          break;
        }
        out += l;
      }
      say("ran " + std::to_string(index) + " " + json{{"out", out}, {"rc", rc}}.dump());
      answers[index] = json{{"out", out.substr(0, out.find('\n'))}, {"rc", rc}};
    } else if (step.contains("run")) {
      const std::string command = substitute_text(step["run"].get<std::string>(), answers, agent);
      std::string out;
      FILE* child = ::popen(command.c_str(), "r");
      char buf[4096];
      while (child != nullptr && std::fgets(buf, sizeof buf, child) != nullptr) out += buf;
      const int status = child != nullptr ? ::pclose(child) : -1;
      const int rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      say("ran " + std::to_string(index) + " " + json{{"out", out}, {"rc", rc}}.dump());
    } else if (step.contains("raw")) {
      const std::string path = substitute_text(step["raw"]["path"].get<std::string>(), answers, agent);
      const std::string send = step["raw"].value("send", "");
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      path.copy(addr.sun_path, sizeof addr.sun_path - 1);
      long received = -1;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // The listener may refuse (close) before the bytes go out; what
        // counts is that nothing comes back.
        if (!send.empty()) (void)::send(fd, send.data(), send.size(), MSG_NOSIGNAL);
        received = 0;
        char b[256];
        for (;;) {
          ssize_t n = ::recv(fd, b, sizeof b, 0);
          if (n <= 0) break;
          received += n;
        }
      }
      ::close(fd);
      say("raw " + std::to_string(index) + " " + std::to_string(received));
    } else if (step.contains("http")) {
      auto port = h.try_state<app_lib::core::server::http_server::LocalServerPort>();
      const int p = port && port->port ? *port->port : 0;
      json got = http_exchange(p, step["http"], answers, agent);
      answers[index] = got;
      say("http " + std::to_string(index) + " " + got.dump());
    } else if (step.contains("agent_exit")) {
      ::close(agent.in);
      agent_ended_cleanly = probe::reaped_cleanly(agent.pid, "the stand-in agent");
      say("agent_exit " + std::to_string(index));
    }
    ++index;
  }
  h.exit(agent_ended_cleanly ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  const auto read = probe::read_script(argc, argv, "brellix_probe");
  if (!read) return 64;
  const json script = *read;
  return probe::run_headless_app({
      .limit = std::chrono::seconds(120),
      .on_event = app_lib::core::setup::on_run_event,
      .on_ready = [script](const desktop::AppHandle& h) { run_script(h, script); },
  });
}
