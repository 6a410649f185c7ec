// A small application on the desktop framework, run as a process by the
// desktop tests:
//   desktop_probe window                      a page that calls a command and hears an event (needs a display)
//   desktop_probe links <opened file>         clicks on links under the shell plugin's page script (needs a
//                                             display); waits until the opener recorded two links
//   desktop_probe instance <runtime dir> ...  single-instance hand-over; prints what a later start handed over
//   desktop_probe relaunch <marker file>      restarts itself once
//   desktop_probe shell-config <script file>  the shell plugin under a configuration read from text: the
//                                             script's "plugins" (the framework's plugin settings as
//                                             written) and "scope" (the execute command's scope entries,
//                                             each as written); runs its "calls" from the page and prints
//                                             "answer <n> <ok|err> <the answer as the page received it>"
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include "platform/desktop/acl.h"
#include "platform/desktop/app.h"
#include "platform/desktop/assets.h"
#include "platform/desktop/headless.h"
#include "platform/desktop/invoke.h"
#include "platform/desktop/plugins/single_instance.h"
#include "plugins/shell/shell.h"

namespace desktop = platform::desktop;
using nlohmann::json;

namespace {

// Under stdio's lock, so the application's log lines never land inside it.
void say(const std::string& line) {
  ::flockfile(stdout);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  ::funlockfile(stdout);
}

void watchdog(int seconds) {
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    say("timeout");
    std::_Exit(3);
  }).detach();
}

constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>probe</title></head>
<body><h1>probe</h1>
<script nonce="__QUORREL_SCRIPT_NONCE__">
  const ipc = window.__QUORREL_IPC__;
  const report = (what, payload) => ipc.invoke('report', { what: what, payload: payload });
  ipc.listen('pong', (e) => report('event', e.payload));
  ipc.invoke('ping', { value: 41 }).then((r) => report('answer', r), (e) => report('error', String(e)));
  ipc.invoke('nope').catch((e) => report('refused', e));
  ipc.invoke('bytes', new Uint8Array([1, 2, 3]), { headers: { 'x-kind': 'raw' } }).then((r) => report('bytes', r));
  // Member order as the page sees it: JSON.stringify keeps insertion order.
  ipc.listen('ordered', (e) => report('ordered-event', JSON.stringify(e.payload)));
  const ch = ipc.channel((m) => report('ordered-channel', JSON.stringify(m)));
  ipc.invoke('ordered', { channel: ch }).then((r) => report('ordered-answer', JSON.stringify(r)));
</script></body></html>)HTML";

int window_mode() {
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  watchdog(60);
  auto assets = std::make_shared<desktop::MemoryAssets>();
  assets->add("/index.html", kPage);
  desktop::Context ctx;
  ctx.config.product_name = "Probe";
  ctx.config.identifier = "com.example.probe";
  ctx.config.windows = {desktop::WindowConfig{.label = "main", .url = "index.html", .title = "Probe"}};
  ctx.config.csp = {{"default-src", {"'self'"}}, {"script-src", {"'self'"}}};
  ctx.assets = assets;
  auto seen = std::make_shared<std::set<std::string>>();
  desktop::Builder b;
  b.backend(desktop::BackendKind::gtk)
      .on_page_load([](const desktop::Webview& wv, const desktop::PageLoadPayload& p) {
        say(std::string("load ") + (p.event == desktop::PageLoadEvent::started ? "started " : "finished ") +
            wv.label() + " " + p.url);
      })
      .invoke_handler([seen](desktop::Invoke& inv) -> bool {
        if (inv.command == "ping") {
          auto v = desktop::arg<int>(inv, "value");
          if (!v) {
            inv.resolver.reject(v.error());
            return true;
          }
          inv.resolver.resolve(*v + 1);
          (void)inv.app().emit("pong", json{{"n", 42}, {"origin_local", inv.origin.is_local()}});
          return true;
        }
        if (inv.command == "ordered") {
          auto channel = desktop::channel_arg(inv, "channel");
          if (!channel) {
            inv.resolver.reject(channel.error());
            return true;
          }
          (void)inv.app().emit("ordered", desktop::JsonText{R"({"status":"installing","phase":"download","b":1})"});
          (void)channel->send(desktop::JsonText{R"({"event":"Progress","data":{"chunkLength":3,"contentLength":9}})"});
          inv.resolver.resolve_text(
              desktop::JsonText{"{\"z\":1,\"a\":\"\u00e9\xf0\x9f\x99\x82\",\"m\":[{\"y\":2,\"b\":3}]}"});
          return true;
        }
        if (inv.command == "bytes") {
          const auto* body = desktop::raw_body(inv);
          auto kind = inv.headers.get("x-kind");
          inv.resolver.resolve(json{{"size", body ? body->size() : 0}, {"kind", kind ? std::string(*kind) : ""}});
          return true;
        }
        if (inv.command == "report") {
          auto what = desktop::arg<std::string>(inv, "what").value_or("?");
          auto payload = desktop::arg<json>(inv, "payload").value_or(nullptr);
          say("report " + what + " " + payload.dump());
          inv.resolver.resolve(nullptr);
          seen->insert(what);
          if (seen->size() >= 7) inv.app().exit(0);
          return true;
        }
        return false;
      });
  auto app = b.build(std::move(ctx));
  if (!app) {
    say("build failed: " + app.error().message);
    return 2;
  }
  say("built");
  return app->run_return([](const desktop::AppHandle&, const desktop::RunEvent& e) {
    if (e.kind == desktop::RunEventKind::exit) say("exit");
  });
}

