/*
 * Tests thumbnail capture from the parsing of a single report up to a full round trip against a
 * fake extension. The first three tests call the parsing, validation and label functions directly.
 * The next two go through finish(), which writes a real PNG and notes whether it exists during and
 * after the result's life, while ReportRecorder counts logs and reports. The last test runs
 * capture_screenshot on the async runtime and checks both the request sent and the emptied scratch
 * folder.
 */
#include "src/core/checkpoints/thumbnail.h"

#include <gtest/gtest.h>

#include <fstream>

#include "src/core/runtime.h"
#include "tests/fakes/fake_blender_extension.h"
#include "tests/fakes/report_recorder.h"
#include "tests/support/expected.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::checkpoints::thumbnail {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Kind = ThumbnailCaptureFailure;

TEST(CheckpointThumbnail, ReportFieldsAreReadByTheirRules) {
  // Mixes good and bad members to show that one bad value doesn't spoil the rest. Of the three
  // attempts, the first lacks a reason and the last isn't an object, so just the middle one
  // survives. The width is 2^32, one past the largest 32-bit value.
  const json report = {
      {"attempts", json::array({{{"name", "_thumbnail_offscreen_gpu"}}, {{"name", "a"}, {"reason", "b"}}, 5})},
      {"capture_intent", "current_view"},
      {"strategy", 7},
      {"color_managed", "yes"},
      {"width", 4294967296ull},
      {"height", 600},
      {"duration_ms", -1},
      {"view_hash", "0123456789ABCDEF"},
      {"shading_mode", "solid"},
  };
  const auto c = parse_thumbnail_capture(report);
  ASSERT_EQ(c.attempts.size(), 1u);
  EXPECT_EQ(c.attempts[0].name, "a");
  EXPECT_EQ(c.capture_intent, "current_view");
  EXPECT_EQ(c.strategy, std::nullopt);
  EXPECT_EQ(c.color_managed, std::nullopt);
  EXPECT_EQ(c.width, std::nullopt) << "beyond 32 bits: none, not truncated";
  EXPECT_EQ(c.height, 600u);
  EXPECT_EQ(c.duration_ms, std::nullopt);
  EXPECT_EQ(c.view_hash, "0123456789abcdef");
  EXPECT_EQ(c.shading_mode, "solid");
  // One digit short, one digit too long, and the right length with a letter that isn't
  // hexadecimal.
  for (const char* bad : {"0123456789abcde", "0123456789abcdef0", "0123456789abcdeg"})
    EXPECT_EQ(parse_thumbnail_capture({{"view_hash", bad}}).view_hash, std::nullopt) << bad;
  // A report that isn't an object gives an empty capture instead of an exception.
  EXPECT_TRUE(parse_thumbnail_capture(json::array()).attempts.empty());
}

// The rows follow the validator's order of checks, so each one passes the earlier checks and fails
// at the next; the last row passes them all.
TEST(CheckpointThumbnail, CurrentViewAcknowledgement) {
  struct Case {
    json report;
    std::string error;  // empty: accepted
  };
  // Despite its name this report is still refused on its own, because color_managed is absent; the
  // fifth row relies on that.
  const json ok = {{"capture_intent", "current_view"}, {"strategy", std::string(kViewportStrategy)}};
  // Works on a copy, so rows don't affect each other. update() replaces existing keys, which is
  // how the strategy row swaps in another strategy.
  const auto with = [&](json extra) {
    json r = ok;
    r.update(extra);
    return r;
  };
  const std::vector<Case> cases{
      {json::object(), "current_view capture failed: unsupported_addon"},
      {{{"capture_intent", "legacy"}}, "current_view capture failed: invalid_acknowledgement"},
      {{{"capture_intent", "current_view"}}, "current_view capture failed: unsupported_addon"},
      {with({{"strategy", "_thumbnail_offscreen_gpu"}}), "current_view capture failed: invalid_acknowledgement"},
      {ok, "current_view capture failed: unsupported_addon"},
      {with({{"color_managed", false}}), "current_view capture failed: not_color_managed"},
      {with({{"color_managed", true}}), ""},
  };
  for (const auto& c : cases) {
    auto v = validate_current_view_capture(parse_thumbnail_capture(c.report));
    if (c.error.empty())
      EXPECT_TRUE(v.has_value()) << c.report;
    else
      EXPECT_EQ(v.error(), c.error) << c.report;
  }
}

