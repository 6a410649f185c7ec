/*
 * Derives paths inside the global data directory from an instance id. The three lookups build on
 * one another, so a failure to get that directory reaches the caller of any of them as the same
 * error.
 */
#include "vorn-revision/src/global/external_dir.h"

#include <system_error>

#include "vorn-base/src/types.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/global.h"

namespace vorn_revision::global::external_dir {

namespace fs = std::filesystem;

std::expected<fs::path, ExternalDirError> external_dir_for_instance(const InstanceIdBytes& id) {
  auto data = get_global_data_dir();
  if (!data) {
    return std::unexpected(vorn_error_set::ext::forward_error_any<ExternalDirError>(std::move(data.error()),
                                                                                    "Missing global data directory"));
  }
  // The 16 bytes give a folder name of 32 hex digits.
  return *data / "external" / vorn_base::types::to_hex(id);
}

std::expected<fs::path, ExternalDirError> external_vorn_dir(const InstanceIdBytes& id) {
  auto dir = external_dir_for_instance(id);
  if (!dir) return dir;
  return *dir / ".vorn";
}

std::expected<std::optional<fs::path>, ExternalDirError> check_for_external_vorn_dir(const InstanceIdBytes& id) {
  auto dir = external_vorn_dir(id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::error_code ec;
  // The entry itself is tested, not a link's target. A path that cannot be examined also yields
  // the empty optional, as ec is not consulted.
  if (!fs::exists(fs::symlink_status(*dir, ec))) return std::optional<fs::path>();
  return std::optional<fs::path>(std::move(*dir));
}

}  // namespace vorn_revision::global::external_dir
