#include "vorn-revision/src/interface.h"

#include <cstring>

#include "vorn-base/src/env.h"
#include "vorn-base/src/text.h"
#include "vorn-error-set/src/location.h"

namespace vorn_revision::interface {

namespace detail {

void* allocate(size_t size, size_t align) {
  void* p = vorn_base::allocator::GLOBAL_ALLOCATOR.allocate(size, align);
  if (!p) vorn_base::allocator::handle_alloc_error(size);
  return p;
}

void release(void* ptr, size_t size, size_t align) noexcept {
  vorn_base::allocator::GLOBAL_ALLOCATOR.release(ptr, size, align);
}

}  // namespace detail

// --- VornString ------------------------------------------------------------------

VornString VornString::from_bytes(std::string_view bytes) {
  VornString s;
  if (bytes.empty()) return s;
  s.ptr_ = static_cast<char*>(detail::allocate(bytes.size() + 1, 1));
  std::memcpy(s.ptr_, bytes.data(), bytes.size());
  s.ptr_[bytes.size()] = '\0';
  s.len_ = bytes.size();
  return s;
}

VornString VornString::from_path(const std::filesystem::path& path) {
  return from_bytes(vorn_base::text::lossy_utf8(path.native()));
}

std::string VornString::to_string() const {
  std::string_view bytes = as_bytes();
  if (vorn_base::text::is_valid_utf8(bytes)) return std::string(bytes);
  return vorn_base::text::lossy_utf8(bytes);
}

void VornString::reset() noexcept {
  if (ptr_) detail::release(ptr_, len_ + 1, 1);
  ptr_ = nullptr;
  len_ = 0;
}

// --- VornBinary ------------------------------------------------------------------

VornBinary VornBinary::from_bytes(std::span<const uint8_t> bytes) {
  VornBinary b;
  if (bytes.empty()) return b;
  b.ptr_ = static_cast<uint8_t*>(detail::allocate(bytes.size(), 1));
  std::memcpy(b.ptr_, bytes.data(), bytes.size());
  b.len_ = bytes.size();
  return b;
}

void VornBinary::reset() noexcept {
  if (ptr_) detail::release(ptr_, len_, 1);
  ptr_ = nullptr;
  len_ = 0;
}

void debug_strings(const VornArray<VornString>& array, std::string& out) {
  if (array.size() > 16) {
    out += '[';
    vorn_error_set::location::append_decimal(out, array.size());
    out += " items...]";
    return;
  }
  out += '[';
  bool first = true;
  for (const auto& s : array) {
    if (!first) out += ", ";
    first = false;
    s.debug(out);
  }
  out += ']';
}

// --- enumerations ------------------------------------------------------------------

std::expected<VornMetadataType, metadata::MetadataError> metadata_type_from_u32(uint32_t value) {
  switch (value) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 255: return static_cast<VornMetadataType>(value);
    default: return std::unexpected(metadata::MetadataError::internal("unknown metadata value type"));
  }
}

std::string_view to_string(VornBranchLocation location) noexcept {
  return location == VornBranchLocation::Remote ? "remote" : "local";
}

// --- VornGlobalArgs ------------------------------------------------------------------

uint8_t VornGlobalArgs::search_location() const noexcept {
  if (offline || local_only) return 2;
  if (search_remote) return 1;
  return 0;
}

std::chrono::milliseconds VornGlobalArgs::event_interval(uint64_t milliseconds) noexcept {
  if (milliseconds == 0) return std::chrono::milliseconds(100);
  if (milliseconds <= 10) return std::chrono::milliseconds(10);
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(milliseconds));
}

std::optional<std::chrono::seconds> VornGlobalArgs::store_keep_alive_duration(bool keep_stores, uint64_t seconds) {
  if (!keep_stores && !retain_stores()) return std::nullopt;
  return std::chrono::seconds(seconds == 0 ? 10 : static_cast<std::chrono::seconds::rep>(seconds));
}

namespace {

void field(std::string& out, std::string_view name, bool first = false) {
  if (!first) out += ", ";
  out += name;
  out += ": ";
}
void text_field(std::string& out, std::string_view name, const VornString& value, bool first = false) {
  field(out, name, first);
  vorn_error_set::location::append_debug_str(out, value.to_string());
}
void secret_field(std::string& out, std::string_view name, const VornString& value) {
  field(out, name);
  out += value.empty() ? "\"\"" : "<redacted>";
}
void number_field(std::string& out, std::string_view name, uint64_t value) {
  field(out, name);
  vorn_error_set::location::append_decimal(out, value);
}
void bool_field(std::string& out, std::string_view name, bool value) {
  field(out, name);
  out += value ? "true" : "false";
}

}  // namespace

void VornGlobalArgs::debug(std::string& out) const {
  out += "VornGlobalArgs { ";
  text_field(out, "repository_path", repository_path, true);
  text_field(out, "working_directory", working_directory);
  text_field(out, "command_id", command_id);
  text_field(out, "identity", identity);
  bool_field(out, "force", force);
  bool_field(out, "offline", offline);
  bool_field(out, "local_only", local_only);
  bool_field(out, "search_remote", search_remote);
  bool_field(out, "dry_run", dry_run);
  number_field(out, "connection_setting", connection_setting);
  number_field(out, "sync_search_limit", sync_search_limit);
  bool_field(out, "sync_flag", sync_flag);
  bool_field(out, "no_gc", no_gc);
  bool_field(out, "memory_stores", memory_stores);
  number_field(out, "file_count_limit", file_count_limit);
  number_field(out, "spare_count", spare_count);
  number_field(out, "compress_limit", compress_limit);
  bool_field(out, "keep_stores", keep_stores);
  number_field(out, "store_keep_alive_seconds", store_keep_alive_seconds);
  bool_field(out, "sync_files", sync_files);
  bool_field(out, "context_option_off", context_option_off);
  secret_field(out, "access_token", access_token);
  secret_field(out, "identity_token", identity_token);
  number_field(out, "progress_level", progress_level);
  number_field(out, "event_interval_ms", event_interval_ms);
  number_field(out, "connection_kind", static_cast<uint32_t>(connection_kind));
  bool_field(out, "trust_remote", trust_remote);
  out += " }";
}

std::string VornGlobalArgs::debug_string() const {
  std::string out;
  debug(out);
  return out;
}

bool retain_stores() {
  static const bool retain = [] {
    auto value = vorn_base::env::process_var("VORN_STORE_RETAIN");
    return value && vorn_base::env::switch_is_on(*value);
  }();
  return retain;
}

}  // namespace vorn_revision::interface
