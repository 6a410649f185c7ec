#pragma once
// The coding agent's session-start hook after it compacted a chat: the
// executable run with the single argument "--rarur-tidy-handback" hands back to
// the model what a summary tends to drop (the images the user attached, the
// chat folder's files, and the model's last message when it ended with a
// question), read from the agent's rollout transcript and the chat folder.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::core::rarur_process::tidy_handback {

inline constexpr std::size_t kMaxInput = 1048576;

// Runs the hook when the command line asks for it and returns its exit status
// (0 when the answer was written, 1 otherwise); otherwise returns nothing.
std::optional<int> exit_code_if_requested(std::span<const std::string> args);

struct TranscriptFacts {
  std::vector<std::string> images;  // newest first, no repeats, at most 200
  std::optional<std::string> last_assistant_text;
};

struct HandbackFacts {
  std::vector<std::string> images;
  std::vector<std::string> files;  // relative to the chat folder, newest first, at most 500
  std::optional<std::string> folder_label;
  std::optional<std::string> question;
  bool transcript_cut = false;
  bool file_walk_cut = false;
  bool transcript_unread = false;
  bool folder_unread = false;
};

bool has_marker(std::string_view bytes, std::string_view marker);
std::string display_path(std::string_view text);
std::string clean(std::string_view text, bool newlines);
std::string cap_name(std::string_view text);
std::optional<std::string> list_marker(std::string_view line);
std::optional<std::string> list_label(std::string_view marker);
bool ends_in_question_mark(std::string_view line);
std::optional<std::string> open_question(std::string_view text);

// Scans the transcript into `facts`; sets `transcript_unread` or `transcript_cut`
// on `flags`. `budget` is the time allowed from opening the file.
TranscriptFacts read_transcript_lines(const std::filesystem::path& transcript, HandbackFacts& flags,
                                      std::chrono::steady_clock::duration budget = std::chrono::seconds(5));

// Lists the chat folder into `facts.files` (and sets its flags).
void list_chat_files(const std::filesystem::path& folder, HandbackFacts& facts);

// The handback text, or nothing when there is nothing to hand back.
std::optional<std::string> build_handback(const HandbackFacts& facts);

// The complete answer object as written to standard output.
std::string render_output(const HandbackFacts& facts);

// The whole run for one input, without the process around it: the answer text,
// or nothing when the input is unreadable.
std::optional<std::string> answer_for_input(std::string_view input);

}  // namespace app_lib::core::rarur_process::tidy_handback
