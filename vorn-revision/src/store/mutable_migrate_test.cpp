/*
 * Builds initial-layout stores byte by byte, converts them, and checks the outcome both in the raw
 * files and through a reopened store. A case first calls lay_out(), which writes the bucket files
 * and then "version", and after that runs migrate() or upgrade(). The stored_ helpers serialize
 * into the same in-memory content store that the conversion reads, so their values are found
 * locally, while an invented hash has to be asked about. A fake server receives those questions
 * and counts them.
 */
#include "vorn-revision/src/store/mutable_migrate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/fakes/fake_revision_remote.h"
#include "tests/support/temp_dir.h"
#include "vorn-revision/src/metadata.h"
#include "vorn-revision/src/repository/write_token.h"
#include "vorn-revision/src/state/state.h"
#include "vorn-revision/src/store/keys.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-revision/src/test_context.h"
#include "vorn-storage/src/local/mutable_store/bucket.h"
#include "vorn-storage/src/local/mutable_store/store.h"

namespace vorn_revision::store::mutable_upgrade {
namespace {

namespace fs = std::filesystem;
namespace ms = vorn_storage::local::mutable_store;
using quorrel_fakes::FakeRevisionRemote;
using repository::context::RemoteState;
using repository::context::RepositoryContext;
using repository::context::SharedContext;
using vorn_base::types::Context;
using vorn_base::types::Hash;
using vorn_base::types::Partition;
using vorn_revision::metadata::Metadata;

Partition repository_id() {
  Partition id;
  id.bytes.fill(0x3c);
  return id;
}

Context branch_id() {
  Context id;
  id.bytes.fill(0x42);
  return id;
}

// Records of a repository are filed under its own 16 id bytes used as the context, so the bytes
// carry over unchanged.
Context as_context(const Partition& p) {
  Context c;
  c.bytes = p.bytes;
  return c;
}

// Fills bytes 0 to 15 and leaves 16 to 31 as a default Hash has them, which is zero. That empty
// upper half is what sets an id value apart from a content hash in the conversion.
Hash id_value(std::span<const uint8_t, 16> id) {
  Hash h;
  std::memcpy(h.bytes.data(), id.data(), 16);
  return h;
}

Hash filled(uint8_t byte) {
  Hash h;
  h.bytes.fill(byte);
  return h;
}

// The caller must have sized `out` to at least at + 4 bytes; nothing is grown here.
void put_u32(std::vector<uint8_t>& out, size_t at, uint32_t v) { std::memcpy(out.data() + at, &v, 4); }

// A bucket file as the given layout wrote it: header, index by (key, context), entries.
std::vector<uint8_t> bucket_file(std::vector<ms::MutableStoreEntry> entries, uint32_t version) {
  // Positions are sorted rather than entries: the entries stay in the order given and the index
  // tells in which order to read them. Entries with keys 0x52.. and 0x51.., in that order, give
  // the index {1, 0}.
  std::vector<uint32_t> order(entries.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (int k = std::memcmp(entries[a].key.bytes.data(), entries[b].key.bytes.data(), 32); k != 0) return k < 0;
    return std::memcmp(entries[a].context.bytes.data(), entries[b].context.bytes.data(), 16) < 0;
  });
  // Each entry takes a 4-byte index slot and 80 bytes of context (16), key (32) and value (32).
  // Two entries make 16 + 8 + 160 = 184 bytes, with the first entry at offset 24. Header bytes not
  // set below stay zero.
  std::vector<uint8_t> out(16 + 4 * entries.size() + 80 * entries.size());
  put_u32(out, 0, version);
  put_u32(out, 8, static_cast<uint32_t>(entries.size()));
  for (size_t i = 0; i < order.size(); ++i) put_u32(out, 16 + 4 * i, order[i]);
  std::memcpy(out.data() + 16 + 4 * entries.size(), entries.data(), 80 * entries.size());
  return out;
}

void write_bytes(const fs::path& path, std::span<const uint8_t> bytes) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so the file is flushed and closed by the end of this statement and
  // can be read back at once.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A missing or short file reads as 0, which matches none of the versions the tests expect (1, 2 or
// 3), so an absent file fails the comparison instead of passing it.
uint32_t u32_at(const fs::path& path) {
  auto bytes = read_bytes(path);
  uint32_t v = 0;
  if (bytes.size() >= 4) std::memcpy(&v, bytes.data(), 4);
  return v;
}

struct Record {
  std::string what;
  Context context;
  Hash key;  // untyped, as the initial layout stored it
  Hash value;
  uint32_t expected_type;
};

// A store directory in the initial layout, beside the content store and a
// server the migration asks about values it does not hold.
class MutableMigration : public ::testing::Test {
 protected:
  void SetUp() override {
    store_dir = scratch.path() / "mutable";
    fs::create_directories(store_dir);
    auto connected = testing::run_command(remote->connect(
        protocol::ConnectRequest{.remote_url = "vorns://fake/team/scene", .partition = repository_id()}));
    // A fatal failure here makes the test framework skip the test body, so no case runs with an
    // empty connection.
    ASSERT_TRUE(connected);
    connection = *connected;
  }

