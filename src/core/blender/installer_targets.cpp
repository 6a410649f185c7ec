/*
 * Keeps a JSON list of where the extension was installed for each Blender version, and checks what
 * an install left on disk. store_verified_target reads the list, changes one entry and swaps in a
 * new file; it takes no lock, so calls for the same file must run one at a time. The other checks
 * inspect an installed folder, search a version's repositories for an extension, and report
 * Blender instances running during an install.
 */
#include "src/core/blender/installer_targets.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/facts/small_file.h"
#include "platform/json/json_reader.h"
#include "src/core/blender/installer_archive.h"
#include "src/core/blender/installer_text.h"
#include "src/core/blender/process.h"
#include "src/core/log.h"
#include "src/core/utf8.h"

namespace app_lib::core::blender::installer {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string quoted(const fs::path& p) { return "\"" + utf8::path_text(p) + "\""; }

// The limit is 4 * 1,048,576 = 4,194,304 bytes and also applies to the manifest and Python source
// that verify_installed_dir reads.
std::expected<std::string, std::string> read_text(const fs::path& path) {
  // A list of Blender versions; anything this large is not ours.
  auto text = platform::facts::read_small_file(path, 4u << 20);
  if (!text) return std::unexpected(text.error().message());
  return std::move(*text);
}

// Writes through a temporary sibling, synced, then one rename.
std::expected<void, std::string> write_replacing(const fs::path& file, std::string_view bytes) {
  std::random_device rd;
  const fs::path tmp = file.parent_path() / fmt::format(".{}.{:08x}.tmp", file.filename().string(), rd());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  // The error number is passed by value before close and unlink run, since either may change
  // errno. This helper is only for failures while fd is still open.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::error_code(err, std::generic_category()).message());
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  // A failed close must not go through fail, which would close the same descriptor number a second
  // time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(std::error_code(err, std::generic_category()).message());
  }
  // The rename replaces the list in one step, so a reader finds either the old content or the new,
  // and a failure leaves the old list standing.
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(std::error_code(err, std::generic_category()).message());
  }
  return {};
}

}  // namespace

// The result, such as 4.2, serves both as the key in the target list and as the version's folder
// name under the configuration root.
std::string version_key(std::uint32_t major, std::uint32_t minor) { return fmt::format("{}.{}", major, minor); }

// One invalid entry rejects the whole list; no partial result is returned.
std::expected<InstallTargets, std::string> parse_install_targets(std::string_view text) {
  int depth = 0;
  // Repeated members have to be caught during parsing, because the finished document holds just
  // one value per name. There is one set of names per open object; arrays change the depth but add
  // no set.
  std::vector<std::set<std::string>> seen;
  std::optional<std::string> repeated;
  json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        ++depth;
        seen.emplace_back();
        break;
      case json::parse_event_t::array_start: ++depth; break;
      case json::parse_event_t::object_end:
        --depth;
        seen.pop_back();
        break;
      case json::parse_event_t::array_end: --depth; break;
      case json::parse_event_t::key: {
        // Only the two members a target is made of may not repeat; any other
        // member is ignored, repeated or not.
        const auto& name = parsed.get_ref<const std::string&>();
        // The outer map is depth 1 and a target object inside it is depth 2, so a module member
        // nested deeper is not checked. The insert comes after the name tests, so other members
        // are never recorded, and the last test keeps the first repeated name for the message.
        if (depth == 2 && (name == "module" || name == "directory") && !seen.back().insert(name).second && !repeated) {
          repeated = name;
        }
        break;
      }
      case json::parse_event_t::value: break;
    }
    // Returning true keeps the parsed element; false would drop it from the document.
    return true;
  };
  json doc = platform::json::parse_or_discarded(text, watch);
  if (doc.is_discarded()) return std::unexpected(std::string("not valid JSON"));
  if (repeated) return std::unexpected(fmt::format("duplicate field `{}`", *repeated));
  if (!doc.is_object()) return std::unexpected(std::string("expected a map of install targets"));
  InstallTargets out;
  for (auto& [key, value] : doc.items()) {
    InstallTarget t;
    if (value.is_object()) {
      auto m = value.find("module");
      auto d = value.find("directory");
      if (m == value.end()) return std::unexpected(std::string("missing field `module`"));
      if (d == value.end()) return std::unexpected(std::string("missing field `directory`"));
      if (!m->is_string() || !d->is_string()) return std::unexpected(std::string("invalid type, expected a string"));
      t = {m->get<std::string>(), fs::path(d->get<std::string>())};
    } else if (value.is_array() && value.size() == 2 && value[0].is_string() && value[1].is_string()) {
      // A target may also be a pair read by position, module first and directory second, as in
      // ["user_default", "/some/dir"].
      t = {value[0].get<std::string>(), fs::path(value[1].get<std::string>())};
    } else {
      return std::unexpected(fmt::format("invalid install target for `{}`", key));
    }
    out[key] = std::move(t);
  }
  return out;
}

std::expected<std::string, std::string> serialize_install_targets(const InstallTargets& targets) {
  // The ordered variant keeps insertion order, so module is written before directory.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [key, t] : targets) {
    // A path on this platform can hold arbitrary bytes, and dump throws on invalid UTF-8. Checking
    // first turns that into a returned error.
    if (!utf8::valid(t.directory.native()))
      return std::unexpected(std::string("path contains invalid UTF-8 characters"));
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    v["module"] = t.module;
    v["directory"] = t.directory.native();
    doc[key] = std::move(v);
  }
  return doc.dump(2);
}

