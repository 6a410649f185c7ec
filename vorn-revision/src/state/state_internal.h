// Shared by the .cpp files of the state module only.
#pragma once

#include <cstdint>
#include <string_view>

#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/errors.h"
#include "vorn-revision/src/filter.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/repository/context.h"
#include "vorn-storage/src/fragment_engine.h"

namespace vorn_revision::state::internal {

inline constexpr std::string_view kLogTarget = "vorn_revision::state";
// Every blob of a State is cut into fixed chunks of this size.
inline constexpr uint64_t kStateChunkSize = 0x40000;

// The repository's write options as every State blob is written; the
// record itself also carries the first option flag.
inline vorn_storage::fragment_engine::WriteOptions state_write_options(
    const repository::context::RepositoryContext& context, bool record) {
  auto options = immutable::write_options_from_repository(context);
  options.fixed_chunk_size = kStateChunkSize;
  options.keep_local = true;
  if (record) options.header_bit_17 = true;
  return options;
}

// A semaphore that was closed, as the step that waited on it.
inline errors::StateErrors closed_semaphore(std::string_view context) {
  return vorn_error_set::ext::forward_error_any<errors::StateErrors>(errors::StateErrors::internal("semaphore closed"),
                                                                     context);
}

// Whether `flags` holds every bit of `mask`.
inline bool all(uint16_t flags, uint16_t mask) { return (flags & mask) == mask; }

// The repository's filter; a repository without one filters nothing.
inline const filter::Filter& filter_of(const repository::context::SharedContext& context) {
  static const filter::Filter kNone;
  return context->filter ? *context->filter : kNone;
}

}  // namespace vorn_revision::state::internal
