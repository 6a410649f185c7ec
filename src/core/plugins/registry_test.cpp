/*
 * Exercises the catalog parser, its signature check, the scan of shipped plugins, the merge of
 * both lists, and the download and installation of bundles. Parser and scan tests feed text or
 * temporary folders straight to the functions, while the fetch and install tests talk to one local
 * TLS server shared through TlsRelease::get. Settings reach the code through environment
 * variables, so an override has to be in place before the call it affects. Refusals are mostly
 * compared by error code, and the bundle tests also check that no temporary folder remains.
 */
#include "src/core/plugins/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/json/json_text.h"
#include "src/core/plugins/registry_install.h"
#include "src/core/runtime.h"
#include "tests/fakes/fake_release_storage.h"
#include "tests/fakes/test_ca.h"
#include "tests/support/env_override.h"
#include "tests/support/other_user.h"
#include "tests/support/plugin_signer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

namespace app_lib::core::plugins::registry {
namespace {

using test_support::make_zip;
using test_support::ZipEntry;

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::EnvOverride;
using test_support::PluginSigner;
using test_support::TempDir;

// Has the shape of a digest, 64 lowercase hex digits, without being the hash of anything here.
// Tests that download a bundle replace it.
const std::string kSha(64, 'a');

// A complete entry that the parser accepts under the fixture's storage address. Cases change one
// key at a time, so a dropped entry points to that key.
json entry(const std::string& id) {
  return {{"id", id},
          {"name", "N " + id},
          {"version", "1.0"},
          {"description", "D"},
          {"publisher", "Quorrel"},
          {"official", true},
          {"sizeBytes", 12},
          {"bundleUrl", "https://releases.example/bundles/" + id + ".zip"},
          {"bundleSha256", kSha},
          {"requirements", json::array({"Blender 4.2+"})}};
}

std::string doc(const json& plugins) { return json{{"schemaVersion", 1}, {"plugins", plugins}}.dump(); }

std::vector<std::string> ids(const std::vector<CatalogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

struct RegistryTest : ::testing::Test {
  // The host is in mixed case and the entries use lowercase, so each accepted entry also shows
  // that hosts are compared without regard to case.
  EnvOverride env{"QUORREL_RELEASE_STORAGE_URL", "https://Releases.Example/"};
};

TEST_F(RegistryTest, EntriesThatCannotBeOfferedAreDroppedAndTheRestKeepTheirOrder) {
  // Sets one key, or removes it when given a discarded value. That differs from nullptr, which
  // writes a JSON null: "nullhome" keeps the key with null, while "noreq" has no such key.
  auto with = [](const std::string& id, const char* key, json value) {
    json e = entry(id);
    if (value.is_discarded()) {
      e.erase(key);
    } else {
      e[key] = std::move(value);
    }
    return e;
  };
  const json gone = json(json::value_t::discarded);
  struct Case {
    json element;
    bool kept;
  } cases[] = {
      {entry("plain"), true},
      {with("noreq", "requirements", gone), false},
      {with("strofficial", "official", "true"), false},
      {json(42), false},
      {with("httpurl", "bundleUrl", "http://releases.example/b.zip"), false},
      {with("otherhost", "bundleUrl", "https://evil.example/b.zip"), false},
      {with("port8443", "bundleUrl", "https://releases.example:8443/b.zip"), false},
      {with("port443", "bundleUrl", "https://releases.example:443/b.zip"), true},
      {with("userinfo", "bundleUrl", "https://user@releases.example/b.zip"), false},
      {with("uppersha", "bundleSha256", std::string(64, 'A')), false},
      {with("shortsha", "bundleSha256", std::string(63, 'a')), false},
      {with("httphome", "homepage", "http://example.com"), false},
      {with("nullhome", "homepage", nullptr), true},
      {with("httpshome", "homepage", "https://example.com/p"), true},
      {with("BadId", "id", "BadId"), false},
      {with("negsize", "sizeBytes", -1), false},
      {with("selfbundled", "bundled", true), true},
  };
  json plugins = json::array();
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    plugins.push_back(c.element);
    // The id is read for kept cases only. The bare number 42 has no members, and looking up "id"
    // in it would throw.
    if (c.kept) expected.push_back(c.element["id"].get<std::string>());
  }
  auto parsed = parse_catalog(doc(plugins));
  ASSERT_TRUE(parsed.has_value());
  // Comparing the whole list checks the order too: survivors stay in document order with no gap
  // for the dropped ones.
  EXPECT_EQ(ids(*parsed), expected);
  for (const auto& e : *parsed) {
    // "selfbundled" claims to be shipped with the application; the entry is kept, but the claim is
    // not believed.
    EXPECT_FALSE(e.bundled) << e.id;
    if (e.id == "nullhome") {
      // A null homepage is accepted on input and left out again on output, rather than written
      // back as null.
      EXPECT_FALSE(to_json(e).contains("homepage"));
    }
    if (e.id == "httpshome") {
      EXPECT_EQ(to_json(e)["homepage"], "https://example.com/p");
    }
  }
}

// Pins which faults reject the whole document and which cost a single entry. Broken syntax wins
// over an unsupported schema: version 2 with an unclosed list is malformed, not unsupported. A
// repeated top-level key is fatal, but one inside the unknown "extra" member is ignored. Document
// and entries may also be arrays with their values in field order. Two entries with the same id
// both survive parsing; duplicates are dealt with in merge_catalog.
TEST_F(RegistryTest, DocumentShapes) {
  const std::string one = entry("one").dump();
  struct Case {
    std::string text;
    std::optional<std::string> error;  // code
    std::vector<std::string> ids;
  } cases[] = {
      {"not json", "catalog_malformed", {}},
      {R"({"schemaVersion":2,"plugins":[]})", "catalog_schema_unsupported", {}},
      {R"({"schemaVersion":2,"plugins":[})", "catalog_malformed", {}},
      {R"({"schemaVersion":1,"plugins":[],"schemaVersion":1})", "catalog_malformed", {}},
      {R"({"schemaVersion":1})", "catalog_malformed", {}},
      {R"({"schemaVersion":"1","plugins":[]})", "catalog_malformed", {}},
      {R"({"schemaVersion":1,"plugins":[]} x)", "catalog_malformed", {}},
      {R"({"schemaVersion":1,"plugins":[]}  )"
       "\n",
       std::nullopt,
       {}},
      {"[1,[" + one + "]]", std::nullopt, {"one"}},
      {R"({"schemaVersion":1,"extra":{"a":1,"a":2},"plugins":[)" + one + "]}", std::nullopt, {"one"}},
      // A key twice inside one entry drops that entry only.
      {R"({"schemaVersion":1,"plugins":[{"id":"dup","id":"dup"},)" + one + "]}", std::nullopt, {"one"}},
      {R"({"schemaVersion":1,"plugins":[)" +
           json::array({"pos", "N", "1", "D", "P", false, 3, "https://releases.example/x.zip", kSha, json::array()})
               .dump() +
           "]}",
       std::nullopt,
       {"pos"}},
      {doc(json::array({entry("twin"), entry("twin")})), std::nullopt, {"twin", "twin"}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_catalog(c.text);
    if (c.error) {
      // The assertion has to stop the test here, because error() on an expected that holds a value
      // is undefined. The same goes for the opposite check in the other branch.
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error().code(), *c.error) << c.text;
    } else {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(ids(*parsed), c.ids) << c.text;
    }
  }
}

// Every refused document that is itself faulty carries a valid signature, so its parse error shows
// that the signature passed first.
TEST_F(RegistryTest, TheSignatureIsCheckedBeforeAnyParsing) {
  PluginSigner signer;
  EnvOverride key("QUORREL_PLUGIN_PUBLISHER_KEY", signer.pubkey_hex());
  const std::string catalog = doc(json::array({entry("one")}));
  const std::string sig = signer.sign_hex(catalog);
  std::string upper = sig;
  // toupper is undefined for negative values other than EOF, hence the cast through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // The signature may end in a newline, as a text file does, and may use uppercase digits, unlike
  // the bundle digest.
  EXPECT_TRUE(verify_and_parse(catalog, sig + "\n").has_value());
  EXPECT_TRUE(verify_and_parse(catalog, upper).has_value());
  // 126 digits are a whole number of bytes and still too short; the next case has the full length
  // but ends in a character that is not hex. The added space leaves the JSON equally valid, yet
  // the signature covers exact bytes and no longer matches.
  struct Case {
    std::string catalog, sig, code;
  } cases[] = {
      {catalog, sig.substr(0, 126), "catalog_signature_malformed"},
      {catalog, sig.substr(0, 127) + "g", "catalog_signature_malformed"},
      {catalog, "\xff\xfe", "catalog_signature_malformed"},
      {catalog + " ", sig, "catalog_signature_invalid"},
      {"not json", signer.sign_hex("not json"), "catalog_malformed"},
      {R"({"schemaVersion":2,"plugins":[]})", signer.sign_hex(R"({"schemaVersion":2,"plugins":[]})"),
       "catalog_schema_unsupported"},
  };
  for (const auto& c : cases) {
    auto r = verify_and_parse(c.catalog, c.sig);
    ASSERT_FALSE(r.has_value()) << c.code;
    EXPECT_EQ(r.error().code(), c.code);
  }
  {
    // Catalog and signature are the pair accepted above, so the error can only come from the key.
    // It has its own code and a message that blames the build, not the catalog.
    EnvOverride unusable("QUORREL_PLUGIN_PUBLISHER_KEY", "");
    auto r = verify_and_parse(catalog, sig);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "publisher_key_unusable");
    EXPECT_EQ(r.error().reason(), "This build cannot verify the plugin catalog.");
  }
}

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement and
  // can be read by the next one.
  std::ofstream(p, std::ios::binary) << bytes;
}