InstallTargets read_install_targets(const fs::path& file) {
  std::error_code ec;
  // A missing file is the normal first state and gives an empty list without a warning. The link
  // itself is examined, so a dangling link goes on to the read instead of counting as missing.
  if (!fs::exists(fs::symlink_status(file, ec))) return {};
  auto text = read_text(file);
  std::expected<InstallTargets, std::string> parsed =
      text ? parse_install_targets(*text) : std::expected<InstallTargets, std::string>(std::unexpected(text.error()));
  if (!parsed) {
    log::warn(kLogTarget, "[blender-installer] ignoring unreadable install targets at {}: {}", file.string(),
              parsed.error());
    // Callers cannot tell this from an absent file, so a following store starts from an empty
    // list.
    return {};
  }
  return *parsed;
}

std::expected<void, std::string> store_verified_target(const fs::path& file,
                                                       std::pair<std::uint32_t, std::uint32_t> version,
                                                       const InstallTarget& target,
                                                       const std::optional<fs::path>& default_dir) {
  auto targets = read_install_targets(file);
  const std::string key = version_key(version.first, version.second);
  // The default location is represented by having no entry. If there was none to erase, the file
  // is left untouched; otherwise the shortened list is written below.
  if (target.module == "user_default" && default_dir && target.directory == *default_dir) {
    if (targets.erase(key) == 0) return {};
  } else {
    auto it = targets.find(key);
    // An identical entry needs no write, so repeating an install leaves the file as it is.
    if (it != targets.end() && it->second == target) return {};
    targets[key] = target;
  }
  const fs::path folder = file.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("create " + quoted(folder) + ": " + ec.message());
  auto bytes = serialize_install_targets(targets);
  if (!bytes) return std::unexpected("write " + quoted(file) + ": " + bytes.error());
  auto written = write_replacing(file, *bytes);
  if (!written) return std::unexpected("write " + quoted(file) + ": " + written.error());
  return {};
}

// The checks run in order and the first failure is returned, so a wrong version is reported before
// any problem in the source.
std::expected<void, std::string> verify_installed_dir(const fs::path& folder, std::string_view expected_version) {
  const fs::path manifest = folder / "blender_manifest.toml";
  auto text = read_text(manifest);
  if (!text) return std::unexpected("extension manifest missing at " + quoted(manifest) + ": " + text.error());
  auto found = parse_manifest_version(*text);
  if (!found) return std::unexpected("extension manifest at " + quoted(manifest) + " is missing a valid version");
  // The versions must be equal, so a newer copy is refused just like an older one.
  if (*found != expected_version) {
    return std::unexpected(fmt::format("extension manifest at {} has version {}, expected {}", quoted(manifest), *found,
                                       expected_version));
  }
  const fs::path init = folder / "__init__.py";
  auto source = read_text(init);
  // This is a case-sensitive text search that runs no Python, so the upper-case and lower-case
  // names are separate requirements and handshake must appear in double quotes. An unreadable
  // source fails with the same message.
  const bool current = source && source->find("PROTOCOL_VERSION") != std::string::npos &&
                       source->find("\"handshake\"") != std::string::npos &&
                       source->find("protocol_version") != std::string::npos;
  if (!current) {
    return std::unexpected("extension source at " + quoted(init) + " does not contain the current bridge protocol");
  }
  std::error_code ec;
  // The overload with an error code does not throw and gives false on failure, so a missing file
  // and one that cannot be examined are reported alike.
  if (!fs::is_regular_file(folder / "managed_operations.py", ec)) {
    return std::unexpected("extension at " + quoted(folder) + " is missing managed_operations.py");
  }
  return {};
}

// The search covers the folders directly under extensions, for example
// 4.2/extensions/NAME/ID/blender_manifest.toml. False also covers an unknown version or an
// unreadable folder, so it does not prove that the extension is absent.
bool remote_extension_installed(const std::optional<fs::path>& config_root,
                                const std::optional<std::pair<std::uint32_t, std::uint32_t>>& version,
                                std::string_view extension_id) {
  if (!config_root || !version) return false;
  const fs::path root = *config_root / version_key(version->first, version->second) / "extensions";
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code fec;
    // The probe has its own error code, so an entry that cannot be examined does not end the walk.
    if (fs::is_regular_file(it->path() / std::string(extension_id) / "blender_manifest.toml", fec)) return true;
  }
  return false;
}

// Accepts 1 to 64 ASCII letters, digits and underscores with no leading digit: _a1 passes and 1a
// does not. Dots and slashes are refused, so an accepted name is a single path component.
bool is_valid_remote_extension_identifier(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  // The ranges are spelled out so that the result does not depend on the locale and bytes outside
  // ASCII are rejected.
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(text[0])) return false;
  for (char c : text.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

boost::asio::awaitable<std::vector<std::pair<std::uint32_t, std::uint32_t>>> scan_blender_after_install() {
  auto running = co_await process::find_running_blender_for_diagnosis();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> versions;
  // A failed lookup and no running Blender both give an empty list without a warning.
  if (!running || running->empty()) co_return versions;
  std::string text;
  for (const auto& b : *running) {
    // An instance of unknown version is left out of the list but still counts as running. With two
    // instances and only 4.2 known, the warning reads running=2 versions=4.2.
    if (!b.version) continue;
    if (!text.empty()) text += ", ";
    text += version_key(b.version->first, b.version->second);
    versions.push_back(*b.version);
  }
  log::warn(kLogTarget,
            "[blender-installer] a Blender GUI is already running during install; the --enable prefs write may be "
            "overwritten when it exits; the startup script re-enables on next Blender launch");
  capture_install_warning("blender_open_during_install", fmt::format("running={} versions={}", running->size(), text));
  co_return versions;
}

}  // namespace app_lib::core::blender::installer
