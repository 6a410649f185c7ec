/*
 * Exercises loading, saving and locking of config files in a fresh temporary folder per test, with
 * LayerConfig as the record almost everywhere. The first group covers the generic file handling:
 * missing files, refusals, the temporary file beside the target and failures injected through
 * FaultHooks. The second covers the rules of layer.toml itself and the dry-run save. Coroutines
 * are driven to their result by run_async or run_command, so each step has finished before the
 * next check looks at the disk.
 */
#include "vorn-revision/src/util/config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "vorn-base/src/log.h"
#include "vorn-base/src/test_util.h"
#include "vorn-io/src/test_hooks.h"
#include "vorn-revision/src/test_command.h"
#include "vorn-revision/src/util/config/layer.h"

namespace vorn_revision::util::config {
namespace {

namespace fs = std::filesystem;
using layer::Layer;
using layer::LayerConfig;
using vorn_base::testing::run_async;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Success gives the word `loaded`, which matches none of the expected messages, so a load that
// should fail cannot pass unnoticed.
std::string load_error(const fs::path& p) {
  auto r = run_async(load<LayerConfig>(p));
  return r ? "loaded" : r.error().to_string();
}

// A hash is 64 hex digits and a partition 32; the `short hash` case below drops two digits to be
// refused.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');
const std::string kRepo = "0123456789abcdef0123456789abcdef";

// `extra` lands after `staged` with no header between, so a key it holds belongs to the same layer
// table.
std::string layer_text(std::string_view staged, std::string_view extra = "") {
  return "[[layers]]\ntarget_path = \"libs/ui\"\nsource_path = \"src\"\nrepository = \"" + kRepo + "\"\ncurrent = \"" +
         kHashA + "\"\nstaged = \"" + std::string(staged) + "\"\n" + std::string(extra);
}

TEST(ConfigFiles, MissingEmptyAndNonUtf8Files) {
  test_support::TempDir dir;
  const fs::path file = dir / "layer.toml";
  // Missing: the defaults, and nothing is created.
  auto missing = run_async(load<LayerConfig>(file));
  ASSERT_TRUE(missing) << missing.error().to_string();
  EXPECT_TRUE(missing->layers.empty());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // An empty file is valid TOML with no keys, so unlike a missing file it runs into the required
  // `layers`.
  write_all(file, "");
  EXPECT_EQ(load_error(file), "failed to parse config " + file.string() + ": missing field `layers`");

  // The bad bytes sit in a comment, which shows that the whole file must be UTF-8 and not just its
  // values.
  write_all(file, "layers = []\n# \xff\xfe\n");
  EXPECT_EQ(load_error(file), "config " + file.string() + " is not valid UTF-8");
}

TEST(ConfigFiles, TheRecoveryHintNamesALeftoverTemporaryFileOnly) {
  test_support::TempDir dir;
  const fs::path file = dir / "layer.toml";
  const fs::path temp = dir / "layer.toml.tmp";
  EXPECT_EQ(temp_path(file), temp);
  // The unclosed array forces a parse failure, since the hint is appended to an error message.
  write_all(file, "layers = [");
  const std::string parse_prefix = "failed to parse config " + file.string() + ": ";

  fs::create_directory(temp);  // a directory of that name gives no hint
  std::string message = load_error(file);
  EXPECT_EQ(message.rfind(parse_prefix, 0), 0u) << message;
  EXPECT_EQ(message.find("interrupted"), std::string::npos) << message;
  EXPECT_EQ(recovery_hint(file), "");

  fs::remove(temp);
  write_all(temp, "layers = []\n");
  const std::string hint = ", an interrupted save left " + temp.string() + " which may hold a recoverable copy";
  EXPECT_EQ(recovery_hint(file), hint);
  message = load_error(file);
  EXPECT_EQ(message.rfind(parse_prefix, 0), 0u) << message;
  EXPECT_TRUE(message.ends_with(hint)) << message;
  // The loader leaves the temporary file alone.
  EXPECT_EQ(read_all(temp), "layers = []\n");

  write_all(file, "\xc3");
  EXPECT_EQ(load_error(file), "config " + file.string() + " is not valid UTF-8" + hint);
}

TEST(ConfigFiles, AFileThatCannotBeReadIsAnErrorNotDefaults) {
  test_support::TempDir dir;
  const fs::path file = dir / "layer.toml";
  // A directory in the file's place exists but cannot be read as a file, which must not be
  // mistaken for a missing one.
  fs::create_directory(file);
  const std::string message = load_error(file);
  EXPECT_EQ(message.rfind("failed to read config " + file.string() + ": ", 0), 0u) << message;
}

TEST(ConfigFiles, SaveReplacesTheFileAndLeavesNoTemporaryFile) {
  test_support::TempDir dir;
  const fs::path file = dir / "layer.toml";
  // Leftovers of an earlier save must neither block the new one nor end up in the result.
  write_all(dir / "layer.toml.tmp", "stale, partly written");
  write_all(file, "layers = []\n");
  LayerConfig config;
  // The fields left out take their defaults, and the comparison below covers them: the hashes come
  // back equal and metadata comes back unset.
  config.layers.push_back(Layer{.target_path = "a", .source_path = "b"});
  auto saved = run_async(save(config, file));
  ASSERT_TRUE(saved) << saved.error().to_string();
  EXPECT_FALSE(fs::exists(dir / "layer.toml.tmp"));
  auto back = run_async(load<LayerConfig>(file));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, config);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::owner_read, fs::perms::owner_read);
}

