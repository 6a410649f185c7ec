#include "platform/desktop/plugins/store.h"

#include <fmt/format.h>

#include "platform/desktop/command_error_internal.h"
#include "platform/desktop/fs_util.h"
#include "platform/json/json_reader.h"
#include "platform/json/json_text.h"

namespace platform::desktop::plugins {

namespace fs = std::filesystem;

namespace {

std::expected<nlohmann::json, std::string> read_store_file(const fs::path& path) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return nlohmann::json::object();
  auto text = detail::read_file(path);
  if (!text) return std::unexpected(text.error());
  auto j = platform::json::parse_or_discarded(*text);
  if (j.is_discarded()) return std::unexpected(fmt::format("failed to parse store file {}", path.string()));
  if (!j.is_object()) return std::unexpected(fmt::format("store file {} does not hold a JSON object", path.string()));
  return j;
}

}  // namespace

std::expected<std::shared_ptr<Store>, std::string> Store::load(fs::path path) {
  auto data = read_store_file(path);
  if (!data) return std::unexpected(data.error());
  auto s = std::make_shared<Store>(std::move(path));
  s->data_ = std::move(*data);
  return s;
}

std::optional<nlohmann::json> Store::get(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = data_.find(std::string(key));
  if (it == data_.end()) return std::nullopt;
  return *it;
}

void Store::set(std::string key, nlohmann::json value) {
  std::lock_guard lock(mu_);
  data_[std::move(key)] = std::move(value);
}

bool Store::has(std::string_view key) const {
  std::lock_guard lock(mu_);
  return data_.contains(std::string(key));
}

bool Store::remove(std::string_view key) {
  std::lock_guard lock(mu_);
  return data_.erase(std::string(key)) > 0;
}

void Store::clear() {
  std::lock_guard lock(mu_);
  data_ = nlohmann::json::object();
}

std::vector<std::string> Store::keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(it.key());
  return out;
}

std::vector<nlohmann::json> Store::values() const {
  std::lock_guard lock(mu_);
  std::vector<nlohmann::json> out;
  for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(it.value());
  return out;
}

std::vector<std::pair<std::string, nlohmann::json>> Store::entries() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, nlohmann::json>> out;
  for (auto it = data_.begin(); it != data_.end(); ++it) out.emplace_back(it.key(), it.value());
  return out;
}

std::size_t Store::length() const {
  std::lock_guard lock(mu_);
  return data_.size();
}

std::expected<void, std::string> Store::save() const {
  // One save at a time, so an older snapshot never lands after a newer one.
  std::lock_guard save_lock(save_mu_);
  std::string text;
  {
    std::lock_guard lock(mu_);
    text = platform::json::text(data_, /*indent=*/2);
  }
  return detail::write_file_atomic(path_, text);
}

std::expected<void, std::string> Store::reload() {
  auto data = read_store_file(path_);
  if (!data) return std::unexpected(data.error());
  std::lock_guard lock(mu_);
  data_ = std::move(*data);
  return {};
}

std::expected<std::shared_ptr<Store>, std::string> StoreCollection::open(const fs::path& path) {
  fs::path key = fs::absolute(path).lexically_normal();
  std::lock_guard lock(mu_);
  if (auto it = stores_.find(key); it != stores_.end()) return it->second;
  auto s = Store::load(key);
  if (!s) return std::unexpected(s.error());
  stores_.emplace(key, *s);
  return *s;
}

