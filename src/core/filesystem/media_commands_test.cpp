// The media file commands: the copy rules on their own, and every command as
// the web interface reaches it, through the dispatcher's table, with a
// recording dialog host in place of the person.
#include "src/core/filesystem/media_commands.h"

#include <sys/stat.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/desktop/headless.h"
#include "platform/desktop/plugins/fakes.h"
#include "src/lib/context.h"
#include "src/lib/dispatch.h"
#include "tests/support/env_override.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::filesystem::media_commands {
namespace {

namespace desktop = platform::desktop;
namespace fs = std::filesystem;
using nlohmann::json;

// A file that cannot be opened reads as an empty string, so comparing with the expected bytes also
// fails when the file is absent.
std::string media_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Calls copy_workspace_media directly, without the dispatcher, against one workspace folder and
// one destination folder that hold the links and files the refusals need.
class WorkspaceCopy : public testing::Test {
 protected:
  WorkspaceCopy() {
    fs::create_directories(workspace / "sub");
    fs::create_directories(dest);
    std::ofstream(workspace / "clip.mp4", std::ios::binary) << "video bytes";
    ::chmod((workspace / "clip.mp4").c_str(), 0640);
    std::ofstream(tmp / "outside.txt") << "secret";
    fs::create_symlink(tmp / "outside.txt", workspace / "out-link.mp4");
    fs::create_symlink(workspace / "clip.mp4", workspace / "in-link.mp4");
    std::ofstream(dest / "existing.mp4") << "keep me";
    fs::create_symlink(workspace / "clip.mp4", dest / "link-to-source.mp4");
    // The target is never created: the name is taken in the folder, yet fs::exists, which follows
    // links, would report nothing there.
    fs::create_symlink(tmp / "nowhere", dest / "dangling.mp4");
  }
  std::expected<void, std::string> copy(std::string_view key, std::string_view name, const std::string& to) {
    return copy_workspace_media(data, key, name, to);
  }

  test_support::TempDir tmp;
  fs::path data = tmp / "data";
  fs::path workspace = data / "sdk-workspaces" / "chat";
  fs::path dest = tmp / "dest";
};

TEST_F(WorkspaceCopy, Refusals) {
  struct Case {
    std::string name;
    std::string key;
    std::string file;
    std::string destination;
    std::string code;
  };
  // A free name in an existing folder, so the rows that use it test the key and the file name
  // alone.
  const std::string to = (dest / "new.mp4").string();
  // Each row states the exact code. In the NUL row the text before the NUL names existing.mp4, and
  // a C call would stop there; the expected answer is invalid_destination, not destination_exists,
  // so the whole string has to be looked at.
  const Case cases[] = {
      {"key ..", "..", "clip.mp4", to, "invalid_name"},
      {"key with /", "a/b", "clip.mp4", to, "invalid_name"},
      {"device key", "com1", "clip.mp4", to, "invalid_name"},
      {"empty file", "chat", "", to, "invalid_name"},
      {"hidden file", "chat", ".hidden", to, "invalid_name"},
      {"nested file", "chat", "a/b.png", to, "invalid_name"},
      {"workspace never made", "other", "clip.mp4", to, "source_missing"},
      {"subfolder", "chat", "sub", to, "source_missing"},
      {"link leading out", "chat", "out-link.mp4", to, "outside_workspace"},
      {"relative destination", "chat", "clip.mp4", "dest/new.mp4", "invalid_destination"},
      {"empty destination", "chat", "clip.mp4", "", "invalid_destination"},
      {"folder destination", "chat", "clip.mp4", dest.string(), "invalid_destination"},
      {"missing parent", "chat", "clip.mp4", (dest / "no" / "x.mp4").string(), "invalid_destination"},
      {"root", "chat", "clip.mp4", "/", "invalid_destination"},
      {"NUL inside", "chat", "clip.mp4", (dest / "existing.mp4").string() + std::string(1, '\0') + "x",
       "invalid_destination"},
      {"the source itself", "chat", "clip.mp4", (workspace / "clip.mp4").string(), "same_file"},
      {"a link to the source", "chat", "clip.mp4", (dest / "link-to-source.mp4").string(), "same_file"},
      {"an existing file", "chat", "clip.mp4", (dest / "existing.mp4").string(), "destination_exists"},
      {"a dangling link", "chat", "clip.mp4", (dest / "dangling.mp4").string(), "destination_exists"},
  };
  for (const Case& c : cases) {
    auto r = copy(c.key, c.file, c.destination);
    // Stops at the first row that succeeds, since error() may not be called on a result that holds
    // a value; a wrong code merely fails its own row.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.code) << c.name;
  }
  EXPECT_EQ(media_bytes(dest / "existing.mp4"), "keep me");
  EXPECT_FALSE(fs::exists(dest / "new.mp4"));
}

TEST_F(WorkspaceCopy, CopiesWithModeAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(copy("chat", "clip.mp4", (dest / "new.mp4").string()));
  EXPECT_EQ(media_bytes(dest / "new.mp4"), "video bytes");
  // The source was set to 0640, which is owner read and write plus group read. The mask drops bits
  // outside 0777 before comparing.
  EXPECT_EQ(fs::status(dest / "new.mp4").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // A link is accepted when it resolves inside the workspace, and reading the copy gives the
  // target's bytes; compare the out-link.mp4 row above.
  ASSERT_TRUE(copy("chat", "in-link.mp4", (dest / "via-link.mp4").string()));
  EXPECT_EQ(media_bytes(dest / "via-link.mp4"), "video bytes");
  auto again = copy("chat", "clip.mp4", (dest / "new.mp4").string());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "destination_exists");
  std::size_t hidden = 0;
  // starts_with adds 0 or 1 for each entry. The fixture puts no dotted names in dest, so a count
  // above 0 would be something a copy left behind.
  for (const auto& e : fs::directory_iterator(dest)) hidden += e.path().filename().string().starts_with(".");
  EXPECT_EQ(hidden, 0u);
}

// Starts a headless app with the real command table and the recording dialogs, then sends each
// command from its main page. The tests compare the strings that call() builds from the answers.
class MediaCommandsThroughDispatch : public testing::Test {
 protected:
  // ASSERT_ macros return from the enclosing void function, so this setup cannot stand in a
  // constructor; a failure here skips the test body.
  void SetUp() override {
    desktop::Builder builder;
    builder.invoke_handler(dispatch_command);
    builder.plugin(desktop::plugins::make_dialog_plugin(dialogs));
    auto context = context::make_context();
    ASSERT_TRUE(context) << context.error();
    auto runner_or = desktop::headless::Runner::start(std::move(builder), std::move(*context));
    ASSERT_TRUE(runner_or) << runner_or.error().message;
    runner = std::move(*runner_or);
    page.emplace(*desktop::headless::page(runner->app(), "main"));
  }

