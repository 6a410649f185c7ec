#include "src/core/app/helpers.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <utility>
#include <vector>
#include <fmt/format.h>

#include "platform/facts/small_file.h"
#include "src/core/filesystem/helpers.h"
#include "src/core/log.h"
#include "src/core/utf8.h"

namespace app_lib::core::app::helpers {

namespace fs = std::filesystem;

namespace {

using Result = std::expected<void, CopyError>;
using Identity = std::pair<dev_t, ino_t>;

std::unexpected<CopyError> fail(std::error_code ec) {
  return std::unexpected(CopyError{ec, filesystem::helpers::os_error_text(ec.value())});
}

// Whether the path's last components are exactly `tail`.
bool ends_with(const fs::path& path, std::initializer_list<std::string_view> tail) {
  std::vector<fs::path> parts;
  for (const auto& part : path) {
    if (!part.empty()) parts.push_back(part);
  }
  if (parts.size() < tail.size()) return false;
  auto it = parts.end() - static_cast<std::ptrdiff_t>(tail.size());
  for (auto name : tail) {
    if (it->native() != name) return false;
    ++it;
  }
  return true;
}

bool is_sign_in_file(const fs::path& source, const fs::path& entry, bool is_link) {
  const bool matches =
      ends_with(entry, {"chatgpt-computer", "auth.json"}) || ends_with(entry, {"chatgpt-computer", "confirmed"}) ||
      (ends_with(source, {"chatgpt-computer"}) && utf8::path_text(entry.filename()).starts_with("auth.json.orphan-")) ||
      (is_link && ends_with(entry, {"chatgpt", "auth.json"}));
  return matches && source.parent_path().parent_path().filename() == "byo-engines";
}

bool is_rebuilt_cache(const fs::path& name) {
  const auto& n = name.native();
  return n == ".uvx" || n == ".npx" || n == "openclaw";
}

std::expected<Identity, std::error_code> identity(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return Identity{st.st_dev, st.st_ino};
}

class TreeCopy {
 public:
  explicit TreeCopy(Identity destination) : destination_(destination) {}

  Result copy_dir(const fs::path& source, const fs::path& destination) {
    auto id = identity(source);
    if (!id) return fail(id.error());
    if (*id == destination_) return loop_error(source, "the destination");
    for (const auto& [open, path] : open_) {
      if (open == *id) return loop_error(source, utf8::path_text(path));
    }
    open_.emplace_back(*id, source);
    Result r = copy_entries(source, destination);
    open_.pop_back();
    return r;
  }

 private:
  static std::unexpected<CopyError> loop_error(const fs::path& at, std::string_view back_to) {
    return std::unexpected(CopyError{
        std::make_error_code(std::errc::too_many_symbolic_link_levels),
        fmt::format("{} leads back into {}, which is being copied (a link cycle)", utf8::path_text(at), back_to)});
  }

  Result copy_entries(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    if (!fs::exists(destination, ec)) {
      fs::create_directories(destination, ec);
      if (ec) return fail(ec);
    }
    fs::directory_iterator it(source, ec);
    if (ec) return fail(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(ec);
      const fs::path entry = it->path();
      const fs::path target = destination / entry.filename();
      auto own = it->symlink_status(ec);
      if (ec) return fail(ec);
      const bool is_link = own.type() == fs::file_type::symlink;
      if (is_sign_in_file(source, entry, is_link)) continue;
      if (is_rebuilt_cache(entry.filename())) continue;
      if (own.type() == fs::file_type::directory) {
        if (auto r = copy_dir(entry, target); !r) return r;
        continue;
      }
      if (is_link) {
        auto followed = fs::status(entry, ec);
        if (ec) return fail(ec);
        if (followed.type() == fs::file_type::not_found)
          return fail(std::make_error_code(std::errc::no_such_file_or_directory));
        if (followed.type() == fs::file_type::directory) {
          if (auto r = copy_dir(entry, target); !r) return r;
        } else {
          if (auto copied = platform::facts::copy_regular_file(entry, target); !copied) return fail(copied.error());
        }
        continue;
      }
      if (own.type() == fs::file_type::regular) {
        // Copied from the descriptor it opened: a FIFO swapped in since the check fails the copy.
        if (auto copied = platform::facts::copy_regular_file(entry, target); !copied) return fail(copied.error());
        continue;
      }
      log::debug(kLogTarget, "Skipping non-regular file: {:?}", utf8::path_text(entry));
    }
    if (ec) return fail(ec);
    return {};
  }

  Identity destination_;
  std::vector<std::pair<Identity, fs::path>> open_;  // folders being copied, outermost first
};

}  // namespace

std::expected<void, CopyError> copy_dir_recursive(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  if (!fs::exists(destination, ec)) {
    fs::create_directories(destination, ec);
    if (ec) return fail(ec);
  }
  auto dest_id = identity(destination);
  if (!dest_id) return fail(dest_id.error());
  TreeCopy copy(*dest_id);
  return copy.copy_dir(source, destination);
}

}  // namespace app_lib::core::app::helpers
