#include "vorn-revision/src/branch/auto_resolve.h"

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "vorn-base/src/log.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-io/src/driver.h"
#include "vorn-revision/src/infer/infer.h"
#include "vorn-revision/src/merge/merge3.h"
#include "vorn-revision/src/revision/sync.h"
#include "vorn-revision/src/util/fs.h"

namespace vorn_revision::branch {

namespace {

using change::NodeChange;
using change::NodeChangeState;
using vorn_base::log::Level;
namespace stdfs = std::filesystem;

enum class Written : uint8_t { Done, Failed };

// The three scratch paths in one private folder; removed (files, then the
// folder) when the attempt ends, whatever it wrote.
class Scratch {
 public:
  stdfs::path dir;
  stdfs::path theirs, base, mine;

  boost::asio::awaitable<void> remove() {
    for (const stdfs::path* p : {&base, &theirs, &mine}) {
      if (p->empty()) continue;
      auto op = util::fs::unlink_as(*p, util::fs::RemovalKind::File);
      (void)co_await std::move(op);
    }
    if (!dir.empty()) {
      auto op = util::fs::unlink_as(dir, util::fs::RemovalKind::Dir);
      (void)co_await std::move(op);
    }
  }
};

// One version into its scratch file: the side's node, or an empty file when
// the side names none. A node that cannot be read other than by its absence
// is the error.
boost::asio::awaitable<std::expected<Written, BranchError>> write_version(NodeChangeState side, stdfs::path path) {
  if (!side.has_node()) {
    auto op = vorn_io::driver::IoDriver::global().write_file_bytes(path, {}, /*sync=*/false);
    // A failure shows later, when the merge cannot read the file.
    (void)co_await std::move(op);
    co_return Written::Done;
  }
  auto reading = side.get_node();
  auto node = co_await std::move(reading);
  if (!node) {
    if (node.error().is<leaf::NodeNotFound>()) co_return Written::Failed;
    co_return std::unexpected(
        vorn_error_set::ext::forward_error_any<BranchError>(std::move(node).error(), "Failed to read merge node"));
  }
  auto stats = std::make_shared<revision::sync::SyncRealizeStats>();
  auto op = revision::sync::realize_scratch_file(side.mapping.repository, path, std::move(stats), *node);
  auto written = co_await std::move(op);
  co_return written ? Written::Done : Written::Failed;
}

}  // namespace

boost::asio::awaitable<std::expected<std::optional<NodeChange>, BranchError>> try_auto_resolve_conflict(
    const NodeChange& source, const NodeChange& target) {
  using Answer = std::expected<std::optional<NodeChange>, BranchError>;
  if (source.path() != target.path()) co_return Answer(std::nullopt);

  Scratch scratch;
  // The folder comes with the theirs file, created exclusively; the other two
  // names go into the same private folder.
  auto creating = util::fs::create_temp_file("theirs");
  auto created = co_await std::move(creating);
  if (!created) co_return Answer(std::nullopt);
  scratch.dir = created->dir;
  scratch.theirs = created->path;
  scratch.base = scratch.dir / util::fs::generate_temppath("base").filename();
  scratch.mine = scratch.dir / util::fs::generate_temppath("mine").filename();

  std::optional<NodeChange> resolved;
  std::optional<BranchError> failure;
  const std::array<std::pair<const NodeChangeState*, const stdfs::path*>, 3> versions{
      {{&source.to, &scratch.theirs}, {&source.from, &scratch.base}, {&target.to, &scratch.mine}}};
  bool usable = true;
  for (size_t i = 0; i < versions.size() && usable; ++i) {
    auto writing = write_version(*versions[i].first, *versions[i].second);
    auto written = co_await std::move(writing);
    if (!written) {
      failure.emplace(std::move(written).error());
      usable = false;
    } else if (*written == Written::Failed) {
      usable = false;
    } else if (i == 0) {
      // Only theirs is tested, before the others cost a write.
      auto testing = infer::infer_is_diffable(vorn_storage::content::ContentSource::file(scratch.theirs));
      auto diffable = co_await std::move(testing);
      usable = diffable.value_or(false);
    }
  }
  if (usable) {
    auto merging = merge::merge3_text_by_pathbuf(scratch.base, scratch.mine, scratch.theirs, scratch.mine,
                                                 merge::WriteTarget::None);
    auto merged = co_await std::move(merging);
    if (!merged) {
      VORN_LOG(Level::Detail, kLogTarget, "Auto resolve failed for base {}, mine {}, theirs {} - conflict remains: {}",
               scratch.base.native(), scratch.mine.native(), scratch.theirs.native(), merged.error().to_string());
    } else if (*merged) {
      VORN_LOG(Level::Detail, kLogTarget,
               "Auto resolved with conflict markers for base {}, mine {}, theirs {} - conflict remains",
               scratch.base.native(), scratch.mine.native(), scratch.theirs.native());
    } else {
      NodeChange change = target;
      change.flags |= change::Flags::ConflictAutomerged;
      resolved = std::move(change);
    }
  }
  co_await scratch.remove();
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return Answer(std::move(resolved));
}

}  // namespace vorn_revision::branch