  // Turns an answer into one string: the JSON text on success, so a path keeps its quotes and no
  // value reads "null", or "error: " and the message without quotes. JSON text never begins with
  // the letter e, so the two cannot be confused.
  std::string call(std::string command, json args = json::object(), desktop::headless::CallOptions options = {}) {
    auto r = page->invoke(std::move(command), std::move(args), std::move(options));
    const json& body = std::get<json>(r.body);
    if (r.ok) return body.dump();
    return "error: " + (body.is_string() ? body.get<std::string>() : body.dump());
  }
  std::string save(std::string extension, std::string bytes) {
    desktop::headless::CallOptions options;
    options.headers.add("x-image-extension", std::move(extension));
    options.raw = desktop::Bytes(bytes.begin(), bytes.end());
    return call("save_image_attachment", json::object(), std::move(options));
  }

  test_support::TempDir home;
  // Members are built before SetUp runs and destroyed in reverse order, so the override is in
  // place before the app starts and outlasts runner and page.
  test_support::EnvOverride env{"XDG_DATA_HOME", home.path().string()};
  fs::path data = home / "Vesk" / "data";
  std::shared_ptr<desktop::plugins::fakes::RecordingDialogs> dialogs =
      std::make_shared<desktop::plugins::fakes::RecordingDialogs>();
  std::unique_ptr<desktop::headless::Runner> runner;
  std::optional<desktop::headless::Page> page;
};

TEST_F(MediaCommandsThroughDispatch, Attachments) {
  EXPECT_EQ(call("save_image_attachment", {{"x", 1}}), "error: save_image_attachment error: expected a raw body");
  EXPECT_EQ(save(".png", "x"), "error: save_image_attachment error: unsupported_extension");
  EXPECT_EQ(save("jpeg", "x"), "error: save_image_attachment error: unsupported_extension");
  // With no bytes, png reports empty_image but bmp reports unsupported_extension: the extension is
  // judged before the bytes.
  EXPECT_EQ(save("png", ""), "error: save_image_attachment error: empty_image");
  EXPECT_EQ(save("bmp", ""), "error: save_image_attachment error: unsupported_extension");
  EXPECT_EQ(save("", "x"), "error: save_image_attachment error: unsupported_extension") << "present, if empty";
  // An empty header value counts as present and fails as an extension, while a value with a space
  // inside is answered as if the header were absent.
  EXPECT_EQ(save("p ng", "x"), "error: save_image_attachment error: missing x-image-extension");
  desktop::headless::CallOptions no_header;
  no_header.raw = desktop::Bytes{1};
  EXPECT_EQ(call("save_image_attachment", json::object(), no_header),
            "error: save_image_attachment error: missing x-image-extension");

  const std::string saved = save("PNG", "png bytes");
  ASSERT_FALSE(saved.starts_with("error")) << saved;
  const std::string path = json::parse(saved).get<std::string>();
  EXPECT_TRUE(path.ends_with(".png"));
  EXPECT_EQ(media_bytes(path), "png bytes");
  EXPECT_EQ(call("resolve_image_attachment", {{"path", path}}), json(fs::canonical(path).string()).dump());
  // A relative path is no attachment at all, while a path inside the attachments folder with no
  // file behind it is unavailable.
  EXPECT_EQ(call("resolve_image_attachment", {{"path", "relative.png"}}),
            "error: resolve_image_attachment error: not_an_attachment");
  EXPECT_EQ(call("resolve_image_attachment", {{"path", (data / "attachments" / "missing.png").string()}}),
            "error: resolve_image_attachment error: unavailable");
  EXPECT_EQ(call("delete_image_attachment", {{"path", path}}), "true");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(call("delete_image_attachment", {{"path", path}}), "error: delete_image_attachment error: unavailable");
}

TEST_F(MediaCommandsThroughDispatch, CopyAnswers) {
  fs::create_directories(data / "sdk-workspaces" / "chat");
  std::ofstream(data / "sdk-workspaces" / "chat" / "a.png") << "a";
  const fs::path to = home / "copy.png";
  EXPECT_EQ(
      call("copy_workspace_media", {{"workspaceKey", "chat"}, {"fileName", "a.png"}, {"destination", to.string()}}),
      "null");
  EXPECT_EQ(
      call("copy_workspace_media", {{"workspaceKey", "chat"}, {"fileName", "a.png"}, {"destination", to.string()}}),
      "error: copy_workspace_media error: destination_exists");
  EXPECT_TRUE(call("copy_workspace_media", {{"workspaceKey", "chat"}, {"fileName", "a.png"}}).starts_with("error: "));
}

TEST_F(MediaCommandsThroughDispatch, Dialogs) {
  // Cancelled (no scripted answer): null, whatever the mode.
  EXPECT_EQ(call("open_dialog"), "null");
  EXPECT_EQ(call("open_dialog", {{"options", nullptr}}), "null");
  EXPECT_EQ(call("save_dialog", {{"options", json::object()}}), "null");
  ASSERT_EQ(dialogs->asked.size(), 3u);
  EXPECT_FALSE(dialogs->asked[0].multiple || dialogs->asked[0].directory);

  dialogs->answers.push_back(std::vector<fs::path>{"/picked/one"});
  // With multiple set the answer is an array even for one picked path.
  EXPECT_EQ(call("open_dialog", {{"options", {{"multiple", true}}}}), R"(["/picked/one"])");
  dialogs->answers.push_back(std::vector<fs::path>{"/picked/folder"});
  // directory wins over multiple: the request is recorded with multiple false, and the answer is a
  // single string.
  EXPECT_EQ(call("open_dialog", {{"options", {{"multiple", true}, {"directory", true}}}}), R"("/picked/folder")");
  EXPECT_TRUE(dialogs->asked.back().directory);
  EXPECT_FALSE(dialogs->asked.back().multiple);

  dialogs->answers.push_back(std::vector<fs::path>{"/saved/here.png"});
  // In the JSON braces, a list made up of name and value pairs becomes an object and other lists
  // become arrays, so filters is an array holding one object.
  EXPECT_EQ(
      call("save_dialog",
           {{"options",
             {{"defaultPath", "/tmp/name.png"}, {"filters", {{{"name", "Images"}, {"extensions", {"png", "jpg"}}}}}}}}),
      R"("/saved/here.png")");
  ASSERT_EQ(dialogs->asked.back().filters.size(), 1u);
  EXPECT_EQ(dialogs->asked.back().filters[0].extensions, (std::vector<std::string>{"png", "jpg"}));
  EXPECT_EQ(dialogs->asked.back().default_path, fs::path("/tmp/name.png"));

  // Taken before the malformed calls: the filter without extensions and the number 5 must both be
  // refused before a dialog is requested.
  const std::size_t asked = dialogs->asked.size();
  EXPECT_TRUE(call("open_dialog", {{"options", {{"filters", {{{"name", "x"}}}}}}}).starts_with("error: "));
  EXPECT_TRUE(call("open_dialog", {{"options", 5}}).starts_with("error: "));
  EXPECT_EQ(dialogs->asked.size(), asked) << "a malformed call shows no dialog";
}

}  // namespace
}  // namespace app_lib::core::filesystem::media_commands
