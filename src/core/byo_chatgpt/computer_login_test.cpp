#include "src/core/byo_chatgpt/computer_login.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::byo_chatgpt {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string kAccount = "a0123456789abcdef0123456789abcdef";

int refuse_with_eperm(const char*, const char*) {
  errno = EPERM;
  return -1;
}

// A user home with the coding-agent CLI's sign-in in <home>/.rarur/auth.json.
struct LoginHome {
  LoginHome() {
    fs::create_directories(data.path());
    write(cli_home() / "auth.json", "{\"tokens\":{}}");
    env.home = home.path();
  }

  fs::path cli_home() const { return home / ".rarur"; }
  fs::path linked_home() const { return data / "byo-engines" / kAccount / "chatgpt-computer"; }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  json op(Operation o, const std::string& segment = kAccount) {
    auto r = computer_login(data.path(), segment, o, env);
    return r ? *r : json{{"error", r.error()}};
  }

  test_support::TempDir home;
  test_support::TempDir data;
  LinkEnv env;
};

class ComputerLogin : public testing::Test, public LoginHome {};

const json kFailed = json{{"error", "computer_login_failed"}};

TEST_F(ComputerLogin, LinkThenConfirmThenUnlink) {
  EXPECT_EQ(op(Operation::status), "absent");
  EXPECT_EQ(op(Operation::detect), "available");
  EXPECT_EQ(op(Operation::link), "pending");
  EXPECT_EQ(fs::read_symlink(linked_home() / "auth.json"), fs::canonical(cli_home()) / "auth.json");
  EXPECT_EQ(op(Operation::status), "absent");
  EXPECT_EQ(op(Operation::confirm), "linked");
  EXPECT_EQ(op(Operation::status), "linked");
  EXPECT_EQ(op(Operation::link), "pending");  // re-linking asks for a new confirmation
  EXPECT_FALSE(fs::exists(linked_home() / "confirmed"));
  EXPECT_EQ(op(Operation::confirm), "linked");
  EXPECT_EQ(op(Operation::unlink), "unlinked");
  EXPECT_EQ(op(Operation::unlink), "absent");
  EXPECT_EQ(op(Operation::status), "absent");
  // The credential itself was never touched.
  std::ifstream in(cli_home() / "auth.json");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "{\"tokens\":{}}");
}

TEST_F(ComputerLogin, TheCliHomeComesFromRarurHomeUnlessEmpty) {
  test_support::TempDir other;
  write(other / "auth.json", "{}");
  env.rarur_home = "";
  EXPECT_EQ(op(Operation::link), "pending");
  EXPECT_EQ(fs::read_symlink(linked_home() / "auth.json").parent_path(), fs::canonical(cli_home()));
  env.rarur_home = other.path().string();
  EXPECT_EQ(op(Operation::link), "pending");
  EXPECT_EQ(fs::read_symlink(linked_home() / "auth.json").parent_path(), fs::canonical(other.path()));
  env.rarur_home.reset();
  env.home.reset();
  EXPECT_EQ(op(Operation::detect), (json{{"error", "computer_login_home_unavailable"}}));
}

TEST_F(ComputerLogin, UnusableSignInsReadAsAbsent) {
  struct Case {
    std::string name;
    std::function<void(LoginHome&)> arrange;
  } cases[] = {
      {"no CLI home", [](LoginHome& t) { fs::remove_all(t.cli_home()); }},
      {"two hard links", [](LoginHome& t) { fs::create_hard_link(t.cli_home() / "auth.json", t.home / "copy"); }},
      {"no write permission", [](LoginHome& t) { fs::permissions(t.cli_home() / "auth.json", fs::perms::owner_read); }},
      {"a regular file in the link's place", [](LoginHome& t) { write(t.linked_home() / "auth.json", "{}"); }},
      {"an own sign-in",
       [](LoginHome& t) { write(t.data / "byo-engines" / kAccount / "chatgpt" / "auth.json", "{}"); }},
      {"39 links in a row",
       [](LoginHome& t) {
         fs::rename(t.cli_home() / "auth.json", t.home / "real.json");
         fs::path previous = t.home / "real.json";
         for (int i = 0; i < 39; ++i) {
           fs::path link = i == 38 ? t.cli_home() / "auth.json" : t.home / ("l" + std::to_string(i));
           fs::create_symlink(previous, link);
           previous = link;
         }
       }},
  };
  for (const auto& c : cases) {
    LoginHome t;
    c.arrange(t);
    auto ops = [&] {
      return t.op(Operation::detect).dump() + " " + t.op(Operation::link).dump() + " " + t.op(Operation::status).dump();
    };
    std::optional<std::string> seen;
    if (c.name == "no write permission" && test_support::can_switch_user()) {
      // Root writes past the mode: the sign-in is judged by an account the mode stops.
      ASSERT_TRUE(test_support::give_to_other_user(t.home.path()));
      ASSERT_TRUE(test_support::give_to_other_user(t.data.path()));
      seen = test_support::run_as_other_user(ops);
    } else {
      seen = ops();
    }
    EXPECT_EQ(seen, R"("absent" "absent" "absent")") << c.name;
  }
  // Two links in a row are fine.
  LoginHome t;
  fs::rename(t.cli_home() / "auth.json", t.home / "real.json");
  fs::create_symlink(t.home / "real.json", t.home / "middle");
  fs::create_symlink(t.home / "middle", t.cli_home() / "auth.json");
  EXPECT_EQ(t.op(Operation::link), "pending");
  EXPECT_EQ(t.op(Operation::confirm), "linked");
}