TEST(CheckpointThumbnail, Labels) {
  EXPECT_EQ(thumbnail_strategy_label("_thumbnail_camera_render"), "_thumbnail_camera_render");
  EXPECT_EQ(thumbnail_strategy_label("_thumbnail_other"), "unknown");
  // In the first row nan is dropped as not finite and color as an unknown key, while the integer 4
  // is printed with six decimals like the other metric. The empty reason has no words and falls
  // through to the generic phrase.
  const std::vector<std::pair<std::string, std::string>> reasons{
      {"near_black mean_luma=0.0123 alpha_min=nan color=3 structured_samples=4",
       "near_black mean_luma=0.012300 structured_samples=4.000000"},
      {"uniform", "uniform"},
      {"produced blank image", "produced blank image"},
      {"produced no file", "produced no file"},
      {"RuntimeError: do_color_management unsupported here", "do_color_management unsupported"},
      {"something else", "strategy failed"},
      {"", "strategy failed"},
  };
  for (const auto& [reason, label] : reasons) EXPECT_EQ(thumbnail_reason_label(reason), label) << reason;
  // The second piece has the right form but an unknown strategy, so it is left out instead of
  // being listed as "unknown".
  EXPECT_EQ(thumbnail_failure_context("scene thumbnail render failed: _thumbnail_camera_render: produced no file; "
                                      "_thumbnail_mystery: boom"),
            std::vector<std::string>{"_thumbnail_camera_render (produced no file)"});
  EXPECT_TRUE(thumbnail_failure_context("scene thumbnail render failed: _x: a; _y: b").empty());
}

// An empty kind means the capture succeeded.
struct Finished {
  std::optional<Kind> kind;
  bool file_left = false;   // while the result lives
  bool file_after = false;  // once it is gone
};

// Runs one outcome through finish_screenshot_capture with no project or root, so the tags come
// down to the version. The PNG is written anew on each call, since the guard from the call before
// has deleted it.
Finished finish(const fs::path& dir, std::expected<ThumbnailCapture, std::string> outcome, bool current_view) {
  const fs::path png = dir / "shot.png";
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // guard takes the path.
  std::ofstream(png, std::ios::binary) << fakes::FakeBlenderExtension::tiny_png();
  Finished f;
  {
    // The inner block ends the life of `r`, and with it the guard of a successful result, before
    // file_after is read.
    auto r = finish_screenshot_capture(vorn::engine::paths::TempFileGuard(png), std::move(outcome), std::nullopt,
                                       std::nullopt, current_view);
    if (!r) f.kind = r.error();
    f.file_left = fs::exists(png);
  }
  f.file_after = fs::exists(png);
  return f;
}

// Every failure kind, from the text it comes from; the PNG goes with a failure.
TEST(CheckpointThumbnail, FailureKinds) {
  test_support::TempDir dir;
  // The first fourteen rows map to the kind they name, and the fifteenth names the default itself.
  // The last three show the fallback: a kind that text can't claim, an unknown word and an error
  // without the prefix all become transport_failed.
  const std::vector<std::pair<std::string, Kind>> current_view{
      {"current_view capture failed: ambiguous_viewport", Kind::ambiguous_viewport},
      {"current_view capture failed: viewport_unavailable", Kind::viewport_unavailable},
      {"current_view capture failed: invalid_viewport_context", Kind::invalid_viewport_context},
      {"current_view capture failed: invalid_output_path", Kind::invalid_output_path},
      {"current_view capture failed: capture_target_exists", Kind::capture_target_exists},
      {"current_view capture failed: screenshot_failed", Kind::screenshot_failed},
      {"current_view capture failed: screenshot_cancelled", Kind::screenshot_cancelled},
      {"current_view capture failed: screenshot_no_output", Kind::screenshot_no_output},
      {"current_view capture failed: screenshot_invalid_png", Kind::screenshot_invalid_png},
      {"current_view capture failed: screenshot_decode_failed", Kind::screenshot_decode_failed},
      {"current_view capture failed: screenshot_resize_failed", Kind::screenshot_resize_failed},
      {"current_view capture failed: unsupported_addon", Kind::unsupported_addon},
      {"current_view capture failed: invalid_acknowledgement", Kind::invalid_acknowledgement},
      {"current_view capture failed: not_color_managed", Kind::not_color_managed},
      {"current_view capture failed: transport_failed", Kind::transport_failed},
      {"current_view capture failed: legacy_capture_failed", Kind::transport_failed},
      {"current_view capture failed: made_up", Kind::transport_failed},
      {"Cannot reach Blender at 127.0.0.1:1: refused", Kind::transport_failed},
  };
  for (const auto& [text, kind] : current_view) {
    auto f = finish(dir.path(), std::unexpected(text), true);
    EXPECT_EQ(f.kind, kind) << text;
    // On failure the file is already gone while the result is still alive, because the error
    // carries no guard.
    EXPECT_FALSE(f.file_left) << text;
  }
  // With current_view false the text isn't searched for a kind, so even a valid current-view error
  // counts as a legacy failure.
  auto legacy =
      finish(dir.path(), std::unexpected(std::string("current_view capture failed: screenshot_failed")), false);
  EXPECT_EQ(legacy.kind, Kind::legacy_capture_failed);
  EXPECT_EQ(as_str(Kind::legacy_capture_failed), "legacy_capture_failed");
  EXPECT_EQ(as_str(Kind::ambiguous_viewport), "ambiguous_viewport");
}

