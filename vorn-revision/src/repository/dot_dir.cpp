/*
 * Chooses a working tree's dot directory, checks that a root path is text, and builds the path
 * filter from two rule files. load_filter settles both file names before reading anything, then
 * loads the ignore rules, appends kFixedExclusions and loads the view, so a bad ignore file is
 * reported before the view is read. Nothing is kept between calls; each one looks at the disk
 * again.
 */
#include "vorn-revision/src/repository/dot_dir.h"

#include <system_error>
#include <utility>

#include "vorn-base/src/text.h"
#include "vorn-error-set/src/ext.h"

namespace vorn_revision::repository::dot_dir {

namespace {

namespace fs = std::filesystem;
namespace leaf = vorn_base::error;

constexpr std::string_view kFilterContext = "Failed to load repository filter";

// symlink_status does not follow links, so a dangling symlink still counts as something. The
// error_code overload makes a missing path give false instead of throwing.
bool something_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

// No mount manager is ever installed in this build, so no working tree has
// an external dot directory: only the two names at the root are looked at.
std::expected<fs::path, std::string> get_dot_vorn_path(const fs::path& root) {
  fs::path legacy = root / ".wyv";
  std::error_code ec;
  // is_directory gives false for a plain file or a failed lookup, and both fall through to
  // ".vorn".
  if (fs::is_directory(legacy, ec)) return legacy;
  return root / ".vorn";
}

std::expected<void, RepositoryError> require_text_root(const fs::path& root) {
  if (vorn_base::text::is_valid_utf8(root.native())) return {};
  return std::unexpected(RepositoryError(leaf::InvalidPath{vorn_base::text::lossy_utf8(root.native())}));
}

boost::asio::awaitable<std::expected<std::shared_ptr<filter::Filter>, RepositoryError>> load_filter(fs::path root) {
  fs::path ignore_file = root / ".vornignore";
  // Anything under the new name, even an empty file, hides the older one. With neither present the
  // path stays ".vornignore", which loads as no rules.
  if (!something_at(ignore_file) && something_at(root / ".wyvignore")) ignore_file = root / ".wyvignore";
  auto dot = get_dot_vorn_path(root);
  if (!dot) co_return std::unexpected(RepositoryError(leaf::InvalidPath{std::move(dot.error())}));
  const fs::path view_file = *dot / "view";

  auto loading_ignore = filter::load_filter(ignore_file);
  auto ignore = co_await std::move(loading_ignore);
  if (!ignore) {
    co_return std::unexpected(
        vorn_error_set::ext::forward_error_any<RepositoryError>(std::move(ignore.error()), kFilterContext));
  }
  for (std::string_view rule : kFixedExclusions) {
    auto added = ignore->add_exclusion(rule);
    if (!added) {
      co_return std::unexpected(
          vorn_error_set::ext::forward_error_any<RepositoryError>(std::move(added.error()), kFilterContext));
    }
  }
  auto loading_view = filter::load_filter(view_file);
  auto view = co_await std::move(loading_view);
  if (!view) {
    co_return std::unexpected(
        vorn_error_set::ext::forward_error_any<RepositoryError>(std::move(view.error()), kFilterContext));
  }
  co_return std::make_shared<filter::Filter>(std::move(*ignore), std::move(*view));
}

}  // namespace vorn_revision::repository::dot_dir
