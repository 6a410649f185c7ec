/*
 * Tests instance ids, registrations and anchors, including the older form in which anchors are
 * files in the dot directory. Repo keeps one set of stores and hands out contexts that differ in
 * instance id, write access or store, so one test can play several working copies or a read-only
 * caller. Many checks read keys straight from the store, since a return value alone would not show
 * what was written or zeroed. UnreachableMutableStore takes the place of the real store where a
 * failed load must be told apart from a missing key.
 */
#include "vorn-revision/src/instance.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vorn-revision/src/metadata.h"
#include "vorn-revision/src/store/handles.h"
#include "vorn-revision/src/test_context.h"
#include "vorn-revision/src/util/uuid.h"
#include "vorn-storage/src/local/mutable_store/store.h"

namespace vorn_revision::instance {
namespace {

namespace fs = std::filesystem;
using repository::context::ContextPaths;
using repository::context::RemoteState;
using repository::context::RepositoryContext;
using testing::block_on;
using vorn_storage::immutable_store::StoreError;

// Replaces whatever the file held. All bytes are equal, so a 48-byte file yields a hash and a
// branch with the same fill; the default fill serves cases where only the length matters.
void write_bytes(const fs::path& path, size_t count, uint8_t fill = 0xAB) {
  std::ofstream out(path, std::ios::binary);
  std::string bytes(count, static_cast<char>(fill));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

InstanceId instance_id_of(uint8_t fill) {
  InstanceId id;
  id.bytes.fill(fill);
  return id;
}

Hash filled_hash(uint8_t fill) {
  Hash h;
  h.bytes.fill(fill);
  return h;
}

Context context_of(uint8_t fill) {
  Context c;
  c.bytes.fill(fill);
  return c;
}

// A key/value store whose loads fail with a transient server error.
class UnreachableMutableStore final : public vorn_storage::mutable_store::MutableStore {
 public:
  template <class T>
  using R = vorn_storage::mutable_store::StoreResult<T>;
  using KeyType = vorn_base::types::KeyType;
  using Partition = vorn_base::types::Partition;
  R<std::optional<vorn_storage::immutable_store::StoreGuard>> hold_for_command(Handle) override {
    co_return std::nullopt;
  }
  std::optional<vorn_storage::immutable_store::StoreGuard> try_join_claim() override { return std::nullopt; }
  // Reads fail here while store, compare_and_swap and flush report success, so an error that
  // reaches a test comes from loading.
  R<Hash> load(Handle, Partition, Hash, KeyType) override {
    co_return std::unexpected(StoreError(vorn_base::error::Disconnected{}));
  }
  R<void> store(Handle, Partition, Hash, Hash, KeyType) override { co_return std::expected<void, StoreError>{}; }
  R<Hash> compare_and_swap(Handle, Partition, Hash, Hash, Hash, KeyType) override { co_return Hash::zero(); }
  R<vorn_storage::store_types::KeyValueStream> list(Handle, Partition, KeyType) override {
    co_return std::unexpected(StoreError(vorn_base::error::Disconnected{}));
  }
  R<void> flush(Handle, bool) override { co_return std::expected<void, StoreError>{}; }
};

// One repository (in-memory stores) seen from several working copies.
struct Repo {
  // The stores outlive any single context, so a key written through one context is visible through
  // the next.
  test_support::TempDir root;
  std::shared_ptr<vorn_storage::immutable_store::ImmutableStore> immutable = testing::memory_immutable_store();
  std::shared_ptr<vorn_storage::mutable_store::MutableStore> mutable_store;
  vorn_base::types::Partition repository_id;

  Repo() {
    auto opened = block_on(vorn_storage::local::mutable_store::create_claimed(
        std::nullopt, immutable, vorn_storage::local::mutable_store::MutableStoreOptions{}));
    mutable_store = opened->first;
    repository_id.bytes.fill(3);
    // The dot directory must exist up front, because tests write the legacy current and staged
    // files straight into it.
    fs::create_directories(dot());
  }
  fs::path tree() const { return root.path() / "tree"; }
  fs::path dot() const { return tree() / ".vorn"; }

  // Without writable the context carries no write token, and writing operations are refused. A
  // null store means the shared one; passing another swaps the key/value side only, and the
  // immutable store stays the same.
  SharedContext context(InstanceId id, bool writable = true,
                        std::shared_ptr<vorn_storage::mutable_store::MutableStore> store = nullptr) const {
    auto made = RepositoryContext::new_with_state(ContextPaths{tree(), dot()}, immutable, store ? store : mutable_store,
                                                  repository_id, id.bytes, RemoteState::no_remote(), nullptr, nullptr);
    if (writable)
      made = std::move(made).with_write_token(repository::write_token::RepositoryWriteToken::without_guard());
    return std::make_shared<const RepositoryContext>(std::move(made));
  }

  // Folds a failed load into zero, so is_zero in a test means "no usable value", whether the key
  // was never written or was zeroed.
  Hash load(const store::keys::KeyRecord& key) const {
    auto r = block_on(store::handles::ReadHandle(mutable_store).load(repository_id, key.hash, key.key_type));
    return r ? *r : Hash::zero();
  }

  // A registration written by hand, to fix its creation time.
  void register_at(InstanceId id, const std::string& path, uint64_t created) const {
    // Going around register_instance also keeps older registrations at the same path, which that
    // call would retire; the recovery test needs several side by side.
    auto ctx = context(id);
    metadata::Metadata blob;
    (void)blob.set_string("instance-id", id.to_string());
    (void)blob.set_string("path", path);
    (void)blob.set_u64("created", created);
    auto hash = block_on(metadata::Metadata::serialize(blob, ctx));
    // A failed ASSERT returns from this helper only, and the calling test carries on.
    ASSERT_TRUE(hash) << hash.error().to_string();
    // The key stores the blob's hash, so this step can only follow serialization.
    auto key = instance_key(id);
    ASSERT_TRUE(
        block_on(store::handles::WriteHandle(mutable_store).store(repository_id, key.hash, *hash, key.key_type)));
  }
};

// --- legacy anchor files ---

TEST(LegacyAnchor, FileLengths) {
  // An anchor file is a 32-byte revision followed by a 16-byte branch, 48 bytes in all. 60 bytes
  // pass because the tail is ignored; 47 is one byte short.
  test_support::TempDir dir;
  struct Case {
    size_t size;
    bool ok;
  };
  for (Case c : {Case{48, true}, Case{60, true}, Case{47, false}, Case{0, false}}) {
    SCOPED_TRACE(c.size);
    std::vector<uint8_t> bytes(c.size);
    // Each byte equals its own offset, so the checks below show where the split falls: the
    // revision covers 0 to 31 and the branch 32 to 47.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    const auto path = dir / "current";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read back.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto r = block_on(anchor::deserialize_migrate_old(path));
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->first.bytes[0], 0);
      EXPECT_EQ(r->first.bytes[31], 31);
      EXPECT_EQ(r->second.bytes[0], 32);
      EXPECT_EQ(r->second.bytes[15], 47);
    } else {
      EXPECT_EQ(r.error().kind(), vorn_base::io_error::ErrorKind::UnexpectedEof);
      EXPECT_NE(r.error().to_string().find("anchor file ended before the anchor length"), std::string::npos);
    }
  }
  // A missing file keeps its own error kind, so callers can tell "no legacy anchor" from a damaged
  // one.
  auto missing = block_on(anchor::deserialize_migrate_old(dir / "absent"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), vorn_base::io_error::ErrorKind::NotFound);
}

// --- ids ---

TEST(InstanceIdFile, ShortFileFailsLongFileKeepsFirst16) {
  test_support::TempDir dir;
  // One byte less than an id needs.
  write_bytes(dir / "short", 15);
  EXPECT_FALSE(InstanceId::read_from_file(dir / "short"));
  // Four bytes more than an id; the read takes the first 16 and ignores the rest.
  write_bytes(dir / "long", 20, 0x11);
  auto id = InstanceId::read_from_file(dir / "long");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, instance_id_of(0x11));
  EXPECT_FALSE(InstanceId::read_from_file(dir / "absent"));