// Carries an unknown member, "extra", so every accepted manifest also shows that such members are
// tolerated. Passing false leaves out a field the scan requires.
std::string manifest(const std::string& id, bool description = true) {
  json m = {{"id", id}, {"name", "Name " + id}, {"version", "2.0"}, {"extra", 1}};
  if (description) m["description"] = "About " + id;
  return m.dump();
}

TEST(ShippedPlugins, ScanOrdersKeepsOnlyValidFoldersAndTakesProvenanceFromTheCompiledDocument) {
  TempDir dir;
  const fs::path root = dir / "plugins";
  // The folders are created out of alphabetical order, so the sorted result below cannot come from
  // the order of creation alone.
  write(root / "roblox" / "plugin.json", manifest("roblox"));
  write(root / "ambientcg" / "plugin.json", manifest("ambientcg"));
  // A plugin cannot give itself the badge or a publisher.
  write(root / "polyhaven" / "plugin.json", json{{"id", "polyhaven"},
                                                 {"name", "P"},
                                                 {"version", "1"},
                                                 {"description", "d"},
                                                 {"official", false},
                                                 {"publisher", "Me"}}
                                                .dump());
  write(root / "homemade" / "plugin.json", json{{"id", "homemade"},
                                                {"name", "H"},
                                                {"version", "1"},
                                                {"description", "d"},
                                                {"official", true},
                                                {"publisher", "Quorrel"}}
                                               .dump());
  write(root / "Upper" / "plugin.json", manifest("Upper"));
  // The manifest is valid, but its id differs from the folder name, which is enough to leave it
  // out.
  write(root / "mismatch" / "plugin.json", manifest("other"));
  write(root / "nodesc" / "plugin.json", manifest("nodesc", false));
  write(root / "twice" / "plugin.json", R"({"id":"twice","name":"T","version":"1","description":"d","x":1,"x":2})");
  // The linked manifest and the linked folder below both carry an id equal to their name in the
  // root. Being reached through a symbolic link is therefore what excludes them.
  write(dir / "elsewhere" / "plugin.json", manifest("linkedmanifest"));
  fs::create_directories(root / "linkedmanifest");
  fs::create_symlink(dir / "elsewhere" / "plugin.json", root / "linkedmanifest" / "plugin.json");
  write(dir / "outside" / "linkeddir" / "plugin.json", manifest("linkeddir"));
  fs::create_directory_symlink(dir / "outside" / "linkeddir", root / "linkeddir");

  auto entries = scan_bundled_plugins(root);
  ASSERT_EQ(ids(entries), (std::vector<std::string>{"ambientcg", "homemade", "polyhaven", "roblox"}));
  const CatalogEntry& poly = entries[2];
  // The manifest on disk says "Me" and not official; the compiled provenance overrides both.
  EXPECT_EQ(poly.publisher, "Quorrel");
  EXPECT_TRUE(poly.official);
  EXPECT_EQ(poly.requirements, std::vector<std::string>{"Blender 4.2+"});
  EXPECT_TRUE(poly.homepage.has_value());
  const CatalogEntry& home = entries[1];
  // An id without provenance gets neutral values, whatever its manifest claims.
  EXPECT_EQ(home.publisher, "Unknown");
  EXPECT_FALSE(home.official);
  EXPECT_TRUE(home.requirements.empty());
  EXPECT_FALSE(home.homepage.has_value());
  EXPECT_EQ(entries[3].requirements, (std::vector<std::string>{"Blender 4.2+", "A connected Roblox account"}));
  for (const auto& e : entries) {
    EXPECT_TRUE(e.bundled);
    EXPECT_EQ(e.bundle_url, "");
    EXPECT_EQ(e.bundle_sha256, "");
    // The manifest is the sole file in each of these folders, so its size equals the size of the
    // folder.
    EXPECT_EQ(e.size_bytes, fs::file_size(root / e.id / "plugin.json"));
  }
  EXPECT_EQ(entries[0].name, "Name ambientcg");
  EXPECT_EQ(entries[0].version, "2.0");
  EXPECT_EQ(entries[0].description, "About ambientcg");

  // A missing folder and no folder at all are ordinary situations that give an empty list, not an
  // error.
  EXPECT_TRUE(scan_bundled_plugins(dir / "missing").empty());
  EXPECT_TRUE(scan_bundled_plugins(std::nullopt).empty());
}

