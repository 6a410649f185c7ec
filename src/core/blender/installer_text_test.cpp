/*
 * Pins the exact results of the installer's text functions with GoogleTest, using output written
 * as literals, so Blender is not started. The tables run through EXPECT_EQ and print the row's
 * name or text, so one failing row does not hide the others. Many expected values encode
 * precedence or a size limit, so changing a phrase, the order of checks or a limit means changing
 * them here too.
 */
#include "src/core/blender/installer_text.h"

#include <gtest/gtest.h>

#include <string>

namespace app_lib::core::blender::installer {
namespace {

namespace fs = std::filesystem;

// The folder carries the staging prefix, so the classifier derives the short suffix from it as
// well as using the full path.
const fs::path kStaged = "/tmp/quorrel-blender-ab12/quorrel_addon.zip";

// The upper-case [ERRNO 2] row shows that access phrases ignore case. The /private/var/x row can
// match only through the suffix, since the full /tmp path is not in it. The two-line row puts the
// lower-ranked rename error first to show that rank, not position, decides.
TEST(InstallerCli, ClassifiesSignatures) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<fs::path> archive;
    CliSignature want;
  } cases[] = {
      {"errno 2 then the staged path in quotes", "Error: [ERRNO 2] No such file: '" + kStaged.string() + "'", kStaged,
       CliSignature::source_zip_unreadable},
      {"errno 2 naming another file", "Error: [Errno 2] No such file: '/tmp/other.zip'", kStaged, CliSignature::other},
      {"permission denied through the staging suffix",
       "PermissionError: Permission denied: /private/var/x/quorrel-blender-ab12/quorrel_addon.zip", kStaged,
       CliSignature::source_zip_unreadable},
      {"another quoted file before the archive", "cannot open 'a.zip' or " + kStaged.string(), kStaged,
       CliSignature::other},
      {"rename and enum on two lines",
       "Failed to rename directory x\nError: Converting py args to operator properties: enum \"user_default\" not "
       "found in ('my_repo')",
       kStaged, CliSignature::enum_repo_missing},
      {"enum naming another repository",
       "Converting py args to operator properties: enum \"other\" not found in ('my_repo')", kStaged,
       CliSignature::other},
      {"installed but not found", "quorrel_addon installed but not found", std::nullopt,
       CliSignature::expected_not_found},
      {"empty output", "\n", kStaged, CliSignature::other},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_cli_signature(c.text, "user_default", c.archive), c.want) << c.name;
}

TEST(InstallerCli, ChildStatusAndNormalisedPaths) {
  // This pair holds the same two lines in both orders; neither order may hide the reinstall.
  EXPECT_EQ(child_status_from_output("STATUS Installed \"quorrel_addon\"\nSTATUS Reinstalled \"quorrel_addon\""),
            ChildStatus::reinstalled);
  EXPECT_EQ(child_status_from_output("STATUS Reinstalled \"quorrel_addon\"\nSTATUS Installed \"quorrel_addon\""),
            ChildStatus::reinstalled);
  EXPECT_EQ(child_status_from_output("   STATUS Installed \"quorrel_addon\"  \n"), ChildStatus::installed);
  // Without the quotes around the id the line is not equal to the expected text.
  EXPECT_EQ(child_status_from_output("STATUS Installed quorrel_addon"), ChildStatus::absent);
  EXPECT_EQ(child_status_from_output("\n"), ChildStatus::absent);
  EXPECT_EQ(child_status_lines(" STATUS a \nx\nSTATUS b"), "STATUS a; STATUS b");
  EXPECT_EQ(child_status_lines("x"), "none");
  // The literal holds two doubled backslashes and a single one; each ends up as one slash.
  EXPECT_EQ(normalize_cli_path("C:\\\\Users\\\\a\\b"), "C:/Users/a/b");
  // A single pass turns the first two slashes into one and leaves the third.
  EXPECT_EQ(normalize_cli_path("a///b"), "a//b");
}

