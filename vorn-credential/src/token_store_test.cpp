#include "vorn-credential/src/token_store.h"

#include <sys/stat.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <latch>
#include <sstream>

#include <toml++/toml.h>

#include "platform/async/time.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/memory.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"
#include "vorn-base/src/runtime.h"
#include "vorn-base/src/test_util.h"
#include "vorn-credential/src/token_store_test_hooks.h"

namespace vorn_credential::token_store {
namespace {

namespace fs = std::filesystem;
using vorn_base::log::Level;

template <class T>
T run(boost::asio::awaitable<T> body) {
  return vorn_base::runtime::core_runtime().block_on(std::move(body)).value();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

std::vector<uint8_t> base64_decode(std::string_view text) {
  std::vector<uint8_t> out(text.size());
  size_t len = 0;
  EXPECT_EQ(sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(len);
  return out;
}

// A private store folder and home; the key in the fallback file unless a test
// hands it a keychain.
class TokenStoreTest : public ::testing::Test {
 protected:
  TokenStoreTest() {
    env_.set("HOME", (dir_ / "home").string())
        .set("XDG_DATA_HOME", (dir_ / "home/data").string())
        .set("VORN_AUTH_PATH", store().string())
        .set("VORN_AUTH_STORE", "fallback")
        .set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    vorn_base::log::set_filter(Level::Trace);
    test_hooks::reset_caches();
    test_hooks::set_keychain_backend(nullptr);
  }
  ~TokenStoreTest() override {
    test_hooks::reset_caches();
    test_hooks::set_keychain_backend(nullptr);
  }

  fs::path store() const { return dir_ / "store"; }
  fs::path map_file() const { return store() / "tokenstore.toml"; }

  std::string store_token(const std::string& remote, const std::string& user, const std::string& token,
                          std::vector<std::string> domains = {}) {
    auto stored = run(store_user_token(remote, user, token, std::move(domains)));
    EXPECT_TRUE(stored) << stored.error().to_string();
    return token;
  }
  std::expected<std::string, TokenStoreError> lookup(const std::string& domain, const std::string& remote,
                                                     const std::string& user) {
    return run(load_user_token_from_store(domain, remote, user));
  }

  test_support::TempDir dir_;
  test_support::EnvOverride env_;
};

TEST_F(TokenStoreTest, AFallbackStoreHoldsFourPrivateFilesAndSealedTokens) {
  const std::string token = "header.payload.signature";
  store_token("https://auth.example.org//", "alice", token, {"example.org"});

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(store())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"sec-tokenstore_encryption_key", "sec-tokenstore_encryption_key.lock",
                                             "tokenstore.toml", "tokenstore.toml.lock"}));
  EXPECT_EQ(mode_of(store()), 0700u);
  EXPECT_EQ(mode_of(map_file()), 0600u);
  EXPECT_EQ(mode_of(store() / "sec-tokenstore_encryption_key"), 0600u);
  EXPECT_EQ(fs::file_size(store() / "sec-tokenstore_encryption_key"), 32u);

  const std::string text = read_file(map_file());
  EXPECT_EQ(text.find("refresh_expires"), std::string::npos) << text;
  EXPECT_EQ(text.find(token), std::string::npos) << "tokens are never stored in clear";
  toml::table doc = toml::parse(text);
  auto* remote = doc["remotes"][0].as_table();
  ASSERT_NE(remote, nullptr) << text;
  EXPECT_EQ((*remote)["remote"].value<std::string>(), "https://auth.example.org");
  auto* record = (*remote)["token"][0].as_table();
  ASSERT_NE(record, nullptr) << text;
  EXPECT_EQ((*record)["user_id"].value<std::string>(), "alice");
  auto* domains = (*record)["acceptable_root_domains"].as_array();
  ASSERT_NE(domains, nullptr);
  ASSERT_EQ(domains->size(), 2u);
  EXPECT_EQ((*domains)[0].value<std::string>(), "example.org");
  EXPECT_EQ((*domains)[1].value<std::string>(), "auth.example.org");
  EXPECT_EQ(base64_decode(*(*record)["token"].value<std::string>()).size(), 12 + token.size() + 16);

