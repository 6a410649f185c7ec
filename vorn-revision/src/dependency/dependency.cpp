/*
 * Reads the dependency entries stored in a node's metadata and turns a list of root paths into the
 * set of nodes they depend on. Control runs from path lookup to either a single pass over the
 * roots or a concurrent walk; both load entries through the same loader, which ends in the blob
 * parser. A tag filter decides which entries count, and accepted entries may be reported as events
 * on the way. Failures travel back as DependencyError values, while a node without dependency data
 * simply yields no entries.
 */
#include "vorn-revision/src/dependency/dependency.h"

#include <cstring>
#include <optional>

#include "platform/async/join_set.h"
#include "vorn-base/src/runtime.h"
#include "vorn-base/src/text.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/event.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/interface.h"
#include "vorn-revision/src/metadata.h"
#include "vorn-revision/src/runtime.h"

namespace vorn_revision::dependency {

namespace {

namespace pa = platform::async;
using vorn_base::types::Address;
using vorn_error_set::ext::forward_error_any;

// The caller must have checked that four bytes remain at this offset. Copying with memcpy avoids
// an alignment requirement, and the value is taken in the host's byte order.
uint32_t u32_at(std::span<const uint8_t> bytes, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, sizeof(v));
  return v;
}

uint16_t u16_at(std::span<const uint8_t> bytes, size_t at) {
  uint16_t v = 0;
  std::memcpy(&v, bytes.data() + at, sizeof(v));
  return v;
}

DependencyError parse_error(std::string_view message) { return DependencyError::internal(message); }

template <class E>
DependencyError forwarded(E&& error, std::string_view context) {
  return forward_error_any<DependencyError>(std::forward<E>(error), context);
}

}  // namespace

// Layout as read here: a 16-byte header with magic at 0, version at 4 and entry count at 8, then
// the entries. An entry is a 4-byte target, a 2-byte tag count, two bytes that are skipped, then
// its tags. A tag is a 2-byte length, that many bytes of UTF-8, and one padding byte if the length
// is odd. An entry with the single tag "abc" takes 8 + 2 + 3 + 1 = 14 bytes, so one starting at 16
// is followed by one at 30.
std::expected<DependencyData, DependencyError> DependencyData::deserialize(std::span<const uint8_t> bytes) {
  const size_t length = bytes.size();
  if (length < 16) return std::unexpected(parse_error("dependency blob too short"));
  if (u32_at(bytes, 0) != DEPENDENCY_MAGIC) return std::unexpected(parse_error("dependency blob bad magic"));
  if (u32_at(bytes, 4) != DEPENDENCY_VERSION)
    return std::unexpected(parse_error("dependency blob unsupported version"));
  const uint32_t count = u32_at(bytes, 8);
  // Each entry takes at least 8 bytes: this bounds the allocation before any entry is read.
  if ((length - 16) / 8 < count) {
    return std::unexpected(parse_error("dependency blob entry_count exceeds what buffer can hold"));
  }
  DependencyData data;
  data.entries.reserve(count);
  size_t p = 16;
  for (uint32_t e = 0; e < count; ++e) {
    // Earlier tags can use up space that the count check assumed for later entries, so each entry
    // header is checked again. This also keeps length - (p + 8) below from wrapping.
    if (p + 8 > length) return std::unexpected(parse_error("dependency blob truncated entry"));
    DependencyEntry entry;
    entry.target = u32_at(bytes, p);
    const uint16_t tag_count = u16_at(bytes, p + 4);
    // Every tag needs at least its 2-byte length, which bounds the reserve for tags before any of
    // them is read.
    if (size_t{2} * tag_count > length - (p + 8)) {
      return std::unexpected(parse_error("dependency blob tag_count exceeds remaining buffer"));
    }
    size_t t = p + 8;
    entry.tags.reserve(tag_count);
    for (uint16_t k = 0; k < tag_count; ++k) {
      if (t + 2 > length) return std::unexpected(parse_error("dependency blob truncated tag"));
      const uint16_t n = u16_at(bytes, t);
      if (t + 2 + n > length) return std::unexpected(parse_error("dependency blob truncated tag data"));
      const auto text = bytes.subspan(t + 2, n);
      if (!vorn_base::text::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(text.data()), text.size())))
        return std::unexpected(parse_error("dependency blob invalid UTF-8 in tag"));
      entry.tags.emplace_back(reinterpret_cast<const char*>(text.data()), text.size());
      t += 2 + n;
      // Padding keeps the next length field or entry at an even offset. It is required even after
      // the very last tag, so a blob ending right after an odd-length tag is rejected.
      if ((n & 1) != 0) {
        if (t == length) return std::unexpected(parse_error("dependency blob truncated tag padding"));
        ++t;
      }
    }
    data.entries.push_back(std::move(entry));
    p = t;
  }
  return data;
}