TEST(CheckpointThumbnail, SuccessesAreReportedOncePerProcess) {
  auto& recorder = fakes::ReportRecorder::get();
  recorder.clear();
  test_support::TempDir dir;
  ThumbnailCapture fell;
  fell.strategy = "_thumbnail_render_opengl";
  fell.attempts = {{"_thumbnail_viewport_screenshot", "near_black mean_luma=0.01"},
                   {"_thumbnail_offscreen_gpu", "produced no file"}};
  // Two identical fall-throughs: the warning must be logged both times, while the report may be
  // sent once at most.
  for (int i = 0; i < 2; ++i) {
    auto f = finish(dir.path(), fell, false);
    EXPECT_FALSE(f.kind.has_value());
    EXPECT_TRUE(f.file_left);
    EXPECT_FALSE(f.file_after) << "the screenshot owned the file";
  }
  EXPECT_EQ(recorder.log_count("thumbnail capture fell through: winner=_thumbnail_render_opengl; "
                               "skipped=_thumbnail_viewport_screenshot (near_black mean_luma=0.010000), "
                               "_thumbnail_offscreen_gpu (produced no file)"),
            2u);
  // At most one, not exactly one: the latch belongs to the process, so an earlier test in the same
  // run may already have used up the report.
  EXPECT_LE(recorder.count("checkpoints", "thumbnail_capture_fell_through"), 1u);

  // No attempts and no strategy, so the colour report is tested apart from the fall-through path.
  ThumbnailCapture grey;
  grey.color_managed = false;
  auto f = finish(dir.path(), grey, false);
  EXPECT_FALSE(f.kind.has_value()) << "a non-colour-managed picture is still kept";
  EXPECT_EQ(recorder.count("checkpoints", "thumbnail_not_color_managed"), 1u);
}

TEST(CheckpointThumbnail, StandaloneCaptureAgainstTheExtension) {
  test_support::TempDir home;
  fakes::FakeBlenderExtension::Options o;
  o.scene_path = (home.path() / "scene.blend").string();
  fakes::FakeBlenderExtension ext(o);
  blender::types::BlenderConfig c;
  c.port = ext.port();
  auto shared = blender::types::make_shared_connection(c);
  const fs::path root = home.path() / "store";
  // Folds a run that gave no result and a capture that failed into the same empty optional, so the
  // checks below only ask whether a screenshot came back.
  const auto shoot = [&](bool current_view) {
    auto done = async_runtime().block_on(capture_screenshot(shared, root, std::string("p"), current_view));
    return done ? std::move(*done) : std::nullopt;
  };
  {
    // Kept in its own block so that the screenshot, and the file it owns, is gone before the
    // scratch folder is checked at the end.
    auto shot = shoot(true);
    ASSERT_TRUE(shot.has_value());
    EXPECT_EQ(shot->capture.strategy, std::string(kViewportStrategy));
    EXPECT_TRUE(fs::exists(shot->file.path()));
    EXPECT_EQ(ext.received().back()["params"]["capture_intent"], "current_view");
    EXPECT_EQ(ext.received().back()["params"]["max_size"], 800);
  }
  // Only the current-view path checks color_managed, so the same flag makes the first call fail
  // and leaves the second one successful.
  ext.set_thumbnail_report({{"color_managed", false}});
  EXPECT_FALSE(shoot(true).has_value()) << "a current view that is not colour-managed is refused";
  EXPECT_TRUE(shoot(false).has_value()) << "a legacy capture takes it";
  // The key must be absent altogether from a legacy request, not merely set to another value.
  EXPECT_FALSE(ext.received().back()["params"].contains("capture_intent"));
  // Holds only if every guard has cleaned up: the first screenshot's at the end of its block, the
  // refused capture's on failure and the legacy one's when its temporary result ended.
  EXPECT_TRUE(fs::is_empty(root / ".tmp"));
}

}  // namespace
}  // namespace app_lib::core::checkpoints::thumbnail
