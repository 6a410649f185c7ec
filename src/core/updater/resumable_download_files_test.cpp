/*
 * Exercises partial naming, the metadata record, the stale-file sweep, the wire form of events,
 * and the hand-over of a download's outcome to its callers. The file tests work in a temporary
 * directory, while the event tests compare exact JSON text, so key order counts. The outcome tests
 * play the part of the downloader: they fill the slot, attach callers, then release or drop the
 * owner. They read results through a blocking helper that runs the coroutine on the shared
 * runtime.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "src/core/runtime.h"
#include "src/core/updater/resumable_download.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::updater::resumable_download {
namespace {

namespace fs = std::filesystem;

TEST(PartialPaths, StemAndHashNameTheDownload) {
  auto p = PartialPaths::make("/c/updater-downloads", "2.3.0-beta+7", "https://x/a.tar.gz");
  // The plus sign is not a kept character and becomes "_", while dots and the inner dash stay. The
  // 16 added below is the length of the hash part.
  EXPECT_TRUE(p.base.starts_with("2.3.0-beta_7-")) << p.base;
  EXPECT_EQ(p.base.size(), std::string("2.3.0-beta_7-").size() + 16);
  EXPECT_EQ(p.part, fs::path("/c/updater-downloads") / (p.base + ".part"));
  EXPECT_EQ(p.meta, fs::path("/c/updater-downloads") / (p.base + ".json"));
  // Sixty digits are cut to forty, so the first 41 characters are the stem and its dash.
  EXPECT_EQ(PartialPaths::make("/d", std::string(60, '1'), "u").base.substr(0, 41), std::string(40, '1') + "-");
  // Same version, different URL: only the hash keeps the two downloads apart.
  EXPECT_NE(PartialPaths::make("/d", "1", "u1").base, PartialPaths::make("/d", "1", "u2").base);
  EXPECT_EQ(PartialPaths::make("/d", "1", "u1").base, PartialPaths::make("/d", "1", "u1").base);
}

TEST(PartialMetaRecord, RoundTripsAndToleratesExtraKeys) {
  PartialMeta m{"u", 10, "\"e\"", std::nullopt};
  // The etag is kept with its own quotes, which JSON escapes; a missing last_modified is written
  // as null.
  EXPECT_EQ(m.to_json_text(), R"({"url":"u","total":10,"etag":"\"e\"","last_modified":null})");
  auto back = PartialMeta::from_json_text(R"({"extra":1,"total":null,"url":"u"})");
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->total);
  // A record without a URL is refused, and below so is valid JSON followed by other text.
  EXPECT_FALSE(PartialMeta::from_json_text(R"({"total":1})"));
  EXPECT_FALSE(PartialMeta::from_json_text(R"({"url":"u"} x)"));
}

TEST(StaleSweep, RemovesOnlyFilesOfThePartialNaming) {
  test_support::TempDir tmp;
  fs::path dir = tmp / "updater-downloads";
  fs::create_directories(dir);
  const std::string hash = "0123456789abcdef";
  struct Case {
    std::string name;
    bool removed;
  };
  // The refused names each miss one rule: upper-case hex, a hash of 15 digits, one of 17, a stem
  // of 41 characters, no dash, and a foreign suffix.
  const Case cases[] = {
      {"2.3.0-" + hash + ".part", true},
      {"2.3.0-" + hash + ".json", true},
      {"2.3.0-" + hash + ".json.tmp", true},
      {"2.3.0-0123456789ABCDEF.part", false},
      {"2.3.0-" + hash.substr(1) + ".part", false},
      {"2.3.0-" + hash + "0.part", false},
      {std::string(41, 'a') + "-" + hash + ".part", false},
      {"nodash.part", false},
      {"notes.txt", false},
  };
  for (const auto& c : cases) std::ofstream(dir / c.name) << "x";
  // The folder and the link have names that would match, so only the file-type check keeps them.
  fs::create_directory(dir / ("folder-" + hash + ".part"));
  fs::create_symlink(dir / "notes.txt", dir / ("link-" + hash + ".part"));
  // This name matches the pattern as well and survives only because it is passed as keep.
  auto keep = PartialPaths::make(dir, "9.9.9", "u");
  std::ofstream(keep.part) << "x";

  cleanup_stale_partials(dir, &keep);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(dir / ("folder-" + hash + ".part")));
  EXPECT_TRUE(fs::is_symlink(dir / ("link-" + hash + ".part")));
  EXPECT_TRUE(fs::exists(keep.part));

  // A matching file in a directory with another name must stay, even with nothing to keep.
  fs::path other = tmp / "elsewhere";
  fs::create_directories(other);
  std::ofstream(other / ("2.3.0-" + hash + ".part")) << "x";
  cleanup_stale_partials(other, nullptr);
  EXPECT_TRUE(fs::exists(other / ("2.3.0-" + hash + ".part")));
}

TEST(DownloadEvents, WireFormIsCompactAndOrdered) {
  using E = UpdateDownloadEvent;
  // Whole strings are compared, so a reordered key, an added space or a dropped null fails the
  // test.
  EXPECT_EQ(E::started(0, 2048).to_wire(), R"({"event":"Started","data":{"downloaded":0,"total":2048}})");
  EXPECT_EQ(E::progress(1048576, std::nullopt).to_wire(),
            R"({"event":"Progress","data":{"downloaded":1048576,"total":null}})");
  EXPECT_EQ(E::waiting(3, 10, 20, WaitReason::Server).to_wire(),
            R"({"event":"Waiting","data":{"attempt":3,"downloaded":10,"total":20,"reason":"server"}})");
  EXPECT_EQ(E::resuming(2, 10, std::nullopt).to_wire(),
            R"({"event":"Resuming","data":{"attempt":2,"downloaded":10,"total":null}})");
  EXPECT_EQ(E::restarted(RestartReason::FullBodyReturned).to_wire(),
            R"({"event":"Restarted","data":{"reason":"full_body_returned"}})");
  // Finished has no "data" key.
  EXPECT_EQ(E::finished().to_wire(), R"({"event":"Finished"})");
}

TEST(InFlightRecord, RejoiningPageReplacesItsListenerAndGetsTheSnapshot) {
  InFlight f;
  std::vector<std::string> a, b;
  f.attach("main", [&](const UpdateDownloadEvent& e) { a.push_back(e.to_wire()); });
  // Nothing has been published yet, so there is no snapshot to replay.
  EXPECT_TRUE(a.empty());
  f.publish(UpdateDownloadEvent::started(0, 5));
  f.attach("main", [&](const UpdateDownloadEvent& e) { b.push_back(e.to_wire()); });
  f.publish(UpdateDownloadEvent::finished());
  ASSERT_EQ(f.listeners.size(), 1u);
  // The first sink saw only Started. The second got the snapshot on joining and then Finished,
  // which makes two.
  EXPECT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 2u);
  // A page that joins is shown where the download stands: Started replays as Progress.
  EXPECT_EQ(b[0], R"({"event":"Progress","data":{"downloaded":0,"total":5}})");
}

TEST(InFlightRecord, TheSnapshotFollowsTheEventKind) {
  struct Case {
    const char* name;
    std::vector<UpdateDownloadEvent> published;
    std::string replayed;  // empty: nothing
  };
  // Each case publishes its events with no listener attached, then attaches one and looks at what
  // it is replayed.
  const Case cases[] = {
      {"progress",
       {UpdateDownloadEvent::progress(7, std::nullopt)},
       R"({"event":"Progress","data":{"downloaded":7,"total":null}})"},
      {"waiting",
       {UpdateDownloadEvent::waiting(2, 7, 9, WaitReason::Server)},
       R"({"event":"Waiting","data":{"attempt":2,"downloaded":7,"total":9,"reason":"server"}})"},
      {"resuming keeps the last",
       {UpdateDownloadEvent::progress(7, 9), UpdateDownloadEvent::resuming(3, 7, 9)},
       R"({"event":"Progress","data":{"downloaded":7,"total":9}})"},
      {"resuming alone", {UpdateDownloadEvent::resuming(3, 7, 9)}, ""},
      {"restarted",
       {UpdateDownloadEvent::progress(7, 9), UpdateDownloadEvent::restarted(RestartReason::RangeMismatch)},
       R"({"event":"Progress","data":{"downloaded":0,"total":null}})"},
      {"finished", {UpdateDownloadEvent::finished()}, R"({"event":"Finished"})"},
  };
  for (const auto& c : cases) {
    InFlight f;
    for (const auto& e : c.published) f.publish(e);
    std::vector<std::string> seen;
    f.attach("late", [&](const UpdateDownloadEvent& e) { seen.push_back(e.to_wire()); });
    if (c.replayed.empty()) {
      EXPECT_TRUE(seen.empty()) << c.name;
    } else {
      EXPECT_EQ(seen, std::vector<std::string>{c.replayed}) << c.name;
    }
  }
}

// Blocks the calling thread until the outcome arrives. A failed join gets a text of its own, so it
// is not mistaken for a result under test.
Outcome wait(OutcomeReceiver r) {
  auto joined = async_runtime().block_on(wait_for_outcome(std::move(r)));
  if (!joined) return std::unexpected(std::string("join failed"));
  return *joined;
}

// Every caller attached before the release gets the owner's result, though the
// channel closes right after it; one already waiting is woken by it.
TEST(DownloadOwnerGuard, ReleasedResultReachesEveryAttachedCaller) {
  // Success and failure take the same path, so both are sent through it.
  const Outcome results[] = {Outcome{}, std::unexpected(std::string("update download gave up"))};
  for (const auto& result : results) {
    UpdateDownloads slot;
    slot.in_flight.emplace();
    DownloadOwner owner(slot);
    auto early = slot.in_flight->attach("page-a", nullptr);
    // The sinks are null because these callers want only the outcome.
    auto late = slot.in_flight->attach("page-b", nullptr);
    Outcome seen_by_waiter;
    // The thread may start waiting before or after the release; the stored value makes both orders
    // give the same result.
    std::thread waiter([&, r = std::move(early)]() mutable { seen_by_waiter = wait(std::move(r)); });
    owner.release(result);
    // Joining first makes it valid to read seen_by_waiter from this thread.
    waiter.join();
    EXPECT_EQ(seen_by_waiter, result);
    // This receiver is first used after the record is gone, so it shows that the value outlives
    // the sender.
    EXPECT_EQ(wait(std::move(late)), result);
    EXPECT_FALSE(slot.in_flight.has_value());
  }
}

TEST(DownloadOwnerGuard, DroppedWithoutAResultEveryWaiterHearsItStopped) {
  UpdateDownloads slot;
  slot.in_flight.emplace();
  std::optional<OutcomeReceiver> a, b;
  {
    // The inner scope ends the owner without a release, so its destructor has to send the outcome
    // and empty the slot.
    DownloadOwner owner(slot);
    a = slot.in_flight->attach("one", nullptr);
    b = slot.in_flight->attach("two", nullptr);
  }
  EXPECT_FALSE(slot.in_flight.has_value());
  EXPECT_EQ(wait(std::move(*a)), std::unexpected(std::string(kStoppedUnexpectedly)));
  EXPECT_EQ(wait(std::move(*b)), std::unexpected(std::string(kStoppedUnexpectedly)));
  // Pins the length of the message, so an edit to its text is noticed here.
  EXPECT_EQ(kStoppedUnexpectedly.size(), 40u);
}

TEST(DownloadOwnerGuard, ReleaseOnAnEmptiedSlotPublishesNothing) {
  UpdateDownloads slot;
  slot.in_flight.emplace();
  auto r = slot.in_flight->attach("page", nullptr);
  // Taking the record out by hand keeps its channel open, so an outcome sent by mistake would show
  // up in r.
  std::optional<InFlight> taken = std::move(slot.in_flight);
  slot.in_flight.reset();
  DownloadOwner owner(slot);
  owner.release(Outcome{});
  EXPECT_FALSE(slot.in_flight.has_value());
  // The receiver still holds the initial nullopt: release found no record and returned without
  // sending.
  EXPECT_EQ(r.borrow(), std::nullopt);
  // The next owner finds the slot free and its own channel.
  slot.in_flight.emplace();
  auto next = slot.in_flight->attach("page", nullptr);
  // A temporary owner releases the new record at once; the first owner is still alive but has
  // already released, so its destructor does nothing.
  DownloadOwner(slot).release(Outcome{});
  EXPECT_EQ(wait(std::move(next)), Outcome{});
}

}  // namespace
}  // namespace app_lib::core::updater::resumable_download