// One shared tag is enough: tags {"b"} pass filter {"a", "b"}. An empty filter accepts everything,
// including untagged entries, whereas a non-empty one rejects any entry without tags.
bool DependencyEntry::matches_tags(const std::vector<std::string>& tags, const std::vector<std::string>& filter) {
  if (filter.empty()) return true;
  for (const auto& tag : tags) {
    for (const auto& wanted : filter) {
      if (tag == wanted) return true;
    }
  }
  return false;
}

DependencyResult<DependencyData> load_dependency_data(state::SharedContext context, state::SharedState state,
                                                      uint32_t node, std::string key) {
  // A node id holds the block index in its upper bits and the slot within the block in its low 9
  // bits: node 1000 is slot 488 of block 1. The shift and the 0x1ff mask must change together.
  auto loading = state->block_file_metadata(node >> 9, context);
  auto block = co_await std::move(loading);
  if (!block) co_return std::unexpected(forwarded(std::move(block).error(), "loading metadata block"));
  const auto metadata_hash = (*block)->node(node & 0x1ff).metadata;
  // No metadata at all means no dependencies, which is a normal result and not an error.
  if (metadata_hash.is_zero()) co_return DependencyData{};
  auto reading = metadata::Metadata::deserialize(metadata_hash, context);
  auto metadata = co_await std::move(reading);
  if (!metadata) co_return std::unexpected(forwarded(std::move(metadata).error(), "deserializing metadata"));
  auto typed = metadata->get_typed(key);
  if (!typed) {
    // A missing key is treated like missing metadata. Other lookup failures are passed on, so that
    // unreadable data is not mistaken for an empty list.
    if (typed.error().is<vorn_base::error::FileNotFound>()) co_return DependencyData{};
    co_return std::unexpected(forwarded(std::move(typed).error(), "reading dependency metadata key"));
  }
  const auto [value, type] = *typed;
  // The value is either the blob itself or the address of a blob in the immutable store; both
  // forms end in the same parser.
  if (type == interface::VornMetadataType::Binary) co_return DependencyData::deserialize(value);
  if (type != interface::VornMetadataType::Address) {
    co_return std::unexpected(DependencyError::internal("unexpected metadata type for dependency key"));
  }
  auto converted = metadata::Metadata::to_address(value);
  if (!converted) co_return std::unexpected(forwarded(std::move(converted).error(), "parsing dependency address"));
  const Address address = *converted;
  auto options = immutable::read_options_from_repository(*context);
  options.max_content_size = DEPENDENCY_BLOB_LIMIT;
  options.store_fetched = true;
  auto fetching = immutable::read(context, address, options);
  auto blob = co_await std::move(fetching);
  if (!blob) {
    co_return std::unexpected(forwarded(std::move(blob).error(), "reading dependency blob from immutable store"));
  }
  co_return DependencyData::deserialize(blob->span());
}

// Reporting is best effort: without an execution context, or if either path cannot be resolved, it
// returns silently and the traversal goes on. The entry is held by reference across suspensions,
// so the caller must keep it alive until this has been awaited.
boost::asio::awaitable<void> send_entry_event(state::SharedContext context, state::SharedState state, uint32_t from,
                                              const DependencyEntry& entry) {
  if (!runtime::try_execution_context()) co_return;
  auto naming = state->node_path(context, from);
  auto from_path = co_await std::move(naming);
  if (!from_path) co_return;
  auto target_naming = state->node_path(context, entry.target);
  auto target_path = co_await std::move(target_naming);
  if (!target_path) co_return;
  std::vector<interface::VornString> tags;
  tags.reserve(entry.tags.size());
  for (const auto& tag : entry.tags) tags.push_back(interface::VornString::from_bytes(tag));
  event::VornEvent::make<138>(
      event::VornEvent138Data{interface::VornString::from_bytes(*from_path),
                              interface::VornString::from_bytes(*target_path),
                              interface::VornArray<interface::VornString>::from_vec(std::move(tags))})
      .send();
}

// Expands one node and returns its accepted targets paired with their depth, one more than the
// node's own. It does not know which targets were already visited, so with events on, a target
// listed by two expanded nodes is reported for both.
DependencyResult<std::vector<std::pair<uint32_t, uint32_t>>> produce(
    state::SharedContext context, state::SharedState state, uint32_t node, std::shared_ptr<const std::string> key,
    std::shared_ptr<const std::vector<std::string>> filter, uint32_t depth, bool emit_events) {
  auto loading = load_dependency_data(context, state, node, *key);
  auto data = co_await std::move(loading);
  if (!data) co_return std::unexpected(std::move(data).error());
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const auto& entry : data->entries) {
    if (!DependencyEntry::matches_tags(entry.tags, *filter)) continue;
    out.emplace_back(entry.target, depth + 1);
    if (emit_events) co_await send_entry_event(context, state, node, entry);
  }
  co_return out;
}