  auto found = lookup("repo.example.org", "https://auth.example.org", "alice");
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(*found, token);
}

TEST_F(TokenStoreTest, SealingAndOpening) {
  EncryptionKey key{};
  key[0] = 1;
  EncryptionKey other{};
  auto a = seal_token(key, "token");
  auto b = seal_token(key, "token");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b) << "every sealing draws a fresh nonce";
  EXPECT_EQ(open_token(key, *a).value(), "token");
  EXPECT_EQ(open_token(key, *b).value(), "token");
  auto empty = seal_token(key, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(base64_decode(*empty).size(), 28u);
  EXPECT_EQ(open_token(key, *empty).value(), "");

  auto encode = [](std::vector<uint8_t> bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
  };
  std::vector<uint8_t> whole = base64_decode(*a);
  std::string unpadded = encode(std::vector<uint8_t>(whole.begin(), whole.begin() + 20));
  while (unpadded.ends_with('=')) unpadded.pop_back();
  std::vector<uint8_t> altered = whole;
  altered[14] ^= 1;

  vorn_base::testing::LogCapture logs;
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"fewer than 12 bytes", encode({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})},
      {"nonce but no whole tag", encode(std::vector<uint8_t>(whole.begin(), whole.begin() + 27))},
      {"padding removed", unpadded},
      {"altered ciphertext", encode(altered)},
      {"not base64", "***"},
  };
  for (const auto& [name, sealed] : refused) {
    auto opened = open_token(key, sealed);
    ASSERT_FALSE(opened) << name;
    EXPECT_TRUE(opened.error().to_string().starts_with("Failed to decrypt user token")) << name;
  }
  EXPECT_FALSE(open_token(other, *a)) << "another key";
  bool malformed_logged = false;
  for (const auto& r : logs.records())
    malformed_logged |= r.message == "Failed to decrypt user token: malformed token blob";
  EXPECT_TRUE(malformed_logged);
}

TEST_F(TokenStoreTest, LookupsHonourRootDomainsAndRemotes) {
  store_token("https://auth.example.org", "alice", "t-alice", {"example.org"});
  // A token with no root domain at all may go anywhere; only a hand-written file has one.
  const std::string text = read_file(map_file());
  std::string open_record = text;
  struct Case {
    const char* name;
    std::string domain;
    std::string remote;
    std::string user;
    bool found;
  };
  const std::vector<Case> cases = {
      {"the root domain itself", "example.org", "https://auth.example.org", "alice", true},
      {"below the root domain", "a.b.example.org", "https://auth.example.org", "alice", true},
      {"the remote's own domain", "auth.example.org", "https://auth.example.org", "alice", true},
      {"same letters, other domain", "badexample.org", "https://auth.example.org", "alice", false},
      {"trailing slashes on the lookup", "example.org", "https://auth.example.org///", "alice", true},
      {"remote compared exactly", "example.org", "https://AUTH.example.org", "alice", false},
      {"other user", "example.org", "https://auth.example.org", "bob", false},
      {"empty remote", "example.org", "///", "alice", false},
      {"empty user", "example.org", "https://auth.example.org", "", false},
  };
  for (const auto& c : cases) {
    auto found = lookup(c.domain, c.remote, c.user);
    EXPECT_EQ(found.has_value(), c.found) << c.name;
    if (!c.found && !found) {
      EXPECT_TRUE(found.error().is<vorn_base::error::TokenNotFound>()) << c.name;
    }
  }

  EXPECT_EQ(run(load_user_token("example.org", "https://auth.example.org", "alice", "given", "access")).value(),
            "given")
      << "a supplied identity token wins";
  auto access_only = run(load_user_token("example.org", "https://auth.example.org", "alice", "", "access"));
  ASSERT_FALSE(access_only);
  EXPECT_TRUE(access_only.error().is<vorn_base::error::TokenNotFound>());
}

TEST_F(TokenStoreTest, AnEmptyDomainListPutsNoRestriction) {
  auto record = run(new_identity_token("alice", "anywhere", {}));
  ASSERT_TRUE(record);
  ASSERT_TRUE(run(store_identity_token("remote-key", *record)));
  EXPECT_EQ(lookup("any.domain.net", "remote-key", "alice").value(), "anywhere");
}