// Links of every kind the page script must tell apart. A listener of the page
// on the document runs after the script's listener on the body, so it sees
// whether the click's default action was cancelled; it then cancels it
// itself so that no link navigates the page away.
constexpr const char* kLinksPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>links</title></head>
<body>
<a id="blank-image" href="https://example.com/one" target="_blank"><img id="image" alt="an image"></a>
<a id="no-target" href="https://example.com/two">two</a>
<a id="other-target" href="https://example.com/three" target="other">three</a>
<a id="file" href="file:///etc/passwd" target="_blank">file</a>
<a id="mail" href="mailto:me@example.com" target="_blank">mail</a>
<a id="outer" href="https://example.com/outer" target="_blank">outer</a>
<script nonce="__QUORREL_SCRIPT_NONCE__">
  const inner = document.createElement('a');
  inner.id = 'inner';
  inner.href = 'https://example.com/inner';
  inner.textContent = 'inner';
  document.getElementById('outer').appendChild(inner);
  const seen = [];
  document.addEventListener('click', (e) => {
    seen.push([e.target.id, e.defaultPrevented]);
    e.preventDefault();
  });
  // After the page has loaded, when the plugin's script is listening.
  window.addEventListener('load', () => {
    for (const id of ['image', 'no-target', 'other-target', 'file', 'mail', 'inner']) {
      document.getElementById(id).click();
    }
    window.__QUORREL_IPC__.invoke('report', { what: 'clicks', payload: seen });
  });
</script></body></html>)HTML";

std::size_t lines_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

