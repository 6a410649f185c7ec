// The whole application, run as a process by the coding-agent runtime tests:
//   rarur_probe <script file>
// The script is a JSON object: "session" ({"sub", "session_id"} signs in
// before the first step), "steps" (run in order from the main window's page)
// and "exit" (true: the application exits after the last step).
//
// Steps:
//   {"invoke": name, "args": {...}}   calls the command (or "args_text": the
//       arguments as the page's own text, used as written); in the arguments the
//       text "$STDIO<n>" becomes channel n and "$KEY<n>" the process key of
//       the n-th successful spawn (or minted Blender tool key, or awaited turn id). Prints "answer <step> <ok|err>
//       <json>".
//   {"wait": {"channel": n, "event": "Terminated"}}   waits for that event on
//       the channel (10 s); prints "waited <step> <true|false>"; with "text"
//       instead, waits for that text in the channel's standard output.
//       With "async": true the call is only started; {"await": <step>} then
//       waits for its answer (60 s) and prints it under the started step.
//   {"wait": {"channel": n, "count": k}}   waits (10 s) until the channel has
//       received k messages; prints "waited <step> <true|false>".
//   {"crash": true}   prints the channels, then ends this process with SIGKILL.
//   {"quit": true}   prints the channels, then raises SIGQUIT, as Ctrl-\ in a
//       terminal does: the crash pass runs, then the signal's own end.
//   {"pidfile": true}   prints "pidfile <step> <contents or null>".
//   {"file": "<path in the data folder>"}   prints "file <step> <contents or null>";
//       with "quoted": true the contents as one JSON string.
//   {"write": "<path in the data folder>", "text": "...", "bytes": [...]}
//       writes that file: the text, then the bytes.
//   {"link": "<path in the data folder>", "to": "<target>"}   makes a symbolic link.
//   {"events": name}   prints "events <step> <json array>": the payloads of the
//       events of that name the page received so far, in order; then
//       "event_texts <step> <json array>": the same payloads as the page
//       received them, each as one string.
//   {"wait_event": name, "count": k}   waits (10 s) until the page has received
//       k events of that name (1 without "count"); prints "waited <step>
//       <true|false>".
//   {"checkpoint": {"blend", "scene", "prompt", "ts"}}   commits the scene text as
//       a turn checkpoint of that .blend path through the checkpoint engine;
//       prints "checkpoint <step> <project id> <checkpoint id>".
//   {"wait_file": "<path in the data folder>"}   waits (10 s) until that file
//       exists and is not empty; prints "waited <step> <true|false>".
//   {"payload_wall": "<thread key>"}   records a payload wall for the thread, as the
//       relay does when a request of the thread is refused for its size.
//   {"wall_fallback": {"processKey": key, "thread": "<thread key>"}}   reports the
//       relay's fallback of a walled request to the process's leg.
//   {"ws_turn": {"headers": {...}, "send": "<text>"}}   an agent's WebSocket turn
//       through the relay of the loopback server: upgrades "/v1/responses" with
//       the headers, sends the text and reads until the relay closes (the
//       probe's own time limit ends a turn that never does);
//       prints "ws <step> {"status": n, "texts": [...], "close": code or null}".
// "$RID" in arguments becomes the "rid" of the last "plugin:updater|check"
// answer; "$PID<n>" in arguments becomes the process id answered by the n-th
// successful "plugin:shell|spawn" (a JSON number when it is the whole text),
// and "$DATA/<path>" that path in the data folder.
// After every answer to a JSON call comes "answer_text <step> <text>": the
// answer as the page received it.
// At the end it prints "channel <n> <json array>" per channel used, and
// "channel_texts <n> <json array>" with the same messages as the page received
// them, each as one string; then
// (with "exit") asks the application to exit and prints "exit_ms <n>" once
// the exit sequence has run.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/desktop/headless.h"
#include "src/core/app/commands.h"
#include "src/core/checkpoints/commands.h"
#include "src/core/checkpoints/vorn/engine.h"
#include "src/core/server/agent_messages_retained.h"
#include "src/core/server/payload_wall.h"
#include "src/core/setup.h"
#include "src/lib/app.h"
#include "src/secret_store.h"
#include "tests/helpers/headless_app.h"