TEST(ShippedPlugins, BundleSizeCountsFilesAndSkipsLinks) {
  TempDir dir;
  write(dir / "p" / "ten.bin", std::string(10, 'x'));
  write(dir / "p" / "sub" / "five.bin", std::string(5, 'y'));
  fs::create_symlink(dir / "p" / "ten.bin", dir / "p" / "link");
  // 10 + 5 = 15. Following the link would count ten.bin twice and give 25.
  EXPECT_EQ(bundle_size_bytes(dir / "p"), 15u);
  EXPECT_EQ(bundle_size_bytes(dir / "absent"), 0u);
  // With the subfolder closed the answer must be 0, not the 10 bytes that can still be counted: a
  // partial sum would pass for the real size.
  fs::permissions(dir / "p" / "sub", fs::perms::none);
  // Returns text because the same function is also run under another account, whose answer is
  // compared as a string.
  auto size = [&] { return std::to_string(bundle_size_bytes(dir / "p")); };
  // Root reads every folder: the size is counted by an account the mode stops.
  std::optional<std::string> seen;
  if (test_support::can_switch_user()) {
    ASSERT_TRUE(test_support::give_to_other_user(dir.path()));
    seen = test_support::run_as_other_user(size);
  } else {
    seen = size();
  }
  EXPECT_EQ(seen, "0") << "a folder that cannot be read makes the size unknown";
  // An ordinary account cannot list or empty a folder without permissions, so the mode is restored
  // before the temporary directory goes out of scope.
  fs::permissions(dir / "p" / "sub", fs::perms::owner_all);
}