// Whole results are compared, so the text around a path is checked too. In the network path row
// the closing bracket disappears, because only a quote or the end of the text ends a path.
TEST(InstallerText, ScrubsPaths) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"single-quoted path", "cannot open '/home/ann/x.zip' now", "cannot open '<path>' now"},
      {"unquoted path takes the rest", "at /home/ann/x y z", "at <path>"},
      {"drive after a blank", "open C:\\Users\\ann\\x now", "open <path>"},
      {"drive glued to a letter", "xC:\\a", "xC:\\a"},
      {"drive glued to a letter of another script", "\u00e9C:\\a", "\u00e9C:\\a"},
      {"drive after a sign that is no letter", "\u2192C:\\Users\\ann", "\u2192<path>"},
      {"web address", "see https://blender.org/x", "see https://blender.org/x"},
      {"double quotes hold a single quote", "\"/a/b'c/d\" rest", "\"<path>\" rest"},
      {"tilde after a blank", "in ~/x/y later words", "in <path>"},
      {"network path", "(\\\\server\\share)", "(<path>"},
      {"after equals", "dir=/x/y", "dir=<path>"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_paths(c.in), c.want) << c.name;
}

TEST(InstallerText, LogDetailKeepsTheLastTwoThousandCharacters) {
  std::string many;
  // Each line costs 11 characters with its line end: 181 lines make 1,991 and fit, while 182 would
  // make 2,002.
  for (int i = 0; i < 3000; ++i) many += "0123456789\n";
  const std::string detail = install_output_detail(many, "");
  ASSERT_TRUE(detail.starts_with("...\n"));
  EXPECT_EQ(std::count(detail.begin(), detail.end(), '\n'), 181) << "the marker line and 180 line breaks";
  // Four characters of marker and 181 lines of 11, less the line break that the last line lacks:
  // 1,994.
  EXPECT_EQ(detail.size(), 4 + 181 * 11 - 1);

  // A single line over the limit takes the other route, where the line itself is cut.
  const std::string one(2500, 'a');
  EXPECT_EQ(install_output_detail(one, ""), "...\n" + std::string(2000, 'a'));
  // Holds every kind of dropped line, spread over both streams; with nothing left the result is
  // empty and has no marker.
  EXPECT_EQ(install_output_detail("STATUS Installed \"x\"\n\n  \nPROGRESS 5%", "[quorrel_addon] hi\n"), "");
  EXPECT_EQ(install_output_detail("out", "err"), "out\nerr");
}

TEST(InstallerText, UserDetailKeepsFourHundredCharacters) {
  // Exactly at the limit, so the text comes back whole. The next case is one character longer and
  // loses two, the "y" and one "x", to make room for the ellipsis.
  const std::string exact(400, 'x');
  EXPECT_EQ(user_facing_install_detail(exact), exact);
  const std::string over = "y" + std::string(400, 'x');
  EXPECT_EQ(user_facing_install_detail(over), "\u2026" + std::string(399, 'x'));
  EXPECT_EQ(user_facing_install_detail("1\n2\n3\n4\n5\n6\n7\n8"), "3\n4\n5\n6\n7\n8");
}

// The three spawn rows differ only in what follows the common phrase, which checks that the
// specific error numbers are tried before spawn_failed.
TEST(InstallerText, ClassifiesFailures) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {std::string(kStoreMessage), "store_blender_unsupported"},
      {"Extension install timed out after 60s", "timeout"},
      {"Blender 4.1 found but 4.2+ is required to install the extension; please update Blender.", "blender_too_old"},
      {"Failed to spawn Blender: No such file", "spawn_failed"},
      {"Failed to spawn Blender: bad (os error 216)", "wrong_architecture"},
      {"Failed to spawn Blender: denied (os error 5)", "spawn_access_denied"},
      {"Online access required", "blender_offline"},
      {"x not found in remote repositories", "remote_package_missing"},
      {"Error synchronizing", "remote_sync_failed"},
      {"error: invalid choice: 'x'", "blender_cli_contract"},
      {"Extension install failed (exit status: 1): boom", "nonzero_exit"},
      {"something else", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_install_failure(c.text), c.want) << c.text;
}

TEST(InstallerText, TelemetryLinesAreScrubbed) {
  auto lines = cli_telemetry_lines(
      "ok\nERROR bad at /home/ann/x\nConverting py args to operator properties: enum \"r\" not found in ('a')\n"
      "Failed to do it",
      std::string_view("r"));
  // An ASSERT, because the lines below index into the result. Only "ok" is dropped; the enum line
  // is kept because it names repository "r".
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "ERROR bad at <path>");
  EXPECT_EQ(lines[2], "Failed to do it");
  // The same enum line without a repository is dropped, as it has none of the reported prefixes.
  EXPECT_EQ(
      cli_telemetry_lines("Converting py args to operator properties: enum \"r\" not found in ('a')", std::nullopt)
          .size(),
      0u);
}

}  // namespace
}  // namespace app_lib::core::blender::installer
