/*
 * Runs plugin commands and adapts a set of functions to the Plugin interface. A CommandTable maps
 * each name to one body and a kind, and dispatch uses the kind to run the body inline or hand it
 * to the application's spawn. PluginBuilder collects hooks, commands and script in a shared Parts,
 * which the built plugin reads on every call. Commands reach the table through the plugin's
 * invoke, and their outcome returns through the call's Resolver, whose copies share a single
 * answer.
 */
#include "platform/desktop/plugin.h"

#include <exception>
#include <fmt/format.h>

namespace platform::desktop {

namespace {

std::string failed_text(std::string_view command, std::string_view why) {
  return fmt::format("command {} failed: {}", command, why);
}

// A plugin's body reports its failures as values; anything it throws still
// answers the call instead of unwinding into the event loop or a pool thread.
void run_guarded(const std::string& command, Resolver& resolver, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    // A body may have answered before it threw; then the exception is dropped, since that answer
    // already stands.
    if (!resolver.answered()) resolver.reject(failed_text(command, e.what()));
  }
}

}  // namespace

// The defaults let a plugin override just what it needs: setup succeeds, there is no script, and
// invoke reports every command as unknown.
std::expected<void, std::string> Plugin::setup(const AppHandle&, const nlohmann::json&) { return {}; }
std::string Plugin::page_script() const { return {}; }
bool Plugin::invoke(Invoke&) { return false; }
void Plugin::on_run_event(const AppHandle&, const RunEvent&) {}
void Plugin::on_page_load(const Webview&, const PageLoadPayload&) {}

CommandTable& CommandTable::sync(std::string name, Body body) {
  // Adding a name again replaces the earlier entry, whatever its kind was. Only the body that
  // belongs to the kind is filled, so dispatch must pick the member by kind.
  entries_[std::move(name)] = Entry{Entry::Kind::sync, std::move(body), {}, {}};
  return *this;
}

CommandTable& CommandTable::sync_text(std::string name, TextBody body) {
  entries_[std::move(name)] = Entry{Entry::Kind::sync_text, {}, {}, std::move(body)};
  return *this;
}

CommandTable& CommandTable::async(std::string name, Body body) {
  entries_[std::move(name)] = Entry{Entry::Kind::async, std::move(body), {}, {}};
  return *this;
}

CommandTable& CommandTable::deferred(std::string name, DeferredBody body) {
  entries_[std::move(name)] = Entry{Entry::Kind::deferred, {}, std::move(body), {}};
  return *this;
}

bool CommandTable::contains(std::string_view name) const { return entries_.find(name) != entries_.end(); }

// True means the command was found, not that it succeeded or has been answered yet. For the async
// and deferred kinds inv has been moved from on return, so the caller must not use it afterwards.
bool CommandTable::dispatch(std::string_view name, Invoke& inv) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return false;
  const Entry& e = it->second;
  switch (e.kind) {
    case Entry::Kind::sync: {
      // This copy shares the answer state with inv.resolver, so a failure can still be reported
      // even if the body moves parts out of inv.
      Resolver resolver = inv.resolver;
      run_guarded(inv.command, resolver, [&] { inv.resolver.respond(e.body(inv)); });
      break;
    }
    case Entry::Kind::sync_text: {
      Resolver resolver = inv.resolver;
      run_guarded(inv.command, resolver, [&] { inv.resolver.respond(e.text_body(inv)); });
      break;
    }
    case Entry::Kind::async: {
      // The handle has to be taken before the capture below moves inv away.
      auto app = inv.app();
      // The task owns copies of the body and the call, because it may run after this function, and
      // the caller's Invoke, are gone. The lambda is mutable since the body takes a non-const
      // Invoke.
      app.spawn([body = e.body, inv = std::move(inv)]() mutable {
        Resolver resolver = inv.resolver;
        run_guarded(inv.command, resolver, [&] { inv.resolver.respond(body(inv)); });
      });
      break;
    }
    case Entry::Kind::deferred: {
      auto app = inv.app();
      app.spawn([body = e.deferred, inv = std::move(inv)]() mutable {
        Resolver resolver = inv.resolver;
        // The body receives the whole Invoke by move, so the command name and the resolver are
        // copied out first for the error path.
        const std::string command = inv.command;
        // Returning from the body answers nothing by itself; the call stays open until some copy
        // of the resolver is used.
        run_guarded(command, resolver, [&] { body(std::move(inv)); });
      });
      break;
    }
  }
  return true;
}

