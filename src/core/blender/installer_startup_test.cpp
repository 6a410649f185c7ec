/*
 * Checks the line scan on in-memory text and the whole install step on a temporary folder laid out
 * like a Blender configuration root. The second test calls the install step three times on one
 * tree, so its later checks depend on the state the earlier calls left.
 */
#include "src/core/blender/installer_startup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace app_lib::core::blender::installer {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing script shows up as a failed
// comparison.
std::string read_startup_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string kMarkerLine = std::string(kStartupMarker) + "; safe to delete\n";

TEST(StartupScript, FirstSignificantLine) {
  struct Case {
    const char* name;
    std::string text;
    // The expected views point into literals or kMarkerLine, which outlive the table. The marker
    // case drops the last character because lines are returned without their newline.
    std::optional<std::string_view> want;
  } cases[] = {
      {"docstring on one line", "\"\"\"doc\"\"\"\n" + kMarkerLine,
       std::string_view(kMarkerLine).substr(0, kMarkerLine.size() - 1)},
      {"docstring over lines", "'''a\nb\nc'''\n\n  # x\n", std::string_view("# x")},
      {"comment first", "# mine\n" + kMarkerLine, std::string_view("# mine")},
      {"empty", "\n\n", std::nullopt},
      {"any white space opens a line", "\u00A0\u2003\t# x\n", std::string_view("# x")},
      {"a line of white space only is empty", "\u00A0 \n# y\n", std::string_view("# y")},
  };
  for (const auto& c : cases) EXPECT_EQ(first_significant_line(c.text), c.want) << c.name;
}

TEST(StartupScript, WrittenForTheInstalledVersionAndStaleCopiesReconciled) {
  test_support::TempDir root;
  auto put = [&](const fs::path& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the code under test reads it.
    std::ofstream(root / rel, std::ios::binary) << text;
  };
  put("4.2/scripts/startup/quorrel_addon_startup.py", std::string(kStartupScript));
  // The docstring closes on the second line, which makes the marker the first significant line, so
  // this file must go.
  put("4.2/scripts/startup/docstring.py", "'''a\nb'''\n" + kMarkerLine);
  put("4.2/scripts/startup/mine.py", "# my own\n" + kMarkerLine);
  put("4.2/scripts/startup/notes.txt", kMarkerLine);
  // The padding alone is 65536 bytes, so the marker line pushes the file over the scan limit.
  put("4.2/scripts/startup/big.py", kMarkerLine + std::string(kStartupScanLimit, '#'));
  put("4.x/scripts/startup/stale.py", kMarkerLine);
  put("scripts/scripts/startup/stale.py", kMarkerLine);
  fs::create_directories(root / "4.2/scripts/startup");
  fs::create_symlink(root / "4.2/scripts/startup/docstring.py", root / "4.2/scripts/startup/link.py");
  // This text differs from the embedded script, which forces the first call to write.
  put("4.4/scripts/startup/quorrel_addon_startup.py", "old text");

  ensure_startup_script_for_install(root.path(), std::pair{4u, 4u});
  EXPECT_EQ(read_startup_file(root / "4.4/scripts/startup/quorrel_addon_startup.py"), kStartupScript);
  EXPECT_FALSE(fs::exists(root / "4.2/scripts/startup/quorrel_addon_startup.py"));
  EXPECT_FALSE(fs::exists(root / "4.2/scripts/startup/docstring.py"));
  for (auto kept : {"4.2/scripts/startup/mine.py", "4.2/scripts/startup/notes.txt", "4.2/scripts/startup/big.py",
                    "4.x/scripts/startup/stale.py", "scripts/scripts/startup/stale.py"}) {
    EXPECT_TRUE(fs::exists(root / kept)) << kept;
  }
  // The link's target was deleted above, so fs::exists would follow the link and report false; the
  // link itself has to be examined.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root / "4.2/scripts/startup/link.py")));

  const auto before = fs::last_write_time(root / "4.4/scripts/startup/quorrel_addon_startup.py");
  // Moving the time back an hour makes a rewrite visible even where file times are coarse.
  fs::last_write_time(root / "4.4/scripts/startup/quorrel_addon_startup.py", before - std::chrono::hours(1));
  ensure_startup_script_for_install(root.path(), std::pair{4u, 4u});
  EXPECT_EQ(fs::last_write_time(root / "4.4/scripts/startup/quorrel_addon_startup.py"), before - std::chrono::hours(1))
      << "an up-to-date script is not rewritten";
  // Without a version the call returns before touching any file, so the count below still
  // describes what the earlier calls left.
  ensure_startup_script_for_install(root.path(), std::nullopt);
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "4.4/scripts/startup"), fs::directory_iterator()), 1)
      << "no temporary file is left behind";
}

}  // namespace
}  // namespace app_lib::core::blender::installer
