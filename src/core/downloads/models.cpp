/*
 * Turns the JSON of a download command into item records and keeps the byte counts of a running
 * set. Parsing goes from the list to each item to its optional proxy. At each record the shape
 * check comes first, then the members are read one by one, and the first error ends the whole
 * parse with its text. The progress half stores one count per file behind an async mutex and adds
 * the counts up on demand, while the set's total is a separate atomic.
 */
#include "src/core/downloads/models.h"

#include <fmt/format.h>

#include "platform/desktop/invoke.h"

namespace app_lib::core::downloads::models {

namespace {

using json = nlohmann::json;
using platform::desktop::detail::invalid_type;

std::string missing(std::string_view name) { return fmt::format("missing field `{}`", name); }

// An absent member and an explicit null both give an empty optional; any other non-string is an
// error.
std::expected<std::optional<std::string>, std::string> opt_string(const json* j) {
  if (!j || j->is_null()) return std::optional<std::string>{};
  if (!j->is_string()) return std::unexpected(invalid_type(*j, "a string"));
  return j->get<std::string>();
}

// Unlike the optional variant, null is not treated as absent here: a missing member reports
// "missing field", while a null one reports a wrong type.
std::expected<std::string, std::string> req_string(const json* j, std::string_view name) {
  if (!j) return std::unexpected(missing(name));
  if (!j->is_string()) return std::unexpected(invalid_type(*j, "a string"));
  return j->get<std::string>();
}

// The member under `name` of an object, or the position `index` of an array
// record; null when an object lacks it.
const json* member(const json& j, std::string_view name, std::size_t index) {
  // The index is not checked against the array, so record_shape must have accepted `j` before this
  // is called.
  if (j.is_array()) return &j[index];
  auto it = j.find(name);
  return it == j.end() ? nullptr : &*it;
}

// An object passes whatever members it has, since missing ones are reported when they are read. An
// array must match exactly: four elements for a proxy give "invalid length 4, expected struct
// ProxyConfig with 5 elements".
std::expected<void, std::string> record_shape(const json& j, std::size_t members, std::string_view what) {
  if (j.is_object()) return {};
  if (j.is_array()) {
    if (j.size() == members) return {};
    return std::unexpected(fmt::format("invalid length {}, expected {} with {} elements", j.size(), what, members));
  }
  return std::unexpected(invalid_type(j, what));
}

}  // namespace

std::expected<ProxyConfig, std::string> parse_proxy_config(const json& j) {
  auto shape = record_shape(j, 5, "struct ProxyConfig");
  if (!shape) return std::unexpected(shape.error());
  ProxyConfig p;
  auto url = req_string(member(j, "url", 0), "url");
  if (!url) return std::unexpected(url.error());
  p.url = std::move(*url);
  auto user = opt_string(member(j, "username", 1));
  if (!user) return std::unexpected(user.error());
  p.username = std::move(*user);
  auto pass = opt_string(member(j, "password", 2));
  if (!pass) return std::unexpected(pass.error());
  p.password = std::move(*pass);
  // Null or absent leaves the list unset, while an empty array gives a list that is set but has no
  // entries.
  if (const json* np = member(j, "no_proxy", 3); np && !np->is_null()) {
    if (!np->is_array()) return std::unexpected(invalid_type(*np, "a sequence"));
    std::vector<std::string> entries;
    for (const auto& e : *np) {
      if (!e.is_string()) return std::unexpected(invalid_type(e, "a string"));
      entries.push_back(e.get<std::string>());
    }
    p.no_proxy = std::move(entries);
  }
  if (const json* ig = member(j, "ignore_ssl", 4); ig && !ig->is_null()) {
    if (!ig->is_boolean()) return std::unexpected(invalid_type(*ig, "a boolean"));
    p.ignore_ssl = ig->get<bool>();
  }
  return p;
}

std::expected<DownloadItem, std::string> parse_download_item(const json& j) {
  auto shape = record_shape(j, 6, "struct DownloadItem");
  if (!shape) return std::unexpected(shape.error());
  DownloadItem item;
  auto url = req_string(member(j, "url", 0), "url");
  if (!url) return std::unexpected(url.error());
  item.url = std::move(*url);
  auto save = req_string(member(j, "save_path", 1), "save_path");
  if (!save) return std::unexpected(save.error());
  item.save_path = std::move(*save);
  if (const json* proxy = member(j, "proxy", 2); proxy && !proxy->is_null()) {
    auto p = parse_proxy_config(*proxy);
    if (!p) return std::unexpected(p.error());
    item.proxy = std::move(*p);
  }
  auto sha = opt_string(member(j, "sha256", 3));
  if (!sha) return std::unexpected(sha.error());
  item.sha256 = std::move(*sha);
  if (const json* size = member(j, "size", 4); size && !size->is_null()) {
    // A non-negative integer may be stored as signed when the JSON was built in code, so both
    // kinds are accepted. The unsigned test comes first, which keeps values above the int64 range
    // from being read as signed. Negative numbers and floats such as 5.0 are refused.
    if (!size->is_number_unsigned() && !(size->is_number_integer() && size->get<std::int64_t>() >= 0))
      return std::unexpected(invalid_type(*size, "u64"));
    item.size = size->get<std::uint64_t>();
  }
  auto model = opt_string(member(j, "model_id", 5));
  if (!model) return std::unexpected(model.error());
  item.model_id = std::move(*model);
  return item;
}

std::expected<std::vector<DownloadItem>, std::string> parse_download_items(const json& j) {
  if (!j.is_array()) return std::unexpected(invalid_type(j, "a sequence"));
  std::vector<DownloadItem> items;
  items.reserve(j.size());
  // One bad item fails the list; the items parsed before it are discarded.
  for (const auto& e : j) {
    auto item = parse_download_item(e);
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

std::string file_id(std::string_view task_id, std::size_t index) { return fmt::format("{}-{}", task_id, index); }

std::string download_event_name(std::string_view task_id) { return fmt::format("download-{}", task_id); }

// The ordered type keeps "transferred" ahead of "total"; plain json would sort the keys and swap
// them.
nlohmann::ordered_json download_event(std::uint64_t transferred, std::uint64_t total) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["transferred"] = transferred;
  out["total"] = total;
  return out;
}

nlohmann::ordered_json validation_event(std::string_view model_id) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["downloadType"] = "Model";
  out["modelId"] = std::string(model_id);
  return out;
}

boost::asio::awaitable<void> ProgressTracker::update_progress(std::string file_id, std::uint64_t bytes) {
  auto guard = co_await mu_.lock();
  // `bytes` is the file's count so far, not an increment, and replaces the earlier value: reports
  // of 100 and then 250 leave 250.
  files_[std::move(file_id)] = bytes;
}

boost::asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> ProgressTracker::get_total_progress() {
  auto guard = co_await mu_.lock();
  std::uint64_t sum = 0;
  for (const auto& [id, bytes] : files_) sum += bytes;
  // With files at 100 and 50 and a total of 400 this gives (150, 400). add_to_total does not take
  // the mutex, so the total can grow while the sum is being made.
  co_return std::pair{sum, total_.load()};
}

}  // namespace app_lib::core::downloads::models
