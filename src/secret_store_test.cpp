/*
 * Drives SecretStore from outside with a vault file in a temporary folder and an in-memory
 * keychain. Opening a second store over the same folder and keychain shows what reached the disk,
 * while asking the first store shows what it holds in memory. Failures are staged by changing the
 * surroundings: a key of the wrong length, damaged file bytes, folders placed where a file must
 * go, and keychain errors. The relay tests then follow one session token from the store into the
 * broker it owns, where writing or clearing it changes the version, the identity and the keys
 * already issued.
 */
#include "src/secret_store.h"

#include <sys/stat.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <cstring>
#include <fstream>

#include "platform/keychain/memory.h"
#include "src/core/server/relay_auth.h"
#include "tests/support/temp_dir.h"

namespace app_lib::secret_store {
namespace {

namespace kc = platform::keychain;

// The length macro counts the terminating NUL that sodium writes, so the string starts one
// character too long and is cut back with strlen. One input byte gives a length of 3 and a result
// of 2 characters.
std::string b64url(std::string_view s) {
  std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Only the middle part varies, so two of these tokens differ exactly where their claims do. The
// claims are passed as raw JSON text, which lets a test leave out a claim or put blanks inside
// one.
Bytes jwt(std::string_view claims) { return to_bytes("eyJhbGciOiJub25lIn0." + b64url(claims) + ".sig"); }

class SecretStoreTest : public ::testing::Test {
 protected:
  // sodium_init returns 0 the first time, 1 when it has already run in this process and -1 on
  // failure. SetUp runs before each test, so 1 has to pass too.
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
  std::filesystem::path data() const { return dir_.path() / "data"; }
  std::filesystem::path vault_file() const { return data() / "secrets.vault"; }
  // Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
  // function that returns one. A failed open is recorded and gives null, so a caller that would
  // dereference the result should check it first.
  std::shared_ptr<SecretStore> open_ok() {
    auto s = SecretStore::open(data(), keychain_);
    EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
    return s ? *s : nullptr;
  }
  // A missing file gives an empty string, the same as an empty file, so comparing with known
  // content also proves that the file is there.
  std::string read_vault_bytes() const {
    std::ifstream in(vault_file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Matches by prefix because the rest of the name depends on when the move happened. The data
  // folder must exist, since this form of directory_iterator throws when it does not.
  std::vector<std::filesystem::path> corrupt_files() const {
    std::vector<std::filesystem::path> out;
    for (auto& e : std::filesystem::directory_iterator(data())) {
      if (e.path().filename().string().starts_with("secrets.vault.corrupt.")) out.push_back(e.path());
    }
    return out;
  }

  test_support::TempDir dir_;
  // Shared by every open within a test, so a master key made by the first open is found by the
  // next one. Each test gets a fresh fixture and so starts with an empty keychain.
  std::shared_ptr<kc::MemoryBackend> keychain_ = std::make_shared<kc::MemoryBackend>();
};

TEST_F(SecretStoreTest, FirstStartCreatesKeyAndNoFileUntilFirstWrite) {
  auto store = open_ok();
  ASSERT_TRUE(store);
  EXPECT_EQ(keychain_->peek("quorrel", "vault-master-key")->size(), 32u);
  EXPECT_FALSE(store->take_recovery());
  // Opening alone stores the key but writes no vault, so a missing file beside an existing key is
  // a normal state and not one to recover from.
  EXPECT_FALSE(std::filesystem::exists(vault_file()));
  ASSERT_TRUE(store->set("blender_path", to_bytes("/opt/blender")));
  EXPECT_TRUE(std::filesystem::exists(vault_file()));

  auto again = open_ok();
  auto value = again->get("blender_path");
  // get returns a result holding an optional. The first test covers a failed read and the second
  // an absent key; two stars then reach the bytes.
  ASSERT_TRUE(value && *value);
  EXPECT_EQ(**value, to_bytes("/opt/blender"));
  EXPECT_FALSE(again->take_recovery());
}

TEST_F(SecretStoreTest, WrongLengthKeyIsRegeneratedAndOldSnapshotMovedAside) {
  {
    auto store = open_ok();
    ASSERT_TRUE(store->set("refresh_token", to_bytes("r1")));
  }
  // Sixteen bytes where 32 are expected. The first store is already gone, so the next open meets
  // the short key together with a vault sealed under the old one.
  keychain_->put("quorrel", "vault-master-key", Bytes(16, 7));
  auto store = open_ok();
  ASSERT_TRUE(store);
  EXPECT_EQ(keychain_->peek("quorrel", "vault-master-key")->size(), 32u);
  auto recovery = store->take_recovery();
  ASSERT_TRUE(recovery);
  EXPECT_EQ(recovery->code, "master_key_corrupt");
  EXPECT_TRUE(recovery->detail.starts_with("keychain master key had 16 bytes (expected 32); regenerated; "))
      << recovery->detail;
  auto moved = corrupt_files();
  // Exactly one file was moved, which makes moved[0] below the one that the recovery text has to
  // name.
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_NE(recovery->detail.find("; snapshot moved to " + moved[0].filename().string()), std::string::npos);
  // The new key cannot open the old vault, so the store starts empty; the old secret survives only
  // in the file that was moved aside.
  EXPECT_FALSE(*store->get("refresh_token"));
  EXPECT_FALSE(std::filesystem::exists(vault_file()));
  EXPECT_FALSE(store->take_recovery());  // taken once
}

TEST_F(SecretStoreTest, DamagedSnapshotsAreMovedAsideWithValidKey) {
  // Four ways to be unreadable: empty, cut off inside the 5-byte header, a correct header followed
  // by bytes that cannot authenticate, and no header at all. The third has 65 bytes, 5 of header,
  // 24 taken as the nonce and 36 left to decrypt, so it gets past the header and length and fails
  // in the cipher.
  const std::vector<std::string> damaged = {"", "QVLT", std::string("QVLT\x01", 5) + std::string(60, 'x'),
                                            "plain text that is not a vault"};
  for (const auto& content : damaged) {
    // Clears the file moved aside in the previous round, or the count of one below would fail from
    // the second round on. The keychain is kept, so the first round creates the key and the later
    // ones find it.
    std::filesystem::remove_all(data());
    std::filesystem::create_directories(data());
    { std::ofstream(vault_file(), std::ios::binary) << content; }
    auto store = open_ok();
    ASSERT_TRUE(store);
    auto recovery = store->take_recovery();
    ASSERT_TRUE(recovery) << content.size();
    EXPECT_EQ(recovery->code, "snapshot_undecryptable");
    EXPECT_EQ(corrupt_files().size(), 1u);
  }
}

TEST_F(SecretStoreTest, FlippedCiphertextByteIsRejected) {
  ASSERT_TRUE(open_ok()->set("k", to_bytes("v")));
  std::string bytes;
  {
    std::ifstream in(vault_file(), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The third byte from the end lies beyond the header and the nonce, in the authenticated part.
  // Flipping a single bit there must be enough to make the whole file undecryptable.
  bytes[bytes.size() - 3] ^= 1;
  { std::ofstream(vault_file(), std::ios::binary | std::ios::trunc) << bytes; }
  auto store = open_ok();
  EXPECT_EQ(store->take_recovery()->code, "snapshot_undecryptable");
}

TEST_F(SecretStoreTest, UnrenamableDamagedSnapshotMakesStoreUnavailable) {
  std::filesystem::create_directories(data());
  { std::ofstream(vault_file(), std::ios::binary) << "garbage"; }
  // Non-empty folders under every name the move could take block the rename.
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The moved file's name ends in the current Unix second. Blocking now to now + 29 keeps the
  // rename failing even when the open below happens some seconds later.
  for (auto secs = now; secs < now + 30; ++secs) {
    auto blocker = data() / ("secrets.vault.corrupt." + std::to_string(secs));
    std::filesystem::create_directories(blocker / "x");
  }
  // open_for_startup does not hand the failure back as its result. It gives a state without a
  // store, which carries the text for the user, and the underlying error beside it.
  auto out = open_for_startup(data(), keychain_);
  EXPECT_FALSE(out.state.store());
  ASSERT_TRUE(out.open_error);
  EXPECT_TRUE(out.open_error->starts_with("vault error: ")) << *out.open_error;
  EXPECT_EQ(out.state.unavailable_error(),
            "Secure storage failed to initialize: " + *out.open_error + ". Restart Quorrel.");
  // When the damaged file cannot be moved it has to stay as it was, neither overwritten nor
  // deleted.
  EXPECT_EQ(read_vault_bytes(), "garbage");
}

TEST_F(SecretStoreTest, KeychainFailuresGiveTheirMessages) {
  struct Case {
    kc::Error error;
    std::string message;
  } cases[] = {
      {{kc::Error::Kind::refused, "prompt dismissed"},
       "Vault unavailable (master-key prompt cancelled). Restart Quorrel and accept the keyring prompt."},
      {{kc::Error::Kind::platform, "ERROR_NO_SUCH_LOGON_SESSION"},
       "Secure storage is unavailable: Windows reported no interactive logon session (ERROR_NO_SUCH_LOGON_SESSION). "
       "Sign in to Windows interactively \u2014 not over a console-less remote session or as a service \u2014 then "
       "restart Quorrel."},
  };
  for (const auto& c : cases) {
    // The failure stays set until it is replaced or reset with nullopt, so each round swaps in its
    // own error.
    keychain_->fail_reads(c.error);
    auto out = open_for_startup(data(), keychain_);
    EXPECT_FALSE(out.state.store());
    EXPECT_EQ(out.state.unavailable_error(), c.message);
    // open_error keeps the keychain's own text behind a fixed prefix, while unavailable_error
    // above is the wording chosen for the kind of failure.
    EXPECT_EQ(*out.open_error, "keyring error: " + c.error.message);
  }
  // A first start whose new key cannot be stored fails the same way.
  keychain_->fail_reads(std::nullopt);
  // Reads work again and find no key, because the failed opens above stored none. The open
  // therefore goes on to save a new key and meets this failure.
  keychain_->fail_writes(kc::Error{kc::Error::Kind::refused, "locked"});
  auto out = open_for_startup(data(), keychain_);
  EXPECT_EQ(*out.open_error, "keyring error: locked");
}

TEST_F(SecretStoreTest, ClearOfAbsentKeysNeverTouchesTheFile) {
  auto store = open_ok();
  auto r = store->clear_session_many({"session_token", "refresh_token"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);  // a sign-out still passes the relay broker's bracket
  EXPECT_FALSE(std::filesystem::exists(vault_file()));
  // Without session_token in the list the call succeeds but carries no version, even though
  // neither key exists in either call.
  auto plain = store->clear_session_many({"refresh_token"});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(*plain);
  ASSERT_TRUE(store->set("a", to_bytes("1")));
  // Set back an hour, so a rewrite shows whatever the file times' resolution.
  const auto before = std::filesystem::last_write_time(vault_file()) - std::chrono::hours(1);
  std::filesystem::last_write_time(vault_file(), before);
  ASSERT_TRUE(store->clear("b"));
  // Clearing an absent key must not rewrite the file; a rewrite would have moved the time forward
  // by about an hour.
  EXPECT_EQ(std::filesystem::last_write_time(vault_file()), before);
  ASSERT_TRUE(store->clear("a"));
  EXPECT_FALSE(*open_ok()->get("a"));
}

TEST_F(SecretStoreTest, ConditionalWriteOnlyForSameSessionIdentity) {
  auto store = open_ok();
  const Bytes alice1 = jwt(R"({"sub":"alice","session_id":"s1","n":1})");
  // The same subject and session as alice1, but with blanks around the name and another n. The
  // bytes differ while the identity does not, so the stored value shows which token was written
  // last.
  const Bytes alice2 = jwt(R"({"sub":" alice ","session_id":"s1","n":2})");
  const Bytes bob = jwt(R"({"sub":"bob","session_id":"s9"})");
  auto write = [&](Bytes token) {
    std::vector<std::pair<std::string, Bytes>> e;
    e.emplace_back("session_token", std::move(token));
    e.emplace_back("refresh_token", to_bytes("r"));
    // The final true makes the write conditional: the batch is stored only if its session token
    // has the same identity as the one already stored.
    return store->write_session_entries(std::move(e), true);
  };
  // No stored session: nothing written.
  ASSERT_TRUE(write(alice1));
  EXPECT_FALSE(*store->get("session_token"));

  ASSERT_TRUE(store->set_session_many({{"session_token", alice1}}));
  ASSERT_TRUE(write(bob));  // another account: dropped
  EXPECT_EQ(**store->get("session_token"), alice1);
  // The batch is dropped as a whole, so the refresh token that came with bob's session is not
  // stored under alice's.
  EXPECT_FALSE(*store->get("refresh_token"));
  ASSERT_TRUE(write(alice2));  // same identity after trimming
  EXPECT_EQ(**store->get("session_token"), alice2);

  // Entries without a session token are never written conditionally.
  ASSERT_TRUE(store->write_session_entries({{"blender_path", to_bytes("x")}}, true));
  EXPECT_FALSE(*store->get("blender_path"));

  // Tokens without the identity claims count as the same (absent) identity.
  ASSERT_TRUE(store->set_session_many({{"session_token", jwt(R"({"sub":"x"})")}}));
  // The stored token lacks session_id and the new one cannot be parsed, so neither yields an
  // identity. The two absent identities compare equal and the write goes through.
  ASSERT_TRUE(write(to_bytes("not a jwt")));
  EXPECT_EQ(**store->get("session_token"), to_bytes("not a jwt"));
}

TEST_F(SecretStoreTest, FailedCommitLeavesMemoryAndFileUnchanged) {
  auto store = open_ok();
  ASSERT_TRUE(store->set_session_many({{"session_token", to_bytes("old")}}));
  // A folder in the way of the temporary file makes every commit fail.
  auto tmp = std::filesystem::path(vault_file().string() + ".tmp");
  std::filesystem::create_directories(tmp / "x");
  auto failed_write = store->set_session_many({{"session_token", to_bytes("new")}});
  auto failed_clear = store->clear_session_many({"session_token"});
  ASSERT_FALSE(failed_write);
  EXPECT_TRUE(failed_write.error().to_string().starts_with("vault error: ")) << failed_write.error().to_string();
  ASSERT_FALSE(failed_clear);
  // Read from the same store, so this shows that neither the failed write nor the failed clear
  // reached its memory. The reopened store below shows the same for the file.
  EXPECT_EQ(**store->get("session_token"), to_bytes("old"));
  std::filesystem::remove_all(tmp);
  EXPECT_EQ(**open_ok()->get("session_token"), to_bytes("old"));
}

// A write that would make a file its own reader refuses (more than 16 MiB)
// is refused with the bound named: the file and every secret in it stay,
// where a vault written past the bound was moved aside at the next start.
TEST_F(SecretStoreTest, AWritePastWhatTheReaderTakesIsRefusedAndTheVaultStays) {
  auto store = open_ok();
  ASSERT_TRUE(store->set("session_token", to_bytes("kept")));
  // 8u << 20 is 8388608 bytes, so one such value fits under the limit of 16777216. Two of them
  // reach the limit by themselves, and the names, the other secret and the header push the file
  // past it.
  ASSERT_TRUE(store->set("plugin:a:__connection", Bytes(8u << 20, 'a')));
  const auto before = std::filesystem::file_size(vault_file());
  auto refused = store->set("plugin:b:__connection", Bytes(8u << 20, 'b'));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("more than its limit of 16777216 bytes; nothing was written"),
            std::string::npos)
      << refused.error().to_string();
  // The refused value must not linger in memory either, or later writes would carry it along and
  // be refused as well.
  EXPECT_FALSE(*store->get("plugin:b:__connection"));
  EXPECT_EQ(std::filesystem::file_size(vault_file()), before);
  auto again = open_ok();
  EXPECT_EQ(**again->get("session_token"), to_bytes("kept"));
  EXPECT_EQ((*again->get("plugin:a:__connection"))->size(), 8u << 20);
  EXPECT_FALSE(*again->get("plugin:b:__connection"));
}

TEST_F(SecretStoreTest, LaterEntryWithSameKeyWinsAndFileIsPrivate) {
  auto store = open_ok();
  // Both entries go in with one call, so the order inside the list decides which value stays.
  ASSERT_TRUE(store->set_session_many({{"k", to_bytes("1")}, {"k", to_bytes("2")}}));
  EXPECT_EQ(**open_ok()->get("k"), to_bytes("2"));
  struct stat st {};
  ASSERT_EQ(::stat(vault_file().c_str(), &st), 0);
  // The mask removes the file-type bits from st_mode. What remains must be read and write for the
  // owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// --- The relay broker it owns ---------------------------------------------------------------

namespace relay = core::server::relay_auth;

TEST_F(SecretStoreTest, OpenSeedsTheBrokerWithTheStoredSession) {
  ASSERT_TRUE(open_ok()->set_session_many({{"session_token", jwt(R"({"sub":"alice","session_id":"s1"})")}}));
  auto store = open_ok();
  auto launch = store->relay_auth()->begin_identified_launch();
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->identity, (SessionIdentity{"alice", "s1"}));
  // The ticket carries a digest of the identity, while the launch itself gives the identity in
  // clear.
  EXPECT_EQ(launch->ticket.identity, relay::identity_digest(SessionIdentity{"alice", "s1"}));
}

TEST_F(SecretStoreTest, SessionWritesGoThroughTheBrokersBracket) {
  auto store = open_ok();
  auto auth = store->relay_auth();
  const Bytes alice = jwt(R"({"sub":"alice","session_id":"s1"})");
  auto v1 = store->set_session_many({{"session_token", alice}});
  ASSERT_TRUE(v1 && *v1);
  EXPECT_TRUE((*v1)->identity_changed);
  auto launch = auth->begin_identified_launch();
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->version, (*v1)->version);
  auto lease = auth->issue_for_launch_token(launch->ticket.encode());
  ASSERT_TRUE(lease);
  // Plants a cached upstream token under the current epoch, so the checks below can tell a cache
  // that was kept from one that was emptied.
  auth->with_state([](relay::State& s) {
    s.upstream.cached = relay::CachedToken{1, s.session_epoch, std::make_shared<const relay::WipedText>("t"), {}, {}};
  });

  // The same identity again keeps keys and cache, with a new version.
  auto v2 = store->set_session_many({{"session_token", jwt(R"({"sub":"alice","session_id":"s1","n":2})")}});
  ASSERT_TRUE(v2 && *v2);
  EXPECT_GT((*v2)->version, (*v1)->version);
  EXPECT_FALSE((*v2)->identity_changed);
  EXPECT_FALSE(lease->token().is_cancelled());
  EXPECT_TRUE(auth->with_state([](relay::State& s) { return s.upstream.cached.has_value(); }));
  // The ticket dates from before the second write and was already used once for the lease. It must
  // still be accepted, because the identity did not change.
  EXPECT_TRUE(auth->issue_for_launch_token(launch->ticket.encode()));

  // Writes without the session token open no bracket.
  auto other = store->set_session_many({{"refresh_token", to_bytes("r")}});
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);

  // Signing out ends every key and empties the cache.
  auto v3 = store->clear_session_many({"session_token", "refresh_token"});
  ASSERT_TRUE(v3 && *v3);
  EXPECT_TRUE((*v3)->identity_changed);
  // Signed out already: a version, but no change of identity.
  auto v4 = store->clear_session_many({"session_token"});
  ASSERT_TRUE(v4 && *v4);
  EXPECT_FALSE((*v4)->identity_changed);
  EXPECT_TRUE(lease->token().is_cancelled());
  // Keys are looked up by their SHA-256 digest. The ended key is still recognised and refused with
  // the reason it ended.
  auto refused = auth->with_state([&](relay::State& s) { return s.check(relay::sha256(lease->key())); });
  EXPECT_EQ(refused.error().reason, relay::RevokeReason::session_changed);
  EXPECT_FALSE(auth->with_state([](relay::State& s) { return s.upstream.cached.has_value(); }));
  EXPECT_EQ(auth->begin_identified_launch().error(), relay::IssueRefusal::no_session);
}

TEST_F(SecretStoreTest, AFailedVaultWriteLeavesTheSessionAbsent) {
  auto store = open_ok();
  ASSERT_TRUE(store->set_session_many({{"session_token", jwt(R"({"sub":"alice","session_id":"s1"})")}}));
  auto tmp = std::filesystem::path(vault_file().string() + ".tmp");
  std::filesystem::create_directories(tmp / "x");
  auto failed = store->set_session_many({{"session_token", jwt(R"({"sub":"bob","session_id":"s2"})")}});
  ASSERT_FALSE(failed);
  // The write of bob's token failed, yet alice is not offered either: after a failed session write
  // the broker holds no session, although the vault still has her token.
  EXPECT_EQ(store->relay_auth()->begin_identified_launch().error(), relay::IssueRefusal::no_session);
  std::filesystem::remove_all(tmp);
  ASSERT_TRUE(store->set_session_many({{"session_token", jwt(R"({"sub":"bob","session_id":"s2"})")}}));
  // Once the obstacle is gone an ordinary write brings the broker back, without reopening the
  // store.
  EXPECT_EQ(store->relay_auth()->begin_identified_launch()->identity, (SessionIdentity{"bob", "s2"}));
}

}  // namespace
}  // namespace app_lib::secret_store
