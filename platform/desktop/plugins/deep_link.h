#pragma once
// The deep-link plugin ("deep-link"). The application's URL schemes come from
// its settings ({"desktop": {"schemes": [...]}}); at start-up the plugin
// registers the application as their handler through a .desktop file. Links
// arrive as command-line arguments: those of this start are the current links,
// and those a later start hands over (single-instance) are announced with the
// event "deep-link://new-url" whose payload is the JSON array of URLs.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop/plugin.h"

namespace platform::desktop::plugins {

inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// Makes the desktop open our schemes with this executable.
class SchemeRegistrar {
 public:
  virtual ~SchemeRegistrar() = default;
  [[nodiscard]] virtual std::expected<void, std::string> register_schemes(const AppHandle& app,
                                                                          const std::vector<std::string>& schemes) = 0;
};

// Writes "<data home>/applications/<identifier>-handler.desktop" with one
// x-scheme-handler MIME type per scheme, each once however often the list
// names it, and makes it the default handler with xdg-mime when that tool
// exists.
class DesktopFileRegistrar final : public SchemeRegistrar {
 public:
  [[nodiscard]] std::expected<void, std::string> register_schemes(const AppHandle& app,
                                                                  const std::vector<std::string>& schemes) override;
  static std::string desktop_entry(const std::string& name, const std::filesystem::path& exe,
                                   const std::vector<std::string>& schemes);
};

class DeepLinkPlugin final : public Plugin {
 public:
  explicit DeepLinkPlugin(std::shared_ptr<SchemeRegistrar> registrar, std::vector<std::string> launch_args = {});
  std::string name() const override { return "deep-link"; }
  [[nodiscard]] std::expected<void, std::string> setup(const AppHandle& app, const nlohmann::json& config) override;
  bool invoke(Invoke& inv) override;

  const std::vector<std::string>& schemes() const { return schemes_; }
  std::vector<std::string> current() const;
  // Links among the arguments of a start; announced when there are any.
  void handle_args(const AppHandle& app, const std::vector<std::string>& args);
  std::vector<std::string> links_in(const std::vector<std::string>& args) const;

 private:
  std::shared_ptr<SchemeRegistrar> registrar_;
  std::vector<std::string> launch_args_;
  std::vector<std::string> schemes_;
  mutable std::mutex mu_;
  std::vector<std::string> current_;
  CommandTable commands_;
};

// With the .desktop registrar and this process's arguments.
std::shared_ptr<DeepLinkPlugin> make_deep_link_plugin();

}  // namespace platform::desktop::plugins