TEST(ConfigFiles, SaveFailures) {
  test_support::TempDir dir;
  {
    // The parent folder does not exist and a plain save does not create it, unlike load_with_lock,
    // so writing the temporary file already fails.
    const fs::path file = dir / "missing" / "layer.toml";
    auto saved = run_async(save(LayerConfig{}, file));
    ASSERT_FALSE(saved);
    const std::string message = saved.error().to_string();
    EXPECT_EQ(message.rfind("failed to write config " + (dir / "missing" / "layer.toml.tmp").string() + ": ", 0), 0u)
        << message;
    EXPECT_TRUE(message.ends_with(", " + file.string() + " is unchanged")) << message;
  }
  {
    // A failed rename keeps the old file and the complete new text in the
    // temporary file, which the next load points at.
    const fs::path file = dir / "layer.toml";
    write_all(file, "layers = []\n");
    LayerConfig config;
    config.layers.push_back(Layer{.target_path = "x", .source_path = "y"});
    // Declared outside the block so that the result outlives the hooks, which are in force for the
    // save alone.
    std::optional<std::expected<void, SaveError>> saved;
    {
      vorn_io::testing::FaultHooks hooks;
      // Fails the way rename(2) does, with -1 and errno; EXDEV is its error for a move between
      // file systems.
      hooks.rename = [](const char*, const char*) {
        errno = EXDEV;
        return -1;
      };
      saved = run_async(save(config, file));
    }
    ASSERT_FALSE(*saved);
    const std::string temp = (dir / "layer.toml.tmp").string();
    EXPECT_EQ(saved->error().to_string().rfind("failed to rename " + temp + " onto " + file.string() + ": ", 0), 0u)
        << saved->error().to_string();
    EXPECT_TRUE(saved->error().to_string().ends_with(", the new configuration is in the temporary file"));
    EXPECT_EQ(read_all(file), "layers = []\n");
    EXPECT_EQ(read_all(temp), *config.to_toml());
    EXPECT_NE(recovery_hint(file), "");
  }
  {
    // Unwritable record: nothing is written.
    struct Unwritable {
      // from_toml is there to complete the record's interface; the save goes wrong in to_toml,
      // before any temporary file exists.
      static std::expected<Unwritable, std::string> from_toml(const toml::table&) { return Unwritable{}; }
      std::expected<std::string, std::string> to_toml() const { return std::unexpected(std::string("no form")); }
    };
    const fs::path file = dir / "other.toml";
    auto saved = run_async(save(Unwritable{}, file));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().to_string(), "failed to format config " + file.string() + " as TOML: no form");
    EXPECT_FALSE(fs::exists(dir / "other.toml.tmp"));
  }
}