TEST(ShippedPlugins, ProvenanceDocument) {
  const auto& doc = bundled_provenance();
  for (const char* id : {"blenderkit", "polyhaven", "ambientcg", "renderqueue", "roblox", "robloxstudio",
                         "imagegenerator", "videogenerator"}) {
    auto it = doc.plugins.find(id);
    // Stops the test before `it` is dereferenced, which would be undefined for end().
    ASSERT_NE(it, doc.plugins.end()) << id;
    EXPECT_EQ(it->second.publisher, "Quorrel");
    EXPECT_TRUE(it->second.official);
    if (it->second.homepage) {
      EXPECT_TRUE(it->second.homepage->starts_with("https://")) << id;
    }
  }
  // Provenance parsing is lenient where catalog parsing is strict: broken text gives an empty
  // table, a repeated key takes the last value, and a missing publisher becomes "Unknown".
  EXPECT_TRUE(parse_provenance("{").plugins.empty());
  auto later = parse_provenance(R"({"plugins":{"a":{"publisher":"One"},"a":{"publisher":"Two"}}})");
  EXPECT_EQ(later.plugins.at("a").publisher, "Two");
  EXPECT_EQ(parse_provenance(R"({"plugins":{"a":{}}})").plugins.at("a").publisher, "Unknown");
}

