#pragma once
// The dialog plugin ("dialog"): native file and message dialogs. The window
// backend shows GTK dialogs; without a display every dialog is cancelled.
// The blocking calls wait for the person; call them off the main thread (a
// task on the blocking pool), as the window backend runs the dialog there.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/desktop/plugin.h"

namespace platform::desktop::plugins {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct DialogOptions {
  std::string title;
  std::optional<std::filesystem::path> default_path;
  std::vector<FileFilter> filters;
  bool multiple = false;
  bool directory = false;
};

enum class MessageKind { info, warning, error };

class DialogHost {
 public:
  virtual ~DialogHost() = default;
  // nullopt: cancelled.
  virtual std::optional<std::vector<std::filesystem::path>> open(const DialogOptions& options) = 0;
  virtual std::optional<std::filesystem::path> save(const DialogOptions& options) = 0;
  // true when the person confirmed (always true for a plain message).
  virtual bool message(const std::string& title, const std::string& text, MessageKind kind, bool ask) = 0;
};

// No display: every dialog is cancelled.
class CancelledDialogs final : public DialogHost {
 public:
  std::optional<std::vector<std::filesystem::path>> open(const DialogOptions&) override { return std::nullopt; }
  std::optional<std::filesystem::path> save(const DialogOptions&) override { return std::nullopt; }
  bool message(const std::string&, const std::string&, MessageKind, bool) override { return false; }
};

class DialogPlugin final : public Plugin {
 public:
  // Null: the backend's dialogs.
  explicit DialogPlugin(std::shared_ptr<DialogHost> host = nullptr);
  std::string name() const override { return "dialog"; }
  [[nodiscard]] std::expected<void, std::string> setup(const AppHandle& app, const nlohmann::json& config) override;
  bool invoke(Invoke& inv) override;

  std::optional<std::filesystem::path> blocking_pick_folder(const DialogOptions& options = {});
  std::optional<std::vector<std::filesystem::path>> blocking_pick_files(const DialogOptions& options);
  std::optional<std::filesystem::path> blocking_save_file(const DialogOptions& options);
  bool blocking_message(const std::string& title, const std::string& text, MessageKind kind, bool ask);

  [[nodiscard]] static std::expected<DialogOptions, std::string> parse_options(const nlohmann::json& j);

  // Whether an open dialog of this process returned the file (compared
  // canonically): such a file may be read although it lies anywhere.
  bool was_chosen(const std::filesystem::path& file) const;

 private:
  void remember(const std::vector<std::filesystem::path>& files);

  std::shared_ptr<DialogHost> host_;
  mutable std::mutex chosen_mu_;
  std::set<std::filesystem::path> chosen_;  // guarded by chosen_mu_
  CommandTable commands_;
};

std::shared_ptr<DialogPlugin> make_dialog_plugin(std::shared_ptr<DialogHost> host = nullptr);

}  // namespace platform::desktop::plugins