// Hooks left unset stay empty functions, which BuiltPlugin tests before calling.
struct PluginBuilder::Parts {
  std::string name;
  std::function<std::expected<void, std::string>(const AppHandle&, const nlohmann::json&)> setup;
  std::function<void(const AppHandle&, const RunEvent&)> on_event;
  std::function<void(const Webview&, const PageLoadPayload&)> on_page_load;
  CommandTable commands;
  std::string page_script;
};

namespace {

class BuiltPlugin final : public Plugin {
 public:
  explicit BuiltPlugin(std::shared_ptr<const PluginBuilder::Parts> parts) : parts_(std::move(parts)) {}
  std::string name() const override;
  std::expected<void, std::string> setup(const AppHandle& app, const nlohmann::json& config) override;
  bool invoke(Invoke& inv) override;
  void on_run_event(const AppHandle& app, const RunEvent& event) override;
  void on_page_load(const Webview& webview, const PageLoadPayload& payload) override;
  std::string page_script() const override { return parts_->page_script; }

 private:
  std::shared_ptr<const PluginBuilder::Parts> parts_;
};

}  // namespace

}  // namespace platform::desktop

namespace platform::desktop {
namespace {
std::string BuiltPlugin::name() const { return parts_->name; }
std::expected<void, std::string> BuiltPlugin::setup(const AppHandle& app, const nlohmann::json& config) {
  // A plugin without a setup function counts as set up successfully.
  return parts_->setup ? parts_->setup(app, config) : std::expected<void, std::string>{};
}
// The name passed is a view into inv.command, which dispatch may move away; that works because the
// lookup is finished before the move.
bool BuiltPlugin::invoke(Invoke& inv) { return parts_->commands.dispatch(inv.plugin_command(), inv); }
void BuiltPlugin::on_run_event(const AppHandle& app, const RunEvent& event) {
  if (parts_->on_event) parts_->on_event(app, event);
}
void BuiltPlugin::on_page_load(const Webview& webview, const PageLoadPayload& payload) {
  if (parts_->on_page_load) parts_->on_page_load(webview, payload);
}
}  // namespace

PluginBuilder::PluginBuilder(std::string name) : parts_(std::make_shared<Parts>()) { parts_->name = std::move(name); }

PluginBuilder& PluginBuilder::setup(
    std::function<std::expected<void, std::string>(const AppHandle&, const nlohmann::json&)> fn) {
  parts_->setup = std::move(fn);
  return *this;
}
PluginBuilder& PluginBuilder::on_event(std::function<void(const AppHandle&, const RunEvent&)> fn) {
  parts_->on_event = std::move(fn);
  return *this;
}
PluginBuilder& PluginBuilder::on_page_load(std::function<void(const Webview&, const PageLoadPayload&)> fn) {
  parts_->on_page_load = std::move(fn);
  return *this;
}
PluginBuilder& PluginBuilder::commands(CommandTable table) {
  // Replaces the whole table instead of merging, so a second call discards the commands of the
  // first.
  parts_->commands = std::move(table);
  return *this;
}
PluginBuilder& PluginBuilder::page_script(std::string script) {
  parts_->page_script = std::move(script);
  return *this;
}
// The plugin shares parts_ with the builder and does not copy it, so later calls on the builder
// still change a plugin already built, and two builds share one set of functions.
std::shared_ptr<Plugin> PluginBuilder::build() { return std::make_shared<BuiltPlugin>(parts_); }

}  // namespace platform::desktop
