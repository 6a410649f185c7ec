// The metadata blob of a revision as the query commands (history, revision
// info) report it: read whole, or none when it cannot be read, so that a
// revision with a lost blob is still listed.
//
//   auto blob = co_await revision::reported_metadata(state->metadata_hash(), context);
//   if (blob) event::metadata::send(blob->bytes());
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/types.h"
#include "vorn-revision/src/metadata.h"
#include "vorn-revision/src/repository/context.h"

namespace vorn_revision::revision {

// None without reading for the zero address; none with a warning when the
// blob cannot be read. Never fails.
boost::asio::awaitable<std::optional<metadata::Metadata>> reported_metadata(vorn_base::types::Hash address,
                                                                            repository::context::SharedContext context);

}  // namespace vorn_revision::revision
