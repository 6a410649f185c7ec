#pragma once
// The framework's own plugins that every page may reach (subject to the
// access control): "event", "window", "webview", "app", "path", "resources".
#include <memory>
#include <vector>

namespace platform::desktop {
class Plugin;
std::vector<std::shared_ptr<Plugin>> make_builtin_plugins();
}  // namespace platform::desktop