TEST_F(TokenStoreTest, StoringANewTokenKeepsTheRefreshTokenAndScope) {
  auto first = run(new_identity_token("alice", "old", {}));
  ASSERT_TRUE(first);
  first->refresh_token = run(encrypt_token("refresh")).value();
  first->refresh_expires = 1234;
  first->scope = "openid";
  ASSERT_TRUE(run(store_identity_token("https://auth.example.org", *first)));
  store_token("https://auth.example.org", "alice", "new", {"example.org"});

  auto map = load_token_map();
  ASSERT_TRUE(map);
  ASSERT_EQ(map->remotes.size(), 1u);
  ASSERT_EQ(map->remotes[0].token.size(), 1u);
  const IdentityToken& record = map->remotes[0].token[0];
  EXPECT_EQ(run(decrypt_token(record.token)).value(), "new");
  EXPECT_EQ(run(decrypt_token(record.refresh_token.value())).value(), "refresh");
  EXPECT_EQ(record.refresh_expires, 1234u);
  EXPECT_EQ(record.scope, "openid");
}

TEST_F(TokenStoreTest, RemovalsWriteOnlyWhatChanged) {
  store_token("https://auth.example.org", "alice", "t-alice");
  store_token("https://auth.example.org", "bob", "t-bob");
  ino_t before = inode_of(map_file());
  ASSERT_TRUE(run(remove_user_token_if("https://auth.example.org", "alice", "not-her-token")));
  ASSERT_TRUE(run(remove_user_token_if("https://auth.example.org/", "alice", "t-alice")));
  EXPECT_EQ(inode_of(map_file()), before) << "nothing removed, nothing written (the remote is taken as given)";

  ASSERT_TRUE(run(remove_user_token_if("https://auth.example.org", "alice", "t-alice")));
  EXPECT_EQ(run(load_identities("https://auth.example.org")), (std::vector<std::string>{"bob"}));
  ASSERT_TRUE(run(remove_user_token_if("https://auth.example.org", "bob", "t-bob")));
  EXPECT_EQ(read_file(map_file()), "remotes = []\n") << "the last token takes its remote with it";
}

TEST_F(TokenStoreTest, TheMapFileFormat) {
  const std::vector<std::pair<const char*, std::string>> unreadable = {
      {"empty file", ""},
      {"no remotes", "other = 1\n"},
      {"remote without token", "[[remotes]]\nremote = \"r\"\n"},
      {"token not a string", "[[remotes]]\nremote = \"r\"\n[[remotes.token]]\nuser_id = \"u\"\ntoken = 5\n"},
      {"key given twice", "[[remotes]]\nremote = \"r\"\nremote = \"s\"\ntoken = []\n"},
      {"negative expiry",
       "[[remotes]]\nremote = \"r\"\n[[remotes.token]]\nuser_id = \"u\"\ntoken = \"t\"\nrefresh_expires = -1\n"},
  };
  for (const auto& [name, text] : unreadable) EXPECT_FALSE(parse_token_map(text)) << name;

  auto empty = parse_token_map("remotes = []\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->remotes.empty());

  TokenMap map{.remotes = {RemoteIdentity{.remote = "r\"\\\n\x01", .token = {}},
                           RemoteIdentity{.remote = "s",
                                          .token = {IdentityToken{.user_id = "u",
                                                                  .token = "t",
                                                                  .acceptable_root_domains = {"a\"b"},
                                                                  .refresh_token = "rt",
                                                                  .refresh_expires = 5,
                                                                  .scope = "sc"},
                                                    IdentityToken{.user_id = "v", .token = "w"}}}}};
  auto text = write_token_map(map.remotes);
  ASSERT_TRUE(text);
  auto back = parse_token_map(*text);
  ASSERT_TRUE(back) << back.error() << "\n" << *text;
  EXPECT_EQ(*back, map);

  auto unknown = parse_token_map("extra = 1\n[[remotes]]\nremote = \"r\"\nnote = \"x\"\ntoken = []\n");
  ASSERT_TRUE(unknown) << "unknown keys are read past";
  EXPECT_EQ(write_token_map(unknown->remotes)->find("note"), std::string::npos);
}

TEST_F(TokenStoreTest, ACorruptMapIsSetAsideWholeBeforeTheNextWrite) {
  fs::create_directories(store());
  const std::string corrupt = "this is [not toml";
  write_file(map_file(), corrupt);
  vorn_base::testing::LogCapture logs;
  EXPECT_FALSE(lookup("example.org", "https://auth.example.org", "alice"));
  store_token("https://auth.example.org", "alice", "t-alice");

  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(store()))
    if (entry.path().filename().string().starts_with("tokenstore.toml.corrupt.")) aside.push_back(entry.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), corrupt);
  auto map = load_token_map();
  ASSERT_TRUE(map);
  ASSERT_EQ(map->remotes.size(), 1u);
  EXPECT_EQ(map->remotes[0].token.size(), 1u);
  bool warned = false;
  for (const auto& r : logs.records())
    warned |= r.level == Level::Warn && r.message.find("kept as") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST_F(TokenStoreTest, AnEmptyAuthPathIsUnset) {
  test_support::EnvOverride empty("VORN_AUTH_PATH", "");
  auto path = base_path(false);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir_ / "home/data/com.tolvrunde.vorn") << "the library's data folder";
}

