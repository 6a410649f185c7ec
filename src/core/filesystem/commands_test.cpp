/*
 * Runs the file commands in a headless application and compares the exact text that the page would
 * receive. The fixture points the home and XDG folders at a temporary directory, starts the
 * application there and sends its calls through the main page, so argument parsing and error texts
 * are tested along with the command bodies. Tests prepare files directly on disk, make a call,
 * then check both the answer and what is left on disk. Paths are built from the canonical
 * temporary directory because the answers contain resolved paths.
 */
#include "src/core/filesystem/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "platform/desktop/headless.h"
#include "src/core/filesystem/archive.h"
#include "src/core/filesystem/zip_builder_test_util.h"
#include "src/lib/app.h"
#include "src/lib/context.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::filesystem::commands {
namespace {

namespace desktop = platform::desktop;
namespace fs = std::filesystem;
using nlohmann::json;
using test_support::EnvOverride;
using test_support::TempDir;
using test_util::ZipMember;
using test_util::ZipMethod;

// Binary mode and stream iterators give the bytes as they are; a file that cannot be opened reads
// as an empty string.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates missing parent folders, which the write commands themselves do not do, so tests of a
// missing folder must not prepare it with this.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The running application's command table, called from its main page.
class FileCommands : public testing::Test {
 protected:
  // The environment has to be set before the context is made and the application starts, since
  // both may read it. The data folder is created last, so tests find it in place.
  FileCommands() {
    env.set("HOME", home.path().string())
        .set("XDG_DATA_HOME", home.path().string())
        .set("XDG_CONFIG_HOME", (home / "config").string())
        .set("XDG_RUNTIME_DIR", home.path().string());
    auto context = context::make_context();
    EXPECT_TRUE(context) << context.error();
    auto r = desktop::headless::Runner::start(make_builder(), *context);
    EXPECT_TRUE(r) << r.error().message;
    runner = std::move(*r);
    page.emplace(*desktop::headless::page(runner->app(), "main"));
    fs::create_directories(data);
  }

  // The answer as the page receives it, or its error text prefixed with "error: ".
  std::string call(std::string command, json args = json::object(), desktop::headless::CallOptions options = {}) {
    auto r = page->invoke(std::move(command), std::move(args), std::move(options));
    // std::get throws if the body is not JSON, which fails the test instead of comparing something
    // else.
    const json& body = std::get<json>(r.body);
    if (r.ok) return desktop::detail::answer_page_text(r);
    return "error: " + (body.is_string() ? body.get<std::string>() : body.dump());
  }
  // Wraps the value under "args", the key that the plain commands, rm and write_blob read; the
  // YAML and archive commands have named keys and use call() directly.
  std::string call_args(std::string command, json args) { return call(std::move(command), {{"args", args}}); }
  std::string media(std::string key, std::string name, std::string body = "bytes") {
    desktop::headless::CallOptions options;
    // One header is sent in mixed case although the command asks for "x-workspace-key", so these
    // calls also need the lookup to ignore case.
    options.headers = {{"X-Workspace-Key", key}, {"x-file-name", name}};
    options.raw = desktop::Bytes(body.begin(), body.end());
    return call("write_workspace_media", json::object(), options);
  }
  // The answer is JSON, so an expected path needs its quotes and escapes too.
  static std::string text(const fs::path& p) { return json(p.string()).dump(); }