namespace desktop = platform::desktop;
using json = nlohmann::json;

namespace {

// Commits one turn checkpoint of the scene text for the .blend path through
// the checkpoint engine, as the per-turn snapshot does; "<project> <checkpoint>"
// or "error <text>".
std::string commit_checkpoint(const json& spec) {
  namespace engine = app_lib::core::checkpoints::vorn::engine;
  engine::VornEngine eng(app_lib::core::checkpoints::commands::checkpoints_root());
  const std::string blend = spec["blend"].get<std::string>();
  const std::string id = engine::project_id(blend);
  auto held = engine::repo_op_lock();
  if (auto made = eng.ensure_repo(id, blend, std::nullopt); !made) return "error " + made.error().text();
  auto n = eng.next_revision_number(id);
  if (!n) return "error " + n.error().text();
  auto message = engine::commit_message(engine::CheckpointKind::turn, spec["prompt"].get<std::string>(), std::nullopt,
                                        std::nullopt, *n, spec["ts"].get<std::string>());
  if (!message) return "error " + message.error().text();
  const std::filesystem::path scene = eng.root() / ".tmp" / "probe-scene.blend";
  std::filesystem::create_directories(scene.parent_path());
  std::ofstream(scene, std::ios::binary) << spec["scene"].get<std::string>();
  auto committed = eng.commit_scene(id, scene, *message);
  if (!committed) return "error " + committed.error().text();
  return id + " " + committed->id;
}

std::atomic<long long> g_exit_started{0};

void say(const std::string& line) { probe::say(line); }

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string b64url(const std::string& in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  while (i + 2 < in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += tbl[v >> 18 & 63];
    out += tbl[v >> 12 & 63];
    out += tbl[v >> 6 & 63];
    out += tbl[v & 63];
    i += 3;
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += tbl[v >> 18 & 63];
    out += tbl[v >> 12 & 63];
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += tbl[v >> 18 & 63];
    out += tbl[v >> 12 & 63];
    out += tbl[v >> 6 & 63];
  }
  return out;
}

// Process ids answered by "plugin:shell|spawn", in order; only the script's thread uses it.
std::vector<std::uint32_t> g_shell_pids;
// The update resource of the last "plugin:updater|check" answer; the script's thread only.
json g_update_rid = nullptr;

json substitute(const json& value, const std::vector<std::string>& keys, std::set<std::uint32_t>& channels) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s == "$RID") return g_update_rid;
    if (s.starts_with("$PID")) {
      auto n = std::stoul(s.substr(4));
      return n < g_shell_pids.size() ? json(g_shell_pids[n]) : json(nullptr);
    }
    if (auto at = s.find("$PID"); at != std::string::npos) {
      std::size_t digits = 0;
      auto n = std::stoul(s.substr(at + 4), &digits);
      std::string text = s;
      return text.replace(at, 4 + digits, n < g_shell_pids.size() ? std::to_string(g_shell_pids[n]) : "none");
    }
    if (s.starts_with("$DATA/")) {
      return (app_lib::core::app::commands::get_vesk_data_folder_path() / s.substr(6)).string();
    }
    if (s.starts_with("$STDIO")) {
      auto n = static_cast<std::uint32_t>(std::stoul(s.substr(6)));
      channels.insert(n);
      return desktop::channel_reference(n);
    }
    if (s.starts_with("$KEY")) {
      auto n = std::stoul(s.substr(4));
      return n < keys.size() ? json(keys[n]) : json("~rp.missing");
    }
    return value;
  }
  if (value.is_object()) {
    json out = json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = substitute(it.value(), keys, channels);
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& v : value) out.push_back(substitute(v, keys, channels));
    return out;
  }
  return value;
}