int links_mode(const std::filesystem::path& opened) {
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  watchdog(60);
  auto assets = std::make_shared<desktop::MemoryAssets>();
  assets->add("/index.html", kLinksPage);
  desktop::Context ctx;
  ctx.config.product_name = "Probe";
  ctx.config.identifier = "com.example.probe";
  ctx.config.windows = {desktop::WindowConfig{.label = "main", .url = "index.html", .title = "Probe"}};
  ctx.config.csp = {{"default-src", {"'self'"}}, {"script-src", {"'self'"}}};
  ctx.assets = assets;
  desktop::PermissionTableData acl;
  acl.allowed["plugin:shell|open"] = {desktop::AccessEntry{.local = true, .windows = {"main"}}};
  auto table = desktop::PermissionTable::compile(std::move(acl));
  if (!table) return 2;
  ctx.acl = *table;
  desktop::Builder b;
  b.backend(desktop::BackendKind::gtk)
      .plugin(
          plugins::shell::make_shell_plugin({.base_directory = {},
                                             .is_own_process = {},
                                             .warn = [](std::string_view m) { say("warn " + std::string(m)); },
                                             .scope_warn = [](std::string_view m) { say("warn " + std::string(m)); }}))
      .invoke_handler([opened](desktop::Invoke& inv) -> bool {
        if (inv.command != "report") return false;
        say("report " + desktop::arg<json>(inv, "payload").value_or(nullptr).dump());
        inv.resolver.resolve(nullptr);
        // The opener runs detached; end once it has recorded both links.
        std::thread([app = inv.app(), opened] {
          while (lines_in(opened) < 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          app.exit(0);
        }).detach();
        return true;
      });
  auto app = b.build(std::move(ctx));
  if (!app) {
    say("build failed: " + app.error().message);
    return 2;
  }
  return app->run_return();
}

int instance_mode(int argc, char** argv) {
  watchdog(30);
  std::vector<std::string> args(argv, argv + argc);
  desktop::Context ctx;
  ctx.config.identifier = "com.example.probe";
  desktop::Builder b;
  b.backend(desktop::BackendKind::headless)
      .plugin(desktop::plugins::make_single_instance_plugin(
          [](const desktop::AppHandle& app, std::vector<std::string> args, std::string cwd) {
            say("handed-over " + json(args).dump() + " " + cwd);
            app.exit(0);
          },
          {.runtime_dir = argv[2], .args = args}));
  auto app = b.build(std::move(ctx));
  if (!app) {
    say("build failed: " + app.error().message);
    return 2;
  }
  say("primary ready");
  // A test waiting for this start to listen reads the pipe it named.
  if (const char* ready = std::getenv("QUORREL_PROBE_READY_FIFO"); ready && *ready) {
    if (int fd = ::open(ready, O_WRONLY | O_CLOEXEC); fd >= 0) {
      (void)::write(fd, "ready\n", 6);
      ::close(fd);
    }
  }
  return app->run_return();
}

int relaunch_mode(const std::filesystem::path& marker) {
  watchdog(30);
  bool first = !std::filesystem::exists(marker);
  if (first) std::ofstream(marker) << "1";
  desktop::Context ctx;
  ctx.config.identifier = "com.example.probe";
  desktop::Builder b;
  b.backend(desktop::BackendKind::headless);
  auto app = b.build(std::move(ctx));
  if (!app) return 2;
  say(first ? "first " + std::to_string(::getpid()) : "second " + std::to_string(::getpid()) + " " + marker.string());
  return app->run_return([first](const desktop::AppHandle& h, const desktop::RunEvent& e) {
    if (e.kind != desktop::RunEventKind::ready) return;
    if (first) {
      // From another thread, as a command running on the runtime would.
      std::thread([h] { h.restart(); }).detach();
    } else {
      h.exit(0);
    }
  });
}

int shell_config_mode(const std::filesystem::path& script_file) {
  watchdog(30);
  std::ifstream in(script_file);
  const json script = json::parse(in);
  desktop::Context ctx;
  ctx.config.identifier = "com.example.probe";
  ctx.config.windows = {desktop::WindowConfig{.label = "main", .url = "index.html", .title = "Probe"}};
  // Read as the framework reads its configuration: a repeated key keeps its last value.
  ctx.config.plugins_text = script["plugins"].get<std::string>();
  ctx.config.plugins = json::parse(ctx.config.plugins_text);
  desktop::PermissionTableData acl;
  acl.allowed["plugin:shell|execute"] = {desktop::AccessEntry{.local = true, .windows = {"main"}, .scope_id = 1}};
  desktop::ScopeValues scope;
  for (const auto& text : script["scope"]) {
    scope.allow.push_back(json::parse(text.get<std::string>()));
    scope.allow_text.push_back(text.get<std::string>());
  }
  acl.command_scopes[1] = std::move(scope);
  auto table = desktop::PermissionTable::compile(std::move(acl));
  if (!table) return 2;
  ctx.acl = *table;
  desktop::Builder b;
  b.backend(desktop::BackendKind::headless)
      .plugin(plugins::shell::make_shell_plugin({.base_directory = {}, .is_own_process = {}, .warn = {}}));
  auto app = b.build(std::move(ctx));
  if (!app) {
    say("build failed: " + app.error().message);
    return 2;
  }
  return app->run_return([calls = script["calls"]](const desktop::AppHandle& h, const desktop::RunEvent& e) {
    if (e.kind != desktop::RunEventKind::ready) return;
    // The calls wait on the event loop, so they run beside it.
    std::thread([h, calls] {
      auto page = desktop::headless::page(h, "main");
      int n = 0;
      for (const auto& call : calls) {
        auto answer = page->invoke(call["invoke"].get<std::string>(), call["args"]);
        // As the page received it.
        say("answer " + std::to_string(n++) + (answer.ok ? " ok " : " err ") +
            desktop::detail::answer_page_text(answer));
      }
      h.exit(0);
    }).detach();
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "window") return window_mode();
  if (mode == "links" && argc > 2) return links_mode(argv[2]);
  if (mode == "instance" && argc > 2) return instance_mode(argc, argv);
  if (mode == "relaunch" && argc > 2) return relaunch_mode(argv[2]);
  if (mode == "shell-config" && argc > 2) return shell_config_mode(argv[2]);
  std::cerr << "usage: desktop_probe window | instance <runtime dir> [args...] | relaunch <marker>\n";
  return 64;
}