  // A context with no remote whose mutable store is a null one: what is serialized through it
  // lands in `immutable`, and the store directory under test stays untouched.
  SharedContext writer() const {
    auto made =
        RepositoryContext::new_with_state(std::nullopt, immutable, std::make_shared<testing::NullMutableStore>(),
                                          repository_id(), {}, RemoteState::no_remote(), nullptr, nullptr);
    made = std::move(made).with_write_token(repository::write_token::RepositoryWriteToken::without_guard());
    return std::make_shared<const RepositoryContext>(std::move(made));
  }

  // The optional fields decide the kind: with `protect` the record is expected to become type 1,
  // with `default_branch` type 4, and with neither type 0. The checks are the non-fatal sort
  // because a fatal one cannot be used in a function that returns a value; a failed write yields
  // zero.
  Hash stored_metadata(const std::map<std::string, std::string>& strings, std::optional<bool> protect,
                       std::optional<Context> default_branch) {
    Metadata record;
    for (const auto& [k, v] : strings) EXPECT_TRUE(record.set_string(k, v));
    if (protect) {
      EXPECT_TRUE(record.set_bool("protect", *protect));
    }
    if (default_branch) {
      EXPECT_TRUE(record.set_context("default-branch", *default_branch));
    }
    auto written = testing::run_command(Metadata::serialize(record, writer()));
    EXPECT_TRUE(written);
    return written ? *written : Hash::zero();
  }

  Hash stored_state() {
    auto state = state::State::new_empty();
    state->set_revision_number(3);
    state->mark_dirty();
    auto written = testing::run_command(state->serialize(writer()));
    EXPECT_TRUE(written);
    return written ? *written : Hash::zero();
  }

  // Writes the records into their initial-layout bucket files and "version" = 1.
  void lay_out(const std::vector<Record>& records) {
    // Grouped first and written once per bucket, because writing record by record would replace
    // the file and lose earlier records that share key bytes 0 and 1.
    std::map<std::pair<uint8_t, uint8_t>, std::vector<ms::MutableStoreEntry>> buckets;
    for (const auto& r : records) buckets[{r.key.bytes[0], r.key.bytes[1]}].push_back({r.context, r.key, r.value});
    for (const auto& [at, entries] : buckets) {
      write_bytes(ms::format_bucket_path(store_dir, at.first, at.second), bucket_file(entries, 1));
    }
    const uint8_t one[4] = {1, 0, 0, 0};
    write_bytes(store_dir / "version", one);
  }

  std::expected<void, MutableStoreError> migrate() {
    return testing::run_command(migrate_initial_to_typed(store_dir, connection, immutable));
  }

  // The store as the next open sees it.
  std::shared_ptr<ms::LocalMutableStore> reopen() {
    // The open takes the parent directory and finds "mutable" below it, while migrate() is handed
    // store_dir itself.
    auto opened =
        testing::block_on(ms::LocalMutableStore::new_claimed(scratch.path(), immutable, ms::MutableStoreOptions{}));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().to_string());
    return opened ? opened->first : nullptr;
  }

  test_support::TempDir scratch;
  fs::path store_dir;
  // Shared by writer(), migrate() and reopen(); a separate store for the conversion would turn
  // every locally held value into a server question.
  std::shared_ptr<vorn_storage::immutable_store::ImmutableStore> immutable = testing::memory_immutable_store();
  std::shared_ptr<FakeRevisionRemote> remote = std::make_shared<FakeRevisionRemote>();
  protocol::SharedConnection connection;
};