TEST(CatalogMerge, ShippedFirstFirstIdWinsAndTheRemoteFailureIsReported) {
  // Fields not named here keep their defaults, which is where the empty strings, false and 0 in
  // the expected text further down come from.
  CatalogEntry shipped{.id = "roblox", .name = "shipped", .bundled = true};
  CatalogEntry remote_roblox{.id = "roblox", .name = "remote"};
  CatalogEntry a{.id = "alpha", .name = "first"};
  CatalogEntry a2{.id = "alpha", .name = "second"};
  // Four entries go in and two come out. The shipped "roblox" hides the remote one, and of the two
  // "alpha" entries the first stays.
  auto merged = merge_catalog({shipped}, std::vector<CatalogEntry>{remote_roblox, a, a2});
  ASSERT_TRUE(merged.has_value());
  ASSERT_EQ((*merged)["plugins"].size(), 2u);
  EXPECT_EQ((*merged)["plugins"][0]["name"], "shipped");
  EXPECT_EQ((*merged)["plugins"][1]["name"], "first");
  EXPECT_FALSE(merged->contains("remoteError"));

  const std::expected<std::vector<CatalogEntry>, RegistryError> failed =
      std::unexpected(RegistryError{RegistryErrorKind::CatalogDownloadFailed});
  // While there are shipped plugins to show, a failed download is a note beside the list and not a
  // failure of the call.
  auto partial = merge_catalog({shipped}, failed);
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ((*partial)["remoteError"], "The plugin catalog could not be downloaded.");
  EXPECT_EQ((*partial)["plugins"].size(), 1u);
  // The page gets the members in this order, the entry's as the catalog writes them.
  EXPECT_EQ(platform::json::text(*partial),
            R"({"plugins":[{"id":"roblox","name":"shipped","version":"","description":"","publisher":"",)"
            R"("official":false,"sizeBytes":0,"bundleUrl":"","bundleSha256":"","requirements":[],"bundled":true}],)"
            R"("remoteError":"The plugin catalog could not be downloaded."})");
  // With nothing shipped, the same download error becomes the result of the whole call.
  auto none = merge_catalog({}, failed);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "The plugin catalog could not be downloaded.");

  // An empty catalog that was fetched successfully is a valid answer, so no remoteError appears.
  auto empty = merge_catalog({}, std::vector<CatalogEntry>{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(platform::json::text(*empty), R"({"plugins":[]})");
}

// The release storage fake over TLS, reached under the configured host name:
// the CA file and the connect-to mapping are the only test hooks. The
// catalog client is built once per process, so every test here shares it.
struct TlsRelease {
  TempDir dir;
  // Members are built in declaration order: the authority must exist before the server's identity
  // is issued from it, and the directory before the constructor writes the certificate there.
  fakes::TestCa ca = fakes::make_test_ca({{"CN", V_ASN1_UTF8STRING, "Quorrel Test Release CA"}});
  fakes::FakeReleaseStorage storage{"k", fakes::issue_identity(ca)};
  PluginSigner signer;

  TlsRelease() {
    // The certificate file and both variables must be in place before the first fetch, since the
    // client is built then and kept. The mapping sends connections for localhost port 443 to the
    // port the fake listens on, so URLs and certificate checks use the plain host name.
    write(dir / "ca.pem", ca.cert_pem);
    ::setenv("QUORREL_HTTP_CA_FILE", (dir / "ca.pem").c_str(), 1);
    ::setenv("QUORREL_HTTP_CONNECT_TO", ("localhost:443:127.0.0.1:" + std::to_string(storage.port())).c_str(), 1);
  }
  static TlsRelease& get() {
    // Never deleted, so the server, its port and the certificate file last until the process ends,
    // as long as the client that refers to them.
    static TlsRelease* one = new TlsRelease();
    return *one;
  }
};

TEST(CatalogFetch, DownloadsVerifiesAndBoundsBothFilesOverTls) {
  auto& tls = TlsRelease::get();
  auto& storage = tls.storage;
  auto& signer = tls.signer;
  EnvOverride env("QUORREL_RELEASE_STORAGE_URL", "https://localhost");
  EnvOverride key("QUORREL_PLUGIN_PUBLISHER_KEY", signer.pubkey_hex());

  // Replaces both files together. Where a test then calls set_file alone, the other file stays as
  // the last call left it.
  auto serve = [&](const std::string& catalog, fakes::FileReply sig) {
    storage.set_file("/version/plugins/catalog.json", {.body = catalog});
    storage.set_file("/version/plugins/catalog.json.sig", std::move(sig));
  };
  auto fetch = [] { return *async_runtime().block_on(fetch_catalog()); };
  auto code = [&](const auto& r) { return r ? std::string("ok") : std::string(r.error().code()); };

  json good_entry = entry("one");
  good_entry["bundleUrl"] = "https://localhost/bundles/one.zip";
  const std::string catalog = doc(json::array({good_entry}));
  serve(catalog, {.body = signer.sign_hex(catalog) + "\n"});
  auto ok = fetch();
  ASSERT_TRUE(ok.has_value()) << ok.error().code();
  EXPECT_EQ(ids(*ok), std::vector<std::string>{"one"});
  // The Host header names the configured host, with no trace of the port really connected to, and
  // no User-Agent is sent.
  for (const auto& r : storage.requests()) {
    EXPECT_EQ(r.headers.count("user-agent"), 0u);
    EXPECT_EQ(r.headers.at("host"), "localhost");
  }

  // Exactly at the limit is accepted (it then fails to parse); one more byte is refused.
  std::string at_limit(kCatalogLimit, ' ');
  // Even this body of spaces is properly signed, so the result reflects its size and syntax and
  // not its signature.
  serve(at_limit, {.body = signer.sign_hex(at_limit)});
  EXPECT_EQ(code(fetch()), "catalog_malformed");
  serve(at_limit + " ", {.body = signer.sign_hex(at_limit + " ")});
  EXPECT_EQ(code(fetch()), "catalog_too_large");
  // The body is two bytes long and only the announced length is too big, so the refusal rests on
  // the announcement.
  storage.set_file("/version/plugins/catalog.json", {.body = "{}", .announced_length = kCatalogLimit + 1});
  EXPECT_EQ(code(fetch()), "catalog_too_large");

  // An oversized signature is reported as such, before its content is judged malformed.
  serve(catalog, {.body = std::string(1025, 'a')});
  EXPECT_EQ(code(fetch()), "catalog_signature_too_large");
  // Redirects are not followed: a 302 counts as a failed download, with separate codes for the
  // catalog and its signature.
  serve(catalog, {.status = 302, .headers = "Location: https://localhost/elsewhere\r\n"});
  EXPECT_EQ(code(fetch()), "catalog_signature_download_failed");
  // The signature still answers 302 from the step before, yet the catalog's error is the one
  // returned.
  storage.set_file("/version/plugins/catalog.json", {.status = 302, .headers = "Location: https://localhost/x\r\n"});
  EXPECT_EQ(code(fetch()), "catalog_download_failed");
  serve(catalog, {.status = 404});
  EXPECT_EQ(code(fetch()), "catalog_signature_download_failed");
}

std::string sha(const std::string& bytes) { return PluginSigner::sha256_hex(bytes); }

struct BundleTest : ::testing::Test {
  TempDir tmp;
  // prepare_registry_bundle_sync asks the system for its temporary directory, and TMPDIR points
  // that at `tmp`. It must be declared after `tmp`, whose path it uses.
  EnvOverride tmpdir{"TMPDIR", tmp.path().string()};
  // No bundle folder is left behind (the tests' own temporary folders may be).
  bool tmp_is_empty() const {
    bool none = true;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      if (e.path().filename().string().starts_with("quorrel-plugin-bundle-")) {
        // ADD_FAILURE records the failure without returning, so every leftover folder is listed.
        ADD_FAILURE() << "left behind: " << e.path();
        none = false;
      }
    }
    return none;
  }
};