  // Replacing a longer file leaves exactly the 16 bytes and no scratch file.
  ASSERT_TRUE(block_on(InstanceId::write_to_file(dir / "long", instance_id_of(0x22))));
  EXPECT_EQ(fs::file_size(dir / "long"), 16u);
  EXPECT_EQ(*InstanceId::read_from_file(dir / "long"), instance_id_of(0x22));
  EXPECT_FALSE(fs::exists(dir / "long.tmp"));
}

TEST(InstanceIdUuid, Version7LayoutAndOrder) {
  std::array<uint8_t, 10> random;
  // With all random bits set, the version and variant checks pass only if those bits are
  // overwritten after the random bytes are placed.
  random.fill(0xFF);
  auto early = util::uuid::v7_from(0x0102030405FFull, random);
  // The timestamp fills bytes 0 to 5, most significant first: 0x0102030405FF starts with 0x01 and
  // ends with 0xFF.
  EXPECT_EQ(early[0], 0x01);
  EXPECT_EQ(early[5], 0xFF);
  EXPECT_EQ(early[6] >> 4, 7);
  EXPECT_EQ(early[8] >> 6, 2);
  // One millisecond later but with the smallest random part, so the order must come from the
  // timestamp. Bytes 4 and 5 go from 05 FF to 06 00, which sorts later only in big-endian order.
  random.fill(0);
  auto later = util::uuid::v7_from(0x010203040600ull, random);
  EXPECT_LT(early, later);
  auto fresh = InstanceId::new_v7();
  EXPECT_EQ(fresh.bytes[6] >> 4, 7);
  // Sixteen bytes print as 32 hex digits without dashes, and parse accepts that same form.
  EXPECT_EQ(fresh.to_string().size(), 32u);
  EXPECT_EQ(InstanceId::parse(fresh.to_string()), fresh);
}