// Tasks only return lists of targets; the visited set and the first error are changed solely in
// the join loop here, so the tasks need no lock for them. Roots are not put in the set up front
// and appear only if some entry points to them.
DependencyResult<NodeSet> transitive_closure(state::SharedContext context, state::SharedState state,
                                             std::vector<uint32_t> roots, std::string key,
                                             std::vector<std::string> filter, uint32_t max_depth, bool emit_events) {
  using Step = std::expected<std::vector<std::pair<uint32_t, uint32_t>>, DependencyError>;
  // Shared ownership lets every task use one copy of the key and filter for as long as it runs.
  auto shared_key = std::make_shared<const std::string>(std::move(key));
  auto shared_filter = std::make_shared<const std::vector<std::string>>(std::move(filter));
  const auto runtime = vorn_base::runtime::core_runtime();
  NodeSet visited;
  std::optional<DependencyError> first_error;
  pa::JoinSet<Step> tasks;
  for (uint32_t root : roots) {
    tasks.spawn(runtime, produce(context, state, root, shared_key, shared_filter, 0, emit_events),
                pa::Locals::current());
  }
  // Every task started runs to its end, also after an error.
  for (;;) {
    auto joining = tasks.join_next();
    auto joined = co_await std::move(joining);
    // An empty result means no task is left, which is the only way out of the loop.
    if (!joined) break;
    if (!*joined) {
      if (!first_error) first_error.emplace(DependencyError::internal("dependency traversal task join"));
      continue;
    }
    auto step = std::move(**joined);
    if (!step) {
      if (!first_error) first_error.emplace(std::move(step).error());
      continue;
    }
    // After a failure, later results are dropped and nothing new is spawned, so the loop ends once
    // the running tasks are done.
    if (first_error) continue;
    for (const auto& [target, depth] : *step) {
      // Expanding a target only on its first insertion is what ends cycles. With A and B depending
      // on each other and A as root, B is added, then A is added and loaded once more, and its
      // entry for B is then skipped.
      if (!visited.insert(target).second) continue;
      // Zero means no limit. With a limit of 2, targets at depth 1 are added and expanded, while
      // those at depth 2 are added but not expanded.
      if (max_depth == 0 || depth < max_depth) {
        tasks.spawn(runtime, produce(context, state, target, shared_key, shared_filter, depth, emit_events),
                    pa::Locals::current());
      }
    }
  }
  if (first_error) co_return std::unexpected(std::move(*first_error));
  co_return visited;
}

// The result holds the requested files as well as their dependencies. The first path that fails to
// resolve ends the call before any dependency data is loaded. The depth limit matters only in
// transitive mode.
DependencyResult<NodeSet> resolve_dependency_file_set(state::SharedContext context, state::SharedState state,
                                                      std::vector<std::string> paths, std::vector<std::string> filter,
                                                      bool transitive, uint32_t max_depth) {
  if (runtime::try_execution_context()) {
    event::VornEvent::make<137>(event::VornEvent137Data{paths.size()}).send();
  }
  NodeSet result;
  std::vector<uint32_t> resolved;
  resolved.reserve(paths.size());
  for (const auto& path : paths) {
    auto finding = state->find_node_link(context, path);
    auto found = co_await std::move(finding);
    // A root the revision does not hold is named, as one that names no node
    // is: "Node not found" alone would not say which of the paths it was.
    if (!found && found.error().is<vorn_base::error::NodeNotFound>()) {
      co_return std::unexpected(DependencyError(vorn_base::error::InvalidArguments{path}));
    }
    if (!found) co_return std::unexpected(forwarded(std::move(found).error(), "root path not found in state"));
    const uint32_t id = found->node;
    // A lookup can succeed and still give an id that stands for no usable node; the caller then
    // gets the offending path back as an invalid argument.
    if (id == 0 || id == node::NO_NODE) {
      co_return std::unexpected(DependencyError(vorn_base::error::InvalidArguments{path}));
    }
    resolved.push_back(id);
    result.insert(id);
  }
  if (transitive) {
    // The filter can be moved away here because this branch always returns before the one-level
    // loop below would need it.
    auto walking =
        transitive_closure(context, state, resolved, std::string(DEPENDENCY_KEY), std::move(filter), max_depth, true);
    auto walked = co_await std::move(walking);
    if (!walked) co_return std::unexpected(std::move(walked).error());
    result.insert(walked->begin(), walked->end());
    co_return result;
  }
  // One level: an entry whose file is already in the set (a requested file
  // too) is not reported again.
  for (uint32_t id : resolved) {
    auto loading = load_dependency_data(context, state, id, std::string(DEPENDENCY_KEY));
    auto data = co_await std::move(loading);
    if (!data) co_return std::unexpected(std::move(data).error());
    for (const auto& entry : data->entries) {
      if (!DependencyEntry::matches_tags(entry.tags, filter)) continue;
      if (!result.insert(entry.target).second) continue;
      auto reporting = send_entry_event(context, state, id, entry);
      co_await std::move(reporting);
    }
  }
  co_return result;
}

}  // namespace vorn_revision::dependency
