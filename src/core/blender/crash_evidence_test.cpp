/*
 * Checks the crash evidence rules at two levels. The plain tests hand literal text and JSON to the
 * parsers and compare the facts that come back, with no file access. The Collect fixture writes
 * real files into a temporary folder and runs collect() on a second thread, while a manual clock
 * replaces the 6 s wait. File creation times stay real, so the window test shifts the exit time it
 * passes in, not the files. Log output is read back through the shared ReportRecorder.
 */
#include "src/core/blender/crash_evidence.h"

#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/async/time.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::blender::crash_evidence {
namespace {

namespace fs = std::filesystem;
namespace async = platform::async;
using nlohmann::json;
using namespace std::chrono_literals;

// Blender's crash text as it writes it, with the crash handler and the signal
// trampoline on top of the native backtrace.
constexpr std::string_view kCrashText = R"(# Blender 4.2.1, Commit date: 2024-08-19 11:21, Hash 396f546c9d82
bpy.ops.object.modifier_add(type='SUBSURF')  # Operator
bpy.ops.render.render()  # Operator

# backtrace
ExceptionCode         : EXC_BAD_ACCESS
0   Blender   0x0000000100c2b1a4 sig_handle_crash + 44
1   libsystem_platform.dylib 0x000000018f3e2a24 _sigtramp + 56
2   Blender   0x0000000101234567 BKE_mesh_runtime_looptri_ensure + 120
3   Blender   0x0000000101234999 subdiv_foreach_ctx + 12
Threads:
4   Blender   0x0000000101239999 thread_only_frame + 1

# Python backtrace
  File "/home/someone/scripts/addon.py", line 12 in execute
  File "/home/someone/scripts/addon.py", line 40 in run
)";

