// The private folder of generated viewport screenshots, run as a process: a
// temporary-folder cleaner removes it between two screenshots and something
// else takes its name (another account's folder, open or closed, or a link);
// the next screenshot goes to a new folder of ours, the planted one is left
// as it is, and no folder of ours is left after the application's exit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/fake_blender_extension.h"
#include "tests/support/other_user.h"
#include "tests/support/preferred_port.h"
#include "tests/support/running_app.h"
#include "tests/support/temp_dir.h"

// Batched with the other process tests: its helpers keep to a namespace of their own.
namespace {
namespace screenshot_folder_process {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The body of one `/v1/blender` request from the application's page.
json page_command(int port, const json& command) {
  const std::string body = command.dump();
  const std::string request = fmt::format(
      "POST /v1/blender HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\nOrigin: app://localhost\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      port, body.size(), body);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return nullptr;
  }
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto end = reply.find("\r\n\r\n");
  if (end == std::string::npos) return nullptr;
  return json::parse(reply.substr(end + 4), nullptr, false);
}

struct Entry {
  bool exists = false;
  bool folder = false;  // a folder itself, not a link to one
  uid_t owner = 0;
  unsigned mode = 0;
};

Entry entry_at(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {true, S_ISDIR(st.st_mode), st.st_uid, static_cast<unsigned>(st.st_mode & 07777)};
}

// Our screenshot folders in `tmp`: the entries of that name that are ours.
std::set<fs::path> our_folders(const fs::path& tmp) {
  std::set<fs::path> out;
  for (const auto& e : fs::directory_iterator(tmp)) {
    const Entry seen = entry_at(e.path());
    if (e.path().filename().string().starts_with("quorrel-screenshots-") && seen.folder && seen.owner == ::geteuid()) {
      out.insert(e.path());
    }
  }
  return out;
}

TEST(ScreenshotFolderProcess, AFolderThatIsNoLongerOursIsReplacedAndOursIsGoneAfterExit) {
  ASSERT_TRUE(test_support::can_switch_user()) << test_support::kNeedsRoot;
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  fakes::FakeBlenderExtension::Options options;
  options.write_screenshots = true;
  fakes::FakeBlenderExtension ext(options);
  test_support::RunningApp app(QUORREL_APP_PATH, home,
                               {{"QUORREL_BLENDER_BRIDGE_PORT", std::to_string(ext.port())},
                                {"QUORREL_RESOURCE_DIR", QUORREL_RESOURCE_BUILD_DIR}});
  ASSERT_TRUE(app.port()) << app.logs();
  const fs::path tmp = home / "tmp";
  const json screenshot{{"type", "get_viewport_screenshot"}, {"params", json::object()}};

  // What takes the removed folder's name before the next screenshot.
  struct Plant {
    const char* name;
    std::function<bool(const fs::path&)> make;
  } plants[] = {
      {"another account's closed folder",
       [](const fs::path& p) {
         return ::mkdir(p.c_str(), 0700) == 0 && ::lchown(p.c_str(), test_support::kNobody, test_support::kNobody) == 0;
       }},
      {"another account's open folder",
       [](const fs::path& p) {
         return ::mkdir(p.c_str(), 0777) == 0 && ::chmod(p.c_str(), 0777) == 0 &&
                ::lchown(p.c_str(), test_support::kNobody, test_support::kNobody) == 0;
       }},
      {"a link to a folder of ours",
       [&](const fs::path& p) {
         const fs::path target = home / "elsewhere";
         fs::create_directories(target);
         fs::permissions(target, fs::perms::owner_all);
         return ::symlink(target.c_str(), p.c_str()) == 0;
       }},
  };

  auto shoot = [&](const char* after) -> fs::path {
    const json reply = page_command(*app.port(), screenshot);
    EXPECT_EQ(reply.value("status", ""), "success") << after << ": " << reply.dump();
    const json result = reply.is_object() ? reply.value("result", json::object()) : json::object();
    EXPECT_TRUE(result.value("image_data_url", "").starts_with("data:image/")) << after << ": " << reply.dump();
    const fs::path folder = fs::path(result.value("path", "")).parent_path();
    EXPECT_EQ(folder.parent_path(), tmp) << after;
    EXPECT_TRUE(folder.filename().string().starts_with("quorrel-screenshots-")) << folder;
    const Entry seen = entry_at(folder);
    EXPECT_TRUE(seen.folder) << after;
    EXPECT_EQ(seen.owner, ::geteuid()) << after;
    EXPECT_EQ(seen.mode, 0700u) << after;
    return folder;
  };

  fs::path folder = shoot("the first screenshot");
  EXPECT_EQ(shoot("a second screenshot"), folder) << "kept while it is ours";
  std::set<fs::path> given_up;
  std::vector<std::pair<fs::path, Entry>> planted;
  for (const auto& plant : plants) {
    fs::remove_all(folder);  // the cleaner
    ASSERT_TRUE(plant.make(folder)) << plant.name;
    planted.emplace_back(folder, entry_at(folder));
    given_up.insert(folder);
    folder = shoot(plant.name);
    EXPECT_FALSE(given_up.contains(folder)) << plant.name << ": " << folder;
  }

  const auto& ended = app.end();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_EQ(our_folders(tmp).size(), 0u) << "a folder of ours was left after exit";
  // What another account made is not ours to touch.
  for (const auto& [path, was] : planted) {
    const Entry now = entry_at(path);
    EXPECT_TRUE(now.exists) << path;
    EXPECT_EQ(now.owner, was.owner) << path;
    EXPECT_EQ(now.mode, was.mode) << path;
  }
}

}  // namespace screenshot_folder_process
}  // namespace
