#pragma once
// The texts the extension installer reads from and writes about Blender's
// extension command line: the failure signature of a step's output, the
// extension's own "STATUS" lines, the path scrubber that keeps the user's
// folder names out of crash reports, the two detail texts cut from a step's
// output (one for logs, one for the user), the failure classifier and the
// capture wrappers of the area "blender_extension_install".
//
//   auto sig = installer::classify_cli_signature(output, "user_default", staged_path);
//   if (sig == installer::CliSignature::enum_repo_missing) recover();
//   installer::capture_install_warning("blender_not_detected", std::nullopt);
//
// Plain functions without shared state; they accept any bytes, invalid UTF-8
// included.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::core::blender::installer {

inline constexpr std::string_view kLogTarget = "app_lib::core::blender::installer";
inline constexpr std::string_view kCaptureArea = "blender_extension_install";
inline constexpr std::string_view kExtensionId = "quorrel_addon";
inline constexpr std::string_view kStagingPrefix = "quorrel-blender-";
inline constexpr std::string_view kStoreMessage =
    "Quorrel can't set up the Microsoft Store version of Blender. Install Blender from blender.org or Steam, then "
    "open it and choose it in Quorrel.";

// Ordered: where several apply, the first wins.
enum class CliSignature { source_zip_unreadable, enum_repo_missing, rename_denied, expected_not_found, other };
std::string_view tag(CliSignature signature);

enum class ChildStatus { installed, reinstalled, absent };
std::string_view tag(ChildStatus status);

// The lines of a text: split at "\n", a trailing "\r" dropped, no empty last line.
std::vector<std::string_view> text_lines(std::string_view text);

// Doubled backslashes to one, backslashes to "/", then "//" to "/" (one pass each).
std::string normalize_cli_path(std::string_view text);
// Never source_zip_unreadable.
CliSignature signature_of_line(std::string_view line, std::string_view repo);
// Whether the normalised line names one of the candidates after byte `end`.
bool names_archive_after(std::string_view line, std::size_t end, std::string_view full,
                         std::optional<std::string_view> suffix);
CliSignature classify_cli_signature(std::string_view text, std::string_view repo,
                                    const std::optional<std::filesystem::path>& archive);
ChildStatus child_status_from_output(std::string_view text);
// The trimmed "STATUS " lines joined by "; ", or "none".
std::string child_status_lines(std::string_view text);
void log_child_status_lines(std::string_view text);

// Every file-system path in the text replaced by "<path>".
std::string scrub_paths(std::string_view text);
// Windows extended-length prefixes removed; other paths unchanged.
std::filesystem::path sanitize_path(const std::filesystem::path& path);
// The output's last lines (at most 2,000 characters with their line ends),
// progress, status and the extension's own lines left out.
std::string install_output_detail(std::string_view stdout_bytes, std::string_view stderr_bytes);
// The last 6 lines, at most 400 characters.
std::string user_facing_install_detail(std::string_view text);
// The scrubbed lines worth a report.
std::vector<std::string> cli_telemetry_lines(std::string_view output, std::optional<std::string_view> line_repo);
// A short tag for diagnostics and the failure status code.
std::string classify_install_failure(std::string_view failure);

void capture_install_error(std::string_view code, std::optional<std::string_view> detail);
void capture_install_warning(std::string_view code, std::optional<std::string_view> detail);
void capture_install_failure(std::string_view failure, std::string_view detail);

}  // namespace app_lib::core::blender::installer
