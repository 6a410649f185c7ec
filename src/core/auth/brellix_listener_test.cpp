// The scoped-token listener's rules without processes: the endpoint and
// runtime-folder checks, the start request, the destination classes, the
// listener ids and handles, and one connection served over a socket pair.
#include "src/core/auth/brellix_listener.h"

#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <boost/asio/local/connect_pair.hpp>

#include "src/core/runtime.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::auth::brellix_listener {
namespace {

namespace fs = std::filesystem;
using brellix_transport::BrellixTransportErrorCode;
using Class = RarurRouteDestinationClass;

// For checks that attach a diagnostic to every refusal: the optional is read without a test, so a
// plain error must not be passed in.
std::string reason_of(const Expected<void>& r) { return r ? "ok" : std::string(r.error().diagnostic->reason); }

// Judges the text of the path alone; none of these paths has to exist.
TEST(EndpointShape, Table) {
  struct Case {
    std::string path;
    std::string reason;
  };
  // A doubled slash passes, while "." and ".." segments, a leading blank, a control character, a
  // URL form and Windows paths do not. The 4100-letter folder tests the length rule. A byte that
  // is not UTF-8 has its own reason, so it must not be reported as a wrong shape.
  const Case cases[] = {
      {"/tmp/qvr-abc/brellix.sock", "ok"},
      {"/tmp//qvr-abc/brellix.sock", "ok"},
      {"\\\\server\\share\\brellix.sock", "invalid_shape"},
      {"C:\\tmp\\brellix.sock", "invalid_shape"},
      {"/tmp/qvr-abc/other.sock", "invalid_shape"},
      {"/tmp/../brellix.sock", "invalid_shape"},
      {"/tmp/./brellix.sock", "invalid_shape"},
      {" /tmp/brellix.sock", "invalid_shape"},
      {"/tmp/a\tb/brellix.sock", "invalid_shape"},
      {"file:///tmp/brellix.sock", "invalid_shape"},
      {"/" + std::string(4100, 'a') + "/brellix.sock", "invalid_shape"},
      {"/tmp/\xff/brellix.sock", "invalid_encoding"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason_of(verify_unix_endpoint_shape(c.path)), c.reason) << c.path;
}

// Gives each test a fresh temporary folder and the effective uid, since the expected results
// depend on whether the tests run as root.
class RuntimeDir : public testing::Test {
 protected:
  // Permissions are set in a second step with `replace`, because the mode given by
  // create_directories is cut by the umask: 0775 could come out as 0755 and the writable cases
  // would test nothing. Passing an owner needs root.
  fs::path make(const std::string& name, fs::perms mode, std::optional<uid_t> owner = std::nullopt) {
    fs::path p = dir / name;
    fs::create_directories(p);
    fs::permissions(p, mode, fs::perm_options::replace);
    if (owner) {
      EXPECT_EQ(::chown(p.c_str(), *owner, *owner), 0);
    }
    return p;
  }
  test_support::TempDir dir;
  const std::uint32_t uid = ::geteuid();
};

// Walks through the rules for the folders above the runtime folder. The reasons differ between
// root and other accounts, so the table is adjusted when the test runs as root.
TEST_F(RuntimeDir, LineageTable) {
  const auto own_open = make("own775", fs::perms(0775));
  const auto own_closed = make("own700", fs::perms(0700));
  // The link points to a folder that would pass by itself, so a refusal can come from the link
  // alone.
  fs::create_symlink(own_closed, dir / "own_link");
  struct Case {
    std::string name;
    fs::path path;
    std::string reason;
    std::optional<std::uint32_t> mode;
  };
  // The "child" at the end is not created: the check judges the folders above it. A mode of
  // nullopt means the mode is not compared. Keep "own 0775" second, because the root branch below
  // changes it by index.
  std::vector<Case> cases = {
      {"own 0700", own_closed / "child", "ok", std::nullopt},
      {"own 0775", own_open / "child", "ancestor_writable", 0775},
      {"own link", dir / "own_link" / "child", uid == 0 ? "ok" : "ancestor_symlink", std::nullopt},
      {"relative", "tmp/x", "relative_root", std::nullopt},
      {"tmp", "/tmp/qvr-none", "ok", std::nullopt},
  };
  if (uid == 0) {
    // As root every folder of ours is root's: the root rule judges them.
    cases.push_back({"root 0777", make("root777", fs::perms(0777)) / "c", "ancestor_writable", 0777});
    // The same write bits as the case above plus the sticky bit, under which users cannot remove
    // or rename each other's entries; that is what turns the refusal into a pass.
    cases.push_back({"root 1777", make("root1777", fs::perms(01777)) / "c", "ok", std::nullopt});
    cases.push_back({"root 0775", make("root775", fs::perms(0775)) / "c", "ok", std::nullopt});
    // The mode is as tight as it can be, so the owner alone causes the refusal.
    cases.push_back({"other user", make("other", fs::perms(0700), 65534) / "c", "ancestor_owner", 0700});
    const auto target = make("elsewhere", fs::perms(0700), 65534);
    fs::create_symlink(target, dir / "foreign_link");
    // lchown changes the link itself where chown would change its target. It is an ASSERT because
    // a link still owned by root would pass and the case would fail for the wrong reason.
    ASSERT_EQ(::lchown((dir / "foreign_link").c_str(), 65534, 65534), 0);
    cases.push_back({"foreign link", dir / "foreign_link" / "c", "ancestor_symlink", std::nullopt});
    cases[1].reason = "ok";  // own 0775 is root's here
  }
  for (const auto& c : cases) {
    auto r = verify_unix_runtime_dir_lineage(c.path.string(), uid);
    EXPECT_EQ(reason_of(r), c.reason) << c.name;
    // The mode is compared on refusals whose case names one; the others leave it open.
    if (!r && c.mode) {
      EXPECT_EQ(r.error().diagnostic->mode, c.mode) << c.name;
    }
  }
}

// Covers both ways in: a folder that is missing is made, and one that exists with another mode is
// refused.
TEST_F(RuntimeDir, VerifyCreatesAMissingFolderAndRefusesAWrongMode) {
  const std::string key = brellix_transport::unix_user_id_key(uid);
  const auto missing = dir / "a" / "b";
  auto made = verify_unix_runtime_dir(missing.string(), key);
  ASSERT_TRUE(made) << debug_optional(made.error().diagnostic);
  EXPECT_EQ(fs::status(missing).permissions(), fs::perms::owner_all);
  // The folder in between was missing too, and it must come out as private as the last one.
  EXPECT_EQ(fs::status(dir / "a").permissions(), fs::perms::owner_all);

  const auto loose = make("loose", fs::perms(0750));
  auto refused = verify_unix_runtime_dir(loose.string(), key);
  ASSERT_FALSE(refused);
  // The safe code tells a caller little, so the stage, reason and mode are checked as well: they
  // show that the folder's own mode was at fault and not one of its ancestors.
  EXPECT_EQ(refused.error().diagnostic->stage, "snapshot");
  EXPECT_EQ(refused.error().diagnostic->reason, "leaf_mode");
  EXPECT_EQ(refused.error().diagnostic->mode, 0750u);
  EXPECT_EQ(refused.error().safe_code(), "invalid_runtime_dir");
}

// The prepared path is a new folder inside the candidate, not the candidate itself, with the
// socket's name added.
TEST_F(RuntimeDir, PreparedEndpointIsAPrivateFolderOfTheFirstGoodCandidate) {
  const auto good = make("good", fs::perms(0700));
  auto socket = prepare_endpoint_in({{"os_temp", good.string()}});
  ASSERT_TRUE(socket) << socket.error();
  // Eight random letters or digits follow "qvr-". The socket file itself need not exist yet; the
  // checks below look at its folder.
  EXPECT_TRUE(std::regex_match(*socket, std::regex(good.string() + "/qvr-[A-Za-z0-9]{8}/brellix\\.sock")));
  struct stat st {};
  ASSERT_EQ(::stat(fs::path(*socket).parent_path().c_str(), &st), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits along with the nine permission bits,
  // so 0700 also proves that none of those three is set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, uid);
}

TEST_F(RuntimeDir, AWritableTempFolderIsPassedOverForTheNext) {
  const auto loose = make("loose", fs::perms(0775));
  const auto good = make("good", fs::perms(0700));
  // Gives its result as text, so the run as another user and the direct run can be compared in the
  // same way, and a failure says where the endpoint went.
  auto prepare = [&] {
    auto socket = prepare_endpoint_in({{"os_temp", loose.string()}, {"short_tmp", good.string()}});
    if (!socket) return "refused: " + socket.error();
    // The slash after the folder keeps a sibling whose name merely begins with "good" from
    // matching.
    return std::string(socket->starts_with(good.string() + "/") ? "in good" : "elsewhere: " + *socket);
  };
  // Root's folders are judged by the root rule, which allows group-write: the
  // endpoint is prepared by an account that the owner rule judges.
  std::optional<std::string> seen;
  // When the test can switch users, the whole temporary folder is handed over first, since the
  // owner rule would refuse folders that belong to someone else.
  if (test_support::can_switch_user()) {
    ASSERT_TRUE(test_support::give_to_other_user(dir.path()));
    seen = test_support::run_as_other_user(prepare);
  } else {
    seen = prepare();
  }
  // `seen` is an optional: a run that gave no result fails here too.
  EXPECT_EQ(seen, "in good");
  // A candidate that is passed over must not keep a folder made while it was tried.
  EXPECT_TRUE(fs::is_empty(loose));
}

TEST_F(RuntimeDir, AWorldWritableTempFolderIsPassedOverForTheNext) {
  // Other-writable without the sticky bit is refused for every owner.
  const auto loose = make("loose", fs::perms(0777));
  // `good` comes last, so the prefix check below shows that both candidates before it were passed
  // over.
  const auto good = make("good", fs::perms(0700));
  auto socket =
      prepare_endpoint_in({{"os_temp", loose.string()}, {"private_tmp", "/private/tmp"}, {"short_tmp", good.string()}});
  ASSERT_TRUE(socket) << socket.error();
  EXPECT_TRUE(socket->starts_with(good.string()));
  EXPECT_TRUE(fs::is_empty(loose));
}

// Pins the longest accepted socket path, 100 bytes, from both sides.
TEST_F(RuntimeDir, SocketPathOf100BytesIsAcceptedAnd101Refused) {
  // parent + "/qvr-XXXXXXXX/brellix.sock" adds 26 bytes.
  for (std::size_t total : {100u, 101u}) {
    // For 100 the parent is padded to 74 bytes and for 101 to 75; "/qvr-XXXXXXXX" and
    // "/brellix.sock" add 13 bytes each. The temporary folder's path with "/p" must not be longer
    // than 74 bytes, or the unsigned subtraction wraps round.
    std::string parent = (dir / "p").string();
    parent += std::string(total - 26 - parent.size(), 'x');
    fs::create_directories(parent);
    fs::permissions(parent, fs::perms::owner_all, fs::perm_options::replace);
    auto socket = prepare_endpoint_in({{"os_temp", parent}});
    if (total == 100) {
      ASSERT_TRUE(socket) << socket.error();
      EXPECT_EQ(socket->size(), 100u);
    } else {
      // One byte too many is refused as a runtime folder error, and the candidate is left as empty
      // as it was found.
      ASSERT_FALSE(socket);
      EXPECT_EQ(socket.error(), "invalid_runtime_dir");
      EXPECT_TRUE(fs::is_empty(parent)) << "the refused candidate's folder was left behind";
    }
  }
}

TEST(RuntimeDirDiagnosticForms, JsonAndDebug) {
  // The octal mode 0775 is 7*64 + 7*8 + 5 = 509, and both forms print it in decimal.
  RuntimeDirDiagnostic d{"lineage", "ancestor_writable", 0775, true, std::nullopt};
  // The JSON object sorts its keys, so this order differs from the struct's order that the debug
  // form below keeps. An empty optional is null here and None there.
  EXPECT_EQ(d.to_json().dump(),
            R"({"mode":509,"os_error":null,"owner_matches":true,"reason":"ancestor_writable","stage":"lineage"})");
  EXPECT_EQ(debug_optional(d),
            "Some(RuntimeDirDiagnostic { stage: \"lineage\", reason: \"ancestor_writable\", "
            "mode: Some(509), owner_matches: Some(true), os_error: None })");
}

// --- Start request and destinations ------------------------------------------------

std::string config(const std::string& base, const std::string& chatgpt, const std::string& extra = "") {
  // The top-level keys stand before the first table header, because TOML would otherwise put them
  // into that table. `extra` lands after the provider's base_url for the same reason: a bare key
  // there would belong to q, so callers pass a new table.
  return "model_provider = \"q\"\nchatgpt_base_url = \"" + chatgpt + "\"\n[model_providers.q]\nbase_url = \"" + base +
         "\"\n" + extra;
}

// Both addresses have to name the loopback host and the given port; the class says which way a
// config misses that.
TEST(Destination, Table) {
  const std::string ok_base = "http://127.0.0.1:4242/v1";
  const std::string ok_chat = "http://127.0.0.1:4242/chatgpt-unsupported";
  struct Case {
    std::string name;
    std::string text;
    Class expected;
  };
  // Each case changes one thing in a good config. Port 04242 equals 4242 as a number but is
  // classed NonLoopback and not as a wrong port, so the spelling counts too. Selecting r while
  // only q is defined is NonLoopback, whereas having no provider table at all is MissingConfig.
  const Case cases[] = {
      {"expected", config(ok_base, ok_chat), Class::LoopbackExpected},
      {"base other port", config("http://127.0.0.1:4243/v1", ok_chat), Class::LoopbackWrongPort},
      {"base other host", config("https://api.example.com/v1", ok_chat), Class::NonLoopback},
      {"two providers", config(ok_base, ok_chat, "[model_providers.r]\nbase_url = \"x\"\n"), Class::MultipleProviders},
      {"other provider selected",
       "model_provider = \"r\"\nchatgpt_base_url = \"" + ok_chat + "\"\n[model_providers.q]\nbase_url = \"" + ok_base +
           "\"\n",
       Class::NonLoopback},
      {"chatgpt other port", config(ok_base, "http://127.0.0.1:4243/chatgpt-unsupported"), Class::LoopbackWrongPort},
      {"chatgpt leading zero", config(ok_base, "http://127.0.0.1:04242/chatgpt-unsupported"), Class::NonLoopback},
      {"no providers", "model_provider = \"q\"\n", Class::MissingConfig},
      {"provider not a table", "model_providers = { q = 1 }\n", Class::Unparseable},
      {"not toml", "[[[", Class::Unparseable},
      {"no chatgpt", "model_provider = \"q\"\n[model_providers.q]\nbase_url = \"" + ok_base + "\"\n",
       Class::MissingConfig},
  };
  // The port the listener expects is passed in; the same text with another port would fall into
  // another class.
  for (const auto& c : cases) EXPECT_EQ(classify_config_destination(c.text, 4242), c.expected) << c.name;
}

// The start check's class of the file itself: what cannot be read as text is
// missing_config, not a TOML error, even when its bytes would parse.
TEST(Destination, AConfigFileThatIsNotUtf8IsUnreadable) {
  test_support::TempDir home;
  const fs::path file = home / "config.toml";
  const std::string good = config("http://127.0.0.1:4242/v1", "http://127.0.0.1:4242/chatgpt-unsupported");
  struct Case {
    std::string name;
    std::string bytes;
    Class expected;
  };
  // 0xE9 opens a three-byte sequence in UTF-8, but a line feed follows, so the text is invalid. It
  // sits in a comment, which leaves the settings themselves as good as in the first case.
  const Case cases[] = {
      {"text", good, Class::LoopbackExpected},
      {"a comment holding a byte that is not UTF-8", good + "# caf\xe9\n", Class::MissingConfig},
      {"no file", "", Class::MissingConfig},
  };
  for (const auto& c : cases) {
    // Removes what the case before wrote; empty `bytes` then means that no file is made. Without
    // this the last case would read the file of the one before it.
    fs::remove(file);
    if (!c.bytes.empty()) std::ofstream(file, std::ios::binary) << c.bytes;
    EXPECT_EQ(classify_config_file(file, 4242), c.expected) << c.name;
  }
}

// Holds a home folder with a good config and a request that passes, so a case can spoil a single
// field and see the code that belongs to it.
class StartRequest : public testing::Test {
 protected:
  // `home` is declared further down but is constructed before this body runs, so its path can be
  // used here.
  StartRequest() {
    std::ofstream(home / "config.toml") << config("http://127.0.0.1:4242/v1",
                                                  "http://127.0.0.1:4242/chatgpt-unsupported");
  }
  // One argument and neither timing set. Process 42 stands for a non-zero pid; the folder in the
  // socket argument is not created by the fixture.
  BrellixListenerStartRequest request() const {
    return BrellixListenerStartRequest{
        ScopedTokenCommandIpc{"/opt/q/brellix", {"/tmp/qvr-abcdefgh/brellix.sock"}, std::nullopt, std::nullopt},
        home.path().string(), 42, std::nullopt};
  }
  // The default port matches the config written by the constructor, so tests that leave it out are
  // about the request itself.
  std::string outcome(const BrellixListenerStartRequest& r, std::optional<std::uint16_t> port = 4242) const {
    auto v = validate_start_request(r, port);
    return v ? "ok" : std::string(v.error().safe_code());
  }
  test_support::TempDir home;
};

TEST_F(StartRequest, Table) {
  struct Case {
    std::string name;
    std::function<void(BrellixListenerStartRequest&)> change;
    std::string expected;
  };
  // The timing cases sit on both sides of each limit: 30000 passes and 30001 does not, 900000
  // passes and 900001 does not. The helper's file name may differ in case and carry ".exe", but
  // "brellix2" is another name. A home of "/" has a proper shape and is refused for the config it
  // lacks.
  const Case cases[] = {
      {"valid", [](auto&) {}, "ok"},
      {"home dot dot", [](auto& r) { r.rarur_home += "/../x"; }, "invalid_rarur_home"},
      {"home double slash", [](auto& r) { r.rarur_home = "/" + r.rarur_home; }, "invalid_rarur_home"},
      {"home relative", [](auto& r) { r.rarur_home = "home"; }, "invalid_rarur_home"},
      {"home blank first", [](auto& r) { r.rarur_home = " " + r.rarur_home; }, "invalid_rarur_home"},
      {"home tab", [](auto& r) { r.rarur_home += "\tx"; }, "invalid_rarur_home"},
      {"no config", [](auto& r) { r.rarur_home = "/"; }, "invalid_provider_destination"},
      {"pid 0", [](auto& r) { r.rarur_pid = 0; }, "invalid_rarur_process"},
      {"helper name", [](auto& r) { r.scoped_token_command.command = "/opt/q/brellix2"; }, "invalid_helper_command"},
      {"helper exe", [](auto& r) { r.scoped_token_command.command = "/opt/q/BRELLIX.exe"; }, "ok"},
      {"helper relative", [](auto& r) { r.scoped_token_command.command = "brellix"; }, "invalid_helper_command"},
      {"no args", [](auto& r) { r.scoped_token_command.args.clear(); }, "invalid_endpoint"},
      {"two args", [](auto& r) { r.scoped_token_command.args.push_back("/x/brellix.sock"); }, "invalid_endpoint"},
      {"arg other name", [](auto& r) { r.scoped_token_command.args = {"/tmp/x/other.sock"}; }, "invalid_endpoint"},
      {"timeout 0", [](auto& r) { r.scoped_token_command.timeout_ms = 0; }, "invalid_timing"},
      {"timeout 30000", [](auto& r) { r.scoped_token_command.timeout_ms = 30000; }, "ok"},
      {"timeout 30001", [](auto& r) { r.scoped_token_command.timeout_ms = 30001; }, "invalid_timing"},
      {"refresh 900000", [](auto& r) { r.scoped_token_command.refresh_interval_ms = 900000; }, "ok"},
      {"refresh 900001", [](auto& r) { r.scoped_token_command.refresh_interval_ms = 900001; }, "invalid_timing"},
  };
  for (const auto& c : cases) {
    // A fresh request for every case, so one change does not carry over into the next.
    auto r = request();
    c.change(r);
    EXPECT_EQ(outcome(r), c.expected) << c.name;
  }
  // The request is good in both checks; a listener port that is unknown, or other than the
  // config's 4242, is enough to refuse it.
  EXPECT_EQ(outcome(request(), std::nullopt), "invalid_provider_destination");
  EXPECT_EQ(outcome(request(), 4243), "invalid_provider_destination");
}

// A config.toml that another program made a FIFO or a device, or grew past
// the bound, is read as unreadable at once; the next request, with the file
// put back, is answered as before.
TEST_F(StartRequest, AConfigThatIsNoSmallRegularFileIsUnreadableAndTheNextRequestAnswers) {
  const fs::path file = home / "config.toml";
  const std::string good = config("http://127.0.0.1:4242/v1", "http://127.0.0.1:4242/chatgpt-unsupported");
  // The padding is one "#", kMaxConfigBytes - size - 2 letters and a line feed, which adds up to
  // exactly the bound. Being a TOML comment it leaves the settings unchanged, so size alone
  // decides.
  const std::string padded_to_bound = good + "#" + std::string(kMaxConfigBytes - good.size() - 2, 'x') + "\n";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string expected;
  };
  // An ordinary open of a FIFO for reading waits for a writer, and /dev/zero has no end, so a
  // careless read would hang the test instead of failing it. The last case is the accepted file
  // with one blank added.
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "invalid_provider_destination"},
      {"link to a device", [&] { fs::create_symlink("/dev/zero", file); }, "invalid_provider_destination"},
      {"folder", [&] { fs::create_directory(file); }, "invalid_provider_destination"},
      {"at the bound", [&] { std::ofstream(file) << padded_to_bound; }, "ok"},
      {"one byte past the bound", [&] { std::ofstream(file) << padded_to_bound << " "; },
       "invalid_provider_destination"},
  };
  for (const auto& c : cases) {
    // remove_all deletes a link itself and not its target, so /dev/zero is not touched.
    fs::remove_all(file);
    c.make();
    EXPECT_EQ(outcome(request()), c.expected) << c.name;
    // Puts the good file back and asks again, to show that the odd file left nothing behind that
    // affects later requests.
    fs::remove_all(file);
    std::ofstream(file) << good;
    EXPECT_EQ(outcome(request()), "ok") << "after " << c.name;
  }
}

