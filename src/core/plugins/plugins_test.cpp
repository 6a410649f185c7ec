/*
 * Runs the plugin subsystem against real files in temporary folders: declaration rules, handler
 * resolution, listing, uninstalling, moving the store, and signed installs with their sweep and
 * refresh. The signed tests share a fixture that puts its own signer's public key into the
 * environment, so folders written by that signer verify and spoiled ones are refused. The install
 * helper blocks on the asynchronous installer, after which a test compares the returned id or
 * message, the bytes now in the store, and whether dot-named work folders were left. The warning
 * count, the report recorder and the manifest hook outlive a single test, so tests measure a
 * difference, clear them first or reset them on leaving.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "src/core/plugins.h"
#include "src/core/plugins/declarations.h"
#include "src/core/plugins/installer.h"
#include "src/core/plugins/signature.h"
#include "src/core/plugins/test_hooks.h"
#include "src/core/runtime.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/env_override.h"
#include "tests/support/other_user.h"
#include "tests/support/plugin_signer.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::plugins {
namespace {

namespace fs = std::filesystem;
using signature::SignatureFailure;
using test_support::PluginSigner;

// Doubled braces are fmt's escape for literal ones, so manifest("a") gives {"id": "a", "name":
// "N", "version": "1.0.0", "extra": [1, 2]}. The arguments are not JSON-escaped, so pass plain
// text. Tests compare this text byte for byte with installed files, so its spacing matters on both
// sides.
std::string manifest(std::string_view id, std::string_view version = "1.0.0") {
  return fmt::format(R"({{"id": "{}", "name": "N", "version": "{}", "extra": [1, 2]}})", id, version);
}

// A file that can't be opened reads as an empty string, so a comparison with expected text fails
// as a normal test failure and does not throw. Binary mode keeps the bytes as stored.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Looks only at the direct children of the store. Staging and backup folders carry names such as
// ".roblox.install-" plus a UUID, so a leading dot after an install has answered means it did not
// tidy up.
bool has_private_leftovers(const fs::path& root) {
  std::error_code ec;
  // A refused first install may leave no store at all, and iterating a missing folder would throw;
  // that case counts as having no leftovers.
  if (!fs::exists(root, ec)) return false;
  for (const auto& e : fs::directory_iterator(root)) {
    if (e.path().filename().native().starts_with('.')) return true;
  }
  return false;
}

// Stands in for the extension step in tests that are not about it: it accepts whatever it is given
// and reports success.
installer::BlenderStep no_blender() {
  return [](const installer::BlenderExtension&,
            const std::string&) -> boost::asio::awaitable<std::expected<void, std::string>> {
    // The co_return is what makes this lambda a coroutine, which its awaitable return type
    // requires.
    co_return std::expected<void, std::string>{};
  };
}

// Turns the installer's coroutine into a plain call. The result holds the installed id or the
// refusal message shown to the user. Tests replace step to observe or fail the extension step, and
// ops to make file moves fail.
std::expected<std::string, std::string> install(const fs::path& root, const fs::path& source,
                                                installer::BlenderStep step = no_blender(),
                                                fs_staged_dir::StagedDirOps ops = fs_staged_dir::default_ops()) {
  // The star unwraps the runtime's own result without a check; the install's expected inside it is
  // what callers get and must test.
  return *async_runtime().block_on(installer::install_plugin_from_source(root, source, std::move(step), ops));
}

TEST(PluginId, Rule) {
  // The length boundary is 32: "a" plus 31 zeros passes and "a" plus 32 zeros does not. The rest
  // shows that an id starts with a lower-case letter and that hyphens, underscores, dots and
  // capitals are refused.
  const std::pair<std::string, bool> cases[] = {
      {"a", true},          {"a" + std::string(31, '0'), true},
      {"", false},          {"a" + std::string(32, '0'), false},
      {"1abc", false},      {"my-plugin", false},
      {"my_plugin", false}, {"Abc", false},
      {"roblox", true},     {"ab.c", false},
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(is_valid_plugin_id(id), valid) << id;
  // Both arguments are bad here, and the error names the id, which fixes the order in which the
  // two are reported.
  EXPECT_EQ(plugin_secret_key("Roblox", "bad name").error(), "invalid plugin id");
  EXPECT_EQ(plugin_secret_key("roblox", "api_key").error(), "invalid plugin secret name");
  EXPECT_EQ(*plugin_secret_key("roblox", "API_KEY"), "plugin:roblox:API_KEY");
}

TEST(PluginDeclarations, SecretAndConnectionTables) {
  using nlohmann::json;
  // The number is the index of the alternative held by the returned variant, so reordering that
  // variant's alternatives breaks this table. A null or empty "secret" is invalid, which is
  // different from having no such key, while an unknown key beside "name" is tolerated.
  const std::pair<json, int> secrets[] = {
      // 0 none, 1 invalid, 2 named
      {json::object(), 0},
      {json{{"secret", {{"name", "API_KEY"}, {"more", 1}}}}, 2},
      {json{{"secret", nullptr}}, 1},
      {json{{"secret", "API_KEY"}}, 1},
      {json{{"secret", json::object()}}, 1},
      {json{{"secret", {{"name", "api_key"}}}}, 1},
  };
  for (const auto& [manifest, kind] : secrets)
    EXPECT_EQ(static_cast<int>(declared_plugin_secret_name(manifest).index()), kind) << manifest.dump();
  // A name may have 64 characters but not 65, and must begin with a capital letter, so "_TOKEN"
  // and "1KEY" fail although underscores are accepted further in.
  const std::pair<std::string, bool> names[] = {{"A", true},
                                                {"API_KEY", true},
                                                {std::string(64, 'A'), true},
                                                {"", false},
                                                {std::string(65, 'A'), false},
                                                {"_TOKEN", false},
                                                {"1KEY", false},
                                                {"Api_Key", false},
                                                {"API-KEY", false}};
  for (const auto& [name, valid] : names) EXPECT_EQ(is_valid_plugin_secret_name(name), valid) << name;

  const json good{
      {"name", "ROBLOX_TOKEN"}, {"label", "Roblox"}, {"provider", "roblox"}, {"helpUrl", "https://example.com/help"}};
  auto parsed = connection::declared_plugin_connection(json{{"connection", good}});
  ASSERT_TRUE(std::holds_alternative<connection::ManifestConnection>(parsed));
  EXPECT_EQ(std::get<connection::ManifestConnection>(parsed).help_url, "https://example.com/help");
  // Each pair is applied alone to a copy of the good connection, so a refusal can be put down to
  // that one field. The "extra" row adds an unknown key, which a connection refuses although a
  // secret declaration accepts one.
  const std::pair<std::string, json> bad[] = {{"extra", "x"},         {"label", ""},
                                              {"name", "token"},      {"name", std::string(65, 'A')},
                                              {"provider", "github"}, {"helpUrl", "http://example.com"}};
  for (const auto& [key, value] : bad) {
    json c = good;
    c[key] = value;
    EXPECT_TRUE(
        std::holds_alternative<InvalidDeclaration>(connection::declared_plugin_connection(json{{"connection", c}})))
        << key;
  }
  // The provider lookup is exact and case-sensitive, so "Roblox" finds nothing.
  EXPECT_TRUE(connection::provider_config("roblox"));
  EXPECT_FALSE(connection::provider_config("Roblox"));
  EXPECT_FALSE(connection::provider_config(""));
}

TEST(PluginHandler, ResolutionTable) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "plugins";
  const fs::path folder = root / "roblox";
  fs::create_directories(folder / "tools");
  fs::create_directories(dir.path() / "outside");
  PluginSigner::write(folder / "handler.py", "x");
  PluginSigner::write(folder / "tools" / "run.py", "x");
  PluginSigner::write(dir.path() / "outside" / "run.py", "x");
  // The link lies inside the plugin folder but leads out of the store. A check on the handler's
  // text alone would accept "linked/run.py"; only following the link shows where it ends.
  fs::create_directory_symlink(dir.path() / "outside", folder / "linked");
  using R = std::optional<ResolveFailure>;
  // A null expectation means the call resolves. OutsideRoot covers strings refused for their form
  // or their destination, whether or not the file exists, as with "../x.py". NotInstalled covers a
  // handler that is absent, not a string, or well formed but missing on disk. Note that
  // "tools//./run.py" passes while a leading "./" does not.
  const std::pair<nlohmann::json, R> cases[] = {
      {"handler.py", std::nullopt},
      {"tools/run.py", std::nullopt},
      {"tools//./run.py", std::nullopt},
      {"linked/run.py", ResolveFailure::OutsideRoot},
      {"../x.py", ResolveFailure::OutsideRoot},
      {"./handler.py", ResolveFailure::OutsideRoot},
      {"/etc/x.py", ResolveFailure::OutsideRoot},
      {"tools\\run.py", ResolveFailure::OutsideRoot},
      {"handler.PY", ResolveFailure::OutsideRoot},
      {"", ResolveFailure::OutsideRoot},
      {nullptr, ResolveFailure::NotInstalled},
      {7, ResolveFailure::NotInstalled},
      {"missing.py", ResolveFailure::NotInstalled},
  };
  for (const auto& [handler, expected] : cases) {
    nlohmann::json manifest{{"id", "roblox"}};
    // The null row leaves the key out of the manifest; it does not write a JSON null.
    if (!handler.is_null()) manifest["handler"] = handler;
    PluginSigner::write(folder / "plugin.json", manifest.dump());
    auto r = resolve_plugin_call(root, "roblox");
    if (!expected) {
      ASSERT_TRUE(r) << handler.dump();
      // The resolved handler is compared with the canonical root because the temporary folder may
      // itself be reached through a link, in which case the plain path would not be a prefix.
      EXPECT_TRUE(r->handler.string().starts_with(fs::canonical(root).string()));
    } else {
      ASSERT_FALSE(r) << handler.dump();
      EXPECT_EQ(r.error(), *expected) << handler.dump();
    }
  }
  // The handler is one that the table accepts, so this refusal comes from the declarations beside
  // it, where the secret and the connection share the name TOKEN.
  PluginSigner::write(folder / "plugin.json",
                      R"({"id":"roblox","handler":"handler.py","secret":{"name":"TOKEN"},
                          "connection":{"name":"TOKEN","label":"R","provider":"roblox"}})");
  EXPECT_EQ(resolve_plugin_call(root, "roblox").error(), ResolveFailure::NotInstalled);
}

TEST(PluginListing, OrderSkipsPrivateAndBadEntriesAndKeepsTextExactly) {
  test_support::TempDir dir;
  const fs::path root = dir.path() / "plugins";
  EXPECT_TRUE(list_installed_plugins_at(root).empty());  // no store yet: nothing, no warning

  // The uneven spacing and line break would be lost if the listing parsed and re-serialised the
  // manifest, so the equality check further down proves that the stored text is returned as is.
  const std::string roblox = "{ \"id\":\"roblox\",\n  \"custom\": {\"k\": 1} }";
  fs::create_directories(root / "roblox");
  PluginSigner::write(root / "roblox" / "plugin.json", roblox);
  fs::create_directories(root / "ambientcg");
  PluginSigner::write(root / "ambientcg" / "plugin.json", manifest("ambientcg"));
  // A staging folder is passed over silently: it is neither listed nor among the five warnings,
  // even though its manifest is well formed.
  fs::create_directories(root / ".roblox.install-x");
  PluginSigner::write(root / ".roblox.install-x" / "plugin.json", manifest("roblox"));
  fs::create_directories(root / "polyhaven");
  // The id differs from the folder name in case, and capitals are not valid in an id anyway, so
  // this entry is reported and left out.
  PluginSigner::write(root / "polyhaven" / "plugin.json", manifest("PolyHaven"));
  fs::create_directories(root / "arr");
  PluginSigner::write(root / "arr" / "plugin.json", "[1]");
  fs::create_directories(root / "linked");
  fs::create_symlink(root / "ambientcg" / "plugin.json", root / "linked" / "plugin.json");
  // A linked plugin folder is not listed even when it points at a good plugin in the same store;
  // otherwise ambientcg would appear twice.
  fs::create_directory_symlink(root / "ambientcg", root / "zlink");
  // A manifest is read up to the installer's limit: one at it is listed, one
  // byte past it is unreadable.
  std::string at_limit = manifest("atlimit");
  // Trailing spaces are legal after a JSON value, so the file reaches exactly kManifestLimit bytes
  // and is still a valid manifest.
  at_limit.append(kManifestLimit - at_limit.size(), ' ');
  fs::create_directories(root / "atlimit");
  PluginSigner::write(root / "atlimit" / "plugin.json", at_limit);
  fs::create_directories(root / "past");
  // A full limit's worth of spaces follows the manifest, so the file is over the limit by the
  // manifest's own length.
  PluginSigner::write(root / "past" / "plugin.json", manifest("past") + std::string(kManifestLimit, ' '));

  // The count covers the whole process and may already hold warnings from other tests, so only the
  // increase is compared.
  const auto before = reported_warning_count();
  const auto listed = list_installed_plugins_at(root);
  ASSERT_EQ(listed.size(), 3u);
  // The order is by folder name, not by creation: ambientcg, atlimit, roblox, although roblox was
  // made first.
  EXPECT_EQ(listed[0], manifest("ambientcg"));
  EXPECT_EQ(listed[1], at_limit);
  EXPECT_EQ(listed[2], roblox);
  // polyhaven, arr, linked, past, zlink: five distinct warnings, reported once.
  EXPECT_EQ(reported_warning_count(), before + 5);
  // The same five problems are met again and add nothing, because a warning already reported is
  // not counted twice.
  list_installed_plugins_at(root);
  EXPECT_EQ(reported_warning_count(), before + 5);
}

TEST(PluginWarnings, AtMost256Keys) {
  // The 300 codes are distinct, so repetition does not limit the count; the cap does. Warnings
  // from earlier tests fill part of the 256, which leaves the final figure the same. Nothing here
  // resets the count, so a test in the same process that expects an increase has to run before
  // this one.
  for (int i = 0; i < 300; ++i) capture_plugin_warning("test_area", fmt::format("code_{}", i), std::nullopt);
  EXPECT_EQ(reported_warning_count(), 256u);
}

TEST(PluginUninstall, Cases) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  // Removing a plugin that is not there succeeds, so an uninstall can be repeated.
  EXPECT_TRUE(uninstall_plugin_at(root, "absent").has_value());
  EXPECT_EQ(uninstall_plugin_at(root, "Bad").error(), "invalid plugin id");
  PluginSigner::write(root / "afile", "x");
  // A plain file under a valid plugin name is refused and must still exist afterwards;
  // uninstalling removes folders only.
  EXPECT_EQ(uninstall_plugin_at(root, "afile").error(), "installed plugin is not a regular directory");
  EXPECT_TRUE(fs::exists(root / "afile"));
  fs::create_directories(root / "gone" / "sub");
  EXPECT_TRUE(uninstall_plugin_at(root, "gone").has_value());
  EXPECT_FALSE(fs::exists(root / "gone"));
}

// The one-time move of a store from the data folder: never onto a store that
// is already there, and never losing the old one when the move fails.
TEST(PluginStoreMove, MovesOnceAndNeverLosesAPlugin) {
  auto& recorder = fakes::ReportRecorder::get();
  // The three flags describe the disk before the move, and outcome and line say what must come
  // back and be logged. The line is a prefix, since the real message may go on with details such
  // as paths.
  struct Case {
    std::string name;
    bool old_store, new_store, new_parent_is_file;
    StoreMove outcome;
    std::string line;  // logged, with its level and target
  };
  const std::vector<Case> cases = {
      {"moved", true, false, false, StoreMove::moved, "INFO app_lib::core::plugins [plugins] moved the plugin store"},
      {"both", true, true, false, StoreMove::left_in_place,
       "WARN app_lib::core::plugins [plugins] a plugin store is already at"},
      {"failed", true, false, true, StoreMove::old_in_use,
       "WARN app_lib::core::plugins [plugins] could not move the plugin store"},
      {"none", false, false, false, StoreMove::nothing_to_move, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder is shared by the whole process, so it is emptied for each case; otherwise a
    // line logged by an earlier case would be counted again.
    recorder.clear();
    test_support::TempDir dir;
    const fs::path old_root = dir / "data" / "plugins";
    const fs::path parent = dir / "app";
    const fs::path new_root = parent / "plugins";
    auto put = [](const fs::path& file, const std::string& text) {
      fs::create_directories(file.parent_path());
      PluginSigner::write(file, text);
    };
    if (c.old_store) put(old_root / "alpha" / "plugin.json", manifest("alpha"));
    if (c.new_store) put(new_root / "beta" / "plugin.json", manifest("beta"));
    // With a regular file where the parent folder should be, the new store can't be created, which
    // forces the move to fail without changing permissions.
    if (c.new_parent_is_file) put(parent, "not a folder");

    EXPECT_EQ(move_legacy_store(old_root, new_root), c.outcome);
    const bool moved = c.outcome == StoreMove::moved;
    // The old plugin may be gone only when the move succeeded. In the "both" and "failed" cases it
    // must still be in the old store.
    EXPECT_EQ(fs::exists(old_root / "alpha" / "plugin.json"), c.old_store && !moved);
    if (moved) {
      EXPECT_EQ(read(new_root / "alpha" / "plugin.json"), manifest("alpha"));
    }
    if (c.new_store) {
      // Only beta is listed, which shows that an existing store is left alone and the old one is
      // not merged into it.
      EXPECT_EQ(list_installed_plugins_at(new_root), std::vector<std::string>{manifest("beta")});
    }
    if (c.new_parent_is_file) {
      EXPECT_EQ(read(parent), "not a folder");
    }
    std::size_t logged = 0;
    // Every string starts with an empty prefix, so the empty case is excluded first. Each match
    // adds one, and a message logged twice would fail the check.
    for (const auto& l : recorder.targeted_log_lines()) logged += !c.line.empty() && l.starts_with(c.line);
    EXPECT_EQ(logged, c.line.empty() ? 0u : 1u);
  }
}

// The file at `path` made `size` bytes long without writing them.
void grow(const fs::path& path, std::uint64_t size) {
  // Opening for append creates a missing file and keeps the content of an existing one; truncate
  // needs the file to exist.
  std::ofstream(path, std::ios::app).close();
  // Lengthening a file this way leaves a hole, so gigabyte sizes take almost no disk space or
  // time. A failed ASSERT returns from this helper only, and the calling test goes on.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << path;
}

// The file at `path` replaced by a link to a copy of it.
void relink(const fs::path& path) {
  const fs::path copy = fs::path(path).concat(".real");
  // The rename has to come first, because a link can't be created at a name still in use.
  // plugin.json becomes plugin.json.real, and the link holds just that file name, so it resolves
  // within the same folder.
  fs::rename(path, copy);
  fs::create_symlink(copy.filename(), path);
}

void make_fifo(const fs::path& path) {
  // mkfifo fails when the name is taken, so the regular file is removed first.
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// Gives each test a fresh key pair, a store path and a source path. Members are initialised in the
// order written: env reads the key from signer and must stay below it, and both paths need dir.
// The store does not exist until an install or the test itself creates it.
class SignedPlugins : public ::testing::Test {
 protected:
  PluginSigner signer;
  test_support::EnvOverride env{"QUORREL_PLUGIN_PUBLISHER_KEY", signer.pubkey_hex()};
  test_support::TempDir dir;
  fs::path root = dir.path() / "data" / "plugins";
  fs::path source = dir.path() / "src" / "folder";
};

TEST_F(SignedPlugins, SignedMessageBytes) {
  // The input lists plugin.json first, but std::map iterates by key, so handler.py leads in the
  // message. Signer and verifier depend on this one order, with a newline after each name and each
  // digest.
  const std::map<std::string, std::string> files{{"plugin.json", "aa"}, {"handler.py", "bb"}};
  EXPECT_EQ(signature::signed_message(files), "handler.py\nbb\nplugin.json\naa\n");
}

TEST_F(SignedPlugins, SidecarAndSignatureParsing) {
  // A signature is 128 hex digits in either case. 126 digits are too few, and a trailing newline
  // is not trimmed but refused.
  EXPECT_FALSE(signature::parse_signature_hex(std::string(126, 'a')));
  EXPECT_FALSE(signature::parse_signature_hex(std::string(128, 'a') + "\n"));
  EXPECT_TRUE(signature::parse_signature_hex(std::string(64, 'A') + std::string(64, 'f')));
  EXPECT_FALSE(signature::parse_sidecar(R"({"signature":"a","signature":"b","files":{}})"));
  // Any top-level key given twice, even one the reader ignores, makes the sidecar unreadable.
  EXPECT_FALSE(signature::parse_sidecar(R"({"note":1,"signature":"a","note":2,"files":{"plugin.json":"x"}})"));
  // Repeated keys are refused at the top level only. Inside "files" the later value wins, so
  // plugin.json ends up with "y", and a single unknown key such as "note" is ignored.
  auto extra = signature::parse_sidecar(R"({"note":1,"signature":"a","files":{"plugin.json":"x","plugin.json":"y"}})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->files.at("plugin.json"), "y");
  // The array form is read by position: the signature first, then the files.
  auto arr = signature::parse_sidecar(R"(["ab", {"plugin.json": "x"}])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->signature, "ab");
  EXPECT_FALSE(signature::parse_public_key(""));
  EXPECT_FALSE(signature::parse_public_key(std::string(64, 'g')));
}

TEST_F(SignedPlugins, InstallsUnderTheManifestIdAndReplaces) {
  signer.write_plugin(source, manifest("roblox", "1.0.0"));
  auto first = install(root, source);
  ASSERT_TRUE(first) << first.error();
  // The source folder is called "folder", so this id can only have come from the manifest.
  EXPECT_EQ(*first, "roblox");
  EXPECT_EQ(read(root / "roblox" / "plugin.json"), manifest("roblox", "1.0.0"));

  fs::remove_all(source);
  signer.write_plugin(source, manifest("roblox", "2.0.0"), "");
  ASSERT_TRUE(install(root, source));
  EXPECT_EQ(read(root / "roblox" / "plugin.json"), manifest("roblox", "2.0.0"));
  // Replacement swaps the whole folder instead of copying over it, so a file that only the earlier
  // version had does not survive.
  EXPECT_FALSE(fs::exists(root / "roblox" / "handler.py"));
  EXPECT_FALSE(has_private_leftovers(root));
}

TEST_F(SignedPlugins, RefusalsLeaveTheStoreUnchanged) {
  // A good install comes first, so that every refusal below has an existing plugin it could
  // damage.
  signer.write_plugin(dir.path() / "good", manifest("roblox", "1.0.0"));
  ASSERT_TRUE(install(root, dir.path() / "good"));
  const std::string installed = read(root / "roblox" / "plugin.json");

  struct Case {
    std::string name;
    // Changes a freshly signed, valid folder in one way before it is installed, so the message can
    // be traced to that change.
    std::function<void(const fs::path&)> spoil;
    std::string message;
  };
  // Has a key of its own, while the environment still holds the fixture's. The folder it signs is
  // consistent in itself and fails only on who signed it.
  PluginSigner foreign;
  const std::vector<Case> cases = {
      {"unsigned", [](const fs::path& f) { fs::remove(f / "plugin.sig.json"); }, "This plugin is not signed."},
      {"readme", [](const fs::path& f) { PluginSigner::write(f / "README", "hi"); },
       "This plugin contains a file its signature does not cover."},
      {"subfolder", [](const fs::path& f) { fs::create_directory(f / "sub"); },
       "This plugin contains a file its signature does not cover."},
      {"changed handler", [](const fs::path& f) { PluginSigner::write(f / "handler.py", "import os\n"); },
       "This plugin's files do not match its signature. It may have been modified."},
      {"foreign key", [&](const fs::path& f) { foreign.write_plugin(f, manifest("roblox", "9.9.9")); },
       "This plugin's signature is not from a trusted publisher."},
      {"malformed sidecar", [](const fs::path& f) { PluginSigner::write(f / "plugin.sig.json", "{\"signature\":1}"); },
       "This plugin's signature is unreadable."},
      {"sidecar with a key twice",
       [](const fs::path& f) {
         std::string text = read(f / "plugin.sig.json");
         // Position 1 is just after the opening brace, so the text becomes {"note":1,"note":2,
         // followed by the original keys. The signature and file list stay correct, and the
         // repeated key alone makes it unreadable.
         text.insert(1, R"("note":1,"note":2,)");
         PluginSigner::write(f / "plugin.sig.json", text);
       },
       "This plugin's signature is unreadable."},
      {"symlink", [](const fs::path& f) { fs::create_symlink("/etc/hostname", f / "link"); },
       "plugin source must not contain symlinks"},
      // Past a limit, measured before anything is read or copied: the sparse
      // files below would cost their whole size read or copied.
      {"manifest past its limit", [](const fs::path& f) { grow(f / "plugin.json", std::uint64_t{6} << 30); },
       "plugin.json is larger than 262144 bytes"},
      {"signature past its limit", [](const fs::path& f) { grow(f / "plugin.sig.json", std::uint64_t{1} << 30); },
       "plugin.sig.json is larger than 65536 bytes"},
      {"handler past its limit", [](const fs::path& f) { grow(f / "handler.py", std::uint64_t{3} << 30); },
       "handler.py is larger than 33554432 bytes"},
      {"folder past its limit",
       [](const fs::path& f) {
         // The files sit in a subfolder to show that the total is measured through the whole tree.
         // The size message also wins over the one about files the signature does not cover, which
         // a bare subfolder would get.
         fs::create_directory(f / "sub");
         // Each file is 30 MiB, or 31457280 bytes, so one or two of them stay under the folder
         // limit of 67108864. Three make 94371840 and pass it.
         for (const char* name : {"a", "b", "c"}) grow(f / "sub" / name, std::uint64_t{30} << 20);
       },
       "plugin source is larger than 67108864 bytes"},
      {"manifest a link", [](const fs::path& f) { relink(f / "plugin.json"); },
       "plugin.json must be a regular file and must not be a symlink"},
      // A FIFO is refused without waiting for a writer that never comes.
      {"manifest a fifo", [](const fs::path& f) { make_fifo(f / "plugin.json"); },
       "plugin.json must be a regular file and must not be a symlink"},
      {"handler a fifo", [](const fs::path& f) { make_fifo(f / "handler.py"); },
       "plugin source contains an unsupported entry"},
  };
  for (const auto& c : cases) {
    // The case's index comes from its address within the vector, which works only because c is a
    // reference to the element and not a copy. Separate folders keep one case's damage out of the
    // next.
    const fs::path folder = dir.path() / ("case-" + std::to_string(&c - cases.data()));
    signer.write_plugin(folder, manifest("roblox", "9.9.9"));
    c.spoil(folder);
    auto r = install(root, folder);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.message) << c.name;
    EXPECT_EQ(read(root / "roblox" / "plugin.json"), installed) << c.name;
    EXPECT_FALSE(has_private_leftovers(root)) << c.name;
  }

  // An unusable key refuses every install.
  test_support::EnvOverride bad{"QUORREL_PLUGIN_PUBLISHER_KEY", "zz"};
  // This folder is correctly signed, so the refusal is due to the key alone. Installs earlier in
  // the same test worked, so the key is looked up again for later installs.
  signer.write_plugin(dir.path() / "again", manifest("roblox", "9.9.9"));
  auto r = install(root, dir.path() / "again");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "This build cannot verify plugin signatures.");
  EXPECT_EQ(read(root / "roblox" / "plugin.json"), installed);
  EXPECT_FALSE(has_private_leftovers(root));
}

TEST_F(SignedPlugins, UpperCaseDigestNeverMatches) {
  const std::string m = manifest("roblox");
  fs::create_directories(source);
  PluginSigner::write(source / "plugin.json", m);
  std::string digest = PluginSigner::sha256_hex(m);
  // toupper is undefined for negative values, hence the cast through unsigned char.
  for (auto& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The signature is made over the upper-case digest, so it holds. What refuses the folder is the
  // comparison with the computed digest, which is lower-case text.
  const std::string message = "plugin.json\n" + digest + "\n";
  PluginSigner::write(
      source / "plugin.sig.json",
      nlohmann::json{{"signature", signer.sign_hex(message)}, {"files", {{"plugin.json", digest}}}}.dump());
  EXPECT_EQ(signature::verify_plugin_folder(source).error(), SignatureFailure::FilesDoNotMatch);
}

// The commit's renames fail on purpose, one step at a time; the installed
// plugin stays the previous one.
TEST_F(SignedPlugins, FailingCommitStepsRollBack) {
  signer.write_plugin(dir.path() / "old", manifest("roblox", "1.0.0"));
  ASSERT_TRUE(install(root, dir.path() / "old"));
  signer.write_plugin(source, manifest("roblox", "2.0.0"));

  // The replacement move captures nothing, so the counters it shares with the test have static
  // storage. They keep their values between installs and are set again for each step.
  static int calls;
  static int fail_at;
  auto ops = fs_staged_dir::default_ops();
  ops.move = [](const fs::path& from, const fs::path& to) -> std::expected<void, std::error_code> {
    // The chosen move reports an error without touching the disk. Moves after it go through, so
    // with fail_at 2 the old plugin has been set aside by move 1, publishing fails at move 2, and
    // a later move can put the old one back.
    if (++calls == fail_at) return std::unexpected(std::make_error_code(std::errc::io_error));
    return fs_staged_dir::default_ops().move(from, to);
  };
  const std::pair<int, std::string> steps[] = {{1, "failed to prepare existing plugin replacement"},
                                               {2, "failed to publish staged plugin"}};
  for (const auto& [step, message] : steps) {
    calls = 0;
    fail_at = step;
    auto r = install(root, source, no_blender(), ops);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), message);
    EXPECT_EQ(read(root / "roblox" / "plugin.json"), manifest("roblox", "1.0.0"));
    EXPECT_FALSE(has_private_leftovers(root));
  }
}

TEST_F(SignedPlugins, ConcurrentInstallsOfOneIdLeaveOneIntactPlugin) {
  signer.write_plugin(dir.path() / "a", manifest("roblox", "1.0.0"));
  signer.write_plugin(dir.path() / "b", manifest("roblox", "2.0.0"));
  // With a version already in place, both installs below have to replace a plugin, which is the
  // path with two renames.
  ASSERT_TRUE(install(root, dir.path() / "a"));
  // The coroutine uses the lambda's captures while it runs, so the lambda must outlive it. It is a
  // named local and block_on waits for the result, which keeps it alive.
  auto both = [&]() -> boost::asio::awaitable<int> {
    // Both installs are started before either is joined, so they can overlap; joining the first
    // straight away would run them one after the other.
    auto h1 = async_runtime().spawn(installer::install_plugin_from_source(root, dir.path() / "a", no_blender()));
    auto h2 = async_runtime().spawn(installer::install_plugin_from_source(root, dir.path() / "b", no_blender()));
    auto r1 = co_await h1.join();
    auto r2 = co_await h2.join();
    // Each result has two layers: whether the task delivered anything, and whether the install
    // inside it succeeded. Only both together count, and 2 is expected because neither install may
    // fail on account of the other.
    co_return int(r1 && r1->has_value()) + int(r2 && r2->has_value());
  };
  EXPECT_EQ(*async_runtime().block_on(both()), 2);
  const std::string text = read(root / "roblox" / "plugin.json");
  // Either version may finish last. Verifying the folder as well rules out a mix, such as one
  // version's manifest beside the other's signature.
  EXPECT_TRUE(text == manifest("roblox", "1.0.0") || text == manifest("roblox", "2.0.0"));
  EXPECT_TRUE(signature::verify_plugin_folder(root / "roblox"));
  EXPECT_FALSE(has_private_leftovers(root));
}

TEST_F(SignedPlugins, BlenderStepFailureInstallsNothing) {
  signer.write_plugin(source, R"({"id":"roblox","blenderExtension":{"repo":"r","id":"x"}})");
  installer::BlenderExtension seen;
  auto failing = [&](const installer::BlenderExtension& e,
                     const std::string&) -> boost::asio::awaitable<std::expected<void, std::string>> {
    seen = e;
    co_return std::unexpected(std::string("Quorrel could not find Blender in the usual install folders."));
  };
  // The step's error text comes back unchanged as the install's own, and the plugin folder does
  // not appear, so the step has to succeed before anything is published.
  auto r = install(root, source, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Quorrel could not find Blender in the usual install folders.");
  EXPECT_EQ(seen.repo, "r");
  EXPECT_FALSE(fs::exists(root / "roblox"));
  EXPECT_FALSE(has_private_leftovers(root));
}

// Another program rewrites the source folder, signature included, after the
// installer read its manifest and before the copy.
class SwappedSource {
 public:
  // The hook keeps a reference to the signer, which must therefore outlive this object, and its
  // own copy of the manifest. Since the hook is shared by the process, only one of these should
  // exist at a time.
  SwappedSource(const PluginSigner& signer, std::string manifest) {
    test_hooks::set_after_manifest_read(
        [&signer, manifest = std::move(manifest)](const fs::path& source) { signer.write_plugin(source, manifest); });
  }
  // Clearing the hook keeps later installs from having their source rewritten.
  ~SwappedSource() { test_hooks::set_after_manifest_read({}); }
};

TEST_F(SignedPlugins, AManifestSwappedBeforeTheCopyIsReadAgainFromTheStagedCopy) {
  struct Case {
    const char* name;
    std::string swapped;
    std::optional<std::string> installed;  // none: refused
    const char* extension;                 // the extension Blender is given ("" none)
  };
  const Case cases[] = {
      {"another id is refused", R"({"id":"stolen","blenderExtension":{"repo":"r","id":"evil"}})", std::nullopt, ""},
      {"the staged extension reaches Blender", R"({"id":"roblox","blenderExtension":{"repo":"r2","id":"kept"}})",
       "roblox", "kept"},
      {"a staged manifest without an extension skips Blender", manifest("roblox", "3.0.0"), "roblox", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is emptied too, because a plugin left by the previous case would spoil the checks
    // that nothing was installed.
    fs::remove_all(root);
    fs::remove_all(source);
    signer.write_plugin(source, R"({"id":"roblox","blenderExtension":{"repo":"r","id":"first"}})");
    std::vector<std::string> given;
    auto step = [&](const installer::BlenderExtension& e,
                    const std::string&) -> boost::asio::awaitable<std::expected<void, std::string>> {
      given.push_back(e.repo + "/" + e.id);
      co_return std::expected<void, std::string>{};
    };
    // Created after the source is first written, so the install starts from the "first" manifest
    // and the hook then replaces it. It ends with the loop body, before the next case prepares its
    // folders.
    SwappedSource swap(signer, c.swapped);
    auto r = install(root, source, step);
    if (c.installed) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.installed);
      // The stored bytes are the swapped ones, so what was installed is what was copied, not what
      // was first read.
      EXPECT_EQ(read(root / "roblox" / "plugin.json"), c.swapped);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "plugin.json has an invalid id");
      EXPECT_FALSE(fs::exists(root / "roblox"));
      EXPECT_FALSE(fs::exists(root / "stolen"));
    }
    // The second case expects "r2/kept"; "r/first" would mean the step used the manifest read
    // before the copy. With no extension expected the list must be empty, so the refused case must
    // not reach the step at all.
    EXPECT_EQ(given, std::string_view(c.extension).empty()
                         ? std::vector<std::string>{}
                         : std::vector<std::string>{std::string(c.installed ? "r2/" : "r/") + c.extension});
    EXPECT_FALSE(has_private_leftovers(root));
  }
}

// Another account that owns the source folder keeps swapping a FIFO in for
// plugin.json while installs run: each install answers (installed, or refused
// with its reason) instead of waiting forever on the FIFO.
TEST_F(SignedPlugins, AFolderAnotherAccountKeepsChangingNeverHoldsAnInstall) {
  // Changing to another account needs root, so without it this test fails outright instead of
  // passing unproven.
  ASSERT_TRUE(test_support::can_switch_user()) << test_support::kNeedsRoot;
  // This folder is handed to the other account, so it is kept apart from the fixture's, which
  // holds the store.
  test_support::TempDir theirs;
  const fs::path folder = theirs.path() / "plugin";
  const std::string good = manifest("roblox", "4.0.0");
  signer.write_plugin(folder, good);
  ASSERT_TRUE(test_support::give_to_other_user(theirs.path()));
  const fs::path stop = theirs.path() / "stop";
  const pid_t child = ::fork();
  // The child leaves through _exit in every branch, so it does not run the parent's test code,
  // destructors or temporary folder removal. Codes 3 to 6 tell which step failed and show up in
  // the status printed at the end.
  if (child == 0) {
    if (!test_support::detail::become_nobody()) ::_exit(3);
    const std::string fifo = (theirs.path() / "fifo").string();
    const std::string regular = (theirs.path() / "regular").string();
    const std::string target = (folder / "plugin.json").string();
    // The child stops when the stop file appears; the upper bound ends it even if the parent dies
    // before creating one.
    for (long i = 0; i < 10'000'000 && ::access(stop.c_str(), F_OK) != 0; ++i) {
      // Renaming replaces plugin.json in one step, so the name always exists and alternates
      // between a FIFO and a complete regular file. Writing it in place would let an install see a
      // half-written manifest.
      if (::mkfifo(fifo.c_str(), 0644) != 0 || ::rename(fifo.c_str(), target.c_str()) != 0) ::_exit(4);
      const int fd = ::open(regular.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) ::_exit(5);
      test_support::detail::write_all(fd, good.data(), good.size());
      ::close(fd);
      if (::rename(regular.c_str(), target.c_str()) != 0) ::_exit(6);
    }
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  std::size_t answered = 0;
  for (int i = 0; i < 200; ++i) {
    // Shared with the thread, so the promise stays valid for an install that is still stuck after
    // the test has given up on it.
    auto done = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
    auto answer = done->get_future();
    // The thread is detached because joining a stuck install would hang the test itself; a future
    // from std::async would block in the same way when destroyed.
    std::thread([done, this, folder] { done->set_value(install(root, folder)); }).detach();
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "install " << i << " never answered";
      break;
    }
    ++answered;
    auto r = answer.get();
    // A refusal is acceptable here, since the install may meet the FIFO. A success must have
    // stored the regular file's exact content.
    if (r) {
      EXPECT_EQ(read(root / "roblox" / "plugin.json"), good);
    }
    EXPECT_FALSE(has_private_leftovers(root));
  }
  // The loop above ends with break and not with a return, so a hung install still leads here. The
  // file must exist before waitpid, or the wait would last until the child's loop runs out.
  std::ofstream(stop).close();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(answered, 200u);
}

// An interrupted install's staging folder goes; the backup that a crash
// between the two renames leaves (then the only copy of the plugin), a live
// install's folder, a link, and other names stay.
TEST_F(SignedPlugins, TheLeftoverSweepRemovesOnlyInterruptedInstallFolders) {
  const std::string uuid = "0f8e7d6c-5b4a-4392-8170-6a5b4c3d2e1f";
  // The sweep goes by name, so these names must follow the installer's pattern, including a
  // well-formed UUID.
  const fs::path staging = root / (".roblox.install-" + uuid);
  const fs::path backup = root / (".roblox.backup-" + uuid);
  const fs::path linked = root / (".other.install-" + uuid);
  const fs::path target = dir.path() / "target";
  fs::create_directories(staging / "nested");
  // The staged copy is complete and correctly signed, which shows that valid content does not save
  // an interrupted folder from removal.
  signer.write_plugin(staging, manifest("roblox"));
  signer.write_plugin(backup, manifest("roblox", "0.9.0"));
  signer.write_plugin(root / "roblox", manifest("roblox"));
  fs::create_directories(root / ".roblox.install-not-a-uuid");
  fs::create_directories(target);
  PluginSigner::write(target / "keep", "kept");
  fs::create_directory_symlink(target, linked);

  // Exactly one entry goes, the staging folder. The link matches the name pattern as well but is
  // neither removed nor followed, as the file in its target confirms.
  EXPECT_EQ(installer::sweep_install_leftovers(root), 1u);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(read(backup / "plugin.json"), manifest("roblox", "0.9.0"));
  EXPECT_EQ(read(root / "roblox" / "plugin.json"), manifest("roblox"));
  EXPECT_TRUE(fs::exists(root / ".roblox.install-not-a-uuid"));
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_EQ(read(target / "keep"), "kept");

  // A sweep while an install waits in its Blender step passes over its folder.
  signer.write_plugin(source, R"({"id":"beta","blenderExtension":{"repo":"r","id":"x"}})");
  // Starts at a value the sweep would not return here, so the 0 expected below proves that the
  // step really ran.
  std::size_t swept_live = 99;
  auto step = [&](const installer::BlenderExtension&,
                  const std::string&) -> boost::asio::awaitable<std::expected<void, std::string>> {
    // At this point the staging folder of this very install exists under a sweepable name, and the
    // earlier leftover is already gone. A count of 0 therefore means that the running install's
    // folder was recognised as in use.
    swept_live = installer::sweep_install_leftovers(root);
    co_return std::expected<void, std::string>{};
  };
  auto r = install(root, source, step);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(swept_live, 0u);
  EXPECT_TRUE(signature::verify_plugin_folder(root / "beta"));
}

TEST_F(SignedPlugins, RefreshOnlyOnDifferingVersions) {
  const fs::path shipped = dir.path() / "resources" / "plugins";
  signer.write_plugin(dir.path() / "i1", manifest("alpha", "1.2.0"));
  signer.write_plugin(dir.path() / "i2", manifest("beta", "1.0.0"));
  signer.write_plugin(dir.path() / "i3", R"({"id":"gamma"})");
  for (auto f : {"i1", "i2", "i3"}) ASSERT_TRUE(install(root, dir.path() / f));
  // Four situations: alpha differs and is replaced, beta is equal and stays, gamma's installed
  // manifest has no version and is left alone, and delta is shipped but not installed and must not
  // be added.
  signer.write_plugin(shipped / "alpha", manifest("alpha", "1.3.0"));
  signer.write_plugin(shipped / "beta", manifest("beta", "1.0.0"));
  signer.write_plugin(shipped / "gamma", manifest("gamma", "5"));
  signer.write_plugin(shipped / "delta", manifest("delta", "1"));
  // A reinstall of beta would write the same text, so content can't reveal it. Setting an old file
  // time makes a rewrite visible.
  fs::last_write_time(root / "beta" / "plugin.json", fs::file_time_type{});
  // The time is read back instead of reusing the value set, since the file system may store it
  // with less precision.
  const auto beta_time = fs::last_write_time(root / "beta" / "plugin.json");

  (void)async_runtime().block_on(installer::refresh_bundled_plugins_at(root, shipped, no_blender()));
  EXPECT_EQ(read(root / "alpha" / "plugin.json"), manifest("alpha", "1.3.0"));
  EXPECT_EQ(fs::last_write_time(root / "beta" / "plugin.json"), beta_time);
  EXPECT_EQ(read(root / "gamma" / "plugin.json"), R"({"id":"gamma"})");
  EXPECT_FALSE(fs::exists(root / "delta"));
}

// Versions are compared as text; a shipped manifest reached through a link is
// not taken; a failed install is told and the next plugin still refreshes.
TEST_F(SignedPlugins, RefreshTellsEachOutcomeAndGoesOnAfterAFailure) {
  auto& recorder = fakes::ReportRecorder::get();
  // The installs in earlier tests may have logged lines, and the recorder is shared, so it is
  // emptied before the refresh lines are counted.
  recorder.clear();
  const fs::path shipped = dir.path() / "resources" / "plugins";
  signer.write_plugin(dir.path() / "i1", manifest("alpha", "1.2.0"));
  signer.write_plugin(dir.path() / "i2", manifest("beta", "1.2.0"));
  signer.write_plugin(dir.path() / "i3", manifest("gamma", "1.0.0"));
  for (auto f : {"i1", "i2", "i3"}) ASSERT_TRUE(install(root, dir.path() / f));
  // alpha's shipped copy holds a file its signature does not cover.
  signer.write_plugin(shipped / "alpha", manifest("alpha", "1.10.0"));
  PluginSigner::write(shipped / "alpha" / "unsigned.txt", "x");
  // As text, "1.10.0" sorts before "1.2.0", yet beta is still replaced. A difference is enough,
  // and which version is higher plays no part.
  signer.write_plugin(shipped / "beta", manifest("beta", "1.10.0"));
  signer.write_plugin(dir.path() / "elsewhere" / "gamma", manifest("gamma", "2.0.0"));
  fs::create_directories(shipped / "gamma");
  // The linked manifest is properly signed in its own folder and has a differing version, so the
  // link is what keeps gamma at 1.0.0. No log line is written for it, which is why two are
  // expected and not three.
  fs::create_symlink(dir.path() / "elsewhere" / "gamma" / "plugin.json", shipped / "gamma" / "plugin.json");

  (void)async_runtime().block_on(installer::refresh_bundled_plugins_at(root, shipped, no_blender()));
  EXPECT_EQ(read(root / "alpha" / "plugin.json"), manifest("alpha", "1.2.0"));
  EXPECT_EQ(read(root / "beta" / "plugin.json"), manifest("beta", "1.10.0"));
  EXPECT_EQ(read(root / "gamma" / "plugin.json"), manifest("gamma", "1.0.0"));

  std::vector<std::string> refresh_lines;
  for (const auto& l : recorder.targeted_log_lines()) {
    // Keeps only the refresh messages, so other lines recorded during the installs do not affect
    // the count.
    if (l.find("bundled plugin") != std::string::npos) refresh_lines.push_back(l);
  }
  ASSERT_EQ(refresh_lines.size(), 2u) << testing::PrintToString(refresh_lines);
  // Only the beginning is compared because the reason for the failure follows the colon. Its place
  // before beta's line shows that the refresh went on after the failure.
  EXPECT_TRUE(refresh_lines[0].starts_with(
      "WARN app_lib::core::plugins [plugins] could not refresh bundled plugin (plugin_id=alpha): "))
      << refresh_lines[0];
  EXPECT_EQ(refresh_lines[1],
            "INFO app_lib::core::plugins [plugins] refreshed bundled plugin to the shipped version (plugin_id=beta)");
}

}  // namespace
}  // namespace app_lib::core::plugins
