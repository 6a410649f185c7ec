/*
 * Runs the attachment scan, the single removal and the sweep over real files in a temporary data
 * folder. Messages enter through the message commands, while the queue store is written directly.
 * The scan and the sweep go through the blocking helper, since they wait for thread locks; the
 * coroutine commands go through run. Results are checked by the returned value, by which files
 * still exist and by the log lines. Tests that need stale files first probe whether the file
 * system records creation times.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "src/core/filesystem/image_attachments.h"
#include "src/core/logging/sentry.h"
#include "src/core/threads/commands.h"
#include "src/core/threads/test_support.h"

namespace app_lib::core::threads::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::read_text;
using test::write_text;

class Attachments : public test::ThreadsFixture {
 protected:
  // A new attachment file; its absolute path is how messages name it.
  std::string attachment(const std::string& ext = "png") {
    // The uuid name matters: the sweep passes over a file such as not-an-attachment.png in the
    // same folder.
    fs::path p = tmp / "attachments" / (logging::sentry::uuid_v4() + "." + ext);
    write_text(p, "img");
    return p.string();
  }
  // ASSERT_TRUE leaves just this helper, not the calling test, which goes on after a failed
  // create_message.
  void add_message(const std::string& thread, json body) {
    body["thread_id"] = thread;
    auto r = run(create_message(data(), body));
    ASSERT_TRUE(r) << r.error();
  }
  // A queue store as the web interface writes it: the state document as a string.
  void write_queue(const json& queues, const json& in_run = nullptr) {
    json state{{"queues", queues}};
    if (!in_run.is_null()) state["inRun"] = in_run;
    write_text(tmp / "message-queue.json", json{{"message-queue", json{{"state", state}}.dump()}}.dump());
  }
  static json queued_image(const std::string& path) {
    return json{{"attachments", json::array({json{{"type", "image"}, {"path", path}}})}};
  }
  std::expected<AttachmentSet, std::string> scan() {
    return blocking([this] { return scan_referenced_attachments(data()); });
  }
  std::expected<std::optional<SweepReport>, std::string> sweep(std::chrono::hours age) {
    // The offset is added to the present time, so 23h leaves a fresh file below the 24-hour
    // minimum age and 25h puts it above.
    auto at = std::chrono::system_clock::now() + age;
    return blocking([this, at] { return run_attachment_sweep(data(), at); });
  }
  // Creation times cannot be set, so sweeps look from a time in the future;
  // a file system without creation times keeps everything.
  bool birth_times_known() {
    // The probe makes sure that one candidate exists, so an empty list can be put down to missing
    // creation times.
    std::string probe = attachment();
    bool known = !filesystem::image_attachments::stale_image_attachments(fs::canonical(tmp / "attachments"),
                                                                         std::chrono::system_clock::now() + 48h, 24h)
                      .empty();
    fs::remove(probe);
    return known;
  }
};

TEST_F(Attachments, DeleteThreadRemovesOnlyWhatNothingElseNames) {
  std::string only_here = attachment();
  std::string also_other_thread = attachment("JPG");
  std::string also_queued = attachment("webp");
  std::string elsewhere = (tmp / "outside.png").string();
  // This file lies outside the attachments folder, so naming it neither removes it nor counts it
  // in the log.
  write_text(elsewhere, "x");
  add_message("t1", json{{"content", json::array({json{{"image", only_here}}, json{{"nested", {also_other_thread}}}})},
                         {"more", also_queued},
                         {"outside", elsewhere}});
  add_message("t2", json{{"path", also_other_thread}});
  write_queue(json{{"draft", json::array({queued_image(also_queued)})}});

  // t1 names three attachments. One is also named by t2 and one by the queue, so a single file
  // goes, hence "1 of 3" in the log.
  auto deleted = run(delete_thread(data(), "t1"));
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_FALSE(fs::exists(only_here));
  EXPECT_TRUE(fs::exists(also_other_thread));
  EXPECT_TRUE(fs::exists(also_queued));
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_EQ(logger().lines(log::Level::info, "[threads] deleted"),
            std::vector<std::string>{"[threads] deleted 1 of 3 image attachments for t1"});
}

TEST_F(Attachments, WaitingUpdatesAndInRunMessagesAreReferencesToo) {
  std::string pending = attachment();
  std::string in_run = attachment();
  std::string free = attachment();
  // The first update is written at once and starts the 750 ms window; the second falls inside it,
  // because the test clock is moved by hand, and stays in the table. The file itself thus does not
  // name pending yet.
  auto r = run(modify_message(data(), json{{"thread_id", "t1"}, {"id", "m"}}));
  ASSERT_TRUE(r);
  r = run(modify_message(data(), json{{"thread_id", "t1"}, {"id", "m"}, {"img", pending}}));  // waits
  ASSERT_TRUE(r);
  write_queue(json::object(), json{{"run", json::array({queued_image(in_run)})}});
  auto set = scan();
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(*set, (AttachmentSet{fs::canonical(pending), fs::canonical(in_run)}));
  EXPECT_FALSE(set->contains(fs::canonical(free)));
}

TEST(QueuedImageAttachments, OnlyImageObjectsWithAStringPath) {
  // The groups mix usable entries with ones to skip: a path that is a number, a type other than
  // image, an attachments member that is no list, a bare 3, and in "c" an object where an array of
  // messages belongs.
  json queues = json::parse(R"({
    "b": [{"attachments": [{"type": "image", "path": "/b1"}, {"type": "file", "path": "/no"}]}],
    "a": [{"attachments": [{"type": "image", "path": 7}, {"type": "image", "path": "/a1"}]},
          {"attachments": "not a list"}, 3, {"text": "no attachments"}],
    "c": {"attachments": [{"type": "image", "path": "/not-an-array-member"}]}
  })");
  json in_run = json::parse(R"({"z": [{"attachments": [{"type": "image", "path": "/z1"}]}]})");
  // "a" comes first although it is written after "b", because members are visited in name order;
  // the inRun paths follow those of the queues.
  EXPECT_EQ(queued_image_attachments(queues, &in_run), (std::vector<std::string>{"/a1", "/b1", "/z1"}));
  EXPECT_EQ(queued_image_attachments(queues, nullptr), (std::vector<std::string>{"/a1", "/b1"}));
}

TEST_F(Attachments, QueueStoreShapes) {
  struct Case {
    const char* name;
    std::string file;   // empty: no file
    std::string error;  // empty: the scan succeeds
  };
  // The first three shapes mean that nothing is queued, and the scan succeeds. The rest leave
  // unknown what is queued, so the scan must fail.
  const Case cases[] = {
      {"no store", "", ""},
      {"no member", R"({"other": 1})", ""},
      {"null member", R"({"message-queue": null})", ""},
      {"number", R"({"message-queue": 5})", "message queue: not a string"},
      {"no queues", R"({"message-queue": "{\"state\": {}}"})", "message queue: no state.queues"},
      {"queues not an object", R"({"message-queue": "{\"state\": {\"queues\": []}}"})",
       "message queue: no state.queues"},
      {"inner text not JSON", R"({"message-queue": "{"})", "message queue: "},
      {"half written", R"({"message-queue": )", "message queue store: "},
  };
  for (const auto& c : cases) {
    fs::remove(tmp / "message-queue.json");
    if (!c.file.empty()) write_text(tmp / "message-queue.json", c.file);
    auto set = scan();
    if (c.error.empty()) {
      EXPECT_TRUE(set) << c.name << ": " << set.error();
    } else {
      ASSERT_FALSE(set) << c.name;
      EXPECT_TRUE(set.error().starts_with(c.error)) << c.name << ": " << set.error();
    }
  }
}

TEST_F(Attachments, AnyIncompleteScanKeepsTheFiles) {
  std::string named = attachment();
  std::string unnamed = attachment();
  add_message("t1", json{{"img", named}});
  add_message("t2", json{{"text", "ok"}});
  // The second line of t2 is damaged: what it named is unknown.
  std::ofstream(messages_file("t2"), std::ios::app) << "{\"img\": \"/x\n";

  // Neither t1 nor the readable line of t2 names this file, yet it stays: the damaged line might
  // have named it.
  auto removed = run(delete_unreferenced_image_attachment(data(), unnamed));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "incomplete_scan");
  EXPECT_TRUE(fs::exists(unnamed));
  EXPECT_EQ(logger().lines(log::Level::warn, "[attachments]"),
            std::vector<std::string>{
                "[attachments] kept an attachment, the chat scan was incomplete: could not read t2: corrupt line 2"});

  // The thread itself is deleted and the call succeeds; the incomplete scan holds back just the
  // removal of its images.
  ASSERT_TRUE(run(delete_thread(data(), "t1")));
  EXPECT_TRUE(fs::exists(named));
  EXPECT_EQ(logger().lines(log::Level::warn, "[threads] kept"),
            std::vector<std::string>{"[threads] kept the image attachments of t1: could not read t2: corrupt line 2"});

  if (!birth_times_known()) GTEST_SKIP() << "no creation times on this file system";
  auto swept = sweep(25h);
  ASSERT_FALSE(swept);
  EXPECT_EQ(swept.error(), "could not read t2: corrupt line 2");
  EXPECT_TRUE(fs::exists(unnamed));
  logger().clear();
  log_sweep_outcome(swept);
  EXPECT_EQ(logger().lines(log::Level::warn),
            std::vector<std::string>{"[attachments] startup sweep skipped: could not read t2: corrupt line 2"});
}

TEST_F(Attachments, DeleteOneAttachmentForTheMediaCommand) {
  std::string named = attachment();
  std::string unnamed = attachment();
  add_message("t1", json{{"img", named}});
  write_text(tmp / "elsewhere" / (logging::sentry::uuid_v4() + ".png"), "x");

  // An expected equals a plain value when it holds that value, so an error would fail this check
  // and not pass for false.
  EXPECT_EQ(run(delete_unreferenced_image_attachment(data(), named)), false);
  EXPECT_TRUE(fs::exists(named));
  EXPECT_EQ(run(delete_unreferenced_image_attachment(data(), unnamed)), true);
  EXPECT_FALSE(fs::exists(unnamed));
  // The file is gone now, so resolving fails before the scan starts, which differs from the false
  // given for a file still named.
  EXPECT_EQ(run(delete_unreferenced_image_attachment(data(), unnamed)).error(), "unavailable");
  for (const auto& outside : fs::directory_iterator(tmp / "elsewhere")) {
    EXPECT_EQ(run(delete_unreferenced_image_attachment(data(), outside.path().string())).error(), "not_an_attachment");
    EXPECT_TRUE(fs::exists(outside.path()));
  }
  EXPECT_EQ(run(delete_unreferenced_image_attachment(data(), "relative.png")).error(), "not_an_attachment");
}

TEST_F(Attachments, SweepRemovesAtMostAThousandStaleFilesPerStart) {
  if (!birth_times_known()) GTEST_SKIP() << "no creation times on this file system";
  std::string kept = attachment();
  add_message("t1", json{{"img", kept}});
  // Together with the referenced file this makes 1501 candidates; the file written below has no
  // uuid name and is not one.
  for (int i = 0; i < 1500; ++i) attachment(i % 2 ? "gif" : "png");
  write_text(tmp / "attachments/not-an-attachment.png", "x");

  // Younger than a day: nothing is a candidate.
  auto young = sweep(23h);
  ASSERT_TRUE(young);
  EXPECT_FALSE(young->has_value());

  auto first = sweep(25h);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->removed, 1000u);
  EXPECT_TRUE((*first)->capped);
  EXPECT_EQ((*first)->stale, 1501u);

  auto second = sweep(25h);
  ASSERT_TRUE(second && second->has_value());
  // After 1000 removals 501 candidates remain: the referenced one, which stays, and 500 that fit
  // under the limit.
  EXPECT_EQ(**second, (SweepReport{.stale = 501, .still_referenced = 1, .removed = 500, .capped = false}));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(tmp / "attachments/not-an-attachment.png"));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "attachments"), fs::directory_iterator()), 2);

  logger().clear();
  log_sweep_outcome(first);
  log_sweep_outcome(second);
  // Listing order decides whether the first walk met the referenced file.
  EXPECT_EQ(logger().lines(log::Level::info),
            (std::vector<std::string>{fmt::format("[attachments] startup sweep: 1501 stale, {} still referenced, 1000 "
                                                  "removed (capped)",
                                                  (*first)->still_referenced),
                                      "[attachments] startup sweep: 501 stale, 1 still referenced, 500 removed"}));
}

TEST_F(Attachments, SweepWithoutFolderOrCandidatesSaysNothing) {
  // No attachment has been written yet, so the folder does not exist and there is no report.
  auto none = sweep(25h);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // A link in place of the folder does not count as the folder.
  fs::create_directories(tmp / "real");
  // Where creation times are known, this file would be a stale candidate if the link were
  // followed, so the missing report shows that it is not.
  write_text(tmp / "real" / (logging::sentry::uuid_v4() + ".png"), "x");
  fs::create_directory_symlink(tmp / "real", tmp / "attachments");
  auto linked = sweep(25h);
  ASSERT_TRUE(linked);
  EXPECT_FALSE(linked->has_value());
  logger().clear();
  log_sweep_outcome(linked);
  EXPECT_TRUE(logger().lines(log::Level::info).empty());
  EXPECT_TRUE(logger().lines(log::Level::warn).empty());
}

}  // namespace
}  // namespace app_lib::core::threads::commands