// The three refusals are a value that is no object, a missing command and a negative timeout.
TEST(ScopedTokenCommandJson, ArgumentErrors) {
  EXPECT_FALSE(ScopedTokenCommandIpc::from_json(nlohmann::json::array()));
  EXPECT_FALSE(ScopedTokenCommandIpc::from_json({{"args", {"/x"}}}));
  EXPECT_FALSE(ScopedTokenCommandIpc::from_json({{"command", "/b/brellix"}, {"timeoutMs", -1}}));
  // A null timeout reads as absent, an unknown member is ignored, and missing args become an empty
  // list. The empty list is refused later, by the start request check and not by the parser.
  auto ok = ScopedTokenCommandIpc::from_json({{"command", "/b/brellix"}, {"timeoutMs", nullptr}, {"other", 1}});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->args.empty());
  EXPECT_FALSE(ok->timeout_ms);
}

// --- Ids and handles -------------------------------------------------------------------

TEST(ListenerIds, MadeIdsPassTheStopRule) {
  const std::string id = new_listener_id();
  // The pattern is a version 4 UUID behind the prefix: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("rarur-listener-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_TRUE(valid_listener_id(id));
  EXPECT_NE(new_listener_id(), id);
  // Ids need not have the made form to be accepted: 128 letters pass, while 129, none at all, or a
  // slash do not.
  EXPECT_TRUE(valid_listener_id(std::string(128, 'a')));
  EXPECT_FALSE(valid_listener_id(std::string(129, 'a')));
  EXPECT_FALSE(valid_listener_id(""));
  EXPECT_FALSE(valid_listener_id("a/b"));
}