// The leading index is optional, addresses are skipped and whatever follows the symbol is dropped,
// so "Blender 0x01 :0x02 do_thing : 12" becomes "Blender do_thing". A line that lacks a module or
// a symbol gives no frame at all, never half of one.
TEST(CrashFrames, ABacktraceLineGivesModuleAndSymbol) {
  const struct {
    const char* line;
    std::optional<std::string> frame;
  } cases[] = {
      {"2   Blender   0x0000000101234567 BKE_mesh_ensure + 120", "Blender BKE_mesh_ensure"},
      {"Blender 0x01 :0x02 do_thing : 12", "Blender do_thing"},
      {"3 Blender 0x01 sym /path/to/file.c 12", "Blender sym"},
      {"0x0001 0x0002 sym", std::nullopt},  // the module is an address
      {"7 Blender 0x0001", std::nullopt},   // no symbol
      {"7", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(native_frame(c.line), c.frame) << c.line;
  const std::string long_symbol(200, 's');
  // The cap of 80 applies to the symbol alone: with "Blender " in front the frame is 88 characters
  // long.
  EXPECT_EQ(native_frame("1 Blender 0x1 " + long_symbol), "Blender " + std::string(80, 's'));
  // Characters are counted, not bytes: "é" takes two bytes in UTF-8, so the result has 80
  // characters but 81 bytes, and the letter is never cut in half.
  EXPECT_EQ(truncate("é" + std::string(100, 'x')), "é" + std::string(79, 'x'));
}

// Frames 0 and 1 are the handler and the signal trampoline, so the kept list begins with frame 2.
// Frame 4 comes after the "Threads:" line and must stay out, although it looks like any other
// frame.
TEST(CrashText, FramesStartAfterTheCrashHandler) {
  const CrashFileFacts f = parse_crash_text(kCrashText);
  EXPECT_EQ(f.frames,
            (std::vector<std::string>{"Blender BKE_mesh_runtime_looptri_ensure", "Blender subdiv_foreach_ctx"}));
  EXPECT_EQ(f.blender_version, "4.2.1");
  EXPECT_EQ(f.signal, "EXC_BAD_ACCESS");
  EXPECT_EQ(f.python_frames, 2u);
  EXPECT_EQ(f.operators, 2u);
  // Without a crash handler the first eight frames are kept.
  std::string many = "# backtrace\n";
  // Makes ten lines, "0 Blender 0x1 f0" to "9 Blender 0x1 f9"; the cap of eight drops f8 and f9.
  for (int i = 0; i < 10; ++i) many += std::to_string(i) + " Blender 0x1 f" + std::to_string(i) + "\n";
  const auto g = parse_crash_text(many);
  ASSERT_EQ(g.frames.size(), 8u);
  EXPECT_EQ(g.frames.front(), "Blender f0");
}

TEST(CrashReports, IpsAndJetsamBodies) {
  EXPECT_FALSE(ips_body("no line break"));
  EXPECT_FALSE(ips_body("header\n{not json"));
  // Only the first line is the header. The later line breaks are whitespace inside the JSON and
  // must not end the body.
  const auto body = ips_body(R"({"app_name":"Blender"}
{"usedImages":[{"name":"Blender"},{}],"threads":[{"frames":[{"imageIndex":0,"symbol":"main_loop"},
 {"imageIndex":9,"symbol":"far"},{"imageIndex":1}]}],"exception":{"type":"EXC_CRASH","signal":"SIGABRT"},
 "termination":{"indicator":"Abort trap: 6"}})");
  ASSERT_TRUE(body);
  const IpsCrash c = parse_ips_crash(*body);  // no "faultingThread": the first thread
  // Image 0 has a name; index 9 lies beyond the two listed images, and image 1 has neither a name
  // nor a symbol in its frame. Each part that can't be resolved becomes "?", so a frame keeps its
  // place in the stack.
  EXPECT_EQ(c.frames, (std::vector<std::string>{"Blender main_loop", "? far", "? ?"}));
  EXPECT_EQ(c.exception_type, "EXC_CRASH");
  EXPECT_EQ(c.signal, "SIGABRT");
  EXPECT_EQ(c.termination, "Abort trap: 6");

  EXPECT_FALSE(parse_jetsam(json{{"processes", json::object()}}));
  const auto j = parse_jetsam(json::parse(R"({"largestProcess":"Safari","memoryStatus":{"pageSize":4096},
      "processes":[{"name":"Safari","reason":"highwater"},{"name":"kernel_task"}]})"));
  ASSERT_TRUE(j);
  CrashEvidence e;
  add_jetsam(e, *j);
  EXPECT_FALSE(e.record_kind) << "a kill report without Blender names no record";
  EXPECT_EQ(e.tags["jetsam_seen"], true);
  // kernel_task has no "reason", so two listed processes count as one killed. Facts that need a
  // Blender entry are written as null instead of being left out, and the text comparison also
  // fixes the key order.
  EXPECT_EQ(e.extras["jetsam"].dump(),
            R"({"largest_process":"Safari","blender_largest":false,"blender_resident_mb":null,)"
            R"("blender_lifetime_max_mb":null,"blender_killed_reason":null,"processes_killed":1})");
  const auto b = parse_jetsam(json::parse(R"({"largestProcess":"Blender",
      "processes":[{"name":"Blender","rpages":131072,"lifetimeMax":262144,"reason":"per-process-limit"}]})"));
  ASSERT_TRUE(b);
  // This body gives no page size, so the default applies: 131072 pages * 16 KiB = 2048 MiB, and
  // 262144 * 16 KiB = 4096 MiB.
  EXPECT_EQ(b->blender_resident_mb, 2048u);  // 16 KiB pages
  EXPECT_EQ(b->blender_lifetime_max_mb, 4096u);
  EXPECT_TRUE(b->blender_largest);
}

// collect() against fixture folders, its 6 s wait driven by a manual clock.
class Collect : public ::testing::Test {
 protected:
  // Fills the places by hand instead of calling Places::system(), so crash files of the machine
  // running the tests can't change a result.
  Collect() {
    fs::create_directories(temp() / "reports");
    places.crash_text_folders = {temp()};
    places.report_folders = {temp() / "reports"};
    places.home = "/home/someone";
  }
  fs::path temp() const { return dir.path(); }
  // The stream is a temporary that closes at the end of its statement, so the text is on file
  // before the path is returned.
  fs::path write(const fs::path& p, std::string_view text) {
    std::ofstream(p) << text;
    return p;
  }
  // collect() blocks, so it runs on its own thread while this one moves the clock. The clock
  // advances only after the sleeper has been seen; advancing earlier could leave the wait
  // unfinished and join() hanging. `out` is read only after the join.
  CrashEvidence run(WallTime exit_time) {
    async::ManualClock clock;
    async::ClockOverride use(clock);
    CrashEvidence out;
    std::thread t([&] { out = collect(exit_time, places); });
    EXPECT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(6s);
    t.join();
    return out;
  }
  test_support::TempDir dir;
  Places places;
};

TEST_F(Collect, NothingFoundIsRecordNone) {
  const auto e = run(std::chrono::system_clock::now());
  EXPECT_EQ(e.tags.dump(), R"({"crash_record":"none"})");
  EXPECT_TRUE(e.extras.empty());
}

TEST_F(Collect, TheWindowStartsSixtySecondsBeforeTheExit) {
  const auto file = write(temp() / "blender.crash.txt", kCrashText);
  const auto created = creation_time(file);
  ASSERT_TRUE(created);
  // An exit at creation + 61 s opens the window 1 s after the file was made, so the file is too
  // old; at + 59 s the window opens 1 s before it.
  EXPECT_EQ(run(*created + 61s).tags["crash_record"], "none");
  const auto e = run(*created + 59s);
  EXPECT_EQ(e.tags["crash_record"], "blender_crash_file");
  EXPECT_EQ(e.tags["crash_top_frame"], "Blender BKE_mesh_runtime_looptri_ensure");
  EXPECT_EQ(e.extras["crash_python_frames"], 2);
}

TEST_F(Collect, CrashTextWinsOverTheIpsReportWhichStillAddsItsFrames) {
  write(temp() / "a.crash.txt", kCrashText);
  // The "{}" line serves as the report header. There is no "usedImages" list, which is why the
  // frame is expected as "? abort".
  write(temp() / "reports/Blender-2026-12-17.ips",
        "{}\n"
        R"({"threads":[{"frames":[{"symbol":"abort"}]}],"exception":{"signal":"SIGABRT","type":"EXC_CRASH"}})");
  fakes::ReportRecorder::get().clear();
  const auto e = run(std::chrono::system_clock::now());
  EXPECT_EQ(e.tags["crash_record"], "blender_crash_file");
  // Both sources carry a signal; the crash text is added first, so its value stays and SIGABRT is
  // dropped.
  EXPECT_EQ(e.tags["crash_signal"], "EXC_BAD_ACCESS");
  EXPECT_EQ(e.tags["macos_exception_type"], "EXC_CRASH");
  EXPECT_EQ(e.extras["macos_crash_frames"], json::array({"? abort"}));
  // The logged tail names the home folder as "~".
  EXPECT_EQ(fakes::ReportRecorder::get().log_count("[blender-crash] crash file follows (" +
                                                   std::to_string(kCrashText.size()) + " bytes):"),
            1u);
  // The text holds this path twice, so a count of 1 means that matching log entries are counted,
  // not occurrences.
  EXPECT_EQ(fakes::ReportRecorder::get().log_count("~/scripts/addon.py"), 1u);
  EXPECT_EQ(fakes::ReportRecorder::get().log_count("/home/someone"), 0u);
}

TEST_F(Collect, ALinkPlantedInTheTemporaryFolderIsNeverRead) {
  // The target is an ordinary file of the same user, so only the link can be the reason for the
  // refusal.
  const auto secret = write(temp() / "reports" / "secret.txt", "# Blender 9.9\n");
  fs::create_symlink(secret, temp() / "planted.crash.txt");
  EXPECT_FALSE(read_capped(temp() / "planted.crash.txt"));
  EXPECT_EQ(run(std::chrono::system_clock::now()).tags["crash_record"], "none");
}

}  // namespace
}  // namespace app_lib::core::blender::crash_evidence