// One WebSocket turn of an agent through the relay, as "ws_turn" describes it.
json ws_turn(int port, const json& spec) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws(io);
  json out{{"status", nullptr}, {"texts", json::array()}, {"close", nullptr}};
  boost::system::error_code ec;
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)}, ec);
  if (ec) return out;
  const json headers = spec.value("headers", json::object());
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (auto it = headers.begin(); it != headers.end(); ++it) req.set(it.key(), it.value().get<std::string>());
  }));
  websocket::response_type answer;
  ws.handshake(answer, "127.0.0.1:" + std::to_string(port), "/v1/responses", ec);
  out["status"] = answer.result_int();
  if (ec) return out;
  ws.text(true);
  ws.write(asio::buffer(spec.value("send", std::string())), ec);
  while (!ec) {
    beast::flat_buffer buffer;
    ws.read(buffer, ec);
    if (!ec) out["texts"].push_back(beast::buffers_to_string(buffer.data()));
  }
  // The relay drops the connection right after its close frame, so Beast's
  // own teardown may fail after the frame arrived: the frame is what the
  // agent got.
  if (ec == websocket::error::closed || ws.reason().code != websocket::close_code::none)
    out["close"] = static_cast<std::uint16_t>(ws.reason().code);
  if (ec != websocket::error::closed) out["error"] = ec.message();
  return out;
}

bool has_event(const desktop::headless::Page& page, std::uint32_t channel, const std::string& event,
               const std::string& text) {
  std::string out;
  for (const auto& m : page.channel_messages(channel)) {
    if (!m.is_object()) continue;
    if (text.empty() && m.value("event", "") == event) return true;
    if (m.value("event", "") != "Stdout") continue;
    // Raw output arrives as bytes, decoded output as text.
    if (m["payload"].is_string()) {
      out += m["payload"].get<std::string>();
    } else {
      for (const auto& b : m["payload"]) out += static_cast<char>(b.get<int>());
    }
  }
  return !text.empty() && out.find(text) != std::string::npos;
}

