/*
 * Turns a failed read of a metadata blob into a logged warning and an empty result, so that a
 * caller has one case to handle besides success.
 */
#include "vorn-revision/src/revision/reported_metadata.h"

#include <fmt/format.h>

#include "vorn-base/src/log.h"
#include "vorn-revision/src/revision.h"

namespace vorn_revision::revision {

boost::asio::awaitable<std::optional<metadata::Metadata>> reported_metadata(
    vorn_base::types::Hash address, repository::context::SharedContext context) {
  if (address.is_zero()) co_return std::nullopt;
  auto reading = metadata::Metadata::deserialize(address, std::move(context));
  auto read = co_await std::move(reading);
  if (!read) {
    // The warning carries the address and cause, since the caller receives neither.
    VORN_LOG(vorn_base::log::Level::Warn, kLogTarget,
             "Reporting revision without branch, date and message, metadata {} could not be read: {}",
             address.to_string(), read.error().to_string());
    co_return std::nullopt;
  }
  co_return std::move(*read);
}

}  // namespace vorn_revision::revision