// --- registrations ---

TEST(InstanceRegistration, SamePathRetiresOlderInstance) {
  // Instance a gets a registration and all three anchors, then b registers the same folder.
  // Everything of a must be zeroed, or a would go on counting as a working copy that b has
  // replaced.
  Repo repo;
  const InstanceId a = instance_id_of(0xA1);
  const InstanceId b = instance_id_of(0xB2);
  auto ctx_a = repo.context(a);
  ASSERT_TRUE(block_on(register_instance(ctx_a, repo.tree().string(), a)));
  ASSERT_TRUE(block_on(store_current_anchor_branch(ctx_a, context_of(5))));
  ASSERT_TRUE(block_on(store_current_anchor(ctx_a, filled_hash(6))));
  ASSERT_TRUE(block_on(store_staged_anchor(ctx_a, filled_hash(7))));
  ASSERT_FALSE(repo.load(instance_key(a)).is_zero());

  // The same folder written differently still names the same path.
  const std::string spelled = repo.root.path().string() + "//./tree";
  auto ctx_b = repo.context(b);
  ASSERT_TRUE(block_on(register_instance(ctx_b, spelled, b)));
  ASSERT_TRUE(block_on(store_current_anchor_branch(ctx_b, context_of(8))));
  // Each anchor kind is checked, since one left behind would still name a branch or revision for a
  // retired instance.
  for (auto name : {kAnchorCurrent, kAnchorCurrentBranch, kAnchorStaged})
    EXPECT_TRUE(repo.load(anchor_key(name, a)).is_zero()) << name;
  EXPECT_TRUE(repo.load(instance_key(a)).is_zero());
  EXPECT_FALSE(repo.load(instance_key(b)).is_zero());
  EXPECT_FALSE(repo.load(anchor_key(kAnchorCurrentBranch, b)).is_zero());

  auto listed = block_on(list_instances(ctx_b));
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].instance_id, b);
  // The listed path is the cleaned one, although b registered with the "//./" spelling.
  EXPECT_EQ((*listed)[0].path, repo.tree().string());
  EXPECT_GT((*listed)[0].created, 0u);

  // A path differing in letter case is another working copy.
  const InstanceId c = instance_id_of(0xC3);
  std::string upper = repo.tree().string();
  // Turns "tree" into "treE". Paths are compared with case, so registering c must leave b in
  // place.
  upper.back() = static_cast<char>(std::toupper(upper.back()));
  ASSERT_TRUE(block_on(register_instance(repo.context(c), upper, c)));
  EXPECT_FALSE(repo.load(instance_key(b)).is_zero());
}

// Covers three writing calls. Registering and storing an anchor return an error, while
// remove_instance_keys has no error to give and answers false; in each case the store must stay as
// it was.
TEST(InstanceRegistration, ReadOnlyContextWritesNothing) {
  Repo repo;
  const InstanceId a = instance_id_of(0xA1);
  auto r = block_on(register_instance(repo.context(a, /*writable=*/false), repo.tree().string(), a));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Operation requires write access");
  EXPECT_TRUE(repo.load(instance_key(a)).is_zero());

  // Written through a writable context, so the refused removal has something it could have zeroed.
  repo.register_at(a, repo.tree().string(), 5);
  EXPECT_FALSE(block_on(remove_instance_keys(repo.context(a, false), a)));
  EXPECT_FALSE(repo.load(instance_key(a)).is_zero());
  auto store = block_on(store_current_anchor(repo.context(a, false), filled_hash(1)));
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().to_string(), "Operation requires write access");
}