TEST(ConfigFiles, AFailedFolderSyncIsAWarningAndTheSaveStands) {
  test_support::TempDir dir;
  const fs::path file = dir / "layer.toml";
  std::mutex mu;
  std::vector<std::string> warnings;
  // The sink holds references to mu and warnings, so it has to be removed before this test
  // returns; that is done ahead of the first ASSERT, which may return early.
  vorn_base::log::set_sink(std::make_shared<const vorn_base::log::Sink>(
      [&](vorn_base::log::Level level, std::string_view target, std::string_view message) {
        if (level != vorn_base::log::Level::Warn) return;
        std::lock_guard lock(mu);
        warnings.push_back(std::string(target) + ": " + std::string(message));
      }));
  std::expected<void, SaveError> saved;
  std::atomic<int> data_syncs{0};
  {
    vorn_io::testing::FaultHooks hooks;
    hooks.fsync = [](int fd) {
      struct ::stat st {};
      ::fstat(fd, &st);
      // Only a folder fails here; other descriptors get the real call, so the save itself goes
      // through.
      if (S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
      }
      return vorn_io::testing::FaultHooks::real().fsync(fd);
    };
    hooks.fdatasync = [&](int fd) {
      ++data_syncs;
      return vorn_io::testing::FaultHooks::real().fdatasync(fd);
    };
    saved = run_async(save(LayerConfig{}, file));
  }
  vorn_base::log::set_sink(nullptr);
  ASSERT_TRUE(saved) << saved.error().to_string();
  EXPECT_EQ(read_all(file), "layers = []\n");
  EXPECT_EQ(data_syncs.load(), 1);  // the temporary file's data reached the disk first
  std::lock_guard lock(mu);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind(
                "vorn_revision::util::config: saved config " + file.string() + " but could not sync its folder", 0),
            0u)
      << warnings[0];
}

TEST(ConfigFiles, LockedLoadCreatesTheFolderAndHoldsTheLockUntilDropped) {
  test_support::TempDir dir;
  const fs::path file = dir / "stores" / "layer.toml";
  auto locked = run_async(load_with_lock<LayerConfig>(file));
  ASSERT_TRUE(locked) << locked.error().to_string();
  EXPECT_TRUE(fs::exists(dir / "stores" / "layer.toml.lock"));
  // A held lock is not an error here: the attempt succeeds with an empty optional, so the result
  // and its content are checked separately.
  auto again = run_async(vorn_base::fs::lock::try_acquire_exact_path(dir / "stores" / "layer.toml.lock"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());  // held by our first lock
  { FSLock released = std::move(locked->second); }
  // The block above moved the lock into a local that died at its closing brace, so the same
  // attempt now gets it.
  auto after = run_async(vorn_base::fs::lock::try_acquire_exact_path(dir / "stores" / "layer.toml.lock"));
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->has_value());
}

// --- layer.toml -------------------------------------------------------------------------

