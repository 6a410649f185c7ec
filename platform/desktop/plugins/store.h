#pragma once
// The key-value store plugin ("store"): JSON files of key/value pairs, one
// shared instance per file path, created and loaded on first use. Changes are
// made in memory; save() writes the whole file atomically (a sibling ".tmp"
// file renamed over it), so a reader never sees half a file.
//
//   auto s = plugins::open_store(app, data_folder / "store.json");
//   if (!s) return std::unexpected("Store not initialized");
//   (*s)->set("version", "2.2.15");
//   if (!(*s)->save()) ...
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/plugin.h"

namespace platform::desktop::plugins {

class Store {
 public:
  // Loads the file; a missing file is an empty store.
  [[nodiscard]] static std::expected<std::shared_ptr<Store>, std::string> load(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }
  std::optional<nlohmann::json> get(std::string_view key) const;
  void set(std::string key, nlohmann::json value);
  bool has(std::string_view key) const;
  bool remove(std::string_view key);
  void clear();
  std::vector<std::string> keys() const;
  std::vector<nlohmann::json> values() const;
  std::vector<std::pair<std::string, nlohmann::json>> entries() const;
  std::size_t length() const;

  [[nodiscard]] std::expected<void, std::string> save() const;
  // Replaces the in-memory pairs with the file's.
  [[nodiscard]] std::expected<void, std::string> reload();

  explicit Store(std::filesystem::path path) : path_(std::move(path)) {}

 private:
  std::filesystem::path path_;
  mutable std::mutex mu_;
  nlohmann::json data_ = nlohmann::json::object();
  mutable std::mutex save_mu_;
};

// One instance per path for the whole application.
class StoreCollection {
 public:
  [[nodiscard]] std::expected<std::shared_ptr<Store>, std::string> open(const std::filesystem::path& path);
  std::shared_ptr<Store> find(const std::filesystem::path& path) const;

 private:
  mutable std::mutex mu_;
  std::map<std::filesystem::path, std::shared_ptr<Store>> stores_;
};

class StorePlugin final : public Plugin {
 public:
  StorePlugin();
  std::string name() const override { return "store"; }
  [[nodiscard]] std::expected<void, std::string> setup(const AppHandle& app, const nlohmann::json& config) override;
  bool invoke(Invoke& inv) override;
  StoreCollection& stores() { return stores_; }
  // A relative path is taken inside the application's data folder.
  std::filesystem::path resolve(const std::filesystem::path& path) const;

 private:
  std::filesystem::path data_dir_;
  StoreCollection stores_;
  CommandTable commands_;
};

std::shared_ptr<StorePlugin> make_store_plugin();

// The shared store for a path, through the registered "store" plugin.
[[nodiscard]] std::expected<std::shared_ptr<Store>, std::string> open_store(const AppHandle& app,
                                                                            const std::filesystem::path& path);

}  // namespace platform::desktop::plugins