TEST_F(TokenStoreTest, WithoutASecretServiceTheKeyGoesToTheStoreFallbackFileAnnouncedOnce) {
  test_support::EnvOverride keychain("VORN_AUTH_STORE", std::nullopt);
  vorn_base::testing::LogCapture logs;
  store_token("https://auth.example.org", "alice", "t-alice");
  store_token("https://auth.example.org", "bob", "t-bob");
  const fs::path key_file = store() / "sec-tokenstore_encryption_key";
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_EQ(fs::file_size(key_file), 32u);
  EXPECT_FALSE(fs::exists(dir_ / "home/data/com.tolvrunde.vorn/keychain"));
  int announced = 0;
  for (const auto& r : logs.records()) {
    if (r.message.starts_with("No Secret Service answered")) {
      ++announced;
      EXPECT_EQ(r.level, Level::Warn);
      EXPECT_EQ(r.message,
                "No Secret Service answered; the token store key is kept in the private file " + key_file.string());
    }
  }
  EXPECT_EQ(announced, 1);
  // A new process finds that key instead of making another.
  std::ifstream first(key_file, std::ios::binary);
  const std::string key((std::istreambuf_iterator<char>(first)), {});
  test_hooks::reset_caches();
  store_token("https://auth.example.org", "carol", "t-carol");
  std::ifstream again(key_file, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), key);
}