void run_script(const desktop::AppHandle& h, const json& script) {
  auto page = desktop::headless::page(h, "main");
  if (!page) {
    say("no page");
    std::_Exit(4);
  }
  if (script.contains("session") && script["session"].is_object()) {
    auto state = h.try_state<app_lib::secret_store::SecretStoreState>();
    auto store = state ? state->store() : nullptr;
    if (!store) {
      say("no store");
    } else {
      std::string token = b64url("{\"alg\":\"none\"}") + "." + b64url(script["session"].dump()) + ".sig";
      auto written =
          store->set_session_many({{"session_token", std::vector<std::uint8_t>(token.begin(), token.end())}});
      say(std::string("session ") + (written ? "ok" : "failed"));
    }
  }
  std::vector<std::string> keys;
  std::set<std::uint32_t> channels;
  std::map<int, std::future<desktop::InvokeResponse>> pending;
  std::set<int> started_turns;
  auto print_answer = [](int at, const desktop::InvokeResponse& answer) {
    json body = std::holds_alternative<json>(answer.body) ? std::get<json>(answer.body) : json(nullptr);
    say("answer " + std::to_string(at) + (answer.ok ? " ok " : " err ") + body.dump());
    if (std::holds_alternative<json>(answer.body)) {
      say("answer_text " + std::to_string(at) + " " + desktop::detail::answer_page_text(answer));
    }
  };
  auto print_channels = [&] {
    for (auto n : channels) {
      say("channel " + std::to_string(n) + " " + json(page->channel_messages(n)).dump());
      say("channel_texts " + std::to_string(n) + " " + json(page->channel_texts(n)).dump());
    }
  };
  int index = 0;
  for (const auto& step : script.value("steps", json::array())) {
    if (step.contains("invoke") && step.value("async", false)) {
      auto args = substitute(step.value("args", json::object()), keys, channels);
      pending[index] =
          page->invoke_async(step["invoke"].get<std::string>(), args, {.timeout = std::chrono::seconds(60)});
      if (step["invoke"] == "byo_claude_turn_start") started_turns.insert(index);
    } else if (step.contains("await")) {
      const int at = step["await"].get<int>();
      auto found = pending.find(at);
      if (found == pending.end() || found->second.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        say("answer " + std::to_string(at) + " err \"no answer\"");
      } else {
        auto answer = found->second.get();
        // A started turn's id is a key the later steps can name too.
        const json* body = std::get_if<json>(&answer.body);
        if (answer.ok && body && body->is_string() && started_turns.contains(at))
          keys.push_back(body->get<std::string>());
        print_answer(at, answer);
      }
    } else if (step.contains("wait") && step["wait"].contains("count")) {
      const auto channel = step["wait"]["channel"].get<std::uint32_t>();
      const auto count = step["wait"]["count"].get<std::size_t>();
      say("waited " + std::to_string(index) +
          (page->wait_for_channel_messages(channel, count, std::chrono::seconds(10)) ? " true" : " false"));
    } else if (step.contains("checkpoint")) {
      say("checkpoint " + std::to_string(index) + " " + commit_checkpoint(step["checkpoint"]));
    } else if (step.contains("file")) {
      std::ifstream file(app_lib::core::app::commands::get_vesk_data_folder_path() / step["file"].get<std::string>());
      std::stringstream contents;
      contents << file.rdbuf();
      // With "quoted": true the contents go out as one JSON string, so files of
      // several lines stay on one output line.
      std::string text = file ? contents.str() : std::string("null");
      if (file && step.value("quoted", false)) text = json(text).dump();
      say("file " + std::to_string(index) + " " + text);
    } else if (step.contains("invoke")) {
      auto args = substitute(step.value("args", json::object()), keys, channels);
      desktop::headless::CallOptions options{.timeout = std::chrono::seconds(30)};
      if (step.contains("args_text")) options.args_text = step["args_text"].get<std::string>();
      auto answer = page->invoke(step["invoke"].get<std::string>(), args, std::move(options));
      json body = std::holds_alternative<json>(answer.body) ? std::get<json>(answer.body) : json(nullptr);
      if (answer.ok && step["invoke"] == "rarur_process_spawn" && body.is_object() && body.value("ok", false)) {
        keys.push_back(body["processKey"].get<std::string>());
      }
      // A minted Blender tool key is a key the later steps can name too.
      if (answer.ok && step["invoke"] == "byo_claude_mcp_mint_key" && body.is_string()) {
        keys.push_back(body.get<std::string>());
      }
      if (answer.ok && step["invoke"] == "plugin:updater|check" && body.is_object()) {
        g_update_rid = body.value("rid", json(nullptr));
      }
      if (answer.ok && step["invoke"] == "plugin:shell|spawn" && body.is_number()) {
        g_shell_pids.push_back(body.get<std::uint32_t>());
      }
      print_answer(index, answer);
    } else if (step.contains("wait_event")) {
      const auto name = step["wait_event"].get<std::string>();
      const auto count = step.value("count", std::size_t{1});
      auto received = [&] {
        std::size_t n = 0;
        for (const auto& e : page->events()) n += e.name == name;
        return n;
      };
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      bool seen = false;
      for (;;) {
        seen = received() >= count;
        if (seen || std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      say("waited " + std::to_string(index) + (seen ? " true" : " false"));
    } else if (step.contains("wait")) {
      const auto channel = step["wait"]["channel"].get<std::uint32_t>();
      const auto event = step["wait"].value("event", "Terminated");
      const auto text = step["wait"].value("text", "");
      bool seen = false;
      for (;;) {
        // The count is taken before the look, so a message that arrives in
        // between is seen by the look or awaited by the wait.
        const auto count = page->channel_messages(channel).size();
        if (has_event(*page, channel, event, text)) {
          seen = true;
          break;
        }
        if (!page->wait_for_channel_messages(channel, count + 1, std::chrono::seconds(10))) break;
      }
      say("waited " + std::to_string(index) + (seen || has_event(*page, channel, event, text) ? " true" : " false"));
    } else if (step.contains("events")) {
      json payloads = json::array();
      json texts = json::array();
      for (const auto& e : page->events()) {
        if (e.name != step["events"].get<std::string>()) continue;
        payloads.push_back(e.payload);
        texts.push_back(e.text);
      }
      say("events " + std::to_string(index) + " " + payloads.dump());
      say("event_texts " + std::to_string(index) + " " + texts.dump());
    } else if (step.contains("wait_file")) {
      const auto path =
          app_lib::core::app::commands::get_vesk_data_folder_path() / step["wait_file"].get<std::string>();
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      bool seen = false;
      for (;;) {
        std::error_code ec;
        seen = std::filesystem::file_size(path, ec) > 0 && !ec;
        if (seen || std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      say("waited " + std::to_string(index) + (seen ? " true" : " false"));
    } else if (step.contains("write")) {
      const auto path = app_lib::core::app::commands::get_vesk_data_folder_path() / step["write"].get<std::string>();
      std::filesystem::create_directories(path.parent_path());
      std::string bytes = step.value("text", "");
      for (const auto& b : step.value("bytes", json::array())) bytes.push_back(static_cast<char>(b.get<int>()));
      std::ofstream(path, std::ios::binary) << bytes;
      say("wrote " + std::to_string(index) + " " + json(path.string()).dump());
    } else if (step.contains("link")) {
      const auto path = app_lib::core::app::commands::get_vesk_data_folder_path() / step["link"].get<std::string>();
      std::filesystem::create_directories(path.parent_path());
      std::error_code ec;
      std::filesystem::create_symlink(step["to"].get<std::string>(), path, ec);
      say("linked " + std::to_string(index) + (ec ? " false" : " true"));
    } else if (step.contains("payload_wall")) {
      namespace wall = app_lib::core::server::payload_wall;
      wall::record_payload_wall(step["payload_wall"].get<std::string>(), std::nullopt, 40u << 20,
                                wall::WallEvidence::relay_ceiling);
      say("walled " + std::to_string(index));
    } else if (step.contains("ws_turn")) {
      const int port = probe::loopback_port(*page, std::chrono::seconds(60));
      say("ws " + std::to_string(index) + " " + ws_turn(port, substitute(step["ws_turn"], keys, channels)).dump());
    } else if (step.contains("wall_fallback")) {
      namespace retained = app_lib::core::server::agent_messages_retained;
      const json args = substitute(step["wall_fallback"], keys, channels);
      retained::retained_bindings()->latch(
          args["processKey"].get<std::string>(),
          retained::LatchEvent{retained::LatchEvent::Kind::payload_wall_fallback, args["thread"].get<std::string>()});
      say("latched " + std::to_string(index));
    } else if (step.contains("pidfile")) {
      std::ifstream file(h.app_data_dir() / "rarur-retained-processes.json");
      std::stringstream contents;
      contents << file.rdbuf();
      say("pidfile " + std::to_string(index) + " " + (file ? contents.str() : std::string("null")));
    } else if (step.contains("crash")) {
      print_channels();
      ::raise(SIGKILL);
    } else if (step.contains("quit")) {
      print_channels();
      std::fflush(stdout);
      ::raise(SIGQUIT);
    }
    ++index;
  }
  print_channels();
  if (script.value("exit", true)) {
    g_exit_started = now_ms();
    h.exit(0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto read = probe::read_script(argc, argv, "rarur_probe");
  if (!read) return 64;
  const json script = *read;
  int code = probe::run_headless_app({
      .limit = std::chrono::seconds(120),
      // The application's own handler runs the exit sequence.
      .on_event = app_lib::core::setup::on_run_event,
      .on_ready = [script](const desktop::AppHandle& h) { run_script(h, script); },
  });
  say("exit_ms " + std::to_string(now_ms() - g_exit_started.load()));
  return code;
}