TEST_F(MutableMigration, EveryRecordGetsTheKeyTypeItsValueShows) {
  const Partition repo = repository_id();
  const Context repo_context = as_context(repo);
  const Hash branch_metadata = stored_metadata({{"description", "both"}}, true, std::nullopt);
  const Hash repository_metadata = stored_metadata({{"description", "a scene"}}, std::nullopt, branch_id());
  const Hash plain_metadata = stored_metadata({{"message", "neither"}}, std::nullopt, std::nullopt);
  const Hash head = stored_state();
  ASSERT_NE(head, Hash::zero());
  // Eight bytes of number and zeros after them: not content, and not an id that a metadata record
  // belongs to.
  Hash number;
  number.bytes[0] = 0x10;
  number.bytes[7] = 0x01;
  Hash unknown_id;
  unknown_id.bytes.fill(0);
  std::memset(unknown_id.bytes.data(), 0x77, 16);

  // The rows depend on each other. The name records get types 2 and 5 because the first two rows
  // supply the metadata records of the ids they hold; without those rows both would fall to 0, as
  // the unknown id does.
  const std::vector<Record> records = {
      {"branch metadata (branch keys checked first)", repo_context,
       keys::branch_key("branch-metadata", repo, branch_id()).hash, branch_metadata, 1},
      {"repository metadata", repo_context, keys::repository_key("repository-metadata", repo).hash, repository_metadata,
       4},
      {"branch name -> id", repo_context, keys::branch_name_key("main").hash, id_value(branch_id().bytes), 2},
      {"repository name -> id", repo_context, keys::repository_name_key("team/scene").hash, id_value(repo.bytes), 5},
      {"branch head", repo_context, filled(0x51), head, 3},
      {"metadata of neither kind", repo_context, filled(0x52), plain_metadata, 0},
      {"an 8-byte number", repo_context, filled(0x53), number, 0},
      {"an id nothing names", repo_context, filled(0x54), unknown_id, 0},
      {"a hash held nowhere", repo_context, filled(0x55), filled(0x99), 0},
  };
  lay_out(records);

  ASSERT_TRUE(migrate());
  EXPECT_EQ(u32_at(store_dir / "version"), 2u);
  // Only the hash held nowhere has bytes 16-31 set and is not local: one server question.
  EXPECT_EQ(remote->session_calls(), 1);

  auto store = reopen();
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->needs_upgrade());
  for (const auto& r : records) {
    SCOPED_TRACE(r.what);
    // The type goes into key byte 2, while the path comes from bytes 0 and 1, so a converted
    // record is still found in the file of its untyped key.
    const fs::path file = ms::format_bucket_path(store_dir, r.key.bytes[0], r.key.bytes[1]);
    EXPECT_EQ(u32_at(file), 3u) << "rewritten buckets carry the current layout";
    // Takes the untyped key and folds the type in itself. A record converted to another type than
    // expected has a different key and fails to load here.
    auto typed = testing::run_command(store->load_typed(r.context, r.key, r.expected_type));
    ASSERT_TRUE(typed) << typed.error().to_string();
    EXPECT_EQ(*typed, r.value);
  }
}

TEST_F(MutableMigration, AnInterruptedMigrationKeepsTheBucketsItAlreadyWrote) {
  const Context repo_context = as_context(repository_id());
  Hash number;
  number.bytes[0] = 5;
  // Written by a migration that was cut short: key type byte already 0x03.
  Hash done_key = filled(0x60);
  done_key.bytes[2] = 0x03;
  const auto done_file = ms::format_bucket_path(store_dir, 0x60, 0x60);
  const auto done_bytes = bucket_file({{repo_context, done_key, number}}, 3);
  // This also sets "version" to 1, so the store counts as unconverted although the other bucket
  // already carries layout 3.
  lay_out({{"left", repo_context, filled(0x61), number, 0}});
  write_bytes(done_file, done_bytes);

  ASSERT_TRUE(migrate());
  // Whole bytes are compared, so a key typed a second time or a reordered index would show.
  EXPECT_EQ(read_bytes(done_file), done_bytes);
  EXPECT_EQ(u32_at(ms::format_bucket_path(store_dir, 0x61, 0x61)), 3u);
  EXPECT_EQ(u32_at(store_dir / "version"), 2u);
}

TEST_F(MutableMigration, AnUnreadableBucketStopsBeforeAnythingIsWritten) {
  const Context repo_context = as_context(repository_id());
  Hash number;
  number.bytes[0] = 5;
  lay_out({{"kept", repo_context, filled(0x70), number, 0}});
  // Its group, 0x70, comes before the damaged 0x71, so a conversion that wrote each group as it
  // went could already have changed this file when it met the damage.
  const auto good = ms::format_bucket_path(store_dir, 0x70, 0x70);
  const auto good_bytes = read_bytes(good);
  // A header whose count disagrees with the file's size.
  std::vector<uint8_t> corrupt = bucket_file({{repo_context, filled(0x71), number}}, 1);
  // Seven entries would need 16 + 7 * 84 = 604 bytes, but the file has the 100 of a single entry.
  put_u32(corrupt, 8, 7);
  write_bytes(ms::format_bucket_path(store_dir, 0x71, 0x71), corrupt);

  auto failed = migrate();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().debug_string().find("deserialize failed"), std::string::npos)
      << failed.error().debug_string();
  EXPECT_EQ(u32_at(store_dir / "version"), 1u);
  EXPECT_EQ(read_bytes(good), good_bytes);
}

TEST_F(MutableMigration, UpgradeRunsOnlyForTheInitialLayoutAndNeedsAConnection) {
  // The value is a hash that is not held locally, so converting it takes a server question.
  lay_out({{"one", as_context(repository_id()), filled(0x21), filled(0x99), 0}});
  auto store = reopen();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->needs_upgrade());
  auto refused = testing::run_command(upgrade(store, std::nullopt, immutable));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Mutable store upgrade requires a remote connection");
  // The refusal must leave the store as it was, so that a later attempt with a connection can
  // still convert it.
  EXPECT_EQ(u32_at(store_dir / "version"), 1u);

  ASSERT_TRUE(testing::run_command(upgrade(store, connection, immutable)));
  EXPECT_EQ(u32_at(store_dir / "version"), 2u);
  // `store` was loaded under the initial layout; a second open shows what the files now say.
  auto again = reopen();
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->needs_upgrade());
  // Nothing to do for a typed store, connection or not.
  EXPECT_TRUE(testing::run_command(upgrade(again, std::nullopt, immutable)));
}

}  // namespace
}  // namespace vorn_revision::store::mutable_upgrade