TEST(LayerFile, ReaderCases) {
  test_support::TempDir dir;
  const fs::path file = dir / "layer.toml";
  // A refusal is searched for as a part of the message, because the file path comes before it and
  // a position may follow. In the `integer id` case the quoted id, 32 digits plus 2 quotes, is
  // replaced by a bare 5 to make a value of the wrong type. `duplicate key` is refused by the TOML
  // parser before any layer is read.
  struct Case {
    std::string name;
    std::string text;
    std::string refusal;  // empty: loads
  } cases[] = {
      {"empty list", "layers = []\n", ""},
      {"no layers key", "other = 1\n", "missing field `layers`"},
      {"one layer", layer_text(kHashB), ""},
      {"upper-case hex", layer_text(std::string(64, 'B')), ""},
      {"missing staged",
       "[[layers]]\ntarget_path = \"a\"\nsource_path = \"b\"\nrepository = \"" + kRepo + "\"\ncurrent = \"" + kHashA +
           "\"\n",
       "missing field `staged` for key `layers[0]`"},
      {"short hash", layer_text(std::string(62, 'b')), "Invalid string length for key `layers[0].staged`"},
      {"integer id", layer_text(kHashB).replace(layer_text(kHashB).find("\"" + kRepo + "\""), kRepo.size() + 2, "5"),
       "invalid type: integer `5`, expected a hex string or byte buffer for key `layers[0].repository`"},
      {"duplicate key", layer_text(kHashB, "staged = \"" + kHashB + "\"\n"), "cannot redefine existing"},
      {"layer as an array of its values",
       "layers = [[\"a\", \"b\", \"" + kRepo + "\", \"m\", \"" + kHashA + "\", \"" + kHashB + "\"]]\n",
       "invalid type: sequence, expected struct Layer for key `layers[0]`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(file, c.text);
    auto r = run_async(load<LayerConfig>(file));
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().to_string().find(c.refusal), std::string::npos) << r.error().to_string();
    }
  }
}

TEST(LayerFile, NothingStagedAndUnknownKeysDroppedOnSave) {
  test_support::TempDir dir;
  const fs::path file = dir / "layer.toml";
  // `colour` is a key no layer has: loading ignores it, and the exact text compared at the end
  // shows the save does not bring it back.
  write_all(file, layer_text(kHashA, "colour = \"blue\"\n"));
  auto loaded = run_async(load<LayerConfig>(file));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  ASSERT_EQ(loaded->layers.size(), 1u);
  EXPECT_TRUE(loaded->layers[0].nothing_staged());  // staged == current
  loaded->layers[0].staged = vorn_base::types::Hash{};
  EXPECT_TRUE(loaded->layers[0].nothing_staged());  // all zeros
  loaded->layers[0].staged = *vorn_base::types::Hash::parse(kHashB);
  EXPECT_FALSE(loaded->layers[0].nothing_staged());
  loaded->layers[0].metadata = "note";
  ASSERT_TRUE(run_async(save(*loaded, file)));
  // Pins the key order, with metadata between repository and current, and the absence of an empty
  // line before the first header.
  EXPECT_EQ(read_all(file), "[[layers]]\ntarget_path = \"libs/ui\"\nsource_path = \"src\"\nrepository = \"" + kRepo +
                                "\"\nmetadata = \"note\"\ncurrent = \"" + kHashA + "\"\nstaged = \"" + kHashB + "\"\n");
}

TEST(LayerFile, TheWriterWritesNothingInADryRun) {
  test_support::TempDir dir;
  const fs::path file = dir / "layer.toml";
  write_all(file, "layers = []\n");
  LayerConfig config;
  config.layers.push_back(Layer{.target_path = "t", .source_path = "s"});
  // save_layer_config must stop before `save`, so neither the file nor a temporary one is touched.
  auto dry = testing::run_command(layer::save_layer_config(config, file), /*dry_run=*/true);
  EXPECT_TRUE(dry);
  EXPECT_EQ(read_all(file), "layers = []\n");
  EXPECT_FALSE(fs::exists(dir / "layer.toml.tmp"));
  // The same call without the flag does change the file, so the check above is not passing for
  // some other reason.
  auto real = testing::run_command(layer::save_layer_config(config, file), /*dry_run=*/false);
  ASSERT_TRUE(real) << real.error().to_string();
  EXPECT_NE(read_all(file), "layers = []\n");
}

}  // namespace
}  // namespace vorn_revision::util::config