  // Declaration order matters, as members are destroyed in reverse: the page goes first, then the
  // application, then the environment is put back, and the directory is removed last, when nothing
  // runs in it any more.
  TempDir home;
  EnvOverride env;
  std::unique_ptr<desktop::headless::Runner> runner;
  std::optional<desktop::headless::Page> page;
  // Initialized from `home`, so it must stay below it. It is ready before the constructor body
  // runs, which creates the folder it names.
  const fs::path data = fs::canonical(home.path()) / "Vesk" / "data";
};

TEST_F(FileCommands, InvalidArgumentTexts) {
  struct Case {
    std::string command;
    json args;
    std::string answer;
  };
  // json::array() is written out because empty braces would make a null instead of an empty list.
  // The file_stat row passes a bare string, as that command takes no array, and the last row gets
  // its text from the framework before the command looks at any element.
  const Case cases[] = {
      {"join_path", json::array(), "error: join_path error: Invalid argument"},
      {"mkdir", {""}, "error: mkdir error: Invalid argument"},
      {"exists_sync", {""}, "error: exist_sync error: Invalid argument"},
      {"readdir_sync", json::array(), "error: read_dir_sync error: Invalid argument"},
      {"read_file_sync", {""}, "error: read_file_sync error: Invalid argument"},
      {"write_file_sync", {"/tmp/a.txt", ""}, "error: write_file_sync error: Invalid argument"},
      {"write_file_sync", {"/tmp/a.txt"}, "error: write_file_sync error: Invalid argument"},
      {"file_stat", "", "error: file_stat error: Invalid argument"},
      {"mv", {"only-one"}, "error: mv error: Invalid argument - source and destination required"},
      {"mv", {"a", ""}, "error: mv error: Invalid argument - source and destination required"},
      {"rm", {""}, "error: rm error: Invalid argument"},
      {"write_blob", {"x"}, "error: write_blob error: Invalid argument"},
      {"write_blob", {"", "QQ=="}, "error: write_blob error: Invalid argument"},
      {"join_path", "not-an-array",
       "error: invalid args `args` for command `join_path`: invalid type: string \"not-an-array\", expected a "
       "sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(call_args(c.command, c.args), c.answer) << c.command << " " << c.args.dump();
}

TEST_F(FileCommands, PlainCommands) {
  const fs::path work = fs::canonical(home.path()) / "work";
  // The absolute "/c" discards what was joined before it. The next two lines show that an empty
  // first element is accepted, and that "file:/notes" lands in the data folder.
  EXPECT_EQ(call_args("join_path", {"/a", "b", "/c"}), text("/c"));
  EXPECT_EQ(call_args("join_path", {""}), text(""));
  EXPECT_EQ(call_args("join_path", {"file:/notes", "a.txt"}), text(data / "notes" / "a.txt"));

  EXPECT_EQ(call_args("mkdir", {(work / "x/y").string()}), "null");
  // The second call finds the folder in place and must still succeed.
  EXPECT_EQ(call_args("mkdir", {(work / "x/y").string()}), "null");
  EXPECT_EQ(call_args("exists_sync", {(work / "x/y").string()}), "true");
  EXPECT_EQ(call_args("exists_sync", {(work / "nope").string()}), "false");
  // The link itself exists, but its target does not, and the command answers for the target.
  fs::create_symlink(work / "gone", work / "dangling");
  EXPECT_EQ(call_args("exists_sync", {(work / "dangling").string()}), "false");

  EXPECT_EQ(call_args("readdir_sync", {(work / "x/y").string()}), "[]");
  EXPECT_EQ(call_args("readdir_sync", {(work / "x").string()}), json::array({(work / "x/y").string()}).dump());
  EXPECT_EQ(call_args("readdir_sync", {(work / "nope").string()}), "error: No such file or directory (os error 2)");

  const fs::path file = work / "x/f.txt";
  EXPECT_EQ(call_args("write_file_sync", {file.string(), "héllo"}), "null");
  // The page's text may escape what is not ASCII; it reads as the same text.
  EXPECT_EQ(json::parse(call_args("read_file_sync", {file.string()})), json("héllo"));
  // The parent folder is missing, and writing does not create it.
  EXPECT_EQ(call_args("write_file_sync", {(work / "missing/f.txt").string(), "x"}),
            "error: No such file or directory (os error 2)");
  // Neither byte can occur in UTF-8, so the file is readable but cannot become a JSON string.
  write(work / "bad.bin", "\xff\xfe");
  EXPECT_EQ(call_args("read_file_sync", {(work / "bad.bin").string()}), "error: stream did not contain valid UTF-8");
  EXPECT_EQ(call_args("read_file_sync", {(work / "none.txt").string()}),
            "error: No such file or directory (os error 2)");

  // The first entry is the access time, left alone by UTIME_OMIT; the second is the modification
  // time, with nanoseconds to show that they are cut to 123 ms and not rounded up.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  // The size is 6 for five letters, as "é" takes two bytes. The text is compared whole, so the
  // order of the members is tested too.
  EXPECT_EQ(call_args("file_stat", file.string()), R"({"isDirectory":false,"size":6,"modifiedMs":1700000000123})");
  auto dir_stat = json::parse(call_args("file_stat", (work / "x").string()));
  EXPECT_EQ(dir_stat["isDirectory"], true);
  EXPECT_EQ(dir_stat["size"], 0);
  // Five seconds before 1970 cannot be an unsigned number of milliseconds, so the member has to be
  // absent and not zero.
  struct timespec before_epoch[2] = {{0, UTIME_OMIT}, {-5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), before_epoch, 0), 0);
  EXPECT_FALSE(json::parse(call_args("file_stat", file.string())).contains("modifiedMs"));

  EXPECT_EQ(call_args("mv", {(work / "nope").string(), (work / "b").string()}),
            "error: mv error: Source path does not exist");
  EXPECT_EQ(call_args("mv", {file.string(), (work / "moved.txt").string()}), "null");
  EXPECT_EQ(read_text(work / "moved.txt"), "héllo");
  EXPECT_FALSE(fs::exists(file));
}

// Each link stands for one case: a target outside the data folder, one inside it, and none at all.
TEST_F(FileCommands, RmStaysInTheDataFolder) {
  const fs::path hosts = fs::canonical(home.path()) / "hosts";
  write(hosts, "127.0.0.1 localhost");
  write(data / "sub/file.txt", "x");
  write(data / "victim.txt", "v");
  fs::create_symlink(hosts, data / "out_link");
  fs::create_symlink(data / "victim.txt", data / "in_link");
  fs::create_symlink(data / "gone", data / "dangling");

  EXPECT_EQ(call_args("rm", {"/etc/hosts"}), "error: rm error: path /etc/hosts is not under vesk data folder");
  EXPECT_TRUE(fs::exists("/etc/hosts"));
  // The link lies in the data folder and its target does not; the target decides, and the answer
  // quotes the path as it was sent.
  EXPECT_EQ(call_args("rm", {(data / "out_link").string()}),
            "error: rm error: path " + (data / "out_link").string() + " is not under vesk data folder");
  // Two steps up from Vesk/data is the temporary home, where the file really exists, so the
  // refusal comes from the location and not from a missing file.
  EXPECT_EQ(call_args("rm", {"../../hosts"}), "error: rm error: path ../../hosts is not under vesk data folder");
  EXPECT_EQ(read_text(hosts), "127.0.0.1 localhost");

  EXPECT_EQ(call_args("rm", {"dangling"}), "error: rm error: Path does not exist");
  // Removing through the link deletes victim.txt and leaves the link behind, now dangling.
  EXPECT_EQ(call_args("rm", {"in_link"}), "null");
  EXPECT_FALSE(fs::exists(data / "victim.txt"));
  EXPECT_TRUE(fs::is_symlink(data / "in_link"));
  EXPECT_EQ(call_args("rm", {"sub"}), "null");
  EXPECT_FALSE(fs::exists(data / "sub"));
}

TEST_F(FileCommands, WriteBlobOnlyIntoTheDropFolder) {
  fs::create_directories(data / "dropped");
  EXPECT_EQ(call_args("write_blob", {"dropped/a.bin", "aGVsbG8="}), "null");
  EXPECT_EQ(read_text(data / "dropped/a.bin"), "hello");
  // Empty Base64 is a valid payload for an empty file, and an absolute path is accepted as long as
  // it lies in the drop folder.
  EXPECT_EQ(call_args("write_blob", {(data / "dropped/empty.bin").string(), ""}), "null");
  EXPECT_TRUE(fs::exists(data / "dropped/empty.bin"));
  EXPECT_EQ(fs::file_size(data / "dropped/empty.bin"), 0u);

  // Two refusals with different texts: this path is in the data folder but not in the drop folder,
  // while the next is outside both and fails at the earlier check.
  EXPECT_EQ(call_args("write_blob", {"other.bin", "aGVsbG8="}),
            "error: write_blob error: path " + (data / "other.bin").string() + " is not under dropped folder " +
                (data / "dropped").string());
  EXPECT_EQ(call_args("write_blob", {"/etc/x", "aGVsbG8="}),
            "error: write_blob error: Path /etc/x is outside of Vesk data folder " + data.string());
  // In order: no padding, unused bits that are not zero, a space, a line break, a character of the
  // URL alphabet, and a lone character. The two with white space are 9 characters long, so the
  // length test already stops them. Both decoder texts begin with "Invalid", hence the prefix.
  for (const char* bad : {"aGVsbG8", "aGVsbG9=", "aGV sbG8=", "aGVs\nbG8=", "aGVsbG8-", "a"}) {
    std::string answer = call_args("write_blob", {"dropped/bad.bin", bad});
    EXPECT_TRUE(answer.starts_with("error: Invalid")) << bad << " -> " << answer;
  }
  EXPECT_FALSE(fs::exists(data / "dropped/bad.bin"));
  // A failed decode leaves an earlier file whole.
  EXPECT_TRUE(call_args("write_blob", {"dropped/a.bin", "!!!!"}).starts_with("error: "));
  EXPECT_EQ(read_text(data / "dropped/a.bin"), "hello");

  // The link points to a folder inside the data folder, and is refused all the same: the drop
  // folder must not be a link, wherever it leads.
  fs::remove_all(data / "dropped");
  fs::create_directories(data / "real");
  fs::create_symlink(data / "real", data / "dropped");
  EXPECT_EQ(call_args("write_blob", {"dropped/a.bin", "aGVsbG8="}),
            "error: write_blob error: dropped folder " + (data / "dropped").string() + " must not be a symlink");
  EXPECT_FALSE(fs::exists(data / "real/a.bin"));
}

TEST_F(FileCommands, WorkspaceMedia) {
  const fs::path ws = data / "sdk-workspaces" / "docs";
  // The number goes before the last dot, so "a.b.png" becomes "a.b-2.png" and then "a.b-3.png";
  // the first file must keep its content.
  EXPECT_EQ(media("docs", "a.b.png", "one"), json("a.b.png").dump());
  EXPECT_EQ(media("docs", "a.b.png", "two"), json("a.b-2.png").dump());
  EXPECT_EQ(media("docs", "a.b.png", "three"), json("a.b-3.png").dump());
  EXPECT_EQ(read_text(ws / "a.b.png"), "one");
  EXPECT_EQ(read_text(ws / "a.b-3.png"), "three");
  EXPECT_EQ(media("docs", "noext"), json("noext").dump());
  EXPECT_EQ(media("docs", "noext"), json("noext-2").dump());

  EXPECT_EQ(media("docs", "photo%20one.png"), json("photo one.png").dump());
  EXPECT_TRUE(fs::exists(ws / "photo one.png"));
  // The key is not decoded, so the folder on disk keeps the "%20".
  EXPECT_EQ(media("my%20key", "a.png"), json("a.png").dump());
  EXPECT_TRUE(fs::exists(data / "sdk-workspaces" / "my%20key" / "a.png"));
  // A "%" without two hex digits after it is part of the name.
  EXPECT_EQ(media("docs", "100%.png", "pct"), json("100%.png").dump());
  EXPECT_EQ(read_text(ws / "100%.png"), "pct");
  // None of the three is an escape: "o" and "x" are not hex digits, and "%4" ends too early.
  EXPECT_EQ(media("docs", "50%off%2x%4"), json("50%off%2x%4").dump());

  const std::string invalid = "error: write_workspace_media error: invalid workspace key or file name";
  // These names and keys fail the checks on a decoded name or on the key: a leading dot, a slash
  // hidden as %2F, "con", which Windows reserves for a device, and "..".
  EXPECT_EQ(media("docs", ".env"), invalid);
  EXPECT_EQ(media("docs", "..%2Fescape.png"), invalid);
  EXPECT_EQ(media("docs", "a%2Fb.png"), invalid);
  EXPECT_EQ(media("con", "a.png"), invalid);
  EXPECT_EQ(media("..", "a.png"), invalid);
  // "%FF" decodes to a byte that is not UTF-8, which is caught before the name check and so has
  // another text.
  EXPECT_TRUE(media("docs", "bad%FF.png").starts_with("error: write_workspace_media error: "))
      << media("docs", "bad%FF.png");

  // The header is present but holds raw bytes above 0x7E, which is answered like an absent one.
  desktop::headless::CallOptions missing;
  missing.headers = {{"x-workspace-key", "docs"}, {"x-file-name", "caf\xc3\xa9.png"}};
  missing.raw = desktop::Bytes{1};
  EXPECT_EQ(call("write_workspace_media", json::object(), missing),
            "error: write_workspace_media error: missing x-file-name");
  missing.headers = {{"x-file-name", "a.png"}};
  EXPECT_EQ(call("write_workspace_media", json::object(), missing),
            "error: write_workspace_media error: missing x-workspace-key");
  // Without a raw body the command stops before it reads any header, so this text wins although
  // both headers are missing too.
  EXPECT_EQ(call("write_workspace_media", {{"x", 1}}), "error: write_workspace_media error: expected a raw body");
}

TEST_F(FileCommands, Yaml) {
  // The folder "conf" does not exist yet; the same path works once it has been created below.
  EXPECT_EQ(call("write_yaml", {{"data", {{"name", "x"}, {"n", 3}, {"list", {1, "2", true, nullptr}}, {"f", 1.5}}},
                                {"savePath", "conf/a.yaml"}}),
            "error: No such file or directory (os error 2)");
  fs::create_directories(data / "conf");
  // The list holds values that YAML could confuse: the strings "2" and "true" must come back as
  // strings, and 2.0 as a float. Comparing with value.dump() works because nlohmann::json sorts
  // the keys on both sides.
  json value = {{"name", "x"},       {"n", 3},   {"list", {1, "2", "true", nullptr, 2.0}}, {"empty", json::object()},
                {"text", "a: b\nc"}, {"neg", -7}};
  EXPECT_EQ(call("write_yaml", {{"data", value}, {"savePath", "conf/a.yaml"}}), "null");
  EXPECT_EQ(call("read_yaml", {{"path", "conf/a.yaml"}}), value.dump());
  EXPECT_EQ(call("write_yaml", {{"data", nullptr}, {"savePath", "conf/null.yaml"}}), "null");
  EXPECT_EQ(call("read_yaml", {{"path", "conf/null.yaml"}}), "null");

  write(data / "scalar.yaml", "hello\n");
  EXPECT_EQ(call("read_yaml", {{"path", "scalar.yaml"}}), json("hello").dump());
  // Plain scalars get their type from their form: ~ is null, 0x1F is 31 and 1e3 is the float
  // 1000.0, while the quoted '12' stays a string.
  write(data / "types.yaml", "a: ~\nb: 0x1F\nc: '12'\nd: 1e3\ne: False\n");
  EXPECT_EQ(call("read_yaml", {{"path", "types.yaml"}}),
            json({{"a", nullptr}, {"b", 31}, {"c", "12"}, {"d", 1000.0}, {"e", false}}).dump());
  write(data / "two.yaml", "a: 1\n---\nb: 2\n");
  EXPECT_EQ(call("read_yaml", {{"path", "two.yaml"}}),
            "error: deserializing from YAML containing more than one document is not supported");
  write(data / "empty.yaml", "");
  // An empty file is an error, unlike the written null above, which reads back as null.
  EXPECT_TRUE(call("read_yaml", {{"path", "empty.yaml"}}).starts_with("error: EOF while parsing"));
  // A Latin-1 file: its bytes could not be written into the JSON answer.
  write(data / "latin1.yaml", "name: caf\xe9\n");
  EXPECT_EQ(call("read_yaml", {{"path", "latin1.yaml"}}), "error: stream did not contain valid UTF-8");
  write(data / "broken.yaml", "a: [1, 2\n");
  EXPECT_TRUE(call("read_yaml", {{"path", "broken.yaml"}}).starts_with("error: yaml-cpp: error at line"));

  EXPECT_EQ(call("read_yaml", {{"path", "/etc/hosts"}}),
            "error: Path /etc/hosts is outside of Vesk data folder " + data.string());
  // The answer names the resolved path, with ".." already worked out, and the check after it shows
  // that nothing was written there.
  EXPECT_EQ(
      call("write_yaml", {{"data", 1}, {"savePath", "../x.yaml"}}),
      "error: Path " + (data.parent_path() / "x.yaml").string() + " is outside of Vesk data folder " + data.string());
  EXPECT_FALSE(fs::exists(data.parent_path() / "x.yaml"));
  EXPECT_EQ(call("read_yaml", {{"path", "missing.yaml"}}), "error: No such file or directory (os error 2)");
  EXPECT_EQ(call("read_yaml", json::object()), "error: command read_yaml missing required key path");
}

// A file one byte past the page's read limit is refused with the limit and
// not read (sparse, so it costs no disk).
TEST_F(FileCommands, AFilePastTheReadLimitIsRefusedNamingTheLimit) {
  // Stated again here and not shared with the command, so changing the limit there makes this test
  // fail. 64 << 20 is 67108864.
  constexpr std::uintmax_t kLimit = 64 << 20;
  const fs::path work = fs::canonical(home.path()) / "work";
  fs::create_directories(data / "conf");
  const std::string refused = fmt::format("error: File too large: the limit is {} bytes", kLimit);
  for (const fs::path& file : {work / "big.txt", data / "conf" / "big.yaml"}) {
    write(file, "a: b\n");
    // Growing the file leaves a hole after the few bytes written, to a size of 67108865.
    fs::resize_file(file, kLimit + 1);
    EXPECT_EQ(call_args("read_file_sync", {file.string()}), refused);
  }
  // The YAML command reads through the same limit, so the refusal is the same, and it comes before
  // any parsing.
  EXPECT_EQ(call("read_yaml", {{"path", "conf/big.yaml"}}), refused);
}

TEST_F(FileCommands, Decompress) {
  // The archive mixes a plain file, a folder entry with its octal mode, and a zstd member inside
  // that folder.
  write(data / "in/ok.zip",
        test_util::build_zip(
            {{"ok.txt", "ok"}, {"dir/", "", ZipMethod::stored, 040755}, {"dir/z.txt", "zz", ZipMethod::zstd}}));
  EXPECT_EQ(call("decompress", {{"path", "in/ok.zip"}, {"outputDir", "out/one"}}), "null");
  EXPECT_EQ(read_text(data / "out/one/ok.txt"), "ok");
  EXPECT_EQ(read_text(data / "out/one/dir/z.txt"), "zz");

  // Entries are extracted in turn, so ok.txt is already on disk when the second is refused, and it
  // stays there.
  write(data / "in/evil.zip", test_util::build_zip({{"ok.txt", "ok"}, {"../evil.txt", "evil"}}));
  EXPECT_EQ(call("decompress", {{"path", "in/evil.zip"}, {"outputDir", "out/two"}}), "error: Invalid zip entry path");
  EXPECT_EQ(read_text(data / "out/two/ok.txt"), "ok");
  EXPECT_FALSE(fs::exists(data / "out/evil.txt"));

  // The ending is compared with its case, so the content does not matter. The output folder was
  // made before that and remains.
  write(data / "in/x.TAR.GZ", "whatever");
  EXPECT_EQ(call("decompress", {{"path", "in/x.TAR.GZ"}, {"outputDir", "out/three"}}),
            "error: Unsupported file format. Only .tar.gz and .zip are supported.");
  EXPECT_TRUE(fs::is_directory(data / "out/three"));
  // The archive is opened before its ending is looked at, so a missing .rar reports the missing
  // file and not the format.
  EXPECT_EQ(call("decompress", {{"path", "in/missing.rar"}, {"outputDir", "out/four"}}),
            "error: No such file or directory (os error 2)");

  // Both paths are checked before anything is created, so the outside folder must not appear.
  const std::string outside = (fs::canonical(home.path()) / "elsewhere").string();
  EXPECT_EQ(call("decompress", {{"path", "in/ok.zip"}, {"outputDir", outside}}),
            "error: Path " + outside + " is outside of Vesk data folder " + data.string());
  EXPECT_FALSE(fs::exists(outside));

  // Four MiB of zeros shrink to a tiny member, yet the default limits accept it. The test below
  // extracts the same archive under a lower limit.
  write(data / "in/bomb.zip", test_util::build_zip({{"bomb.bin", std::string(4 << 20, '\0'), ZipMethod::deflate}}));
  EXPECT_EQ(call("decompress", {{"path", "in/bomb.zip"}, {"outputDir", "out/bomb"}}), "null");
}

// The limit is set before the application starts: its background work reads
// the environment, which a change while it runs would race.
struct LowRatioLimit {
  EnvOverride lowered{archive::kMaxRatioSetting, "10"};
};
// Base classes are built from left to right, so the setting is in place before FileCommands starts
// the application, and is restored only after it has stopped. Swapping the two would start the
// application first.
class FileCommandsUnderALowRatioLimit : public LowRatioLimit, public FileCommands {};

TEST_F(FileCommandsUnderALowRatioLimit, AnArchiveExpandingPastItIsRefusedNamingTheSetting) {
  write(data / "in/bomb.zip", test_util::build_zip({{"bomb.bin", std::string(4 << 20, '\0'), ZipMethod::deflate}}));
  std::string answer = call("decompress", {{"path", "in/bomb.zip"}, {"outputDir", "out/bomb"}});
  // The answer has to name the setting, so that the user knows what to raise.
  EXPECT_NE(answer.find(archive::kMaxRatioSetting), std::string::npos) << answer;
  // Passes if the file is absent or was cut short; only a fully extracted one, with all 4 MiB, is
  // a failure.
  EXPECT_FALSE(fs::exists(data / "out/bomb/bomb.bin") && fs::file_size(data / "out/bomb/bomb.bin") == (4u << 20));
}

}  // namespace
}  // namespace app_lib::core::filesystem::commands