TEST_F(ComputerLogin, AVolumeWithoutLinksIsReportedOnceThenAbsent) {
  env.symlink = &refuse_with_eperm;
  EXPECT_EQ(op(Operation::detect), (json{{"probeRefused", "unsupported_volume"}}));
  EXPECT_EQ(op(Operation::detect), "absent");
  EXPECT_EQ(probe_refusal_reason(ENOTSUP), "unsupported_volume");
  EXPECT_EQ(probe_refusal_reason(EOPNOTSUPP), "unsupported_volume");
  EXPECT_EQ(probe_refusal_reason(ENOSYS), "unsupported_volume");
  EXPECT_EQ(probe_refusal_reason(EIO), "other");
}

TEST_F(ComputerLogin, UnlinkRefusesWhileTheCliUsesTheAccountsOwnHome) {
  // The own home does not exist yet when the command starts.
  env.rarur_home = (data / "byo-engines" / kAccount / "chatgpt").string();
  EXPECT_EQ(op(Operation::unlink), kFailed);
}

TEST_F(ComputerLogin, UnlinkMovesAFileAsideAndRefusesWhatItMustNotTouch) {
  write(linked_home() / "auth.json", "{\"mine\":1}");
  EXPECT_EQ(op(Operation::unlink), "unlinked");
  EXPECT_FALSE(fs::exists(linked_home() / "auth.json"));
  int orphans = 0;
  for (const auto& e : fs::directory_iterator(linked_home())) {
    orphans += e.path().filename().string().starts_with("auth.json.orphan-");
  }
  EXPECT_EQ(orphans, 1);

  fs::create_directories(linked_home() / "auth.json");
  EXPECT_EQ(op(Operation::unlink), kFailed);
  fs::remove(linked_home() / "auth.json");

  env.rarur_home = (data / "byo-engines" / kAccount / "chatgpt").string();
  EXPECT_EQ(op(Operation::unlink), kFailed);
}

// The CLI's own auth.json may be a link to the file at the link's place or to
// the account's own sign-in: unlink then touches neither.
TEST(ComputerLoginUnlink, LeavesTheFileTheClisSignInLinksTo) {
  for (const bool to_own_file : {false, true}) {
    LoginHome t;
    const fs::path own_file = t.data / "byo-engines" / kAccount / "chatgpt" / "auth.json";
    const fs::path target = to_own_file ? own_file : t.linked_home() / "auth.json";
    LoginHome::write(target, "{\"theirs\":1}");
    if (to_own_file) LoginHome::write(t.linked_home() / "auth.json", "{\"stray\":1}");
    fs::remove(t.cli_home() / "auth.json");
    fs::create_symlink(target, t.cli_home() / "auth.json");

    EXPECT_EQ(t.op(Operation::unlink), kFailed) << to_own_file;
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"theirs\":1}") << to_own_file;
    EXPECT_TRUE(fs::is_regular_file(t.linked_home() / "auth.json")) << to_own_file;
  }
}

TEST_F(ComputerLogin, RedirectedFoldersAndBadSegmentsFail) {
  EXPECT_EQ(op(Operation::status, std::string(32, 'a')), kFailed);
  test_support::TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), data / "byo-engines");
  for (auto o : {Operation::detect, Operation::status, Operation::link, Operation::confirm, Operation::unlink}) {
    EXPECT_EQ(op(o), kFailed);
  }
}

TEST(ParseOperation, KnownNamesOnly) {
  EXPECT_EQ(parse_operation("confirm"), Operation::confirm);
  EXPECT_EQ(parse_operation("Confirm"), std::nullopt);
}

}  // namespace
}  // namespace app_lib::core::byo_chatgpt