TEST_F(TokenStoreTest, AKeyFromTheFormerPlaceIsMovedIntoTheFallbackFileOnce) {
  test_support::EnvOverride keychain("VORN_AUTH_STORE", std::nullopt);
  const fs::path former_folder = dir_ / "home/data/com.tolvrunde.vorn/keychain";
  const std::vector<uint8_t> key(32, 0x5a);
  ASSERT_TRUE(platform::keychain::file_backend(former_folder)->set("org.vorn", "tokenstore_encryption_key", key));
  const fs::path former = platform::keychain::file_backend_path(former_folder, "org.vorn", "tokenstore_encryption_key");
  ASSERT_TRUE(fs::exists(former));
  store_token("https://auth.example.org", "alice", "t-alice");
  const fs::path key_file = store() / "sec-tokenstore_encryption_key";
  EXPECT_EQ(mode_of(key_file), 0600u);
  std::ifstream in(key_file, std::ios::binary);
  const std::vector<uint8_t> moved((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(moved, key) << "the key the earlier tokens were sealed under";
  EXPECT_FALSE(fs::exists(former));
}

// --- the store key in a keychain ----------------------------------------------------------

class TokenStoreKeychainTest : public TokenStoreTest {
 protected:
  TokenStoreKeychainTest() {
    env_.set("VORN_AUTH_STORE", std::nullopt);
    test_hooks::set_keychain_backend(keychain_);
  }
  std::shared_ptr<platform::keychain::MemoryBackend> keychain_ = std::make_shared<platform::keychain::MemoryBackend>();
};

TEST_F(TokenStoreKeychainTest, TheKeyGoesToTheKeychainAndNoFileHoldsIt) {
  store_token("https://auth.example.org", "alice", "t-alice");
  auto stored = keychain_->peek("org.vorn", "tokenstore_encryption_key");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 32u);
  EXPECT_FALSE(fs::exists(store() / "sec-tokenstore_encryption_key"));
}

TEST_F(TokenStoreKeychainTest, OnlyTheExactTextFallbackSelectsTheFile) {
  for (const char* value : {"Fallback", "fallback ", "file", ""}) {
    test_support::EnvOverride choice("VORN_AUTH_STORE", std::string(value));
    EXPECT_TRUE(run(use_secure_store()).value()) << '"' << value << '"';
  }
  test_support::EnvOverride choice("VORN_AUTH_STORE", "fallback");
  EXPECT_FALSE(run(use_secure_store()).value());
}

TEST_F(TokenStoreKeychainTest, AStoredKeyOfAnotherLengthCountsAsMissing) {
  for (size_t size : {31u, 33u}) {
    test_hooks::reset_caches();
    store_token("https://auth.example.org", "alice", "t-alice");
    keychain_->put("org.vorn", "tokenstore_encryption_key", std::vector<uint8_t>(size, 7));
    test_hooks::reset_caches();
    auto key = run(get_token_encryption_key());
    ASSERT_TRUE(key) << key.error().to_string();
    EXPECT_EQ(keychain_->peek("org.vorn", "tokenstore_encryption_key")->size(), 32u) << size;
    EXPECT_EQ(read_file(map_file()), "remotes = []\n") << "tokens sealed under the lost key are dropped";
  }
}

TEST_F(TokenStoreKeychainTest, AFailedKeychainWriteWritesNothingAndLeavesTheEnvironment) {
  fs::create_directories(store());
  const std::string old_map = "remotes = []\n# kept\n";
  write_file(map_file(), old_map);
  keychain_->fail_writes(platform::keychain::Error{platform::keychain::Error::Kind::refused, "the keyring is locked"});
  vorn_base::testing::LogCapture logs;

  auto sealed = run(new_identity_token("alice", "t-alice", {}));
  ASSERT_FALSE(sealed);
  const std::string expected =
      "Failed to store secret in secure storage: the keyring is locked. Set "
      "VORN_AUTH_STORE=fallback to keep the key in a private file in " +
      store().string();
  EXPECT_EQ(sealed.error().to_string(), expected);
  EXPECT_EQ(std::getenv("VORN_AUTH_STORE"), nullptr);
  EXPECT_FALSE(fs::exists(store() / "sec-tokenstore_encryption_key"));
  EXPECT_EQ(read_file(map_file()), old_map) << "a key that was not kept must not cost the stored tokens";
  bool warned = false;
  for (const auto& r : logs.records()) warned |= r.level == Level::Warn && r.message == expected;
  EXPECT_TRUE(warned);
}

TEST_F(TokenStoreKeychainTest, AReadErrorWithoutAFallbackFileMakesNoKey) {
  keychain_->fail_reads(platform::keychain::Error{platform::keychain::Error::Kind::platform, "bus gone"});
  auto key = run(get_token_encryption_key());
  ASSERT_FALSE(key);
  EXPECT_NE(key.error().to_string().find("Failed to load secret from secure storage"), std::string::npos);
  EXPECT_EQ(keychain_->writes(), 0);

  fs::create_directories(store());
  write_file(store() / "sec-tokenstore_encryption_key", std::string(32, 'k'));
  auto from_file = run(get_token_encryption_key());
  ASSERT_TRUE(from_file) << "the fallback file answers and the read error is dropped";
  EXPECT_EQ((*from_file)[0], 'k');
}

// --- the Secret Service probe --------------------------------------------------------

class TokenStoreProbeTest : public TokenStoreTest {
 protected:
  TokenStoreProbeTest() { env_.set("VORN_AUTH_STORE", std::nullopt); }
  ~TokenStoreProbeTest() override { test_hooks::set_secret_service_probe(nullptr); }
  std::shared_ptr<platform::keychain::MemoryBackend> service_ = std::make_shared<platform::keychain::MemoryBackend>();
};

// A Secret Service that never answers the probe costs one failed read: no key
// is made, no token is dropped, and the next call asks again.
TEST_F(TokenStoreProbeTest, AProbeThatRunsOutOfTimeLeavesEveryTokenInPlace) {
  // The late probe runs on a thread of its own that may outlive this case, so
  // the probes hold only what outlives the fixture.
  auto probes = std::make_shared<std::atomic<int>>(0);
  auto service = service_;
  test_hooks::set_secret_service_probe([service, probes] {
    ++*probes;
    return service;
  });
  store_token("https://auth.example.org", "alice", "t-alice");
  const auto key = service_->peek("org.vorn", "tokenstore_encryption_key");
  ASSERT_TRUE(key);
  const std::string map = read_file(map_file());
  const int writes = service_->writes();

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Counted down by the probe that runs out of time and by the one after it.
  auto answered = std::make_shared<std::latch>(2);
  test_hooks::set_secret_service_probe([service, probes, released, answered] {
    ++*probes;
    released.wait();
    answered->count_down();
    return service;
  });
  test_hooks::reset_caches();
  {
    platform::async::ManualClock clock;
    platform::async::ClockOverride use(clock);
    auto pending =
        std::async(std::launch::async, [&] { return lookup("auth.example.org", "https://auth.example.org", "alice"); });
    const auto limit = clock.now() + std::chrono::seconds(25);
    ASSERT_TRUE(clock.wait_for_deadline(limit, limit)) << "the probe waits 25 s for its answer";
    clock.advance(std::chrono::seconds(25));
    auto answer = pending.get();
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().to_string().find("Secure store read task failed"), std::string::npos)
        << answer.error().to_string();
  }
  EXPECT_EQ(read_file(map_file()), map) << "no token was reset";
  EXPECT_EQ(service_->writes(), writes) << "no key was made";
  EXPECT_EQ(service_->peek("org.vorn", "tokenstore_encryption_key"), key);
  EXPECT_FALSE(fs::exists(store() / "sec-tokenstore_encryption_key"));

  release.set_value();
  auto again = lookup("auth.example.org", "https://auth.example.org", "alice");
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, "t-alice");
  answered->wait();
  EXPECT_EQ(probes->load(), 3) << "the outcome of the late probe was not kept";
}

