/*
 * Puts file and message dialogs in front of a DialogHost, both for page commands and for native
 * callers of the blocking methods. Both routes end in the same host, which setup fills in if the
 * constructor got none, so setup has to run before any dialog is asked for. Files returned by open
 * dialogs are also recorded in canonical form, and was_chosen later looks paths up in that set.
 * Folders and save targets are not recorded.
 */
#include "platform/desktop/plugins/dialog.h"

#include "platform/desktop/command_error_internal.h"
#include "platform/desktop/core.h"

namespace platform::desktop::plugins {

namespace fs = std::filesystem;

// JSON null stands for "no options" and gives the defaults. Any other value that is not an object
// is an error.
std::expected<DialogOptions, std::string> DialogPlugin::parse_options(const nlohmann::json& j) {
  DialogOptions o;
  if (j.is_null()) return o;
  if (!j.is_object()) return std::unexpected("dialog options must be an object");
  // value() throws when a key exists with another type, as in {"multiple": "yes"}, and also when a
  // filter item is not an object. The catch turns both into an error result.
  try {
    o.title = j.value("title", "");
    // Unlike a title of the wrong type, a defaultPath that is not a string is ignored.
    if (auto d = j.find("defaultPath"); d != j.end() && d->is_string()) o.default_path = d->get<std::string>();
    o.multiple = j.value("multiple", false);
    o.directory = j.value("directory", false);
    if (auto f = j.find("filters"); f != j.end() && f->is_array()) {
      for (const auto& item : *f) {
        o.filters.push_back(FileFilter{item.value("name", ""), item.value("extensions", std::vector<std::string>{})});
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("invalid dialog options: ") + e.what());
  }
  return o;
}

// The host may still be null here. The handlers capture this and read host_ when called, so they
// see the one setup chooses.
DialogPlugin::DialogPlugin(std::shared_ptr<DialogHost> host) : host_(std::move(host)) {
  auto paths_json = [](const std::vector<fs::path>& v) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& p : v) out.push_back(p.string());
    return out;
  };
  commands_
      .async("open",
             [this, paths_json](Invoke& inv) -> CommandResult {
               auto raw = arg<std::optional<nlohmann::json>>(inv, "options");
               if (!raw) return command_error(raw.error());
               auto o = parse_options(raw->value_or(nullptr));
               if (!o) return command_error(o.error());
               auto r = host_->open(*o);
               // Cancelling is a normal outcome, so the page gets null and not an error.
               if (!r) return nlohmann::json(nullptr);
               if (!o->directory) remember(*r);
               // The request decides the shape of the answer: with multiple set, one picked file
               // still comes back as an array; otherwise it is a plain string.
               if (o->multiple) return paths_json(*r);
               return r->empty() ? nlohmann::json(nullptr) : nlohmann::json(r->front().string());
             })
      .async("save", [this](Invoke& inv) -> CommandResult {
        auto raw = arg<std::optional<nlohmann::json>>(inv, "options");
        if (!raw) return command_error(raw.error());
        auto o = parse_options(raw->value_or(nullptr));
        if (!o) return command_error(o.error());
        auto r = host_->save(*o);
        return r ? nlohmann::json(r->string()) : nlohmann::json(nullptr);
      });
  for (const char* kind : {"message", "ask", "confirm"}) {
    // One handler serves three commands; ask is false only for "message". The std::string makes
    // this a comparison of text, not of pointers.
    commands_.async(kind, [this, ask = std::string(kind) != "message"](Invoke& inv) -> CommandResult {
      auto text = arg<std::string>(inv, "message");
      if (!text) return command_error(text.error());
      auto title = arg<std::optional<std::string>>(inv, "title");
      if (!title) return command_error(title.error());
      return nlohmann::json(host_->message(title->value_or(""), *text, MessageKind::info, ask));
    });
  }
}

std::expected<void, std::string> DialogPlugin::setup(const AppHandle& app, const nlohmann::json&) {
  // A host given to the constructor wins, then the backend's, and last the one that cancels
  // everything, so host_ is never null afterwards.
  if (!host_) host_ = app.core()->backend().dialogs();
  if (!host_) host_ = std::make_shared<CancelledDialogs>();
  return {};
}

bool DialogPlugin::invoke(Invoke& inv) { return commands_.dispatch(inv.plugin_command(), inv); }

std::optional<fs::path> DialogPlugin::blocking_pick_folder(const DialogOptions& options) {
  DialogOptions o = options;
  // Overrides what the caller set, so that the result is at most one folder.
  o.directory = true;
  o.multiple = false;
  auto r = host_->open(o);
  if (!r || r->empty()) return std::nullopt;
  return r->front();
}

std::optional<std::vector<fs::path>> DialogPlugin::blocking_pick_files(const DialogOptions& options) {
  auto r = host_->open(options);
  // Follows the same rule as the "open" command: files are remembered, folders are not.
  if (r && !options.directory) remember(*r);
  return r;
}

void DialogPlugin::remember(const std::vector<fs::path>& files) {
  std::lock_guard lock(chosen_mu_);
  for (const auto& f : files) {
    std::error_code ec;
    // Resolves symlinks and ".." without requiring the whole path to exist, so different spellings
    // of one file share one entry. If that fails, the path is stored as given.
    auto canonical = fs::weakly_canonical(f, ec);
    chosen_.insert(ec ? f : canonical);
  }
}

bool DialogPlugin::was_chosen(const fs::path& file) const {
  std::error_code ec;
  // Must normalise exactly as remember does, or a chosen file would not be found. The file system
  // is queried before the lock is taken. The match is on the whole path, so a neighbour of a
  // chosen file does not count.
  auto canonical = fs::weakly_canonical(file, ec);
  std::lock_guard lock(chosen_mu_);
  return chosen_.contains(ec ? file : canonical);
}

std::optional<fs::path> DialogPlugin::blocking_save_file(const DialogOptions& options) { return host_->save(options); }

bool DialogPlugin::blocking_message(const std::string& title, const std::string& text, MessageKind kind, bool ask) {
  return host_->message(title, text, kind, ask);
}

std::shared_ptr<DialogPlugin> make_dialog_plugin(std::shared_ptr<DialogHost> host) {
  return std::make_shared<DialogPlugin>(std::move(host));
}

}  // namespace platform::desktop::plugins