TEST_F(BundleTest, FlatBundlesUnpackAndEveryRefusalLeavesNoFolder) {
  // Exactly the limit for one entry: accepted as it is, refused with one more byte.
  const std::string mib32(kBundleEntryLimit, 'z');
  std::vector<ZipEntry> seventeen;
  // One more than kBundleMaxEntries. The names are distinct and flat, so the count is the only
  // ground for refusal.
  for (int i = 0; i < 17; ++i) seventeen.push_back({"f" + std::to_string(i), "x"});
  // "declared over" holds one byte but announces more than the limit, which tests the check made
  // before the file is opened. In "total" each entry of 30 MiB is under the 32 MiB limit; the
  // first two use 60 of the 64 MiB, so the third is cut off after 4 MiB plus one byte.
  struct Case {
    std::string label;
    std::vector<ZipEntry> entries;
    std::string code;  // "" when accepted
  } cases[] = {
      {"flat", {{"plugin.json", "{}"}, {"plugin.sig.json", "{}"}, {"handler.py", "pass"}}, ""},
      {"seventeen", seventeen, "registry_archive_unsupported_entry"},
      {"nested", {{"sub/handler.py", "x"}}, "registry_archive_nested_path"},
      {"folder", {{"sub/", "", AE_IFDIR}}, "registry_archive_nested_path"},
      {"climb", {{"../plugin.json", "x"}}, "registry_archive_unsafe_path"},
      {"dot", {{"./plugin.json", "x"}}, "registry_archive_unsafe_path"},
      // libarchive reads a backslash as a separator: refused as nested.
      {"backslash", {{"a\\b", "x"}}, "registry_archive_nested_path"},
      {"link", {{"plugin.json", "", AE_IFLNK}}, "registry_archive_symlink"},
      {"twice", {{"a", "1"}, {"a", "2"}}, "registry_archive_unsupported_entry"},
      {"at limit", {{"big", mib32}}, ""},
      {"declared over", {{"big", "x", AE_IFREG, kBundleEntryLimit + 1}}, "registry_archive_entry_too_large"},
      {"over", {{"big", mib32 + "z"}}, "registry_archive_entry_too_large"},
      {"total",
       {{"a", std::string(30u << 20, 'a')}, {"b", std::string(30u << 20, 'b')}, {"c", std::string(30u << 20, 'c')}},
       "registry_archive_too_large"},
  };
  for (const auto& c : cases) {
    const std::string zip = make_zip(c.entries);
    // The digest is right for every case, so a refusal comes from the archive itself. The result
    // lives for one round of the loop, which removes an accepted folder before the check for
    // leftovers.
    auto r = prepare_registry_bundle_sync(zip, sha(zip));
    if (c.code.empty()) {
      ASSERT_TRUE(r.has_value()) << c.label << ": " << r.error().code();
      for (const auto& e : c.entries) EXPECT_EQ(fs::file_size(r->path() / e.name), e.content.size()) << c.label;
    } else {
      ASSERT_FALSE(r.has_value()) << c.label;
      EXPECT_EQ(r.error().code(), c.code) << c.label;
    }
  }
  EXPECT_TRUE(tmp_is_empty());

  const std::string zip = make_zip({{"plugin.json", "{}"}});
  std::string wrong = sha(zip);
  // Changes one digit to another valid one, so length and alphabet stay right and only the value
  // differs.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(prepare_registry_bundle_sync(zip, wrong).error().code(), "registry_bundle_digest_mismatch");
  // The digest matches the text, which gets it past the first check and into the zip reader.
  EXPECT_EQ(prepare_registry_bundle_sync("not a zip", sha("not a zip")).error().code(), "registry_archive_malformed");
  EXPECT_TRUE(tmp_is_empty());
}

