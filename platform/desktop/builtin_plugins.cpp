#include "platform/desktop/builtin_plugins.h"

#include <atomic>
#include <filesystem>

#include "platform/desktop/command_error_internal.h"
#include "platform/desktop/core.h"
#include "platform/desktop/plugin.h"

namespace platform::desktop {

namespace {

namespace fs = std::filesystem;

class TablePlugin final : public Plugin {
 public:
  TablePlugin(std::string name, CommandTable table) : name_(std::move(name)), table_(std::move(table)) {}
  std::string name() const override { return name_; }
  bool invoke(Invoke& inv) override { return table_.dispatch(inv.plugin_command(), inv); }

 private:
  std::string name_;
  CommandTable table_;
};

template <class T>
CommandResult from(const Result<T>& r) {
  if (!r) return command_error(r.error().message);
  if constexpr (std::is_void_v<T>) {
    return nlohmann::json(nullptr);
  } else if constexpr (std::is_same_v<T, Theme>) {
    return nlohmann::json(*r == Theme::dark ? "dark" : "light");
  } else {
    return nlohmann::json(*r);
  }
}

// The window a window command acts on: the "label" argument, else the caller's.
std::expected<Window, std::string> target_window(const Invoke& inv) {
  auto label = arg<std::optional<std::string>>(inv, "label");
  if (!label) return std::unexpected(label.error());
  std::string l = label->value_or(inv.webview.window_label());
  auto w = inv.app().get_webview_window(l);
  if (!w) return std::unexpected("window not found");
  return *w;
}

template <class F>
CommandTable::Body window_op(F op) {
  return [op](Invoke& inv) -> CommandResult {
    auto w = target_window(inv);
    if (!w) return command_error(w.error());
    return from(op(*w));
  };
}

std::shared_ptr<Plugin> event_plugin() {
  auto next_id = std::make_shared<std::atomic<std::uint32_t>>(1);
  CommandTable t;
  // Pages receive every event; listen only hands the page an id to unlisten with.
  t.sync("listen",
         [next_id](Invoke& inv) -> CommandResult {
           auto ev = arg<std::string>(inv, "event");
           if (!ev) return command_error(ev.error());
           if (!detail::valid_event_name(*ev)) return command_error("invalid event name");
           return nlohmann::json(next_id->fetch_add(1));
         })
      .sync("unlisten", [](Invoke&) -> CommandResult { return nlohmann::json(nullptr); })
      .sync("emit",
            [](Invoke& inv) -> CommandResult {
              auto ev = arg<std::string>(inv, "event");
              if (!ev) return command_error(ev.error());
              auto payload = arg<std::optional<nlohmann::json>>(inv, "payload");
              if (!payload) return command_error(payload.error());
              return from(inv.app().emit(*ev, payload->value_or(nullptr)));
            })
      .sync("emit_to", [](Invoke& inv) -> CommandResult {
        auto ev = arg<std::string>(inv, "event");
        if (!ev) return command_error(ev.error());
        auto target = arg<nlohmann::json>(inv, "target");
        if (!target) return command_error(target.error());
        auto payload = arg<std::optional<nlohmann::json>>(inv, "payload");
        if (!payload) return command_error(payload.error());
        std::string label = target->is_string() ? target->get<std::string>() : target->value("label", "");
        return from(inv.app().emit_to(label, *ev, payload->value_or(nullptr)));
      });
  return std::make_shared<TablePlugin>("event", std::move(t));
}

std::shared_ptr<Plugin> window_plugin() {
  CommandTable t;
  t.sync("get_all_windows",
         [](Invoke& inv) -> CommandResult {
           nlohmann::json out = nlohmann::json::array();
           for (auto& w : inv.app().webview_windows()) out.push_back(w.label());
           return out;
         })
      .sync("close", window_op([](const Window& w) { return w.close(); }))
      .sync("minimize", window_op([](const Window& w) { return w.minimize(); }))
      .sync("toggle_maximize", window_op([](const Window& w) -> Result<void> {
              auto m = w.is_maximized();
              if (!m) return std::unexpected(m.error());
              return *m ? w.unmaximize() : w.maximize();
            }))
      .sync("internal_toggle_maximize", window_op([](const Window& w) -> Result<void> {
              auto m = w.is_maximized();
              if (!m) return std::unexpected(m.error());
              return *m ? w.unmaximize() : w.maximize();
            }))
      .sync("set_focus", window_op([](const Window& w) { return w.set_focus(); }))
      .sync("is_visible", window_op([](const Window& w) { return w.is_visible(); }))
      .sync("is_minimized", window_op([](const Window& w) { return w.is_minimized(); }))
      .sync("is_maximized", window_op([](const Window& w) { return w.is_maximized(); }))
      .sync("is_focused", window_op([](const Window& w) { return w.is_focused(); }))
      .sync("title", window_op([](const Window& w) { return w.title(); }))
      .sync("theme", window_op([](const Window& w) { return w.theme(); }));
  return std::make_shared<TablePlugin>("window", std::move(t));
}

std::shared_ptr<Plugin> webview_plugin() {
  CommandTable t;
  t.sync("get_all_webviews", [](Invoke& inv) -> CommandResult {
     nlohmann::json out = nlohmann::json::array();
     for (auto& w : inv.app().webview_windows()) out.push_back({{"label", w.label()}, {"windowLabel", w.label()}});
     return out;
   }).sync("create_webview_window", [](Invoke& inv) -> CommandResult {
    auto options = arg<nlohmann::json>(inv, "options");
    if (!options) return command_error(options.error());
    if (!options->is_object()) return command_error("invalid window options");
    WindowConfig c;
    c.label = options->value("label", "");
    if (c.label.empty()) return command_error("a window label is required");
    c.url = options->value("url", "index.html");
    c.title = options->value("title", "");
    c.width = options->value("width", 800.0);
    c.height = options->value("height", 600.0);
    c.visible = options->value("visible", true);
    auto w = inv.app().create_window(c);
    if (!w) return command_error(w.error().message);
    return nlohmann::json(nullptr);
  });
  return std::make_shared<TablePlugin>("webview", std::move(t));
}

std::shared_ptr<Plugin> app_plugin() {
  CommandTable t;
  t.sync("version", [](Invoke& inv) -> CommandResult { return nlohmann::json(inv.app().package_info().version); })
      .sync("name", [](Invoke& inv) -> CommandResult { return nlohmann::json(inv.app().package_info().name); })
      .sync("identifier", [](Invoke& inv) -> CommandResult { return nlohmann::json(inv.app().config().identifier); })
      .sync("desktop_version", [](Invoke&) -> CommandResult { return nlohmann::json("1.0.0"); })
      .sync("supports_multiple_windows", [](Invoke&) -> CommandResult { return nlohmann::json(true); })
      .sync("bundle_type", [](Invoke&) -> CommandResult { return nlohmann::json(nullptr); });
  return std::make_shared<TablePlugin>("app", std::move(t));
}

std::shared_ptr<Plugin> path_plugin() {
  CommandTable t;
  auto one_path = [](auto fn) {
    return [fn](Invoke& inv) -> CommandResult {
      auto p = arg<std::string>(inv, "path");
      if (!p) return command_error(p.error());
      return fn(fs::path(*p));
    };
  };
  t.sync("join",
         [](Invoke& inv) -> CommandResult {
           auto parts = arg<std::vector<std::string>>(inv, "paths");
           if (!parts) return command_error(parts.error());
           fs::path out;
           for (auto& p : *parts) out /= p;
           return nlohmann::json(out.lexically_normal().string());
         })
      .sync("normalize",
            one_path([](const fs::path& p) -> CommandResult { return nlohmann::json(p.lexically_normal().string()); }))
      .sync("dirname", one_path([](const fs::path& p) -> CommandResult {
              if (!p.has_parent_path()) return command_error("path has no parent");
              return nlohmann::json(p.parent_path().string());
            }))
      .sync("basename", one_path([](const fs::path& p) -> CommandResult {
              if (!p.has_filename()) return command_error("path has no file name");
              return nlohmann::json(p.filename().string());
            }))
      .sync("extname", one_path([](const fs::path& p) -> CommandResult {
              auto ext = p.extension().string();
              if (ext.empty()) return command_error("path has no extension");
              return nlohmann::json(ext.substr(1));
            }))
      .sync("is_absolute",
            one_path([](const fs::path& p) -> CommandResult { return nlohmann::json(p.is_absolute()); }));
  return std::make_shared<TablePlugin>("path", std::move(t));
}

std::shared_ptr<Plugin> resources_plugin() {
  CommandTable t;
  t.sync("close", [](Invoke& inv) -> CommandResult {
    auto rid = arg<std::uint32_t>(inv, "rid");
    if (!rid) return command_error(rid.error());
    inv.webview.resources().close(*rid);
    return nlohmann::json(nullptr);
  });
  return std::make_shared<TablePlugin>("resources", std::move(t));
}

}  // namespace

std::vector<std::shared_ptr<Plugin>> make_builtin_plugins() {
  return {event_plugin(), window_plugin(), webview_plugin(), app_plugin(), path_plugin(), resources_plugin()};
}

}  // namespace platform::desktop
