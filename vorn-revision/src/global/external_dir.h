// Where a working copy mounted by the out-of-process service keeps its dot
// directory: "<global data dir>/external/<instance id in hex>/.vorn". These
// lookups compute and test paths; they create nothing but the data directory.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "vorn-error-set/src/set.h"

namespace vorn_revision::global::external_dir {

// Its text is "Missing global data directory: <cause>".
VORN_ERROR_SET(ExternalDirError);

using InstanceIdBytes = std::array<uint8_t, 16>;

std::expected<std::filesystem::path, ExternalDirError> external_dir_for_instance(const InstanceIdBytes& id);
std::expected<std::filesystem::path, ExternalDirError> external_vorn_dir(const InstanceIdBytes& id);
// The external dot directory when an entry of any kind exists there.
std::expected<std::optional<std::filesystem::path>, ExternalDirError> check_for_external_vorn_dir(
    const InstanceIdBytes& id);

}  // namespace vorn_revision::global::external_dir
