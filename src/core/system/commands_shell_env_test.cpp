/*
 * Tests the shell start-up file block, from pure text building up to real writes on disk. The
 * first tests check the choice of file, the variable list, the quoting and the block text on
 * strings, with one round trip through sh. ShellFile then writes below a temporary home, and
 * PrivilegedWrite extends it with a folder the writer may not change and a scripted pkexec. Its
 * writes run in a forked child that inherits the environment, so PATH and XDG_RUNTIME_DIR must be
 * set before the fork; the parent then inspects the files left behind.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include "src/core/system/commands.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::system::commands {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened reads as an empty
// string.
std::string read_env_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces any earlier content. The temporary stream is destroyed at the end of the statement, so
// the bytes are flushed before a test changes the mode or reads the file.
void write_all(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

const std::string kMarker(kEnvBlockMarker);

// The expected block: marker, exports, an empty line, marker. Each export brings its own line
// feed, so the one added after them makes the empty line.
std::string block(std::string_view exports) { return kMarker + "\n" + std::string(exports) + "\n" + kMarker + "\n"; }

// The match is on the ending "/bash", so a bash in any folder counts but "/bin/bash-5" does not.
// Fish and an unset SHELL fall back to the zsh file as well.
TEST(DetectShellEnvFile, BashGetsItsProfileEveryOtherShellTheZshFile) {
  struct Case {
    std::optional<std::string> shell;
    std::string name;
    std::string file;
  };
  for (const auto& c : {Case{"/usr/local/bin/bash", "bash", ".bash_profile"}, Case{"/bin/zsh", "zsh", ".zshenv"},
                        Case{"/opt/homebrew/bin/fish", "zsh", ".zshenv"}, Case{std::nullopt, "zsh", ".zshenv"},
                        Case{"/bin/bash-5", "zsh", ".zshenv"}}) {
    test_support::EnvOverride env("SHELL", c.shell);
    auto file = detect_shell_env_file("/home/u");
    EXPECT_EQ(file.shell, c.name) << c.shell.value_or("(unset)");
    EXPECT_EQ(file.path, fs::path("/home/u") / c.file);
  }
}

// Of the five custom items only A and D survive: B has a number as its value, the third has no key
// and "C=3" is not an object. The missing API key becomes "vesk", and the unset big and small
// models add no pair.
TEST(EnvVars, ModelsWhenGivenThenUsableCustomPairsInOrder) {
  ClaudeCodeConfig config{
      .api_url = "http://127.0.0.1:8080",
      .medium_model = "sonnet-x",
      .custom_env_vars = nlohmann::json::parse(
          R"([{"key":"A","value":"1"},{"key":"B","value":2},{"value":"x"},"C=3",{"key":"D","value":"4"}])")};
  auto vars = claude_code_env_vars(config);
  EXPECT_EQ(vars, (std::vector<EnvVar>{{"ANTHROPIC_BASE_URL", "http://127.0.0.1:8080"},
                                       {"ANTHROPIC_AUTH_TOKEN", "vesk"},
                                       {"ANTHROPIC_DEFAULT_SONNET_MODEL", "sonnet-x"},
                                       {"A", "1"},
                                       {"D", "4"}}));
}

// A single quote in the value closes the quoted text, adds an escaped quote and opens it again:
// it's becomes 'it'\''s'. Everything else stays literal between the quotes. The bad names cover an
// empty name, a leading digit, punctuation, a space and non-ASCII bytes.
TEST(ExportLine, QuotesForPosixShellsAndSkipsInvalidNames) {
  EXPECT_EQ(export_line({"X", "it's"}), "export X='it'\\''s'\n");
  EXPECT_EQ(export_line({"_ok9", "$HOME `id` \"q\""}), "export _ok9='$HOME `id` \"q\"'\n");
  for (const char* bad : {"", "9A", "A-B", "A B", "A=B", "A;rm", "\xc3\xa9"}) {
    EXPECT_FALSE(export_line({bad, "v"})) << bad;
  }
}

// Checks the quoting against a real sh instead of an expected string: run.sh sources the export
// line and prints the variable to a file.
TEST(ExportLine, TheShellReadsTheValueBack) {
  test_support::TempDir dir;
  const std::string value = "it's a 'quoted' $HOME `x` \\ value";
  write_all(dir / "env.sh", *export_line({"V", value}));
  // printf %s adds no line feed, so the output can be compared with the value byte for byte.
  write_all(dir / "run.sh",
            ". '" + (dir / "env.sh").string() + "'\nprintf %s \"$V\" > '" + (dir / "out").string() + "'\n");
  ASSERT_EQ(std::system(("sh '" + (dir / "run.sh").string() + "'").c_str()), 0);
  EXPECT_EQ(read_env_file(dir / "out"), value);
}

// The name becomes part of the generated test name, so it may hold only letters, digits and
// underscores.
struct BlockCase {
  std::string name;
  std::string before;
  std::string after;
};

class BlockContent : public testing::TestWithParam<BlockCase> {};

TEST_P(BlockContent, KeepsOtherLinesAndWritesOneBlock) {
  std::vector<EnvVar> vars{{"ANTHROPIC_BASE_URL", "u"}, {"ANTHROPIC_AUTH_TOKEN", "vesk"}};
  EXPECT_EQ(build_env_block_content(GetParam().before, vars), GetParam().after);
}

const std::string kExports = "export ANTHROPIC_BASE_URL='u'\nexport ANTHROPIC_AUTH_TOKEN='vesk'\n";

// In old_block_replaced the marker and export lines go but the empty line inside the block stays,
// which is why "x=1" and "y=2" end up with one between them. In final_newline an ANTHROPIC_ export
// goes even though it stands outside a block. The indented export stays, because lines are matched
// from their first character.
INSTANTIATE_TEST_SUITE_P(Cases, BlockContent,
                         testing::Values(BlockCase{"empty_file", "", block(kExports)},
                                         BlockCase{"final_newline", "alias a=b\nexport ANTHROPIC_MODEL=x\n",
                                                   "alias a=b\n" + block(kExports)},
                                         BlockCase{"no_final_newline", "alias a=b", "alias a=b\n" + block(kExports)},
                                         BlockCase{"old_block_replaced", "x=1\n" + block(kExports) + "y=2\n",
                                                   "x=1\n\ny=2\n" + block(kExports)},
                                         BlockCase{"indented_line_stays", "  export ANTHROPIC_BASE_URL=x\n",
                                                   "  export ANTHROPIC_BASE_URL=x\n" + block(kExports)}),
                         [](const auto& info) { return info.param.name; });

// Clearing trims white space at the end only: the leading spaces of "  lead" survive, while its
// trailing space and tab go. When nothing else remains, the result is a single line feed, not an
// empty file.
TEST(ClearedContent, LeavesOtherLinesAndOneNewline) {
  EXPECT_EQ(build_cleared_env_content(block(kExports)), "\n");
  EXPECT_EQ(build_cleared_env_content(""), "\n");
  EXPECT_EQ(build_cleared_env_content("a=1\n\n" + block(kExports) + "\n  \n"), "a=1\n");
  EXPECT_EQ(build_cleared_env_content("  lead\t \n"), "  lead\n");
}

// Gives each test its own temporary home. The start-up file does not exist until a test writes it,
// so a test can also cover the creation of a new one.
class ShellFile : public testing::Test {
 protected:
  ShellFile() { env.set("SHELL", "/bin/zsh"); }
  test_support::TempDir home;
  test_support::EnvOverride env;
  fs::path file() const { return home / ".zshenv"; }
};

// The second write must replace the first block instead of adding to it, so the value "one" has to
// be gone. The mode starts at 0640 and loses its group and other bits, which leaves 0600.
TEST_F(ShellFile, RepeatedWritesKeepOneBlockAndTheUsersLines) {
  write_all(file(), "alias a=b\nexport PATH=/x\n");
  ::chmod(file().c_str(), 0640);
  std::vector<EnvVar> first{{"ANTHROPIC_BASE_URL", "one"}, {"ANTHROPIC_AUTH_TOKEN", "k1"}};
  std::vector<EnvVar> second{{"ANTHROPIC_BASE_URL", "two"}, {"ANTHROPIC_AUTH_TOKEN", "k2"}};
  ASSERT_EQ(write_env_to_shell(file(), first), ShellWriteMode::direct);
  ASSERT_EQ(write_env_to_shell(file(), second), ShellWriteMode::direct);
  std::string text = read_env_file(file());
  EXPECT_TRUE(text.starts_with("alias a=b\nexport PATH=/x\n")) << text;
  EXPECT_EQ(text.find("one"), std::string::npos) << text;
  EXPECT_NE(text.find("export ANTHROPIC_BASE_URL='two'\n"), std::string::npos) << text;
  // One block has an opening and a closing marker, so two markers mean one block; a leftover block
  // would make four.
  std::size_t markers = 0;
  for (std::size_t at = text.find(kMarker); at != std::string::npos; at = text.find(kMarker, at + 1)) ++markers;
  EXPECT_EQ(markers, 2u) << text;
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // an existing file keeps its mode, but no one else reads the token
}

// With no file to take a mode from, the write uses 0600. The second half writes through a link:
// the link must survive and the text must land in the file it names, after the line already there.
TEST_F(ShellFile, ANewFileIsPrivateAndALinkStaysALink) {
  ASSERT_TRUE(write_env_to_shell(file(), {{"ANTHROPIC_AUTH_TOKEN", "secret"}}));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  fs::create_directory(home / "dotfiles");
  write_all(home / "dotfiles" / "bash_profile", "echo hi\n");
  fs::create_symlink(home / "dotfiles" / "bash_profile", home / ".bash_profile");
  ASSERT_TRUE(write_env_to_shell(home / ".bash_profile", {{"ANTHROPIC_BASE_URL", "u"}}));
  EXPECT_TRUE(fs::is_symlink(home / ".bash_profile"));
  EXPECT_TRUE(read_env_file(home / "dotfiles" / "bash_profile").starts_with("echo hi\n" + kMarker));
}

TEST_F(ShellFile, ALinkIsWrittenThroughToItsTargetWhoseModeIsKept) {
  // The folder must exist even for the dangling link, because the temporary file is created beside
  // the target before it is renamed.
  fs::create_directories(home / "dotfiles" / "shell");
  struct Case {
    std::string name;
    std::optional<mode_t> target_mode;  // none: the link dangles
    fs::path link_text;                 // relative texts resolve beside the link
  } cases[] = {
      {"existing, relative", 0644, "dotfiles/shell/a"},
      {"existing, absolute", 0640, home / "dotfiles" / "shell" / "b"},
      {"dangling", std::nullopt, "dotfiles/shell/c"},
  };
  for (const auto& c : cases) {
    const fs::path link = home / ".bash_profile";
    // Removes the link of the previous case, not its target; on the first pass there is nothing to
    // remove.
    fs::remove(link);
    // The link lies directly in home, so a relative link text resolves from there.
    const fs::path target = c.link_text.is_absolute() ? c.link_text : home / c.link_text;
    if (c.target_mode) {
      write_all(target, "echo hi\n");
      ASSERT_EQ(::chmod(target.c_str(), *c.target_mode), 0);
    }
    fs::create_symlink(c.link_text, link);
    ASSERT_EQ(write_env_to_shell(link, {{"ANTHROPIC_BASE_URL", "u"}}), ShellWriteMode::direct) << c.name;
    EXPECT_TRUE(fs::is_symlink(link)) << c.name;
    EXPECT_EQ(fs::read_symlink(link), c.link_text) << c.name;
    EXPECT_NE(read_env_file(target).find("export ANTHROPIC_BASE_URL='u'\n"), std::string::npos) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0) << c.name;
    // The target's own mode, without the group and other bits.
    EXPECT_EQ(st.st_mode & 0777, c.target_mode ? (*c.target_mode & 0700) : 0600u) << c.name;
  }
}

// A folder, a FIFO nobody writes or a link to a device at the name: the
// write answers the reader's error at once (no wait for a writer, no read
// without end) and leaves the name as it was.
TEST_F(ShellFile, AFileThatCannotBeReadIsLeftAlone) {
  // kind is the type of the name itself, so the link to a device is expected to be still a symlink
  // afterwards.
  struct Case {
    std::string_view name;
    std::function<void(const fs::path&)> make;
    fs::file_type kind;
  } cases[] = {
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, fs::file_type::directory},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, fs::file_type::fifo},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, fs::file_type::symlink},
  };
  for (const auto& c : cases) {
    // Clears whatever the previous case made, a folder included. For a link this removes the link
    // alone.
    fs::remove_all(file());
    c.make(file());
    // An empty list is tried too: it would still write the two markers, so the read error has to
    // stop that write as well.
    for (const auto& vars : {std::vector<EnvVar>{{"ANTHROPIC_BASE_URL", "u"}}, std::vector<EnvVar>{}}) {
      auto written = write_env_to_shell(file(), vars);
      ASSERT_FALSE(written) << c.name;
      EXPECT_TRUE(written.error().starts_with("cannot read " + file().native() + ": ")) << c.name << written.error();
    }
    // symlink_status does not follow links; status would report the device instead of the link.
    EXPECT_EQ(fs::symlink_status(file()).type(), c.kind) << c.name;
  }
}

// Runs `body` in a child that cannot write the start-up file (another user
// when we are root), with `fake_pkexec` first on PATH; the child reports the
// outcome text through a pipe.
std::string run_unprivileged(const fs::path& dir, const std::function<std::string()>& body) {
  // fds[0] is the read end, kept by the parent, and fds[1] the write end, used by the child.
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  // The child leaves through _exit, so the fixture's destructors do not run there and the
  // temporary folders stay for the parent to inspect.
  if (pid == 0) {
    ::close(fds[0]);
    // The group is changed first, because after setuid the process no longer has the right to
    // change it. Exit status 3 makes the parent's check fail if either call does.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    // A failed expectation in the child would be recorded in the child's memory only, so the body
    // returns its outcome as text.
    std::string out = body();
    (void)::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // The loop ends once every write end is closed, which is why the parent closes its own first.
  // Reading before waitpid also keeps a child with long output from blocking on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << dir;
  return out;
}

// Sets up a start-up file the child cannot replace directly, so the write has to fall back to
// pkexec. Each test supplies its own pkexec script before it starts the child.
class PrivilegedWrite : public ShellFile {
 protected:
  PrivilegedWrite() {
    // The start-up file and its folder belong to someone else (or are read-only).
    write_all(file(), "keep=1\n");
    ::chmod(file().c_str(), 0644);
    ::chmod(home.path().c_str(), 0755);
    // Permission bits do not hold root back, so as root the child changes its user instead; any
    // other user is stopped by the read-only file and folder.
    if (::geteuid() != 0) {
      ::chmod(file().c_str(), 0444);
      ::chmod(home.path().c_str(), 0555);
    }
    fs::create_directory(bin.path() / "bin");
    fs::create_directory(runtime.path() / "rt");
    ::chmod(bin.path().c_str(), 0755);
    ::chmod((bin / "bin").c_str(), 0755);
    ::chmod(runtime.path().c_str(), 0755);
    // The child creates its staging folder inside rt, so the user it switches to must own it.
    if (::geteuid() == 0) ::chown((runtime / "rt").c_str(), 65534, 65534);
    ::chmod((runtime / "rt").c_str(), 0700);
    // The scripted pkexec is found first; the system folders stay on PATH for the tools the
    // scripts call.
    env.set("PATH", (bin / "bin").string() + ":/usr/bin:/bin").set("XDG_RUNTIME_DIR", (runtime / "rt").string());
  }
  // Gives the folder its write bit back before the base class destroys home; in a 0555 folder the
  // entries could not be removed.
  ~PrivilegedWrite() override { ::chmod(home.path().c_str(), 0755); }

  void fake_pkexec(std::string_view script) {
    write_all(bin / "bin" / "pkexec", script);
    ::chmod((bin / "bin" / "pkexec").c_str(), 0755);
  }
  // Any entry in rt counts, so a test that puts files of its own there must remove them before
  // asking.
  bool staging_left() const { return !fs::is_empty(runtime / "rt"); }

  test_support::TempDir bin;
  test_support::TempDir runtime;
};

// The script exits with 126 without copying, and that status must appear in the error text. The
// staging file is removed by its destructor before the child's body returns, and the target keeps
// its old content.
TEST_F(PrivilegedWrite, ADeclinedPromptIsAnErrorAndNoStagingFileStays) {
  fake_pkexec("#!/bin/sh\nexit 126\n");
  const fs::path target = file();
  std::string outcome = run_unprivileged(home.path(), [&] {
    auto written = write_env_to_shell(target, {{"ANTHROPIC_AUTH_TOKEN", "secret"}});
    return written ? std::string("ok") : "error: " + written.error();
  });
  EXPECT_EQ(outcome, "error: Administrator copy to " + target.string() + " was not made (pkexec exit status 126)");
  EXPECT_FALSE(staging_left());
  EXPECT_EQ(read_env_file(file()), "keep=1\n");
}

TEST_F(PrivilegedWrite, TheCopierGetsAnArgumentVectorAndAPrivateStagingFile) {
  // Records its arguments and the staging file's mode and content.
  const fs::path record = runtime / "rt" / "record";
  // The arguments arrive as /bin/cp, --, the staging file and the target, so $3 is the staging
  // file. Its mode and content are recorded here because it is gone once the write returns. The
  // script copies nothing; its exit status 0 alone makes the write report "privileged".
  fake_pkexec("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() +
              ".args'\nstat -c %a \"$3\" > '" + record.string() + ".mode'\ncat \"$3\" > '" + record.string() +
              ".content'\n");
  const fs::path target = file();
  std::string outcome = run_unprivileged(home.path(), [&] {
    auto written = write_env_to_shell(target, {{"ANTHROPIC_AUTH_TOKEN", "it's"}});
    if (!written) return "error: " + written.error();
    return std::string(*written == ShellWriteMode::privileged ? "privileged" : "direct");
  });
  ASSERT_EQ(outcome, "privileged");
  std::string args = read_env_file(record.string() + ".args");
  EXPECT_TRUE(args.starts_with("/bin/cp\n--\n")) << args;
  EXPECT_TRUE(args.ends_with("/env.sh\n" + target.string() + "\n")) << args;
  EXPECT_EQ(read_env_file(record.string() + ".mode"), "600\n");
  EXPECT_EQ(read_env_file(record.string() + ".content"),
            "keep=1\n" + block("export ANTHROPIC_AUTH_TOKEN='it'\\''s'\n"));
  // The records lie in rt beside the staging folder and would make staging_left() true.
  fs::remove(record.string() + ".args");
  fs::remove(record.string() + ".mode");
  fs::remove(record.string() + ".content");
  EXPECT_FALSE(staging_left());
}

// The copier writes into the file it finds, as cp does: its owner and mode
// stay, whatever the direct write would have given a replacement.
TEST_F(PrivilegedWrite, TheCopyKeepsTheTargetsOwnerAndMode) {
  // The file is the child's to write, its folder is not: only the copier can.
  if (::geteuid() == 0) {
    // Now the file opens for writing, but creating the temporary file beside it is still refused,
    // and that sends the write to the copier.
    ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
  } else {
    ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
  }
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  // Runs the real cp with the arguments it was given, as the child's user.
  fake_pkexec("#!/bin/sh\nexec \"$@\"\n");
  const fs::path target = file();
  std::string outcome = run_unprivileged(home.path(), [&] {
    auto written = write_env_to_shell(target, {{"ANTHROPIC_AUTH_TOKEN", "secret"}});
    if (!written) return "error: " + written.error();
    return std::string(*written == ShellWriteMode::privileged ? "privileged" : "direct");
  });
  ASSERT_EQ(outcome, "privileged");
  EXPECT_EQ(read_env_file(file()), "keep=1\n" + block("export ANTHROPIC_AUTH_TOKEN='secret'\n"));
  struct stat after {};
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0644u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  // cp writes into the existing file, so the inode stays the same; a rename would have put a new
  // one at the name, with mode 0600.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(staging_left());
}

}  // namespace
}  // namespace app_lib::core::system::commands
