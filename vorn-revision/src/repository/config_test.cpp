/*
 * Pins down how a repository's config.toml is parsed, written, saved, loaded and validated, down
 * to exact error text and output bytes. The larger tests are tables of named cases run in a loop,
 * with a trace that names the failing case. `read` parses text held in memory, while the save and
 * load tests work on real files in a temporary directory and drive the asynchronous calls through
 * `run_async`. Two of the writer tests also read their output back, so a change to the reader or
 * the writer alone tends to show up here.
 */
#include "vorn-revision/src/repository/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"
#include "vorn-base/src/test_util.h"
#include "vorn-revision/src/util/config.h"

namespace vorn_revision::repository::config {
namespace {

namespace fs = std::filesystem;
using vorn_base::testing::run_async;

// Parses under the fixed name "config.toml", which is why the refusal test can use a constant
// prefix. The error is flattened to text, so the tables compare messages and not error types.
std::expected<RepositoryConfig, std::string> read(const std::string& text) {
  // The span borrows the bytes of `text` without copying them, so the caller's string has to live
  // through the call.
  auto parsed = util::config::parse<RepositoryConfig>(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), "config.toml");
  if (!parsed) return std::unexpected(parsed.error().to_string());
  return std::move(*parsed);
}

// Binary mode keeps line endings untranslated, so comparisons with the writer's output are exact
// to the byte. A file that can't be opened yields an empty string, the same as an empty file.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A duplicate is reported under the primary name even when the text used the alias:
// `[global_store_to_use]` with both path keys is refused as key `shared_store_to_use`. Positions
// count from 1 and point at the value: `vfs_type = ` takes 11 characters, so a bad kind sits at
// column 12. An oversized integer fails in two ways: 18446744073709551616 is 2^64, one past the
// u64 range, and is refused as the wrong type, while a number beyond 128 bits is refused as an
// overflow.
TEST(RepositoryConfigFile, ReaderRefusals) {
  const std::string prefix = "failed to parse config config.toml: ";
  struct Case {
    std::string name;
    std::string text;
    // Text that has to occur somewhere in the message. Several cases stop before the "at line"
    // part, and those leave the position unchecked.
    std::string refusal;
  } cases[] = {
      {"alias and primary section", "[shared_store_to_use]\n[global_store_to_use]\n",
       "duplicate field `shared_store_to_use`"},
      {"alias and primary key", "[shared_store_to_use]\nuse_shared_store = true\nuse_global_store = false\n",
       "duplicate field `use_shared_store` for key `shared_store_to_use` at line 1, column 1"},
      {"alias and primary path", "[global_store_to_use]\nshared_store_path = \"/a\"\nglobal_store_path = \"/b\"\n",
       "duplicate field `shared_store_path` for key `shared_store_to_use`"},
      {"vfs without its kind", "[vfs]\n", "missing field `vfs_type` for key `vfs` at line 1, column 1"},
      {"kind in the wrong case", "[vfs]\nvfs_type = \"razu\"\n",
       "unknown variant `razu`, expected `None` or `Razu` for key `vfs.vfs_type` at line 2, column 12"},
      {"kind as a number", "[vfs]\nvfs_type = 1\n",
       "wanted string or table for key `vfs.vfs_type` at line 2, column 12"},
      {"kind as an array", "[vfs]\nvfs_type = [\"Razu\"]\n", "wanted string or table for key `vfs.vfs_type`"},
      {"kind table empty", "[vfs]\nvfs_type = {}\n", "wanted exactly 1 element, found 0 elements"},
      {"kind table of two", "[vfs]\nvfs_type = { None = {}, Razu = {} }\n",
       "wanted exactly 1 element, more than 1 element"},
      {"kind table naming no kind", "[vfs]\nvfs_type = { razu = {} }\n",
       "unknown variant `razu`, expected `None` or `Razu` for key `vfs.vfs_type`"},
      {"kind table non-empty", "[vfs]\nvfs_type = { Razu = { a = 1 } }\n", "expected empty table"},
      {"kind array non-empty", "[vfs]\nvfs_type = { Razu = [1] }\n", "expected empty array"},
      {"kind value of another type", "[vfs]\nvfs_type = { Razu = 1 }\n", "expected table, found integer"},
      {"negative size", "[store]\nmax_size = -1\n",
       "invalid value: integer `-1`, expected u64 for key `store.max_size` at line 2, column 12"},
      {"size beyond 64 bits", "[store]\nmax_size = 18446744073709551616\n",
       "invalid type: integer `18446744073709551616` as u128, expected u64 for key `store.max_size`"},
      {"size beyond 128 bits", "[store]\nmax_size = 1000000000000000000000000000000000000000000\n",
       "integer number overflowed for key `store.max_size`"},
      {"float size", "[store]\nmax_size = 1.5\n", "invalid type: floating point `1.5`, expected u64"},
      {"string boolean", "[file]\ndirect_write = \"yes\"\n",
       "invalid type: string \"yes\", expected a boolean for key `file.direct_write`"},
      {"integer url", "remote_url = 5\n", "invalid type: integer `5`, expected a string for key `remote_url`"},
      {"section as a number", "file = 3\n", "invalid type: integer `3`, expected struct FileConfig for key `file`"},
      {"short store array", "store = [1, 2]\n",
       "invalid length 2, expected struct StoreConfig with 5 elements for key `store` at line 1, column 9"},
      {"long file array", "file = [true, false, true]\n",
       "invalid length 3, expected struct FileConfig with 2 elements for key `file`"},
      {"store array holding a string", "store = [1, \"2\", 3, 4, true]\n",
       "invalid type: string \"2\", expected u64 for key `store.eviction_delay`"},
      {"vfs as a date", "vfs = 1979-05-27\n", "missing field `vfs_type` for key `vfs`"},
      {"repeated key", "identity = \"a\"\nidentity = \"b\"\n", "cannot redefine existing string 'identity'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read(c.text);
    // Reading `error()` is only valid when the parse failed, so this has to be an ASSERT. It
    // leaves the whole test, so the remaining cases of the table don't run after an unexpected
    // success.
    ASSERT_FALSE(r);
    // `rfind` with position 0 can only match at the very start, which makes this a starts-with
    // check. The refusal below may match anywhere.
    EXPECT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
    EXPECT_NE(r.error().find(c.refusal), std::string::npos) << r.error();
  }
}

// Array sections are filled by position: `store = [1, 2, 3, 4, true]` gives capacity 1, eviction
// delay 2, size 3, compaction delay 4 and verify on. A date in place of `file` or `store` yields a
// present section with nothing set; the same for `vfs` is refused above, because its kind is
// mandatory. Unknown keys are skipped, yet their known section still counts as present: `[store]`
// holding only `shade` gives an empty StoreConfig, not a missing one.
TEST(RepositoryConfigFile, ReaderAcceptsEveryForm) {
  struct Case {
    std::string name;
    std::string text;
    RepositoryConfig expected;
  } cases[] = {
      {"empty", "", {}},
      {"aliases",
       "[global_store_to_use]\nuse_global_store = true\nglobal_store_path = \"/s\"\n",
       {.shared_store_to_use = SharedStoreToUseConfig{.use_shared_store = true, .shared_store_path = "/s"}}},
      {"kind", "[vfs]\nvfs_type = \"Razu\"\n", {.vfs = VfsConfig{.vfs_type = VfsType::Razu}}},
      {"kind as a table", "[vfs]\nvfs_type = { Razu = {} }\n", {.vfs = VfsConfig{.vfs_type = VfsType::Razu}}},
      {"kind as a table with an array", "[vfs]\nvfs_type = { None = [] }\n", {.vfs = VfsConfig{}}},
      {"sections as arrays",
       "vfs = [\"Razu\"]\nsync = [true]\nfile = [false, true]\nshared_store_to_use = [true, \"/s\"]\n",
       {.shared_store_to_use = SharedStoreToUseConfig{.use_shared_store = true, .shared_store_path = "/s"},
        .file = FileConfig{.direct_write = false, .flush_write = true},
        .vfs = VfsConfig{.vfs_type = VfsType::Razu},
        .sync = SyncConfig{.prefetch_tree = true}}},
      {"store as an array of its five values",
       "store = [1, 2, 3, 4, true]\n",
       {.store =
            StoreConfig{
                .max_capacity = 1, .eviction_delay = 2, .max_size = 3, .compaction_delay = 4, .verify_write = true}}},
      {"sections as dates",
       "file = 1979-05-27T07:32:00Z\nstore = 07:32:00\n",
       {.store = StoreConfig{}, .file = FileConfig{}}},
      {"every section",
       "[store]\nmax_capacity = 1\neviction_delay = 2\nmax_size = 3\ncompaction_delay = 4\nverify_write = true\n"
       "[file]\ndirect_write = false\nflush_write = true\n[vfs]\nvfs_type = \"None\"\n[sync]\nprefetch_tree = true\n",
       {.store =
            StoreConfig{
                .max_capacity = 1, .eviction_delay = 2, .max_size = 3, .compaction_delay = 4, .verify_write = true},
        .file = FileConfig{.direct_write = false, .flush_write = true},
        .vfs = VfsConfig{},
        .sync = SyncConfig{.prefetch_tree = true}}},
      {"beyond the signed range",
       "[store]\nmax_size = 9223372036854775808\n",
       {.store = StoreConfig{.max_size = 9223372036854775808ULL}}},
      {"unknown keys", "colour = \"red\"\n[store]\nshade = 1\n[other]\nx = 1\n", {.store = StoreConfig{}}},
      {"dotted keys", "file.direct_write = true\n", {.file = FileConfig{.direct_write = true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read(c.text);
    ASSERT_TRUE(r) << r.error();
    // The whole struct is compared, so a value that lands in the wrong field or section fails the
    // case too.
    EXPECT_EQ(*r, c.expected);
  }
}

// Checks the same bytes twice, once from `to_toml` and once from the saved file, so saving may add
// or translate nothing. The default store section leaves `verify_write` unset, which is why no
// line for it appears.
TEST(RepositoryConfigFile, WriterBytesForANewOfflineRepository) {
  RepositoryConfig config{
      .store = StoreConfig::default_section(),
      .file = FileConfig{.direct_write = false, .flush_write = false},
      .vfs = VfsConfig{.vfs_type = VfsType::None},
  };
  // Fixes the section order, one blank line between sections and none after the last.
  const std::string expected =
      "[store]\n"
      "max_capacity = 2000000\n"
      "eviction_delay = 30\n"
      "max_size = 10737418240\n"
      "compaction_delay = 50\n"
      "\n"
      "[file]\n"
      "direct_write = false\n"
      "flush_write = false\n"
      "\n"
      "[vfs]\n"
      "vfs_type = \"None\"\n";
  EXPECT_EQ(*config.to_toml(), expected);

  test_support::TempDir dir;
  const fs::path file = dir / "config.toml";
  auto saved = run_async(save_config(file, config));
  ASSERT_TRUE(saved) << saved.error().to_string();
  EXPECT_EQ(read_all(file), expected);
  // The loader is given the directory and finds `config.toml` in it by itself, so the name used
  // for saving above has to be that one.
  auto back = run_async(load_repository_config_from_dot_dir(dir.path()));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, config);
}

// Unset keys and absent sections leave no text, but a present section with nothing set still
// writes its header: `FileConfig{}` gives `[file]`, while an empty config gives an empty string.
// Top-level keys have to come before the first header, since TOML assigns a key after `[section]`
// to that section. Quotes inside strings are escaped.
TEST(RepositoryConfigFile, WriterLayout) {
  struct Case {
    std::string name;
    RepositoryConfig config;
    std::string text;
  } cases[] = {
      {"nothing", {}, ""},
      {"remote only", {.remote_url = "vorns://host/repo"}, "remote_url = \"vorns://host/repo\"\n"},
      {"bare file section", {.file = FileConfig{}}, "[file]\n"},
      {"every key",
       {.remote_url = "u",
        .identity = "Ann \"A\"",
        .shared_store_to_use = SharedStoreToUseConfig{.use_shared_store = true, .shared_store_path = "/s"},
        .store = StoreConfig{.verify_write = true},
        .sync = SyncConfig{.prefetch_tree = true}},
       "remote_url = \"u\"\nidentity = \"Ann \\\"A\\\"\"\n\n[shared_store_to_use]\nuse_shared_store = true\n"
       "shared_store_path = \"/s\"\n\n[store]\nverify_write = true\n\n[sync]\nprefetch_tree = true\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = c.config.to_toml();
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, c.text);
    // Reading the text back proves that the layout loses nothing, including the difference between
    // an absent and an empty section.
    auto back = read(*text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.config);
  }
}

// The parsed struct doesn't remember which spelling the file used, so loading and saving a file
// with the alias names changes its text but not its meaning.
TEST(RepositoryConfigFile, AliasesAreWrittenBackUnderTheirPrimaryNames) {
  auto r = read("[global_store_to_use]\nuse_global_store = true\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r->to_toml(), "[shared_store_to_use]\nuse_shared_store = true\n");
}

// 9223372036854775808 is 2^63, one more than the largest signed 64-bit integer. The reader takes
// it because the field is unsigned, but the writer refuses it, so a config that loads isn't
// certain to save.
TEST(RepositoryConfigFile, AValueReadBeyondTheSignedRangeCannotBeSaved) {
  auto r = read("[store]\nmax_size = 9223372036854775808\n");
  ASSERT_TRUE(r) << r.error();
  test_support::TempDir dir;
  const fs::path file = dir / "config.toml";
  // The temporary stream is closed at the end of this statement, so the old content is on file
  // before the save starts.
  std::ofstream(file) << "identity = \"old\"\n";
  auto saved = run_async(save_config(file, *r));
  ASSERT_FALSE(saved);
  const std::string message = saved.error().to_string();
  EXPECT_EQ(message.rfind("Failed to save config file: failed to format config " + file.string() + " as TOML: ", 0), 0u)
      << message;
  // A refused save has to leave the previous file as it was and no `.tmp` file beside it.
  EXPECT_EQ(read_all(file), "identity = \"old\"\n");
  EXPECT_FALSE(fs::exists(dir / "config.toml.tmp"));
}

// A missing file and an empty one both load as the default config, without an error. Only content
// that can't be parsed fails, and the message then carries the full path of the file.
TEST(RepositoryConfigFile, LoadingMissingEmptyAndBrokenFiles) {
  test_support::TempDir dir;
  const fs::path file = dir / "config.toml";
  auto missing = run_async(load_config(file));
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, RepositoryConfig{});
  // Opening the stream creates the file even though nothing is written, which turns the missing
  // case into the empty one.
  std::ofstream(file) << "";
  auto empty = run_async(load_config(file));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, RepositoryConfig{});
  // A `[vfs]` header without its kind is valid TOML but is refused for the missing field, so this
  // reaches the config reader's own checks.
  std::ofstream(file) << "[vfs]\n";
  auto broken = run_async(load_config(file));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is_internal());
  EXPECT_EQ(broken.error().to_string().rfind("Failed to load config file: failed to parse config " + file.string(), 0),
            0u)
      << broken.error().to_string();
}

// Unset capacity and size turn into 0, while unset delays keep the defaults of StoreOptions.
// Setting `verify_write` makes no difference to the options. Delays are converted from plain
// numbers to seconds, so 30 becomes `seconds(30)`.
TEST(RepositoryConfigFile, StoreOptions) {
  EXPECT_EQ(StoreConfig{}.to_options(), (StoreOptions{.max_capacity = 0, .max_size = 0}));
  EXPECT_EQ(StoreConfig{.verify_write = true}.to_options(), (StoreOptions{.max_capacity = 0, .max_size = 0}));
  EXPECT_EQ(StoreConfig::default_section().to_options(), (StoreOptions{.max_capacity = 2000000,
                                                                       .max_size = 10737418240ULL,
                                                                       .eviction_delay = std::chrono::seconds(30),
                                                                       .compaction_delay = std::chrono::seconds(50)}));
}

// Razu is accepted only when `use_shared_store` is explicitly true; false, unset and an absent
// section are all refused. A path isn't required, as the last case has none.
TEST(RepositoryConfigFile, Validate) {
  const VfsConfig razu{.vfs_type = VfsType::Razu};
  struct Case {
    std::string name;
    RepositoryConfig config;
    bool valid;
  } cases[] = {
      {"no vfs", {}, true},
      {"None", {.vfs = VfsConfig{}}, true},
      {"Razu without shared store", {.vfs = razu}, false},
      {"Razu with shared store off",
       {.shared_store_to_use = SharedStoreToUseConfig{.use_shared_store = false}, .vfs = razu},
       false},
      {"Razu with shared store unset", {.shared_store_to_use = SharedStoreToUseConfig{}, .vfs = razu}, false},
      {"Razu with shared store on",
       {.shared_store_to_use = SharedStoreToUseConfig{.use_shared_store = true}, .vfs = razu},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.config.validate();
    EXPECT_EQ(r.has_value(), c.valid);
    if (!r) {
      EXPECT_EQ(r.error().to_string(), "Using RAZU without using a shared store");
    }
  }
}

// The first dereference opens the result, the second the section inside it, so EXPECT_FALSE on a
// single one means "succeeded, but no section". Disabled wins over a true flag, Enabled wins over
// a false one, and Inherit follows the flag.
TEST(RepositoryConfigFile, SharedStoreChoiceOfANewRepository) {
  using M = VornSharedStoreMode;
  EXPECT_FALSE(*from_api_args(true, M::Disabled, "/x"));
  EXPECT_FALSE(*from_api_args(false, M::Inherit, "/x"));
  // A mode value outside those used above, combined with a false flag, gives no section instead of
  // an error.
  EXPECT_FALSE(*from_api_args(false, static_cast<M>(7), "/x"));
  // An empty path leaves `shared_store_path` unset and doesn't store an empty string.
  EXPECT_EQ(**from_api_args(false, M::Enabled, ""), SharedStoreToUseConfig{.use_shared_store = true});
  // The path is normalised before it is kept, so `/abs/./p` becomes `/abs/p`.
  EXPECT_EQ(**from_api_args(true, M::Inherit, "/abs/./p"),
            (SharedStoreToUseConfig{.use_shared_store = true, .shared_store_path = "/abs/p"}));
  auto relative = from_api_args(false, M::Enabled, "rel/dir");
  ASSERT_TRUE(relative && *relative);
  ASSERT_TRUE((*relative)->shared_store_path);
  // A relative path is stored as absolute, resolved against the working directory at the time of
  // the call.
  EXPECT_EQ(*(*relative)->shared_store_path, (fs::current_path() / "rel/dir").string());
}

}  // namespace
}  // namespace vorn_revision::repository::config