TEST(InstanceRecovery, NewestRegistrationAtTheCleanedPathWins) {
  Repo repo;
  const std::string path = repo.tree().string();
  // The searched path ends in "/." and cleans to the same folder as the plain and "//" forms. That
  // leaves 0x10 at time 100 and 0x20 and 0x30 at 200, and the tie goes to the greater id, 0x30.
  // The two later entries would win on time alone but are ruled out by path and by id.
  repo.register_at(instance_id_of(0x10), path, 100);
  repo.register_at(instance_id_of(0x20), path + "//", 200);
  repo.register_at(instance_id_of(0x30), path, 200);  // same time, greater id bytes
  repo.register_at(instance_id_of(0x40), path + "-other", 900);
  repo.register_at(instance_id_of(0x00), path, 999);  // malformed id: never found
  auto found = block_on(recover_instance_id(repo.repository_id, repo.mutable_store, repo.immutable, path + "/."));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, instance_id_of(0x30));
  EXPECT_FALSE(block_on(recover_instance_id(repo.repository_id, repo.mutable_store, repo.immutable, "/nowhere")));
}

TEST(InstanceRecovery, MalformedEntriesReadAsDefaults) {
  Repo repo;
  auto ctx = repo.context(instance_id_of(1));
  // Three kinds of bad field in one blob: an id that does not parse, a path stored as a number,
  // and no creation time at all. Loading succeeds with defaults, so one damaged entry does not
  // fail a whole listing.
  metadata::Metadata blob;
  (void)blob.set_string("instance-id", "not hex");
  (void)blob.set_u64("path", 7);
  auto hash = block_on(metadata::Metadata::serialize(blob, ctx));
  ASSERT_TRUE(hash);
  auto loaded = block_on(load_instance_metadata(ctx, *hash));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_TRUE(loaded->instance_id.is_zero());
  EXPECT_EQ(loaded->path, "");
  EXPECT_EQ(loaded->created, 0u);
}

// --- anchors ---

TEST(InstanceAnchors, CurrentAnchorSources) {
  // The steps share one repository and build on each other: no record at all, another instance's
  // record, a short file, a full file, then a branch key. Reordering them would change which
  // source answers.
  Repo repo;
  const InstanceId a = instance_id_of(0xA1);
  auto ctx = repo.context(a);
  // No record of the repository at all: the id names none of this store.
  auto unknown = block_on(load_current_anchor(ctx));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is<leaf::RepositoryNotFound>()) << unknown.error().to_string();
  EXPECT_EQ(unknown.error().to_string(),
            "Repository not found: " + repo.repository_id.to_string() + " (the store holds no record of it)");

  // Once the store holds any record of it, a missing anchor is only that.
  repo.register_at(instance_id_of(0xB2), "/elsewhere", 7);
  auto none = block_on(load_current_anchor(ctx));
  ASSERT_FALSE(none);
  EXPECT_FALSE(none.error().is<leaf::RepositoryNotFound>());
  EXPECT_EQ(none.error().to_string(), "anchor branch is missing");

  // One byte short of an anchor. A plain load treats such a file as no anchor, whereas migration
  // refuses to open on it.
  write_bytes(repo.dot() / "current", 47);
  auto short_file = block_on(load_current_anchor(ctx));
  ASSERT_FALSE(short_file);
  EXPECT_EQ(short_file.error().to_string(), "anchor branch is missing");

  write_bytes(repo.dot() / "current", 48, 0x44);
  auto legacy = block_on(load_current_anchor(ctx));
  ASSERT_TRUE(legacy) << legacy.error().to_string();
  EXPECT_EQ(legacy->first, filled_hash(0x44));
  // Loading leaves the legacy file where it is; moving it into the store is left to the migration.
  EXPECT_TRUE(fs::exists(repo.dot() / "current"));

  // A branch key wins over the file, with the zero revision as it comes.
  ASSERT_TRUE(block_on(store_current_anchor_branch(ctx, context_of(9))));
  auto keyed = block_on(load_current_anchor(ctx));
  ASSERT_TRUE(keyed);
  // Only the branch key was stored, so the revision is zero. The 0x44 revision in the file must
  // not be mixed with the branch from the store.
  EXPECT_TRUE(keyed->first.is_zero());
  EXPECT_EQ(keyed->second, context_of(9));
  // A branch id fills bytes 0 to 15 of the 32-byte value; byte 16 is the first one past it and
  // must be zero.
  EXPECT_EQ(repo.load(anchor_key(kAnchorCurrentBranch, a)).bytes[16], 0);
}

