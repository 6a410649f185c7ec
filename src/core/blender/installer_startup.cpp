/*
 * Installs a Python start-up script for one Blender version and removes marked copies from the
 * other version folders under the same configuration root. ensure_startup_script_for_install
 * drives the work: it builds the path, compares the file there with the embedded text, replaces it
 * when the two differ, and then runs reconcile_startup_scripts. That pass recognises a copy by its
 * first significant line, so the marker comment inside the embedded script and kStartupMarker must
 * stay in step. Problems end as log lines and install warnings, because the driver returns
 * nothing.
 */
#include "src/core/blender/installer_startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <random>

#include <fmt/format.h>

#include "platform/facts/small_file.h"
#include "src/core/blender/installer_text.h"
#include "src/core/blender/locator.h"
#include "src/core/log.h"
#include "src/core/utf8.h"

namespace app_lib::core::blender::installer {

namespace fs = std::filesystem;

// The PY delimiter is needed because the script itself contains a closing parenthesis followed by
// a quote, which would end a plain raw string. Installed files are compared with this text byte
// for byte, so any edit here causes the file to be rewritten at the next install. The marker
// comment has to remain the first line after the docstring, or reconcile_startup_scripts no longer
// finds the copies.
const std::string_view kStartupScript =
    R"PY("""Keeps the Quorrel extension enabled on every Blender launch with a user interface.

Blender's command-line install enables the extension by writing the
preferences, and a Blender window that is open during the install overwrites
that write when it closes. The module name also depends on the repository the
Quorrel desktop app installed into, so this script looks the extension up in
every enabled repository.
"""
# Quorrel auto-enable, managed by the Quorrel desktop app; safe to delete, it is rewritten on next app start.
import os

import bpy

EXTENSION_ID = "quorrel_addon"
MODULE = "bl_ext.user_default.quorrel_addon"


def _installed_modules():
    try:
        repos = bpy.context.preferences.extensions.repos
    except AttributeError:
        return [MODULE]
    modules = []
    for repo in repos:
        if not getattr(repo, "enabled", False) or not getattr(repo, "directory", ""):
            continue
        folder = os.path.join(repo.directory, EXTENSION_ID)
        if os.path.isfile(os.path.join(folder, "blender_manifest.toml")) and os.path.isfile(
            os.path.join(folder, "__init__.py")
        ):
            modules.append("bl_ext." + repo.module + "." + EXTENSION_ID)
    modules.sort(key=lambda m: 0 if m == MODULE else 1)
    return modules or [MODULE]


def _ensure_enabled():
    try:
        import addon_utils

        modules = _installed_modules()
        if len(modules) > 1:
            print("[quorrel_addon] duplicate_repos=" + str(len(modules)) + ": " + ", ".join(modules))
        selected = modules[0]
        enabled = [m for m in modules if addon_utils.check(m)[1]]
        if len(enabled) > 1:
            for module in enabled:
                if module != selected:
                    addon_utils.disable(module, default_set=True)
                    print("[quorrel_addon] disabled duplicate copy " + module)
            enabled = [m for m in enabled if m == selected]
        if not enabled:
            for module in modules:
                if addon_utils.enable(module, default_set=True, persistent=True):
                    print("[quorrel_addon] auto-enabled extension " + module + " (startup script)")
                    break
                print("[quorrel_addon] could not enable " + module)
            else:
                print("[quorrel_addon] auto-enable failed: no installed copy could be enabled")
    except Exception as exc:  # Blender's start must never fail because of this script.
        print("[quorrel_addon] auto-enable failed: " + str(exc))
    return None


def register():
    if bpy.app.background:
        return
    bpy.app.timers.register(_ensure_enabled, first_interval=0.0, persistent=True)


def unregister():
    pass
)PY";

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A start-up script of ours is a few kilobytes; a larger file is none of ours.
std::optional<std::string> read_utf8(const fs::path& path) {
  auto text = platform::facts::read_small_file(path, kStartupScanLimit);
  // Unreadable and badly encoded files both become nullopt. The callers treat that differently:
  // the install path writes a new script, while reconciliation leaves the file alone.
  if (!text || !utf8::valid(*text)) return std::nullopt;
  return std::move(*text);
}

// A torn script would be a syntax error at Blender's next start, so it is
// written to a temporary sibling, synced and renamed over the old one.
std::expected<void, std::string> write_script(const fs::path& path) {
  std::random_device rd;
  // The temporary file shares the target's folder because rename cannot cross file systems. Its
  // name ends in .tmp, for example .quorrel_addon_startup.py.00001a2b.tmp, so the .py filter in
  // reconcile_startup_scripts passes over it.
  const fs::path tmp = path.parent_path() / fmt::format(".{}.{:08x}.tmp", path.filename().string(), rd());
  // O_EXCL refuses a name that already exists, so a collision is returned as an error and the
  // other file is neither overwritten nor unlinked.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::size_t done = 0;
  int err = 0;
  while (done < kStartupScript.size()) {
    // A write may accept only part of the data, so each round continues at done. An interrupted
    // call has written nothing and is repeated from the same offset.
    ssize_t n = ::write(fd, kStartupScript.data() + done, kStartupScript.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // err keeps the first failure. The descriptor is closed either way, but the rename runs only
  // after write, sync and close have all succeeded, so a failure leaves the previous script in
  // place.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(errno_text(err));
  }
  return {};
}

}  // namespace

fs::path startup_script_path(const fs::path& config_root, std::uint32_t major, std::uint32_t minor) {
  return locator::blender_version_dir(config_root, major, minor) / "scripts" / "startup" /
         std::string(kStartupScriptName);
}

// The result is a view, not a copy, so the caller has to keep the text alive while using it.
std::optional<std::string_view> first_significant_line(std::string_view text) {
  auto lines = text_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // utf8::next moves next past one whole character, and that many bytes are cut off. A no-break
    // space, two bytes long, takes next from 0 to 2; it then restarts at 0 for the shortened line.
    for (std::size_t next = 0; !line.empty() && utf8::is_white_space(utf8::next(line, next)); next = 0) {
      line.remove_prefix(next);
    }
    if (line.empty()) continue;
    if (line.starts_with("\"\"\"") || line.starts_with("'''")) {
      const std::string_view quotes = line.substr(0, 3);
      // The search starts after the opening quotes so that they cannot match themselves. A
      // docstring closed on its own line is skipped together with anything that follows it there.
      if (line.substr(3).find(quotes) != std::string_view::npos) continue;
      while (++i < lines.size() && lines[i].find(quotes) == std::string_view::npos) {
      }
      continue;
    }
    return line;
  }
  return std::nullopt;
}

// Only an unreadable root or a failed removal is returned as an error, and a failed removal ends
// the pass at once. Folders and files that cannot be inspected are skipped.
std::expected<void, std::string> reconcile_startup_scripts(const fs::path& config_root, const fs::path& written) {
  std::error_code ec;
  fs::directory_iterator root(config_root, ec);
  if (ec) return std::unexpected("read Blender config root " + config_root.string() + ": " + ec.message());
  for (; root != fs::directory_iterator(); root.increment(ec)) {
    if (ec) break;
    std::error_code tec;
    if (!root->is_directory(tec) || tec) continue;
    // Only folders named like a version are entered, so 4.2 is searched while 4.x is not.
    if (!locator::parse_major_minor(utf8::path_text(root->path().filename()))) continue;
    std::error_code lec;
    fs::directory_iterator scripts(root->path() / "scripts" / "startup", lec);
    if (lec) continue;
    for (; scripts != fs::directory_iterator(); scripts.increment(lec)) {
      if (lec) break;
      const fs::path file = scripts->path();
      // The script just written carries the marker too and would be deleted without this test.
      // Paths are compared by their text, so written must be built from the same config_root.
      if (file == written || file.extension() != ".py") continue;
      std::error_code sec;
      // symlink_status does not follow links, so a link to a marked script is not a regular file
      // and stays.
      const auto own = fs::symlink_status(file, sec);
      if (sec || !fs::is_regular_file(own)) continue;
      const auto size = fs::file_size(file, sec);
      if (sec || size > kStartupScanLimit) continue;
      auto text = read_utf8(file);
      if (!text) continue;
      auto line = first_significant_line(*text);
      // The marker is only the beginning of the script's comment line, hence a prefix test. A file
      // that opens with another comment is kept even if the marker comes later.
      if (!line || !line->starts_with(kStartupMarker)) continue;
      std::error_code rec;
      fs::remove(file, rec);
      if (rec) return std::unexpected("remove stale startup script " + file.string() + ": " + rec.message());
    }
  }
  return {};
}

void ensure_startup_script_for_install(const std::optional<fs::path>& config_root,
                                       const std::optional<std::pair<std::uint32_t, std::uint32_t>>& version) {
  if (!version) {
    log::warn(kLogTarget, "[blender-installer] startup auto-enable script not written: Blender version is unknown");
    capture_install_warning("startup_script_version_unknown", std::nullopt);
    return;
  }
  if (!config_root) {
    log::warn(kLogTarget, "[blender-installer] startup script write failed: Blender config root unavailable");
    capture_install_warning("startup_script_write_failed", "Blender config root unavailable");
    return;
  }
  const fs::path path = startup_script_path(*config_root, version->first, version->second);
  std::string outcome = "up to date";
  auto current = read_utf8(path);
  // A missing, oversized or badly encoded file has no current text and is written anew. An
  // identical file is not touched, so its modification time stays.
  if (!current || *current != kStartupScript) {
    outcome = "written";
    std::string error;
    const fs::path folder = path.parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
      error = "create startup script directory " + folder.string() + ": " + ec.message();
    } else if (auto w = write_script(path); !w) {
      error = "write startup script " + path.string() + ": " + w.error();
    }
    // Returning here skips reconciliation, so copies for other versions are not removed when the
    // new script could not be put in place.
    if (!error.empty()) {
      log::warn(kLogTarget, "[blender-installer] startup script write failed: {}", error);
      capture_install_warning("startup_script_write_failed", error);
      return;
    }
  }
  log::info(kLogTarget, "[blender-installer] startup auto-enable script {} at {}", outcome, path.string());
  // This also runs when the script was up to date, which gives a removal that failed during an
  // earlier install another try.
  auto reconciled = reconcile_startup_scripts(*config_root, path);
  if (!reconciled) {
    log::warn(kLogTarget, "[blender-installer] startup script reconciliation failed: {}", reconciled.error());
    capture_install_warning("startup_script_reconcile_failed", reconciled.error());
  }
}

}  // namespace app_lib::core::blender::installer
