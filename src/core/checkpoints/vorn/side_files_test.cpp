#include "src/core/checkpoints/vorn/side_files.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/core/checkpoints/vorn/engine_test_support.h"
#include "tests/support/expected.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::checkpoints::vorn::engine {
namespace {

const std::string kTryA(64, 'a');
const std::string kTryB = std::string(63, 'b') + "1";
const std::string kBase = std::string(64, 'c');

// What the program writes, whole.
std::string whole_record() {
  Variations v;
  v.checkpoints[kTryA] = {
      .set_id = "set-1", .set_label = "Chairs", .name = "oak", .base_id = kBase, .role = "variation"};
  v.checkpoints[kTryB] = {
      .set_id = "set-1", .set_label = "Chairs", .name = "pine", .base_id = kTryB, .role = "variation"};
  v.sets["set-1"] = {};
  return v.to_json().dump(2);
}

TEST(DamagedVariationsRecord, EachTryKeepsWhatIsLeftOfItsRecord) {
  const std::string whole = whole_record();
  struct Case {
    const char* name;
    std::string text;
    std::size_t tries;
    std::string a_set, a_base, b_set;
  };
  const std::string cut_in_b = whole.substr(0, whole.find(kTryB) + 64 + 20);
  const Case cases[] = {
      {"whole", whole, 2, "set-1", kBase, "set-1"},
      {"cut inside the second try", cut_in_b, 2, "set-1", kBase, ""},
      {"cut inside the first key", whole.substr(0, whole.find(kTryA) + 10), 0, "", "", ""},
      {"nothing", "", 0, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto named = tries_named_in(c.text);
    ASSERT_EQ(named.size(), c.tries);
    if (c.tries == 0) continue;
    EXPECT_EQ(named.at(kTryA).set_id, c.a_set);
    EXPECT_EQ(named.at(kTryA).set_label, "Chairs");
    EXPECT_EQ(named.at(kTryA).base_id, c.a_base);
    EXPECT_EQ(named.at(kTryA).role, "variation");
    EXPECT_EQ(named.at(kTryB).set_id, c.b_set);
  }
}

TEST(DamagedVariationsRecord, OnlyWhatReadsAsATryKeyOrAPlainValueCounts) {
  const std::string upper(64, 'A');
  const std::string text = fmt::format(
      R"({{"checkpoints": {{"{}": {{}}, "{}" : {{"setId": "a\"b", "setId" :	"second", "baseId": "short",)"
      R"( "baseId": "{}"}}, "{}": 3}}, "sets": {{"{}": {{}}}}}})",
      upper, kTryA, kBase, kTryB, std::string(64, 'd'));
  const auto named = tries_named_in(text);
  // Upper-case hex, a key whose value is no object and a key past "sets" are no tries.
  ASSERT_EQ(named.size(), 1u);
  // A value with an escape is passed over for the next plain one; a base
  // that is no id is passed over too.
  EXPECT_EQ(named.at(kTryA).set_id, "second");
  EXPECT_EQ(named.at(kTryA).base_id, kBase);
}

// A damaged record of megabytes: a value that never closes and one that runs
// the whole length are read in one pass.
TEST(DamagedVariationsRecord, AValueOfMegabytesIsReadWithoutRecursion) {
  const std::string long_value(4 << 20, 'x');
  const std::string open = fmt::format(R"({{"checkpoints": {{"{}": {{"setId": "{})", kTryA, long_value);
  auto named = tries_named_in(open);
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named.at(kTryA).set_id, "");
  named = tries_named_in(open + "\", \"setLabel\": \"L\"");
  EXPECT_EQ(named.at(kTryA).set_id, long_value);
  EXPECT_EQ(named.at(kTryA).set_label, "L");
  std::string many_keys;
  for (int i = 0; i < 50'000; ++i) many_keys += fmt::format("\"{:064x}\":{{\"setId\":\"s{}\"}},", i, i);
  named = tries_named_in("{\"checkpoints\":{" + many_keys);
  ASSERT_EQ(named.size(), 50'000u);
  EXPECT_EQ(named.at(fmt::format("{:064x}", 49'999)).set_id, "s49999");
}

// One bit of a text flipped where the text stays what its file holds
// there: a hex digit stays one ('0' and '1', 'b' and 'c', ...), a letter of
// a path stays a character of JSON text.
std::string one_bit_flipped(std::string text) {
  for (char& c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'b' && c <= 'e') || (c >= 'g' && c <= 'y')) {
      c = static_cast<char>(c ^ 0x01);
      return text;
    }
  }
  return text;
}

// A side record whose values disagree with the store, each one bit flipped
// so that the file still reads: the content hash recorded for a checkpoint
// the store holds whole (every restore of it would answer a mismatch), the
// scene project.json names (every restore would be refused) and its project
// id. The deep verify names the file, the checkpoint and what each side
// says, answers ok: false, and leaves the file as it is; the other records
// and every checkpoint stay listed.
TEST(SideRecordsAgainstTheStore, ADisagreementIsNamedAndNotRewritten) {
  struct Row {
    const char* name;
    // Changes the record; what the verify must say, besides the file.
    std::function<std::vector<std::string>(VornEngine&, const std::string& id, const std::string& older)> damage;
    fs::path (*file)(const VornEngine&, const std::string&);
  };
  const auto meta_file = [](const VornEngine& e, const std::string& id) {
    return paths::project_meta_path(e.root(), id);
  };
  const Row rows[] = {
      {"the scene project.json names",
       [](VornEngine& e, const std::string& id, const std::string&) {
         auto meta = nlohmann::ordered_json::parse(read_bytes(paths::project_meta_path(e.root(), id)));
         const std::string flipped = one_bit_flipped(meta["blend_path"].get<std::string>());
         meta["blend_path"] = flipped;
         put(paths::project_meta_path(e.root(), id), meta.dump(2));
         return std::vector<std::string>{
             fmt::format("names the scene {}, whose project id is {}, not this project's {}: every restore and "
                         "variation reset is refused (restore_project_unavailable)",
                         flipped, project_id(flipped), id)};
       },
       meta_file},
      {"the base a try's record names",
       [](VornEngine& e, const std::string& id, const std::string& older) {
         const VariationTag tag{.set_id = "set-7", .set_label = "Roofs", .base_id = older};
         auto message = commit_message(CheckpointKind::turn, "slate", std::nullopt, std::nullopt, 3,
                                       "2025-01-01T00:00:03+00:00", tag);
         EXPECT_TRUE(message.has_value());
         put(e.root() / "try.blend", "a try of slate");
         auto tried = e.commit_scene(id, e.root() / "try.blend", message.value_or(""));
         EXPECT_TRUE(tried.has_value());
         const std::string try_id = tried ? tried->id : std::string();
         e.record_content_hash(id, try_id, sha256_of("a try of slate"));
         Variations v;
         v.checkpoints[try_id] = {.set_id = "set-7",
                                  .set_label = "Roofs",
                                  .name = "slate",
                                  .base_id = one_bit_flipped(older),
                                  .role = "variation"};
         v.sets["set-7"] = {};
         EXPECT_TRUE(write_json_atomic(e.variations_path(id), v.to_json()).has_value());
         return std::vector<std::string>{fmt::format(
             "try {} is recorded in set set-7 on {}, while its commit records set set-7 on {}; it was left as it is",
             try_id, one_bit_flipped(older), older)};
       },
       [](const VornEngine& e, const std::string& id) { return e.variations_path(id); }},
      {"the project id project.json gives",
       [](VornEngine& e, const std::string& id, const std::string&) {
         auto meta = nlohmann::ordered_json::parse(read_bytes(paths::project_meta_path(e.root(), id)));
         const std::string flipped = one_bit_flipped(id);
         meta["project_id"] = flipped;
         put(paths::project_meta_path(e.root(), id), meta.dump(2));
         return std::vector<std::string>{
             fmt::format("gives the project id {}, while its folder and its scene "
                         "/scenes/records.blend are project {}: it was left as it is",
                         flipped, id)};
       },
       meta_file},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::TempDir dir;
    VornEngine eng(dir.path());
    const std::string id = project_id("/scenes/records.blend");
    ASSERT_OK(eng.ensure_repo(id, "/scenes/records.blend", std::nullopt));
    // A scene of several fragments, so that its content is a tree.
    std::string scene(600'000, '\0');
    for (std::size_t i = 0; i < scene.size(); ++i) scene[i] = static_cast<char>((i * 2654435761u) >> 13);
    const auto older = commit(eng, id, scene, CheckpointKind::turn, "older");
    const auto newer = commit(eng, id, scene + "roof", CheckpointKind::turn, "newer");
    eng.record_content_hash(id, older.id, sha256_of(scene));
    eng.record_content_hash(id, newer.id, sha256_of(scene + "roof"));
    auto whole = eng.verify(id, /*deep=*/true, /*heal=*/true);
    ASSERT_OK(whole);
    EXPECT_TRUE(whole->ok) << whole->detail.value_or("");

    const std::vector<std::string> said = row.damage(eng, id, older.id);
    const fs::path file = row.file(eng, id);
    std::set<std::string> made;
    for (const auto& c : eng.history_checkpoints(id).value_or(std::vector<Checkpoint>{})) made.insert(c.id);
    EXPECT_TRUE(made.contains(older.id) && made.contains(newer.id));
    const std::string damaged = read_bytes(file);
    for (int pass = 0; pass < 2; ++pass) {
      auto verified = eng.verify(id, /*deep=*/true, /*heal=*/true);
      ASSERT_OK(verified);
      EXPECT_FALSE(verified->ok) << pass;
      EXPECT_FALSE(verified->unrecoverable);
      const std::string detail = verified->detail.value_or("");
      EXPECT_NE(detail.find(file.string()), std::string::npos) << detail;
      for (const auto& text : said) EXPECT_NE(detail.find(text), std::string::npos) << text << "\n" << detail;
      EXPECT_EQ(detail.find(newer.id), std::string::npos) << "the other checkpoint is not named: " << detail;
      EXPECT_EQ(read_bytes(file), damaged) << "the record is left as it is";
    }
    auto listed = eng.history(id);
    ASSERT_OK(listed);
    std::set<std::string> seen;
    for (const auto& c : *listed) seen.insert(c.id);
    EXPECT_EQ(seen, made);
  }
}

// A recorded content hash that is not the scene's, while every fragment of
// the scene checks whole, is the record's fault: the verify writes it again
// from the scene the store gives back, keeps the record as it was, and says
// so once; the restore of that checkpoint then goes through the check.
TEST(SideRecordsAgainstTheStore, ARecordedContentHashOfWholeContentIsWrittenAgainFromTheStore) {
  test_support::TempDir dir;
  VornEngine eng(dir.path());
  const std::string id = project_id("/scenes/records.blend");
  ASSERT_OK(eng.ensure_repo(id, "/scenes/records.blend", std::nullopt));
  std::string scene(600'000, '\0');
  for (std::size_t i = 0; i < scene.size(); ++i) scene[i] = static_cast<char>((i * 2654435761u) >> 13);
  const auto older = commit(eng, id, scene, CheckpointKind::turn, "older");
  const auto newer = commit(eng, id, scene + "roof", CheckpointKind::turn, "newer");
  eng.record_content_hash(id, older.id, sha256_of(scene));
  eng.record_content_hash(id, newer.id, sha256_of(scene + "roof"));
  const fs::path file = paths::content_hashes_path(eng.root(), id);
  auto hashes = nlohmann::json::parse(read_bytes(file));
  const std::string flipped = one_bit_flipped(sha256_of(scene));
  hashes[older.id] = flipped;
  put(file, hashes.dump(2));
  const std::string damaged = read_bytes(file);

  auto verified = eng.verify(id, /*deep=*/true, /*heal=*/true);
  ASSERT_OK(verified);
  const std::string detail = verified->detail.value_or("");
  EXPECT_TRUE(verified->ok) << detail;
  EXPECT_TRUE(verified->healed) << detail;
  for (const std::string& said : {file.string(), older.id, flipped, sha256_of(scene), file.string() + ".damaged"})
    EXPECT_NE(detail.find(said), std::string::npos) << said << "\n" << detail;
  EXPECT_EQ(detail.find(newer.id), std::string::npos) << "the other checkpoint is not named: " << detail;
  auto now = nlohmann::json::parse(read_bytes(file));
  EXPECT_EQ(now[older.id], sha256_of(scene));
  EXPECT_EQ(now[newer.id], sha256_of(scene + "roof"));
  EXPECT_EQ(read_bytes(fs::path(file.string() + ".damaged")), damaged);
  EXPECT_TRUE(verify_restored_hash(eng, id, older.id, CopyHash(sha256_of(scene))).has_value());

  auto again = eng.verify(id, /*deep=*/true, /*heal=*/true);
  ASSERT_OK(again);
  EXPECT_TRUE(again->ok);
  EXPECT_EQ(again->detail.value_or("").find(file.string()), std::string::npos) << "told once: " << *again->detail;
}

}  // namespace
}  // namespace app_lib::core::checkpoints::vorn::engine