std::shared_ptr<Store> StoreCollection::find(const fs::path& path) const {
  fs::path key = fs::absolute(path).lexically_normal();
  std::lock_guard lock(mu_);
  auto it = stores_.find(key);
  return it == stores_.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------

namespace {

struct StoreResource {
  std::shared_ptr<Store> store;
  bool auto_save = false;
};

std::expected<std::shared_ptr<StoreResource>, std::string> resource(const Invoke& inv) {
  auto rid = arg<std::uint32_t>(inv, "rid");
  if (!rid) return std::unexpected(rid.error());
  auto r = inv.webview.resources().get_as<StoreResource>(*rid);
  if (!r) return std::unexpected("resource id " + std::to_string(*rid) + " is invalid");
  return r;
}

// A body over the store of the call's "rid".
template <class F>
CommandTable::Body with_store(F fn) {
  return [fn](Invoke& inv) -> CommandResult {
    auto r = resource(inv);
    if (!r) return command_error(r.error());
    return fn(inv, **r);
  };
}

CommandResult after_change(StoreResource& r, nlohmann::json answer) {
  if (r.auto_save) {
    if (auto s = r.store->save(); !s) return command_error(s.error());
  }
  return answer;
}

CommandResult key_arg_error(const std::expected<std::string, std::string>& k) { return command_error(k.error()); }

}  // namespace

StorePlugin::StorePlugin() {
  commands_
      .sync("load",
            [this](Invoke& inv) -> CommandResult {
              auto path = arg<std::string>(inv, "path");
              if (!path) return command_error(path.error());
              auto options = arg<std::optional<nlohmann::json>>(inv, "options");
              if (!options) return command_error(options.error());
              auto s = stores_.open(resolve(*path));
              if (!s) return command_error(s.error());
              auto r = std::make_shared<StoreResource>();
              r->store = *s;
              // Pages ask for saving after each change unless they say otherwise.
              r->auto_save = true;
              if (*options && (*options)->is_object()) {
                auto a = (*options)->find("autoSave");
                if (a != (*options)->end() && a->is_boolean()) r->auto_save = a->get<bool>();
              }
              return nlohmann::json(inv.webview.resources().add(r));
            })
      .sync("get_store",
            [this](Invoke& inv) -> CommandResult {
              auto path = arg<std::string>(inv, "path");
              if (!path) return command_error(path.error());
              auto s = stores_.find(resolve(*path));
              if (!s) return nlohmann::json(nullptr);
              auto r = std::make_shared<StoreResource>();
              r->store = s;
              return nlohmann::json(inv.webview.resources().add(r));
            })
      .sync("set", with_store([](Invoke& inv, StoreResource& r) -> CommandResult {
              auto key = arg<std::string>(inv, "key");
              if (!key) return key_arg_error(key);
              auto value = arg<nlohmann::json>(inv, "value");
              if (!value) return command_error(value.error());
              r.store->set(*key, *value);
              return after_change(r, nullptr);
            }))
      .sync("get", with_store([](Invoke& inv, StoreResource& r) -> CommandResult {
              auto key = arg<std::string>(inv, "key");
              if (!key) return key_arg_error(key);
              auto v = r.store->get(*key);
              return nlohmann::json::array({v ? *v : nlohmann::json(nullptr), v.has_value()});
            }))
      .sync("has", with_store([](Invoke& inv, StoreResource& r) -> CommandResult {
              auto key = arg<std::string>(inv, "key");
              if (!key) return key_arg_error(key);
              return nlohmann::json(r.store->has(*key));
            }))
      .sync("delete", with_store([](Invoke& inv, StoreResource& r) -> CommandResult {
              auto key = arg<std::string>(inv, "key");
              if (!key) return key_arg_error(key);
              bool removed = r.store->remove(*key);
              return after_change(r, removed);
            }))
      .sync("clear", with_store([](Invoke&, StoreResource& r) -> CommandResult {
              r.store->clear();
              return after_change(r, nullptr);
            }))
      .sync("reset", with_store([](Invoke&, StoreResource& r) -> CommandResult {
              r.store->clear();
              return after_change(r, nullptr);
            }))
      .sync("keys", with_store([](Invoke&, StoreResource& r) -> CommandResult { return r.store->keys(); }))
      .sync("values", with_store([](Invoke&, StoreResource& r) -> CommandResult { return r.store->values(); }))
      .sync("entries", with_store([](Invoke&, StoreResource& r) -> CommandResult {
              nlohmann::json out = nlohmann::json::array();
              for (auto& [k, v] : r.store->entries()) out.push_back(nlohmann::json::array({k, v}));
              return out;
            }))
      .sync("length", with_store([](Invoke&, StoreResource& r) -> CommandResult { return r.store->length(); }))
      .sync("reload", with_store([](Invoke&, StoreResource& r) -> CommandResult {
              if (auto s = r.store->reload(); !s) return command_error(s.error());
              return nullptr;
            }))
      .sync("save", with_store([](Invoke&, StoreResource& r) -> CommandResult {
              if (auto s = r.store->save(); !s) return command_error(s.error());
              return nullptr;
            }));
}

std::expected<void, std::string> StorePlugin::setup(const AppHandle& app, const nlohmann::json&) {
  data_dir_ = app.app_data_dir();
  return {};
}

bool StorePlugin::invoke(Invoke& inv) { return commands_.dispatch(inv.plugin_command(), inv); }

fs::path StorePlugin::resolve(const fs::path& path) const {
  if (path.is_absolute() || data_dir_.empty()) return path;
  return data_dir_ / path;
}

std::shared_ptr<StorePlugin> make_store_plugin() { return std::make_shared<StorePlugin>(); }

std::expected<std::shared_ptr<Store>, std::string> open_store(const AppHandle& app, const fs::path& path) {
  auto plugin = app.plugin_as<StorePlugin>("store");
  if (!plugin) return std::unexpected("the store plugin is not registered");
  return plugin->stores().open(plugin->resolve(path));
}

}  // namespace platform::desktop::plugins
