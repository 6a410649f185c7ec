// The link registry of a State (one record per Link node, stored as its own
// blob), the link merge state, and the small helpers used around links.
#include <fmt/format.h>

#include <cstring>

#include "vorn-base/src/log.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-io/src/driver.h"
#include "vorn-revision/src/immutable.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/state/state_internal.h"

namespace vorn_revision::state {

namespace {

using vorn_base::log::Level;
using vorn_base::types::Address;
using vorn_base::types::Bytes;
using vorn_base::types::Context;
using vorn_base::types::Hash;
using vorn_base::types::Partition;
using vorn_error_set::ext::forward_error_any;

// A typed error rather than an internal one, because link_remove_if_present has to tell it from a
// failed read.
StateErrors link_not_found() { return StateErrors(vorn_base::error::LinkNotFound{}); }

std::string id_text(const Partition& id) { return id.to_string(); }

}  // namespace

// --- blobs ------------------------------------------------------------------------------------

std::vector<LinkReference> parse_link_list(std::span<const uint8_t> bytes) {
  // The division drops a partial record at the end: with 76-byte records, 162 bytes give two links
  // and 75 bytes give none.
  std::vector<LinkReference> out(bytes.size() / sizeof(LinkReference));
  // The records are copied as they lie in memory, so the layout of LinkReference is the stored
  // format; moving or resizing a field changes how existing blobs are read. The empty case skips
  // memcpy, since data() may then be null.
  if (!out.empty()) std::memcpy(static_cast<void*>(out.data()), bytes.data(), out.size() * sizeof(LinkReference));
  return out;
}

std::vector<uint8_t> link_list_bytes(const std::vector<LinkReference>& links) {
  std::vector<uint8_t> out(links.size() * sizeof(LinkReference));
  if (!out.empty()) std::memcpy(out.data(), links.data(), out.size());
  return out;
}

// The blob is an 8-byte head, whose first four bytes hold the count, followed by the entries. A
// blob too short for the head reads as an empty list.
std::vector<LinkMergeEntry> parse_link_merge_state(std::span<const uint8_t> bytes) {
  if (bytes.size() < 8) return {};
  uint32_t count = 0;
  std::memcpy(&count, bytes.data(), sizeof(count));
  const size_t present = (bytes.size() - 8) / sizeof(LinkMergeEntry);
  // The smaller of the two counts wins, so a cut blob cannot cause a read past its end. With
  // 84-byte entries, a count of 2 in a 92-byte blob gives (92 - 8) / 84 = 1 entry.
  std::vector<LinkMergeEntry> out(std::min<size_t>(count, present));
  if (!out.empty()) std::memcpy(static_cast<void*>(out.data()), bytes.data() + 8, out.size() * sizeof(LinkMergeEntry));
  return out;
}

std::vector<uint8_t> link_merge_state_bytes(const std::vector<LinkMergeEntry>& entries) {
  // The zero fill also sets the four head bytes after the count, so equal entries with equal bytes
  // give an equal blob and thus an equal hash.
  std::vector<uint8_t> out(8 + entries.size() * sizeof(LinkMergeEntry), 0);
  const auto count = static_cast<uint32_t>(entries.size());
  std::memcpy(out.data(), &count, sizeof(count));
  if (!entries.empty()) std::memcpy(out.data() + 8, entries.data(), entries.size() * sizeof(LinkMergeEntry));
  return out;
}

// Tells whether a mount lies under the path, ignoring case: "assets" matches a mount at
// "Assets/Lib", while "Assets/Li" does not, because whole components count. The root covers
// everything, so there the answer is just whether a mount exists.
bool LinkMountInfo::any_under(const std::vector<LinkMountInfo>& mounts, const util::path::RelativePath& path) {
  if (path.is_root()) return !mounts.empty();
  for (const auto& mount : mounts) {
    if (path.covers_ignore_case(mount.path)) return true;
  }
  return false;
}

// --- registry -----------------------------------------------------------------------------------

StateResult<std::vector<LinkReference>> State::serialized_link_list(SharedContext context) {
  // Reads the registry the header names and ignores edits held in runtime_; link_list is the call
  // that sees those.
  const Hash hash = header().link_list_hash;
  if (hash.is_zero()) co_return std::vector<LinkReference>{};
  auto reading = immutable::read(context, Address{hash, Context::zero()}, immutable::state_read_options(*context));
  auto read = co_await std::move(reading);
  if (!read)
    co_return std::unexpected(forward_error_any<StateErrors>(std::move(read).error(), "Failed to read state data"));
  co_return parse_link_list(read->span());
}

StateResult<std::vector<LinkReference>> State::link_list(SharedContext context) {
  {
    // The lock ends with this scope, before the read is awaited: a coroutine may resume on another
    // thread, and a shared_mutex must be unlocked by the thread that locked it.
    std::shared_lock lock(runtime_mu_);
    // Once a cached copy exists it wins over the stored blob, since it may hold edits the header's
    // hash does not cover yet.
    if (runtime_.link_list) co_return parse_link_list(*runtime_.link_list);
  }
  auto reading = serialized_link_list(std::move(context));
  co_return co_await std::move(reading);
}

// The key is the repository together with the node, as one repository may be linked at several
// nodes.
StateResult<LinkReference> State::link_find(SharedContext context, Partition repository, uint32_t node) {
  auto listing = link_list(std::move(context));
  auto links = co_await std::move(listing);
  if (!links) co_return std::unexpected(std::move(links).error());
  for (const auto& link : *links) {
    if (link.repository == repository && link.node == node) co_return link;
  }
  co_return std::unexpected(link_not_found());
}

// Edits also set the modified bit: a State whose only change is in its
// registry would otherwise answer its old address from `serialize`.
StateResult<void> State::ensure_link_cache(SharedContext context) {
  {
    // An existing copy is left alone, because reading the blob again would throw away edits made
    // since.
    std::shared_lock lock(runtime_mu_);
    if (runtime_.link_list) co_return std::expected<void, StateErrors>{};
  }
  auto reading = serialized_link_list(std::move(context));
  auto stored = co_await std::move(reading);
  if (!stored) co_return std::unexpected(std::move(stored).error());
  std::unique_lock lock(runtime_mu_);
  // A racing edit may have installed its copy first; then that one is used.
  if (!runtime_.link_list) runtime_.link_list = link_list_bytes(*stored);
  co_return std::expected<void, StateErrors>{};
}

// Appends a record unless the pair of repository and node is already there. With repository 1 at
// node 10 on revision A, adding node 11 on A appends, while adding it on B fails and leaves the
// registry as it was.
StateResult<void> State::link_add(SharedContext context, Partition repository, Partition branch, Hash revision,
                                  uint32_t node, uint32_t flags) {
  auto loading = ensure_link_cache(context);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  // No await stands between here and the store, so parsing, changing and writing back happen under
  // one exclusive lock and a concurrent edit cannot be overwritten.
  std::unique_lock lock(runtime_mu_);
  auto links = parse_link_list(*runtime_.link_list);
  for (auto& link : links) {
    if (link.repository != repository) continue;
    // One repository linked at several places must pin one revision.
    if (link.revision != revision) co_return std::unexpected(StateErrors::internal("Link divergence"));
    if (link.node == node) {
      // The revisions are equal by now, so the record stays as it was, with its first branch and
      // flags; the State is still marked dirty.
      link.revision = revision;
      runtime_.link_list = link_list_bytes(links);
      // runtime_mu_ is let go first, so that whatever mark_dirty locks is not taken while holding
      // it.
      lock.unlock();
      mark_dirty();
      co_return std::expected<void, StateErrors>{};
    }
  }
  links.push_back(LinkReference{
      .repository = repository, .branch = branch, .revision = revision, .node = node, .flags = flags, .reserved = 0});
  runtime_.link_list = link_list_bytes(links);
  lock.unlock();
  mark_dirty();
  co_return std::expected<void, StateErrors>{};
}

// Replaces branch and revision of one record without the divergence check of link_add. Other
// records of the same repository keep their revision, so a later link_add can fail until they are
// updated too.
StateResult<void> State::link_update(SharedContext context, Partition repository, uint32_t node, Hash revision,
                                     Partition branch) {
  VORN_LOG(Level::Detail, internal::kLogTarget,
           "Update link with ID {}, local node {}, new signature {}, new branch {}", id_text(repository), node,
           revision.to_string(), id_text(branch));
  auto loading = ensure_link_cache(context);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  std::unique_lock lock(runtime_mu_);
  auto links = parse_link_list(*runtime_.link_list);
  for (auto& link : links) {
    if (link.repository == repository && link.node == node) {
      link.branch = branch;
      link.revision = revision;
      runtime_.link_list = link_list_bytes(links);
      lock.unlock();
      mark_dirty();
      co_return std::expected<void, StateErrors>{};
    }
  }
  co_return std::unexpected(link_not_found());
}

StateResult<void> State::link_remove(SharedContext context, Partition repository, uint32_t node) {
  VORN_LOG(Level::Detail, internal::kLogTarget, "Remove link with ID {}, local node {}", id_text(repository), node);
  auto loading = ensure_link_cache(context);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  std::unique_lock lock(runtime_mu_);
  auto links = parse_link_list(*runtime_.link_list);
  for (auto it = links.begin(); it != links.end(); ++it) {
    if (it->repository == repository && it->node == node) {
      // erase keeps the order of the other records and makes the iterator invalid, which is
      // harmless only because the loop is left right after.
      links.erase(it);
      runtime_.link_list = link_list_bytes(links);
      lock.unlock();
      mark_dirty();
      co_return std::expected<void, StateErrors>{};
    }
  }
  co_return std::unexpected(link_not_found());
}

StateResult<void> State::link_remove_if_present(SharedContext context, Partition repository, uint32_t node) {
  auto removing = link_remove(std::move(context), repository, node);
  auto removed = co_await std::move(removing);
  // Only a missing record turns into success; a registry that could not be read is still reported.
  if (!removed && removed.error().is<vorn_base::error::LinkNotFound>()) co_return std::expected<void, StateErrors>{};
  co_return removed;
}

// Drops the linked context and State that find_relative may return; the NodeLink still names
// repository and revision, enough to open them again.
StateResult<node::NodeLink> State::find_node_link(SharedContext context, std::string path) {
  auto resolving = find_relative(std::move(context), std::move(path), 0);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(std::move(resolved).error());
  co_return resolved->first;
}

// Gathers the paths of the links in several trees, each taken relative to its item's ancestor node
// and joined to the prefix. A registry that cannot be read ends the whole call, while a single
// link without a path is logged and skipped.
StateResult<std::vector<LinkMountInfo>> collect_link_mounts(
    std::vector<std::tuple<SharedState, SharedContext, uint32_t>> items, util::path::RelativePath prefix) {
  std::vector<LinkMountInfo> result;
  for (auto& [state, context, ancestor] : items) {
    auto listing = state->link_list(context);
    auto links = co_await std::move(listing);
    if (!links) co_return std::unexpected(std::move(links).error());
    std::vector<util::path::RelativePath> found;
    for (const auto& link : *links) {
      auto locating = state->node_path_below(context, link.node, ancestor);
      auto located = co_await std::move(locating);
      if (!located) {
        VORN_LOG(Level::Detail, internal::kLogTarget, "Link {} node {} resolves no mount path: {}",
                 id_text(link.repository), link.node, located.error().to_string());
        continue;
      }
      // An empty optional means the link lies outside the ancestor, and a root path means it is
      // the ancestor itself; neither is a mount below it.
      if (!*located || (*located)->is_root()) continue;
      found.push_back(prefix.join((*located)->as_str()));
    }
    for (auto& path : found) {
      // Duplicates are found by exact spelling, unlike any_under: "Assets/Lib" and "assets/lib"
      // would both be kept.
      const bool seen = std::any_of(result.begin(), result.end(),
                                    [&](const LinkMountInfo& m) { return m.path.as_str() == path.as_str(); });
      if (!seen) result.push_back(LinkMountInfo{.path = std::move(path)});
    }
  }
  co_return result;
}

// Tells whether dir/name holds a directory called .vorn. A plain file of that name does not count,
// and a failed stat answers false like a missing entry.
boost::asio::awaitable<bool> is_nested_repository_root(std::filesystem::path& dir, std::string_view name) {
  const std::filesystem::path probe = dir / std::string(name) / ".vorn";
  auto asking = vorn_io::driver::IoDriver::global().stat(probe);
  auto status = co_await std::move(asking);
  // The caller's buffer is left as it was: the probe is a copy.
  co_return status && status->kind == vorn_io::stat::FileKind::Directory;
}

// --- link merge state -----------------------------------------------------------------------------

Hash State::link_merge_hash() const { return header().link_merge_hash; }

void State::set_link_merge_hash(Hash hash) {
  // Hash and modified bit change under one lock, so no other holder of header_mu_ sees the new
  // hash without the bit.
  std::unique_lock lock(header_mu_);
  header_.link_merge_hash = hash;
  header_.flags |= STATE_MODIFIED;
}

void State::clear_link_merge_state() {
  std::unique_lock lock(header_mu_);
  // Leaves before the modified bit is set, so clearing a merge state that is not there does not
  // make the State dirty.
  if (header_.link_merge_hash.is_zero()) return;
  header_.link_merge_hash = Hash::zero();
  header_.flags |= STATE_MODIFIED;
}

// Writes the blob first and puts its hash in the header only on success, so a failed write leaves
// the earlier merge state in force. An empty list is written too, as eight zero bytes; dropping
// the merge state is the job of clear_link_merge_state.
StateResult<Hash> State::serialize_link_merge_state(SharedContext context, const std::vector<LinkMergeEntry>& entries) {
  const auto bytes = link_merge_state_bytes(entries);
  auto writing = immutable::write(context, Context::zero(), Bytes::copy_from(bytes),
                                  immutable::state_write_options(*context, /*record=*/false));
  auto written = co_await std::move(writing);
  if (!written) {
    co_return std::unexpected(
        forward_error_any<StateErrors>(std::move(written).error(), "Failed to serialize link merge state"));
  }
  set_link_merge_hash(written->hash);
  co_return written->hash;
}

StateResult<std::vector<LinkMergeEntry>> State::deserialize_link_merge_state(SharedContext context) {
  const Hash hash = link_merge_hash();
  // Callers get the same empty list for no merge state and for a stored one without entries;
  // link_merge_hash tells the two apart.
  if (hash.is_zero()) co_return std::vector<LinkMergeEntry>{};
  auto reading = immutable::read(context, Address{hash, Context::zero()}, immutable::state_read_options(*context));
  auto read = co_await std::move(reading);
  if (!read) {
    co_return std::unexpected(
        forward_error_any<StateErrors>(std::move(read).error(), "Failed to read link merge state"));
  }
  co_return parse_link_merge_state(read->span());
}

}  // namespace vorn_revision::state