// A Secret Service without the key takes over a key of the former file store;
// the former file goes only once the Secret Service holds it.
TEST_F(TokenStoreProbeTest, AFormerKeyMovesToTheSecretServiceBeforeItsFileGoes) {
  test_hooks::set_secret_service_probe([this] { return service_; });
  const fs::path former_folder = dir_ / "home/data/com.tolvrunde.vorn/keychain";
  const fs::path former = platform::keychain::file_backend_path(former_folder, "org.vorn", "tokenstore_encryption_key");
  const std::vector<uint8_t> key(32, 0x5a);
  for (bool write_fails : {true, false}) {
    SCOPED_TRACE(write_fails ? "write fails" : "write succeeds");
    test_hooks::reset_caches();
    ASSERT_TRUE(platform::keychain::file_backend(former_folder)->set("org.vorn", "tokenstore_encryption_key", key));
    service_->fail_writes(write_fails ? std::optional(platform::keychain::Error{
                                            platform::keychain::Error::Kind::refused, "the keyring is locked"})
                                      : std::nullopt);
    auto sealed = run(get_token_encryption_key());
    ASSERT_TRUE(sealed) << sealed.error().to_string();
    EXPECT_EQ(std::vector<uint8_t>(sealed->begin(), sealed->end()), key)
        << "the key the earlier tokens were sealed under";
    EXPECT_EQ(fs::exists(former), write_fails);
    EXPECT_EQ(service_->peek("org.vorn", "tokenstore_encryption_key").has_value(), !write_fails);
    EXPECT_FALSE(fs::exists(store() / "sec-tokenstore_encryption_key"));
  }
}

}  // namespace
}  // namespace vorn_credential::token_store