TEST(InstanceAnchors, StagedAnchorSources) {
  Repo repo;
  auto ctx = repo.context(instance_id_of(0xA1));
  auto none = block_on(load_staged_revision(ctx));
  // Having nothing staged is a normal state: the call succeeds with an empty optional instead of
  // returning an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // File and key both hold a zero revision here, and neither may be reported as something staged.
  write_bytes(repo.dot() / "staged", 48, 0);
  ASSERT_TRUE(block_on(store_staged_anchor(ctx, Hash::zero())));
  auto zero = block_on(load_staged_revision(ctx));
  ASSERT_TRUE(zero);
  EXPECT_FALSE(*zero);
  // With the file gone the store is the only source left, so the value below comes from the key,
  // and deleting that key leaves nothing staged.
  fs::remove(repo.dot() / "staged");
  ASSERT_TRUE(block_on(store_staged_anchor(ctx, filled_hash(3))));
  // The first dereference unwraps the result, the second the optional inside it.
  EXPECT_EQ(**block_on(load_staged_revision(ctx)), filled_hash(3));
  ASSERT_TRUE(block_on(delete_staged_anchor(ctx)));
  EXPECT_FALSE(*block_on(load_staged_revision(ctx)));
}

TEST(InstanceAnchors, StoreErrorIsNotTakenForAbsence) {
  Repo repo;
  // Valid legacy files are present on purpose. Falling back to them after a failed load would
  // return 0x44 or 0x45, possibly an outdated anchor, and hide that the store could not be
  // reached.
  write_bytes(repo.dot() / "current", 48, 0x44);
  write_bytes(repo.dot() / "staged", 48, 0x45);
  auto ctx = repo.context(instance_id_of(0xA1), true, std::make_shared<UnreachableMutableStore>());
  auto current = block_on(load_current_anchor(ctx));
  ASSERT_FALSE(current);
  EXPECT_EQ(current.error().to_string(), "failed to load current anchor: Disconnected from server");
  auto staged = block_on(load_staged_revision(ctx));
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().to_string(), "failed to load staged anchor: Disconnected from server");
}

// --- migration of legacy files at a writing open ---

TEST(InstanceAnchorMigration, MovesFilesIntoTheStore) {
  Repo repo;
  const InstanceId a = instance_id_of(0xA1);
  auto ctx = repo.context(a);
  // Different fills show that each file lands under its own key: 0x44 under the current anchor and
  // 0x45 under the staged one.
  write_bytes(repo.dot() / "current", 48, 0x44);
  write_bytes(repo.dot() / "staged", 48, 0x45);
  auto r = block_on(register_instance_and_migrate_anchors(ctx));
  ASSERT_TRUE(r) << r.error().to_string();
  // The files must go once imported, so that the store is left as the one source of the anchor.
  EXPECT_FALSE(fs::exists(repo.dot() / "current"));
  EXPECT_FALSE(fs::exists(repo.dot() / "staged"));
  EXPECT_EQ(repo.load(anchor_key(kAnchorCurrent, a)), filled_hash(0x44));
  EXPECT_EQ(repo.load(anchor_key(kAnchorStaged, a)), filled_hash(0x45));
  // The same call also registers the instance; no separate register_instance is needed.
  EXPECT_FALSE(repo.load(instance_key(a)).is_zero());
}

TEST(InstanceAnchorMigration, ShortFiles) {
  // A short current file stops the open, since the working copy's position would be lost, while a
  // short staged file is passed over. Either way the file stays on disk and its content is not
  // destroyed.
  struct Case {
    const char* name;
    size_t current;  // 0: no file
    size_t staged;
    const char* error;  // empty: the open goes on
  };
  for (Case c :
       {Case{"short current", 47, 0, "Failed to deserialize repository anchor: "},
        Case{"tiny current", 10, 0, "Failed to deserialize repository anchor: "}, Case{"short staged", 0, 10, ""}}) {
    SCOPED_TRACE(c.name);
    // A fresh repository per case keeps files and keys of one case out of the next.
    Repo repo;
    // Size 0 skips the write, so the file is absent, not empty; an empty file would count as a
    // short one.
    if (c.current) write_bytes(repo.dot() / "current", c.current);
    if (c.staged) write_bytes(repo.dot() / "staged", c.staged);
    auto r = block_on(register_instance_and_migrate_anchors(repo.context(instance_id_of(0xA1))));
    if (*c.error) {
      ASSERT_FALSE(r);
      // rfind limited to position 0 is a starts-with test: the fixed prefix is checked and the
      // underlying cause after it may vary.
      EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u) << r.error().to_string();
      EXPECT_TRUE(fs::exists(repo.dot() / "current"));
    } else {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_TRUE(fs::exists(repo.dot() / "staged"));
    }
  }
}

}  // namespace
}  // namespace vorn_revision::instance