// The counter shows both halves of the rule: two explicit stops and the destructor make one call,
// and a handle that was not stopped by hand makes its call when it goes out of scope.
TEST(ListenerHandles, StopRunsOnceAndADroppedHandleStops) {
  int stops = 0;
  {
    ListenerHandle h([&] { ++stops; });
    h.stop_once();
    h.stop_once();
  }
  EXPECT_EQ(stops, 1);
  {
    ListenerHandle dropped([&] { ++stops; });
  }
  EXPECT_EQ(stops, 2);

  BrellixListenerState state;
  // The first stop raises the count from 2 to 3. The second finds no such listener and still
  // answers ok, so a caller may repeat a stop, and the count stays at 3. An id of the wrong form
  // is an error instead.
  state.listeners.emplace("rarur-listener-x", ListenerHandle([&] { ++stops; }));
  EXPECT_EQ(stop_listener(state, "rarur-listener-x"), nlohmann::json({{"error", nullptr}, {"ok", true}}));
  EXPECT_EQ(stop_listener(state, "rarur-listener-x"), nlohmann::json({{"error", nullptr}, {"ok", true}}));
  EXPECT_EQ(stops, 3);
  EXPECT_EQ(stop_listener(state, "a/b"), nlohmann::json({{"error", "invalid_listener_id"}, {"ok", false}}));
}