// A stand-alone step that reports success and does nothing, so installing here needs no Blender on
// the machine.
installer::BlenderStep no_blender() {
  return [](const installer::BlenderExtension&,
            const std::string&) -> boost::asio::awaitable<std::expected<void, std::string>> {
    co_return std::expected<void, std::string>{};
  };
}

TEST_F(BundleTest, RegistryInstallFromTheSignedCatalog) {
  auto& tls = TlsRelease::get();
  auto& signer = tls.signer;
  EnvOverride env("QUORREL_RELEASE_STORAGE_URL", "https://localhost");
  EnvOverride key("QUORREL_PLUGIN_PUBLISHER_KEY", signer.pubkey_hex());
  TempDir store;
  const fs::path root = store / "plugins";
  fs::create_directories(root);

  const std::string manifest = R"({"id":"remote","name":"R","version":"1","tools":[]})";
  const std::string handler = "def run(a):\n    return a\n";
  // The sidecar signs the exact text of both files, and the same strings go into the zip; changing
  // one afterwards would break the plugin's own signature.
  const std::string sidecar = signer.sidecar({{"plugin.json", manifest}, {"handler.py", handler}});
  const std::string bundle =
      make_zip({{"plugin.json", manifest}, {"handler.py", handler}, {"plugin.sig.json", sidecar}});
  auto catalog_entry = [&](const std::string& id, std::uint64_t size, const std::string& digest) {
    json e = entry(id);
    e["bundleUrl"] = "https://localhost/bundles/" + id + ".zip";
    e["sizeBytes"] = size;
    e["bundleSha256"] = digest;
    return e;
  };
  std::string digest = sha(bundle);
  std::string wrong = digest;
  // Alters the last digit only. The digest keeps a valid form, so the entry survives catalog
  // parsing and fails later, when the bundle is compared.
  wrong[63] = wrong[63] == '0' ? '1' : '0';
  const std::string catalog =
      doc(json::array({catalog_entry("remote", bundle.size(), digest), catalog_entry("huge", kBundleLimit + 1, digest),
                       catalog_entry("bent", bundle.size(), wrong)}));
  tls.storage.set_file("/version/plugins/catalog.json", {.body = catalog});
  tls.storage.set_file("/version/plugins/catalog.json.sig", {.body = signer.sign_hex(catalog)});
  // All three addresses serve the same good bundle, so "huge" and "bent" can fail only because of
  // what the catalog says about them.
  for (const char* id : {"remote", "huge", "bent"})
    tls.storage.set_file(std::string("/bundles/") + id + ".zip", {.body = bundle});

  auto install = [&](const std::string& id) {
    return *async_runtime().block_on(install_from_registry(root, id, no_blender()));
  };
  // Counts bundle downloads alone, because each install also fetches the catalog and its
  // signature.
  auto bundle_requests = [&] {
    std::size_t n = 0;
    for (const auto& r : tls.storage.requests()) n += r.target.starts_with("/bundles/");
    return n;
  };
  auto installed = install("remote");
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(*installed, "remote");
  EXPECT_TRUE(fs::exists(root / "remote" / "handler.py"));

  // The server is shared and remembers earlier requests, so the test compares two counts. Equality
  // shows that "huge" was refused on its announced size without a download.
  const std::size_t before = bundle_requests();
  EXPECT_EQ(install("huge").error(), "The plugin bundle is too large.");
  EXPECT_EQ(bundle_requests(), before);
  EXPECT_EQ(install("bent").error(), "The plugin bundle does not match the signed catalog.");
  // A well-formed id missing from the catalog and an id of invalid form give the same message.
  EXPECT_EQ(install("absent").error(), "That plugin is not available in the catalog.");
  EXPECT_EQ(install("Bad").error(), "That plugin is not available in the catalog.");
  // The refused installs must leave nothing in the plugins folder, not even an empty directory.
  EXPECT_EQ(std::vector<std::string>({"remote"}), [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
    return names;
  }());
  // Covers the successful install too: its unpacked copy is gone once the coroutine has finished.
  EXPECT_TRUE(tmp_is_empty());
}

}  // namespace
}  // namespace app_lib::core::plugins::registry
