#pragma once
// `render_preview`: one frame of the user's open scene rendered by a second,
// hidden Blender on a copy of the scene, so the user's Blender is busy only
// while it saves the copy. The route asks the extension for the copy, checks
// memory, writes the worker script and its job file into a private job folder,
// starts the Blender the copy names (only when it is one we found ourselves),
// reads the worker's one result line and answers the image embedded.
//
//   auto reply = co_await blender_render::render_preview(command, shared, trusted);
//
// Every outcome is a reply (HTTP 200 at the route); failures carry
// {"code": ...} in "result".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "src/core/blender/render_power.h"
#include "src/core/blender/types.h"

namespace app_lib::core::server::blender_render {

inline constexpr std::string_view kLogTarget = "app_lib::core::server::blender_render";
inline constexpr std::string_view kResultPrefix = "RENDER_WORKER_RESULT ";
inline constexpr std::string_view kJobFolderPrefix = "quorrel_render_";
inline constexpr std::chrono::hours kStaleJobAge{24};

// Background renders in flight, counted where the render-power hint reads them.
using blender::render_power::BACKGROUND_RENDERS;

using blender::types::BlenderCommand;
using blender::types::BlenderResponse;
using blender::types::SharedBlenderConnection;

enum class Quality { preview, final };

struct RenderArgs {
  Quality quality = Quality::preview;
  std::optional<std::string> camera;
  std::optional<std::int64_t> frame;
};

struct SceneCopy {
  std::uint64_t copy_ms = 0;
  std::uint64_t file_bytes = 0;
  std::string binary_path;
  std::string engine;
  std::uint64_t unsaved_images = 0;
  nlohmann::json cycles_device;  // null when absent
};

// The arguments, or the reply that refuses them.
std::expected<RenderArgs, BlenderResponse> parse_args(const nlohmann::json& params);
std::optional<SceneCopy> parse_scene_copy(const nlohmann::json* result);

// The error reply with "result" = {"code": code}.
BlenderResponse coded_error(std::string_view code, std::string message);

// Seconds rounded to hundredths, halves away from zero.
double secs(std::uint64_t milliseconds);

// (file_bytes * 3) / 1 MiB + 512; saturates on overflow.
std::uint64_t needed_mb(std::uint64_t file_bytes);
// Free memory in MB: MemAvailable, lowered to the commit headroom when the
// kernel enforces commit limits; none when unknown.
std::optional<std::uint64_t> free_mb();
// Logical processors minus 2, at least 1; 1 when unknown.
unsigned worker_threads(std::optional<unsigned> logical);

std::string job_json(const RenderArgs& args, const SceneCopy& copy, const std::filesystem::path& output);
// The worker's result: the last trimmed line starting with the prefix, parsed; none otherwise.
std::optional<nlohmann::json> read_result(std::string_view stdout_bytes);
// The worker program's arguments.
std::vector<std::string> worker_args(unsigned threads, const std::filesystem::path& folder);
// The Python script the hidden Blender runs.
std::string_view worker_script();

std::chrono::seconds time_limit(Quality quality);

// Removes "quorrel_render_*" folders in `tmp` last changed before `now - 24 h`.
void sweep_stale_jobs(const std::filesystem::path& tmp, std::filesystem::file_time_type now);

// The executables that may be started: the user's chosen Blender, the
// running ones and the one the locator finds. Called once per render.
using TrustedBlenders = std::function<boost::asio::awaitable<std::vector<std::filesystem::path>>()>;
// The standard source: `override_path` (the stored choice), the process scan, the locator.
TrustedBlenders default_trusted(std::function<std::optional<std::string>()> override_path);
// Whether `binary`'s canonical path is one of the trusted ones' canonical paths.
bool is_trusted(const std::filesystem::path& binary, const std::vector<std::filesystem::path>& trusted);

boost::asio::awaitable<BlenderResponse> render_preview(BlenderCommand command, SharedBlenderConnection shared,
                                                       TrustedBlenders trusted);

}  // namespace app_lib::core::server::blender_render