// --- One connection ---------------------------------------------------------------------

class Connection : public testing::Test {
 protected:
  Connection() {
    auto p = std::make_shared<ConnectionPolicy>();
    p->trusted = TrustedSession{"uid-1000", "sid-7"};
    p->supervised = brellix_helper_parent::SupervisedIdentity{50, "linux-lstart-1", "sid-7"};
    // The lambdas capture `this` and read the members when called, so a test can change
    // `executable`, `live` or `peer_uid` between two exchanges without a new policy. The observer
    // hands back the pid it was asked about, as the serving code requires.
    p->observe = [this](std::uint32_t pid)
        -> std::expected<brellix_helper_parent::HelperObservation, brellix_transport::BrellixTransportError> {
      return brellix_helper_parent::HelperObservation{
          executable, "sid-7", brellix_helper_parent::ObservedRarurHelperAncestorProcess{50, "linux-lstart-1", "sid-7"},
          pid};
    };
    p->broker = brellix_broker::BrellixBrokerPolicy{"/opt/q/brellix"};
    p->credential = [this]() -> brellix_broker::CredentialOutcome {
      if (!live)
        return std::unexpected(agent_token::AgentTokenError{agent_token::AgentTokenError::Kind::NoSession, {}});
      return std::optional(std::make_shared<const server::relay_auth::WipedText>(std::string("rk-abc")));
    };
    // Both socket ends belong to the test process, so the kernel's answer would name the test
    // itself; a fixed pid and a uid the test can choose replace it.
    p->peer_credentials = [this](int) { return std::optional(PeerCredentials{77, peer_uid}); };
    policy = p;
  }

