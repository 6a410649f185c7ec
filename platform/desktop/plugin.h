#pragma once
// Plugins: named extensions with their own commands ("plugin:<name>|<command>"),
// a setup step that receives the plugin's settings from the configuration
// record, and hooks on run events and page loads. The framework initialises
// them and hands them each run event in registration order, before the
// application's run-event callback.
//
//   auto exit_flag = desktop::PluginBuilder("app-exit-flag")
//       .on_event([](const AppHandle&, const RunEvent& e) { ... })
//       .build();
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/desktop/app.h"
#include "platform/desktop/invoke.h"

namespace platform::desktop {

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // Receives the plugin's entry of the configuration record (null when none).
  [[nodiscard]] virtual std::expected<void, std::string> setup(const AppHandle& app, const nlohmann::json& config);
  // A command of this plugin, already admitted by the access control; answer
  // through inv.resolver and return true, or return false when unknown.
  virtual bool invoke(Invoke& inv);
  virtual void on_run_event(const AppHandle& app, const RunEvent& event);
  virtual void on_page_load(const Webview& webview, const PageLoadPayload& payload);
  // Script run in every page the windows load, before the page's own scripts
  // and after the IPC bridge; empty for none.
  virtual std::string page_script() const;
};

// Commands of a plugin by name.
//   sync:     runs inline on the thread that delivers the call (the main thread).
//   async:    runs on the async runtime; its result answers the call.
//   deferred: runs on the async runtime and answers through the resolver
//             itself (for bodies that start further asynchronous work).
//   sync_text: as sync, for an answer whose member order is part of its form.
class CommandTable {
 public:
  using Body = std::function<CommandResult(Invoke&)>;
  using TextBody = std::function<TextResult(Invoke&)>;
  using DeferredBody = std::function<void(Invoke)>;

  CommandTable& sync(std::string name, Body body);
  CommandTable& sync_text(std::string name, TextBody body);
  CommandTable& async(std::string name, Body body);
  CommandTable& deferred(std::string name, DeferredBody body);
  bool contains(std::string_view name) const;
  // Looks the command up by its name; false when unknown.
  bool dispatch(std::string_view name, Invoke& inv) const;

 private:
  struct Entry {
    enum class Kind { sync, sync_text, async, deferred } kind;
    Body body;
    DeferredBody deferred;
    TextBody text_body;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

// A plugin put together from functions; for small plugins of the application.
class PluginBuilder {
 public:
  explicit PluginBuilder(std::string name);
  PluginBuilder& setup(std::function<std::expected<void, std::string>(const AppHandle&, const nlohmann::json&)> fn);
  PluginBuilder& on_event(std::function<void(const AppHandle&, const RunEvent&)> fn);
  PluginBuilder& on_page_load(std::function<void(const Webview&, const PageLoadPayload&)> fn);
  PluginBuilder& commands(CommandTable table);
  PluginBuilder& page_script(std::string script);
  std::shared_ptr<Plugin> build();

  struct Parts;

 private:
  std::shared_ptr<Parts> parts_;
};

}  // namespace platform::desktop
