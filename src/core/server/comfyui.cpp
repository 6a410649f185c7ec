/*
 * Finds the folder where ComfyUI keeps its custom nodes and installs a node package there with a
 * generated connection file. The search reads the desktop app's settings files first, then tries
 * fixed folders under home, and its first hit or first I/O error ends it. Installing clears old
 * staging and backup folders, fills a new staging folder beside the destination, then commits it
 * as the package folder. Unreadable or malformed settings count as absent, while failures to
 * create, write or replace files reach the caller.
 */
#include "src/core/server/comfyui.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "platform/facts/small_file.h"
#include "platform/json/json_reader.h"
#include "src/core/fs_staged_dir.h"
#include "src/lib/asset_table.h"

namespace app_lib::asset_table {
// The files written into outside agent apps, embedded at build time.
const TableDescriptor& agent_files_table();
}  // namespace app_lib::asset_table

namespace app_lib::core::server::comfyui {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Each entry serves both as the asset's path under "/comfyui/" and as its path inside the
// installed folder. install_package creates only the "web" sub-folder, so an entry in another
// sub-folder needs its directory created there too. connection.json is absent because its text
// depends on port and token.
constexpr std::string_view kPackagePaths[] = {"__init__.py", "nodes.py", "client.py", "pyproject.toml", "web/icon.svg"};

// The error_code overload turns a missing or unreadable path into plain false instead of an
// exception. Symbolic links are followed, so a link to a file counts.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool directory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The limit is 16 << 20, which is 16,777,216 bytes. The error itself is dropped: callers only need
// to know that there is no text to use.
std::optional<std::string> read_text(const fs::path& p) {
  // Settings and package files of an install; far larger ones are not these.
  auto text = platform::facts::read_small_file(p, 16u << 20);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// A missing file and one that does not parse give the same nullopt. Callers must still check the
// type, since any valid JSON value comes back, even a bare number.
std::optional<json> read_json(const fs::path& p) {
  auto text = read_text(p);
  if (!text) return std::nullopt;
  json v = platform::json::parse_or_discarded(*text);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// installations.json: every element's `installPath`, or nothing at all when
// the file is not an array of such objects.
std::vector<fs::path> installation_paths(const fs::path& file) {
  // The result is built up in file order, which is also the order in which from_desktop_folder
  // tries the paths.
  auto v = read_json(file);
  if (!v || !v->is_array()) return {};
  std::vector<fs::path> out;
  for (const auto& item : *v) {
    if (!item.is_object()) return {};
    auto it = item.find("installPath");
    if (it == item.end() || !it->is_string()) return {};
    out.emplace_back(it->get<std::string>());
  }
  return out;
}

std::optional<fs::path> settings_install_dir(const fs::path& file) {
  auto v = read_json(file);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("installDir");
  if (it == v->end() || !it->is_string()) return std::nullopt;
  return fs::path(it->get<std::string>());
}

std::optional<fs::path> config_base_path(const fs::path& file) {
  auto v = read_json(file);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("basePath");
  if (it == v->end() || !it->is_string()) return std::nullopt;
  return fs::path(it->get<std::string>());
}

// extra_models_config.yaml: exactly one document; `comfyui.base_path`.
std::optional<fs::path> yaml_base_path(const fs::path& file) {
  auto text = read_text(file);
  if (!text) return std::nullopt;
  try {
    auto docs = YAML::LoadAll(*text);
    if (docs.size() != 1) return std::nullopt;
    // The reference points into docs, so docs has to outlive every use of the node.
    const YAML::Node& doc = docs.front();
    if (!doc.IsMap()) return std::nullopt;
    YAML::Node comfy = doc["comfyui"];
    if (!comfy || !comfy.IsMap()) return std::nullopt;
    YAML::Node base = comfy["base_path"];
    if (!base || !base.IsScalar()) return std::nullopt;
    return fs::path(base.as<std::string>());
  } catch (const YAML::Exception&) {
    // A malformed settings file counts as empty.
    return std::nullopt;
  }
}

using Found = std::optional<std::expected<fs::path, LocateError>>;

// The result is always engaged: it holds either the folder or an Io error, never nullopt. A root
// whose custom_nodes cannot be created therefore ends the search instead of letting a later
// candidate win.
Found from_root(const fs::path& root) {
  auto nodes = ensure_custom_nodes(root);
  if (!nodes)
    return std::expected<fs::path, LocateError>(std::unexpected(LocateError{LocateErrorKind::Io, nodes.error()}));
  return std::expected<fs::path, LocateError>(*nodes);
}

// Tries installations.json, the sub-folders of installDir, basePath and finally the YAML
// base_path. Only nullopt means that this settings folder led nowhere and the caller should go on.
Found from_desktop_folder(const fs::path& d) {
  std::vector<fs::path> candidates = installation_paths(d / "installations.json");
  if (auto dir = settings_install_dir(d / "settings.json")) {
    auto subs = desktop_settings_install_paths(*dir);
    candidates.insert(candidates.end(), subs.begin(), subs.end());
  }
  for (const auto& p : candidates) {
    if (regular_file(p / "ComfyUI" / "main.py")) return from_root(p / "ComfyUI");
    if (regular_file(p / "main.py")) return from_root(p);
  }
  std::vector<fs::path> bases;
  if (auto b = config_base_path(d / "config.json")) bases.push_back(*b);
  if (auto b = yaml_base_path(d / "extra_models_config.yaml")) bases.push_back(*b);
  for (const auto& b : bases) {
    // A base path may hold only user data, so an existing custom_nodes is enough without main.py.
    // If it is missing, main.py must prove the root before from_root creates the folder.
    if (directory(b / "custom_nodes")) return std::expected<fs::path, LocateError>(b / "custom_nodes");
    if (regular_file(b / "main.py")) return from_root(b);
  }
  return std::nullopt;
}

// Replaces any earlier content. Every failure is reported as io_error, because the stream does not
// say which system error caused it.
std::expected<void, std::error_code> write_whole(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(std::make_error_code(std::errc::io_error));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so the check has to come after it; a full disk may show up only
  // here.
  out.close();
  if (!out) return std::unexpected(std::make_error_code(std::errc::io_error));
  return {};
}

// The connection file holds the token: it is created owner-only and never
// over an existing file, so it carries the token at no other mode, even briefly.
std::expected<void, std::error_code> write_private_new(const fs::path& p, std::string_view bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may accept fewer bytes than asked, so the loop continues from done. With 100 bytes and
    // a first result of 60, the next call starts at offset 60 and asks for 40.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved before close, which may overwrite it.
      std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return std::unexpected(ec);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

}  // namespace

std::string_view code_of(const LocateError& error) {
  switch (error.kind) {
    case LocateErrorKind::NotFound: return "comfyui_not_found";
    case LocateErrorKind::InvalidFolder: return "comfyui_invalid_folder";
    case LocateErrorKind::Io: return "comfyui_write_failed";
  }
  return "comfyui_write_failed";
}

// Succeeds when the folder already exists, and creates missing parents as well, so callers check
// for main.py before calling it with a guessed root.
std::expected<fs::path, std::error_code> ensure_custom_nodes(const fs::path& root) {
  fs::path nodes = root / "custom_nodes";
  std::error_code ec;
  fs::create_directories(nodes, ec);
  if (ec) return std::unexpected(ec);
  return nodes;
}

// A folder that cannot be opened gives an empty list. Links to directories are included, because
// is_directory follows them.
std::vector<fs::path> desktop_settings_install_paths(const fs::path& install_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(install_dir, ec);
  if (ec) return {};
  // A listing that fails part-way keeps what it read; the range form would throw.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !type_ec) out.push_back(it->path());
  }
  // Directory listings come in no fixed order, and the first matching candidate wins, so sorting
  // makes the choice repeatable. The order is by bytes, not by number: "v10" comes before "v9".
  std::stable_sort(out.begin(), out.end(),
                   [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return out;
}

// Without app_support only the home fallbacks are tried. A successful result is a folder that
// exists, since it was either found or created on the way.
std::expected<fs::path, LocateError> locate_custom_nodes(const LocateEnv& env) {
  if (env.app_support) {
    for (std::string_view name : {"Comfy Desktop", "ComfyUI"}) {
      // The returned value may be an Io error as well as a path; both stop the search here.
      if (auto found = from_desktop_folder(*env.app_support / name)) return *found;
    }
  }
  const fs::path fallbacks[] = {
      env.home / "ComfyUI_windows_portable" / "ComfyUI",
      env.home / "Desktop" / "ComfyUI_windows_portable" / "ComfyUI",
      env.home / "Downloads" / "ComfyUI_windows_portable" / "ComfyUI",
      env.home / "ComfyUI",
  };
  for (const auto& root : fallbacks) {
    // Dereferencing is valid because from_root never returns nullopt.
    if (regular_file(root / "main.py")) return *from_root(root);
  }
  return std::unexpected(LocateError{LocateErrorKind::NotFound, {}});
}

// Only checks and creates nothing: a root with main.py but no custom_nodes is refused, unlike in
// locate_custom_nodes.
std::expected<fs::path, LocateError> check_chosen_folder(std::string_view folder) {
  const fs::path f(folder);
  if (regular_file(f / "main.py") && directory(f / "custom_nodes")) return f / "custom_nodes";
  // A trailing slash leaves the last path element empty: "/x/custom_nodes/" has an empty filename,
  // and its parent_path is "/x/custom_nodes". Without this step the name comparison below would
  // fail for it.
  fs::path trimmed = f.filename().empty() ? f.parent_path() : f;
  if (trimmed.filename() == "custom_nodes" && directory(trimmed) && trimmed.has_parent_path() &&
      regular_file(trimmed.parent_path() / "main.py")) {
    // The folder goes back as it was given, including a trailing slash.
    return f;
  }
  return std::unexpected(LocateError{LocateErrorKind::InvalidFolder, {}});
}

// A directory that does not exist has nothing to clean and counts as success. The first entry that
// cannot be inspected or removed stops the work.
std::expected<void, std::error_code> remove_stale_transaction_directories(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return std::unexpected(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kStagingPrefix) && !name.starts_with(kBackupPrefix)) continue;
    std::error_code type_ec;
    // symlink_status looks at the entry itself, so a link carrying one of the prefixes is left
    // alone, whatever it points to.
    auto status = it->symlink_status(type_ec);
    if (type_ec) return std::unexpected(type_ec);
    if (status.type() != fs::file_type::directory) continue;
    std::error_code rm_ec;
    fs::remove_all(it->path(), rm_ec);
    // An entry that vanished in the meantime is already in the wanted state.
    if (rm_ec && rm_ec != std::errc::no_such_file_or_directory) return std::unexpected(rm_ec);
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop; this check
  // then reports the error.
  if (ec) return std::unexpected(ec);
  return {};
}

// Dumping both values through json adds the quotes and escapes special characters, so a quote in
// the token cannot break the file. The token must be UTF-8, as dump throws otherwise.
std::string connection_json(std::uint16_t port, std::string_view token) {
  // Members in this order, two-space indentation, no final line end.
  return fmt::format("{{\n  \"headers\": {{\n    \"Authorization\": {}\n  }},\n  \"url\": {}\n}}",
                     json("Bearer " + std::string(token)).dump(),
                     json(fmt::format("http://127.0.0.1:{}/mcp", port)).dump());
}

std::vector<PackageFile> package_files() {
  asset_table::EmbeddedAssets files(asset_table::agent_files_table());
  std::vector<PackageFile> out;
  for (std::string_view path : kPackagePaths) {
    auto bytes = files.get("/comfyui/" + std::string(path));
    // A missing asset becomes empty bytes here, which install_package treats as an error.
    std::string_view text =
        bytes ? std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()) : std::string_view();
    out.push_back({path, text});
  }
  return out;
}

std::expected<fs::path, std::error_code> install_package(const fs::path& custom_nodes, std::uint16_t port,
                                                         std::string_view token) {
  std::error_code ec;
  fs::create_directories(custom_nodes, ec);
  if (ec) return std::unexpected(ec);
  // Cleaning has to come first: a staging folder left under the same process id would still hold
  // connection.json, and write_private_new refuses an existing file.
  if (auto cleaned = remove_stale_transaction_directories(custom_nodes); !cleaned)
    return std::unexpected(cleaned.error());

  const std::string pid = std::to_string(::getpid());
  // Process 4242 stages in "ComfyUI-Quorrel.tmp-4242". Both names must keep the shared prefixes,
  // or remove_stale_transaction_directories would not recognise them later.
  const fs::path staging = custom_nodes / (std::string(kStagingPrefix) + pid);
  const fs::path destination = custom_nodes / kPackageFolder;
  const fs::path backup = custom_nodes / (std::string(kBackupPrefix) + pid);
  // Running the steps in a lambda gives all early returns one exit, where the staging folder is
  // removed.
  auto staged = [&]() -> std::expected<void, std::error_code> {
    std::error_code mk;
    fs::create_directories(staging / "web", mk);
    if (mk) return std::unexpected(mk);
    for (const auto& file : package_files()) {
      if (file.bytes.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
      if (auto written = write_whole(staging / file.path, file.bytes); !written) return written;
    }
    if (auto written = write_private_new(staging / "connection.json", connection_json(port, token)); !written) {
      return written;
    }
    auto committed = fs_staged_dir::commit_staged_dir_with(staging, destination, backup,
                                                           /*rollback_on_cleanup_failure=*/true);
    if (!committed) return std::unexpected(committed.error().error);
    return {};
  }();
  // The caller gets the error that stopped the installation; a failure to remove the staging
  // folder is ignored.
  if (!staged) {
    std::error_code rm;
    fs::remove_all(staging, rm);
    return std::unexpected(staged.error());
  }
  std::error_code canon_ec;
  fs::path installed = fs::canonical(destination, canon_ec);
  // The package is already in place by now, so a path that cannot be resolved is returned
  // unresolved instead of failing the call.
  if (canon_ec) installed = destination;
  return installed;
}

}  // namespace app_lib::core::server::comfyui