  // Sends the bytes (the writing side stays open unless `close`), serves the
  // connection and gives what the client read and the refusal.
  std::pair<std::string, std::optional<BrellixTransportErrorCode>> exchange(const std::string& bytes, bool close) {
    // The request is sent before serving starts, which works on one thread because these few bytes
    // fit into the socket's buffer.
    auto rt = async_runtime();
    Stream server(rt.executor());
    Stream client(rt.executor());
    boost::asio::local::connect_pair(server, client);
    if (!bytes.empty()) {
      EXPECT_EQ(::send(client.native_handle(), bytes.data(), bytes.size(), 0), (ssize_t)bytes.size());
    }
    if (close) ::shutdown(client.native_handle(), SHUT_WR);
    // The server end is moved in and closed by the callee; that close is what lets the read loop
    // below come to an end.
    auto outcome = rt.block_on(handle_unix_accepted_helper_stream(std::move(server), policy));
    std::string got;
    char buf[256];
    for (;;) {
      ssize_t n = ::recv(client.native_handle(), buf, sizeof buf, 0);
      // 0 is the end of the stream after a served reply, and a negative result covers the reset
      // that follows when the request was left unread.
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    std::optional<BrellixTransportErrorCode> code;
    // The outer level is what block_on gives, the inner one the refusal. A served connection
    // leaves `code` empty.
    if (outcome && *outcome) code = (**outcome).code;
    return {got, code};
  }

  std::shared_ptr<const ConnectionPolicy> policy;
  std::string executable = "/opt/q/brellix";
  uid_t peer_uid = 1000;
  bool live = true;
};

TEST_F(Connection, RequestTable) {
  // The request text is 17 bytes, so the pad is 1007 blanks. The third case has 16 bytes, the pad
  // and "}", which makes 1024 before the line feed; the fourth has one more blank and goes over
  // the limit.
  const std::string pad(1024 - std::string(R"({"method":"mint"})").size(), ' ');
  struct Case {
    std::string name;
    std::string bytes;
    bool close;
    std::string reply;
  };
  // `close` is set for the case without a line feed, so it ends at end of file at once and does
  // not sit out the deadline. The cases that leave the writing side open show that a client need
  // not close it to be answered. Only a single member "method" with the exact text "mint" is
  // served.
  const Case cases[] = {
      {"served, writing side open", "{\"method\":\"mint\"}\n", false, "rk-abc\n"},
      {"white space", " { \"method\" : \"mint\" } \n", false, "rk-abc\n"},
      {"1024 bytes", "{\"method\":\"mint\"" + pad + "}\n", false, "rk-abc\n"},
      {"1025 bytes", "{\"method\":\"mint\" " + pad + "}\n", false, ""},
      {"more bytes", "{\"method\":\"mint\"}\nx", false, ""},
      {"no line feed", "{\"method\":\"mint\"}", true, ""},
      {"capital method", "{\"method\":\"MINT\"}\n", false, ""},
      {"number method", "{\"method\":1}\n", false, ""},
      {"second member", "{\"method\":\"mint\",\"x\":1}\n", false, ""},
      {"repeated member", "{\"method\":\"mint\",\"method\":\"mint\"}\n", false, ""},
      {"empty object", "{}\n", false, ""},
      {"not utf-8", "{\"method\":\"\xff\"}\n", false, ""},
  };
  for (const auto& c : cases) {
    auto [got, code] = exchange(c.bytes, c.close);
    EXPECT_EQ(got, c.reply) << c.name;
    if (c.reply.empty()) {
      EXPECT_EQ(code, BrellixTransportErrorCode::InvalidRequest) << c.name;
    }
  }
}

// Uses a good request throughout, so the refusals come from the peer, the helper's path or the
// key.
TEST_F(Connection, PeerAndBrokerRefusalsWriteNothing) {
  peer_uid = 1001;
  EXPECT_EQ(exchange("{\"method\":\"mint\"}\n", false),
            std::pair(std::string(), std::optional(BrellixTransportErrorCode::InvalidPeer)));
  peer_uid = 1000;
  // The file name is still right, and the folder alone makes the path differ.
  executable = "/other/brellix";
  EXPECT_EQ(exchange("{\"method\":\"mint\"}\n", false).second, BrellixTransportErrorCode::InvalidBrokerCaller);
  executable = "/opt/q/brellix";
  // The peer passes every check here and the key is what is missing; the code is the same as for a
  // wrong helper.
  live = false;
  EXPECT_EQ(exchange("{\"method\":\"mint\"}\n", false),
            std::pair(std::string(), std::optional(BrellixTransportErrorCode::InvalidBrokerCaller)));
}

TEST_F(Connection, SilenceIsRefusedWhenTheDeadlinePasses) {
  // Nothing is sent and the writing side stays open, so neither data nor end of file can wake the
  // reader. The test therefore lasts as long as the two-second deadline.
  EXPECT_EQ(exchange("", false).second, BrellixTransportErrorCode::InvalidRequest);
}

}  // namespace
}  // namespace app_lib::core::auth::brellix_listener
