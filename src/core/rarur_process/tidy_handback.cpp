/*
 * Builds the text that gives a just-compacted chat back what its summary may have lost: images the
 * user attached, files in the chat folder and a question still waiting for an answer. The hook's
 * JSON input names a transcript and a folder; `answer_for_input` scans the first, walks the second
 * and hands the collected facts to `render_output`, which wraps the text from `build_handback` in
 * the JSON answer. Both readers work within limits and record in the shared `HandbackFacts` flags
 * what they had to leave out. Those flags end up in the system message even when there is no text
 * to add.
 */
#include "src/core/rarur_process/tidy_handback.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <set>
#include <tuple>
#include <nlohmann/json.hpp>

#include "platform/facts/small_file.h"
#include "src/core/rarur_process/app_hook.h"
#include "src/core/strict_json.h"
#include "src/core/utf8.h"

namespace app_lib::core::rarur_process::tidy_handback {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The markers are matched as raw bytes, so a record is recognised only when it is written without
// blanks and with its members in this order. This lets most lines be sorted without parsing their
// JSON.
constexpr std::string_view kUserMessageMarker = R"("type":"event_msg","payload":{"type":"user_message")";
constexpr std::string_view kItemCompletedMarker = R"("type":"event_msg","payload":{"type":"item_completed")";
constexpr std::string_view kItemKey = R"("item":{"type":")";
// The closing quote is part of the text, so a type whose name merely begins with UserMessage does
// not match.
constexpr std::string_view kUserMessageItem = R"(UserMessage")";
constexpr std::string_view kTurnAbortedMarker = R"("type":"event_msg","payload":{"type":"turn_aborted")";
constexpr std::string_view kMessageMarker = R"("type":"response_item","payload":{"type":"message")";
constexpr std::array<std::string_view, 5> kToolCallMarkers = {
    R"("type":"response_item","payload":{"type":"function_call")",
    R"("type":"response_item","payload":{"type":"custom_tool_call")",
    R"("type":"response_item","payload":{"type":"local_shell_call")",
    R"("type":"response_item","payload":{"type":"tool_search_call")",
    R"("type":"response_item","payload":{"type":"web_search_call")",
};
constexpr std::string_view kImageStart = "<image name=";
constexpr std::string_view kImageEnd = "\">";
constexpr std::string_view kImagePath = " path=\"";

// A marker counts only when it lies wholly within this many bytes from the start of the line,
// which keeps the search short on very long records.
constexpr std::size_t kHeadBytes = 256;
constexpr std::size_t kMaxImages = 200;
constexpr std::size_t kMaxFiles = 500;
// Counts each directory entry read, including those later skipped as hidden, so it bounds the work
// and not the length of the result.
constexpr std::size_t kMaxWalkEntries = 2000;
// The chat folder itself is depth 1, so `a/b/file` is listed but `a/b/c/` is not opened.
constexpr int kMaxWalkDepth = 3;
constexpr std::size_t kMaxNameChars = 240;
constexpr std::size_t kMaxQuestionChars = 1500;
// Both limits apply to the finished text. Plain ASCII meets the character limit first, at 6000
// bytes; text of three-byte characters meets the byte limit first, at 3200 characters.
constexpr std::size_t kMaxTextChars = 6000;
constexpr std::size_t kMaxTextBytes = 9600;

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

bool text_starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool text_ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Field checks for the transcript's records: a missing optional member is its
// default, a member of the wrong type makes the whole record unreadable.
struct Unreadable {};

// A null value is a wrong type here and throws, while `optional_string` below reads null as
// absent.
std::string string_or_empty(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (!it->is_string()) throw Unreadable{};
  return it->get<std::string>();
}

std::optional<std::string> optional_string(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw Unreadable{};
  return it->get<std::string>();
}

// Without metadata or without the flag a record counts as ordinary. Metadata that is present but
// not an object, null included, makes the record unreadable.
bool compaction_output(const json& line) {
  auto it = line.find("metadata");
  if (it == line.end()) return false;
  if (!it->is_object()) throw Unreadable{};
  auto flag = it->find("compaction_output");
  if (flag == it->end()) return false;
  if (!flag->is_boolean()) throw Unreadable{};
  return flag->get<bool>();
}

// Returns a reference into `line`, so the parsed document has to outlive it. Unlike the optional
// members, a missing payload is an error.
const json& payload_of(const json& line) {
  if (!line.is_object()) throw Unreadable{};
  auto it = line.find("payload");
  if (it == line.end() || !it->is_object()) throw Unreadable{};
  return *it;
}

struct ToolCallRow {
  bool compaction = false;
  std::optional<std::string> name;
  std::optional<std::string> ns;
};

// Turns a wrongly typed field into an empty result, so `Unreadable` does not leave this function;
// the caller treats an empty result as an ordinary tool call.
std::optional<ToolCallRow> parse_tool_call(std::string_view line) {
  auto parsed = strict_json::parse(
      line, {"payload", "metadata", "payload.name", "payload.namespace", "metadata.compaction_output"});
  if (!parsed) return std::nullopt;
  try {
    const json& payload = payload_of(*parsed);
    ToolCallRow row;
    row.name = optional_string(payload, "name");
    row.ns = optional_string(payload, "namespace");
    row.compaction = compaction_output(*parsed);
    return row;
  } catch (const Unreadable&) {
    return std::nullopt;
  }
}

struct ContentItem {
  std::string type;
  std::optional<std::string> text;
};

struct MessageLine {
  bool compaction = false;
  std::string role;
  std::vector<ContentItem> content;
};

// One malformed content item discards the whole message, so a message is never used in part.
std::optional<MessageLine> parse_message(std::string_view line) {
  auto parsed =
      strict_json::parse(line, {"payload", "metadata", "payload.role", "payload.content", "payload.content.*.type",
                                "payload.content.*.text", "metadata.compaction_output"});
  if (!parsed) return std::nullopt;
  try {
    const json& payload = payload_of(*parsed);
    MessageLine msg;
    msg.compaction = compaction_output(*parsed);
    msg.role = string_or_empty(payload, "role");
    if (auto it = payload.find("content"); it != payload.end()) {
      if (!it->is_array()) throw Unreadable{};
      for (const auto& item : *it) {
        if (!item.is_object()) throw Unreadable{};
        msg.content.push_back({string_or_empty(item, "type"), optional_string(item, "text")});
      }
    }
    return msg;
  } catch (const Unreadable&) {
    return std::nullopt;
  }
}

// The image path inside an attachment tag: `<image name=... path="...">`.
std::optional<std::string> image_path_of(std::string_view text) {
  // Checking the length first keeps the subtraction below from wrapping round. For `<image
  // name=a.png path="/t/a.png">` the inner part is `a.png path="/t/a.png`, and what follows `
  // path="` is the result, `/t/a.png`.
  if (text.size() < kImageStart.size() + kImageEnd.size()) return std::nullopt;
  if (!text_starts_with(text, kImageStart) || !text_ends_with(text, kImageEnd)) return std::nullopt;
  std::string_view inner = text.substr(kImageStart.size(), text.size() - kImageStart.size() - kImageEnd.size());
  std::size_t at = inner.find(kImagePath);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view path = inner.substr(at + kImagePath.size());
  if (path.empty()) return std::nullopt;
  return display_path(path);
}

// Folds one message into the scan's state. User messages only add image paths, in transcript
// order; clearing `last` is left to the event records in `read_transcript_lines`. Messages
// produced by a compaction change nothing.
void apply_message(const MessageLine& msg, std::vector<std::string>& images, std::optional<std::string>& last) {
  if (msg.compaction) return;
  if (msg.role == "user") {
    for (const auto& item : msg.content) {
      if (item.type != "input_text" || !item.text) continue;
      if (auto path = image_path_of(*item.text)) images.push_back(std::move(*path));
    }
  } else if (msg.role == "assistant") {
    std::string joined;
    for (const auto& item : msg.content) {
      if (item.type == "output_text" && item.text) joined += *item.text;
    }
    // An assistant message with only blank text, or none, leaves the earlier candidate in place.
    if (!utf8::trim(joined).empty()) last = std::move(joined);
  }
}

// Accepts LF and CRLF endings. "a\r\nb\n" gives "a" and "b": a final line break adds no empty
// line, while blank lines in between are kept.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t eol = text.find('\n', start);
    std::string_view line = text.substr(start, (eol == std::string_view::npos ? text.size() : eol) - start);
    if (text_ends_with(line, "\r")) line.remove_suffix(1);
    lines.emplace_back(line);
    if (eol == std::string_view::npos) break;
    start = eol + 1;
  }
  return lines;
}

// The text must not be empty; the caller checks that first.
char32_t last_char(std::string_view s) {
  std::size_t start = utf8::offset_of_last_chars(s, 1);
  return utf8::next(s, start);
}

// Numbers may have up to three digits, so "12. Tea" is an item while a sentence opening with
// "2024. " is not.
bool is_list_item(std::string_view line) {
  auto marker = list_marker(line);
  if (!marker) return false;
  if (*marker == "-" || *marker == "*" || *marker == "\xE2\x80\xA2") return true;
  auto label = list_label(*marker);
  return label && !label->empty() && label->size() <= 3 &&
         std::all_of(label->begin(), label->end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts one alphabetic character of any script as the label, as in "b) Keep it" or "(b) Keep
// it". The count test also rejects an empty label before it is decoded.
bool is_lettered_option(std::string_view line) {
  auto marker = list_marker(line);
  if (!marker) return false;
  auto label = list_label(*marker);
  if (!label || utf8::char_count(*label) != 1) return false;
  std::size_t pos = 0;
  return u_hasBinaryProperty(static_cast<UChar32>(utf8::next(*label, pos)), UCHAR_ALPHABETIC);
}

// The longest prefix on a character boundary within both text limits.
std::string cut_to_limits(const std::string& text) {
  std::size_t pos = 0;
  std::size_t chars = 0;
  while (pos < text.size() && chars < kMaxTextChars) {
    std::size_t next = pos;
    utf8::next(text, next);
    // Tests the end of the next character before accepting it, so a character that would cross the
    // byte limit is left out whole.
    if (next > kMaxTextBytes) break;
    pos = next;
    ++chars;
  }
  return text.substr(0, pos);
}

bool fits(const std::string& text) { return text.size() <= kMaxTextBytes && utf8::char_count(text) <= kMaxTextChars; }

// Shows the first `shown` items and sums up the rest: 10 items with 7 shown end in a line for 3
// more. With 0 shown that line alone stands under the heading.
void render(std::string& out, const std::vector<std::string>& items, std::size_t shown) {
  for (std::size_t i = 0; i < shown; ++i) {
    out += "\n- ";
    out += items[i];
  }
  if (shown < items.size()) {
    out += "\n- ";
    out += kEllipsis;
    out += " and " + std::to_string(items.size() - shown) + " more";
  }
}

// Follows symbolic links, so a link to a regular file counts; a path that no longer exists does
// not.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct WalkedFile {
  std::int64_t sec;
  std::uint32_t nsec;
  std::string name;
};

// Creation time of an entry, the Unix epoch when the system cannot tell.
std::pair<std::int64_t, std::uint32_t> birth_time(int dirfd, const char* name) {
  struct statx stx {};
  // The call can succeed on a filesystem that keeps no creation time, so the mask has to be
  // checked as well. The zero returned then sorts such files behind the dated ones.
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW, STATX_BTIME, &stx) != 0 || !(stx.stx_mask & STATX_BTIME)) {
    return {0, 0};
  }
  return {stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec};
}

}  // namespace

bool has_marker(std::string_view bytes, std::string_view marker) {
  return bytes.find(marker) != std::string_view::npos;
}

// Removes Windows' verbatim and device prefixes where an ordinary path remains:
// `\\?\UNC\srv\share` becomes `\\srv\share` and `\\?\C:\x` becomes `C:\x`. Without a drive letter,
// colon and separator after it the prefix stays, since the rest would not be a full path by
// itself.
std::string display_path(std::string_view text) {
  for (std::string_view unc : {R"(\\?\UNC\)", R"(\\.\UNC\)"}) {
    if (text_starts_with(text, unc)) return R"(\\)" + std::string(text.substr(unc.size()));
  }
  for (std::string_view verbatim : {R"(\\?\)", R"(\\.\)"}) {
    if (!text_starts_with(text, verbatim)) continue;
    std::string_view rest = text.substr(verbatim.size());
    bool letter = !rest.empty() && ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'));
    if (letter && rest.size() >= 3 && rest[1] == ':' && (rest[2] == '\\' || rest[2] == '/')) return std::string(rest);
  }
  return std::string(text);
}

// Replaces control characters, line separators and bidirectional controls one for one with U+FFFD,
// so the reader can see that something stood there. Names are cleaned with `newlines` false: a
// file called "a\n- b" would otherwise appear as two entries in the list.
std::string clean(std::string_view text, bool newlines) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = utf8::next(text, pos);
    if (c == U'\t') {
      c = U' ';
    } else if (c == U'\n') {
      if (!newlines) c = 0xFFFD;
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) {
      c = 0xFFFD;
    }
    utf8::append(out, c);
  }
  return out;
}

// Keeps the end, because that is where a path has its file name. An ellipsis and the last 239
// characters make exactly 240.
std::string cap_name(std::string_view text) {
  if (utf8::char_count(text) <= kMaxNameChars) return std::string(text);
  return std::string(kEllipsis) + std::string(text.substr(utf8::offset_of_last_chars(text, kMaxNameChars - 1)));
}

// Returns the first word without bold marks, provided text follows it: "**1.** Tea" gives "1.".
// Any first word is returned, so "Hello there" gives "Hello"; the callers decide whether it is a
// list marker.
std::optional<std::string> list_marker(std::string_view line) {
  if (text_starts_with(line, "**")) line.remove_prefix(2);
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  if (utf8::trim(line.substr(space + 1)).empty()) return std::nullopt;
  std::string_view marker = line.substr(0, space);
  while (text_ends_with(marker, "**")) marker.remove_suffix(2);
  return std::string(marker);
}

std::optional<std::string> list_label(std::string_view marker) {
  // The bracketed form is tested first, as "(a)" would otherwise lose only its last character and
  // give "(a". A bare "-" has no label.
  if (marker.size() >= 2 && text_starts_with(marker, "(") && text_ends_with(marker, ")")) {
    return std::string(marker.substr(1, marker.size() - 2));
  }
  if (text_ends_with(marker, ".") || text_ends_with(marker, ")"))
    return std::string(marker.substr(0, marker.size() - 1));
  return std::nullopt;
}

bool ends_in_question_mark(std::string_view line) {
  static constexpr std::array<char32_t, 10> closers = {U'*',  U'_',   U'`',   U')',   U'"',
                                                       U'\'', 0x201D, 0x2019, 0x00BB, U' '};
  while (!line.empty()) {
    std::size_t start = utf8::offset_of_last_chars(line, 1);
    std::size_t p = start;
    char32_t c = utf8::next(line, p);
    if (std::find(closers.begin(), closers.end(), c) == closers.end()) break;
    line = line.substr(0, start);
  }
  // A line made up only of closing marks has been used up by now.
  if (line.empty()) return false;
  char32_t c = last_char(line);
  return c == U'?' || c == 0xFF1F || c == 0x061F;
}

// Decides whether a message still waits for an answer. It does when its last non-blank line is a
// question, when its last two lines are lettered options, or when it ends in at least two list
// items right after a question. "Which one?", "1. Tea", "2. Milk" passes by the third rule; with
// only the first item it would not.
std::optional<std::string> open_question(std::string_view text) {
  std::vector<std::string> lines;
  for (auto& line : split_lines(text)) {
    std::string_view t = utf8::trim(line);
    if (!t.empty()) lines.emplace_back(t);
  }
  const std::size_t n = lines.size();
  if (n == 0) return std::nullopt;
  bool question = ends_in_question_mark(lines[n - 1]);
  if (!question && n >= 2) question = is_lettered_option(lines[n - 1]) && is_lettered_option(lines[n - 2]);
  if (!question) {
    std::size_t k = 0;
    while (k < n && is_list_item(lines[n - 1 - k])) ++k;
    // When each line is a list item, `k` equals `n` and there is no line before the list; the
    // middle test keeps the index from wrapping.
    question = k >= 2 && k < n && ends_in_question_mark(lines[n - 1 - k]);
  }
  if (!question) return std::nullopt;
  std::string_view trimmed = utf8::trim(text);
  if (utf8::char_count(trimmed) <= kMaxQuestionChars) return std::string(trimmed);
  // Keeps the last 1500 characters, then drops the first line of that tail, which may have been
  // cut in the middle. A tail without a line break is kept as it is.
  std::string_view tail = trimmed.substr(utf8::offset_of_last_chars(trimmed, kMaxQuestionChars));
  if (std::size_t lf = tail.find('\n'); lf != std::string_view::npos) tail = tail.substr(lf + 1);
  return std::string(kEllipsis) + "\n" + std::string(tail);
}

// Reads the transcript once from start to end, with `last` holding the assistant message that
// nothing has yet answered or overtaken. Later user messages, tool calls and aborted turns clear
// it, so what remains at the end of the file is the chat's final word. The time budget is checked
// between lines.
TranscriptFacts read_transcript_lines(const fs::path& transcript, HandbackFacts& flags,
                                      std::chrono::steady_clock::duration budget) {
  TranscriptFacts facts;
  // Opened as a regular file only: the agent's folder is not ours, and a FIFO
  // in the transcript's place would hold the hand-back past its budget.
  auto opened = platform::facts::open_regular_file(transcript);
  std::FILE* file = opened ? ::fdopen(opened->fd.get(), "rb") : nullptr;
  // The stream owns the descriptor once `fdopen` succeeds, so it is released only then; otherwise
  // `opened` keeps it and closes it.
  if (file) (void)opened->fd.release();
  if (!file) {
    flags.transcript_unread = true;
    return facts;
  }
  const auto deadline = std::chrono::steady_clock::now() + budget;
  std::vector<std::string> images;
  std::optional<std::string> last;
  // `getline` grows this buffer and reuses it for each line, so the views taken below are valid
  // only until the next read. It is freed after the loop, however the loop ends.
  char* buf = nullptr;
  std::size_t cap = 0;
  bool cut = false;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      cut = true;
      break;
    }
    ssize_t len = ::getline(&buf, &cap, file);
    if (len < 0) {
      // `getline` returns the same value at the end of the file and on a read error; only the
      // latter makes the scan incomplete.
      cut = std::ferror(file) != 0;
      break;
    }
    std::string_view line(buf, static_cast<std::size_t>(len));
    std::string_view head = line.substr(0, kHeadBytes);

    if (has_marker(head, kUserMessageMarker)) {
      last.reset();
      continue;
    }
    if (has_marker(head, kItemCompletedMarker)) {
      // The item's type is looked for in the whole line, not just in its head. Completed items of
      // other kinds do not clear the message.
      std::size_t at = line.find(kItemKey);
      if (at != std::string_view::npos && text_starts_with(line.substr(at + kItemKey.size()), kUserMessageItem)) {
        last.reset();
        continue;
      }
    }
    if (std::any_of(kToolCallMarkers.begin(), kToolCallMarkers.end(),
                    [&](std::string_view m) { return has_marker(head, m); })) {
      auto row = parse_tool_call(line);
      // A tool call normally means that the agent carried on after its message. Compaction records
      // and the two calls named here, without a namespace, leave the message standing; a record
      // that cannot be parsed clears it.
      bool keeps =
          row && (row->compaction ||
                  (!row->ns && (row->name == "request_user_input_async" || row->name == "send_message_to_user_async")));
      if (!keeps) {
        last.reset();
        continue;
      }
    }
    if (has_marker(head, kTurnAbortedMarker)) {
      last.reset();
      continue;
    }
    if (has_marker(head, kMessageMarker)) {
      // A message that cannot be parsed is passed over and leaves the state as it was.
      if (auto msg = parse_message(line)) apply_message(*msg, images, last);
    }
  }
  std::free(buf);
  std::fclose(file);
  // Nothing from an incomplete scan is returned: unread lines might have answered the question or
  // added newer images.
  if (cut) {
    flags.transcript_cut = true;
    return facts;
  }
  std::set<std::string> seen;
  // Walks backwards so that the newest mention of a path decides its place: a, b, a gives a, b.
  // Duplicates do not use up the limit.
  for (auto it = images.rbegin(); it != images.rend() && facts.images.size() < kMaxImages; ++it) {
    if (seen.insert(*it).second) facts.images.push_back(*it);
  }
  facts.last_assistant_text = std::move(last);
  return facts;
}

// Lists regular files, newest first, using its own stack of folders instead of recursion. Unlike
// the transcript scan, a walk that is cut short keeps what it found and sets a flag. The folder's
// label is set even if the folder could not be opened.
void list_chat_files(const fs::path& folder, HandbackFacts& facts) {
  struct Pending {
    fs::path path;
    std::string prefix;
    int depth;
  };
  std::vector<Pending> stack{{folder, "", 1}};
  std::vector<WalkedFile> found;
  std::size_t listed = 0;
  while (!stack.empty()) {
    Pending dir = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(dir.path.c_str());
    if (!d) {
      // Only the chat folder itself is reported; an unreadable subfolder is skipped.
      if (dir.depth == 1) facts.folder_unread = true;
      continue;
    }
    // Lets the calls below resolve names relative to the open directory. The descriptor belongs to
    // `d` and is closed with it.
    const int dfd = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      std::string_view raw = e->d_name;
      if (raw == "." || raw == "..") continue;
      // This leaves only the inner loop, so the directory is still closed; the flag then ends the
      // outer loop.
      if (++listed > kMaxWalkEntries) {
        facts.file_walk_cut = true;
        break;
      }
      // The repaired name is for display and filtering. Opening a subfolder below uses the raw
      // bytes, since the repaired name might not exist on disk.
      std::string name = utf8::lossy(raw);
      if (text_starts_with(name, ".") || name == "node_modules" || name == "__pycache__") continue;
      unsigned char type = e->d_type;
      // Some filesystems do not report the type while listing. Whatever is neither a folder nor a
      // regular file is marked as a link here and passed over, so links are not followed and
      // cannot lead the walk in circles.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      std::string rel = dir.prefix + name;
      if (type == DT_DIR) {
        if (dir.depth < kMaxWalkDepth) stack.push_back({dir.path / std::string(raw), rel + "/", dir.depth + 1});
      } else if (type == DT_REG) {
        auto [sec, nsec] = birth_time(dfd, e->d_name);
        found.push_back({sec, nsec, std::move(rel)});
      }
    }
    ::closedir(d);
    if (facts.file_walk_cut) break;
  }
  // The times are compared in reverse and the names forwards: newest first, and alphabetical among
  // files with equal or unknown times.
  std::sort(found.begin(), found.end(), [](const WalkedFile& a, const WalkedFile& b) {
    return std::tie(b.sec, b.nsec, a.name) < std::tie(a.sec, a.nsec, b.name);
  });
  // Cut after sorting, so the oldest files are the ones to go.
  if (found.size() > kMaxFiles) found.resize(kMaxFiles);
  facts.files.clear();
  for (auto& f : found) facts.files.push_back(std::move(f.name));
  facts.folder_label = display_path(utf8::path_text(folder));
}

// Cleans and shortens all names first, so the size limits are measured on the text as it will
// appear. Returns nothing when there are no images, files or question; a folder label alone is not
// worth a text.
std::optional<std::string> build_handback(const HandbackFacts& facts) {
  std::vector<std::string> images, files;
  for (const auto& p : facts.images) images.push_back(cap_name(clean(p, false)));
  for (const auto& f : facts.files) files.push_back(cap_name(clean(f, false)));
  std::optional<std::string> label;
  if (facts.folder_label) label = cap_name(clean(*facts.folder_label, false));
  std::optional<std::string> question;
  if (facts.question) {
    std::string q = *facts.question;
    // Removed beforehand, because `clean` would turn each carriage return of a CRLF ending into a
    // visible replacement character.
    std::erase(q, '\r');
    question = clean(q, true);
  }
  if (images.empty() && files.empty() && !question) return std::nullopt;

  // Builds the whole text for given numbers of shown entries. The headings depend on the full
  // lists, so a section shortened to nothing still says how many entries it had.
  auto build = [&](std::size_t shown_images, std::size_t shown_files) {
    std::string text =
        "This chat was just compacted. These details come from the chat history and its folder; the summary "
        "may have left them out.";
    if (!images.empty()) {
      text += "\n\nImages the user attached, newest first:";
      render(text, images, shown_images);
    }
    if (!files.empty()) {
      text += label ? "\n\nFiles in the chat folder (" + *label + "), newest first:"
                    : std::string("\n\nFiles in the chat folder, newest first:");
      render(text, files, shown_files);
    }
    if (question) {
      text += "\n\nYour last message to the user, which ended with a question:";
      std::string_view q = *question;
      // A final line break would otherwise add an empty quoted line at the end.
      if (text_ends_with(q, "\n")) q.remove_suffix(1);
      std::size_t start = 0;
      for (;;) {
        std::size_t eol = q.find('\n', start);
        std::string_view line = q.substr(start, (eol == std::string_view::npos ? q.size() : eol) - start);
        text += line.empty() ? std::string("\n>") : "\n> " + std::string(line);
        if (eol == std::string_view::npos) break;
        start = eol + 1;
      }
    }
    return text;
  };

  std::size_t shown_images = images.size(), shown_files = files.size();
  std::size_t image_bytes = 0, file_bytes = 0;
  for (const auto& s : images) image_bytes += s.size();
  for (const auto& s : files) file_bytes += s.size();
  std::string text = build(shown_images, shown_files);
  // Shortens one entry at a time from the list whose shown names take more bytes, images on a tie:
  // with 100 bytes of images and 300 of files, a file goes. Both lists are newest first, so the
  // oldest entry is dropped. Each round lowers one count, so the loop ends.
  while (!fits(text) && (shown_images > 0 || shown_files > 0)) {
    bool drop_image = shown_files == 0 || (shown_images > 0 && image_bytes >= file_bytes);
    if (drop_image) {
      image_bytes -= images[--shown_images].size();
    } else {
      file_bytes -= files[--shown_files].size();
    }
    text = build(shown_images, shown_files);
  }
  // With no entries left to drop, only the question and the fixed wording can still be too long,
  // so the end is cut off.
  if (!fits(text)) text = cut_to_limits(text);
  return text;
}

// The message names each shortcut taken, for example "tidy_handback:ran;transcript_cut". The
// context is added only when there is text for it.
std::string render_output(const HandbackFacts& facts) {
  std::string message = "tidy_handback:ran";
  if (facts.transcript_cut) message += ";transcript_cut";
  if (facts.file_walk_cut) message += ";file_walk_cut";
  if (facts.transcript_unread) message += ";transcript_unread";
  if (facts.folder_unread) message += ";folder_unread";
  json out = {{"systemMessage", message}};
  if (auto text = build_handback(facts)) {
    out["hookSpecificOutput"] = {{"additionalContext", *text}, {"hookEventName", "SessionStart"}};
  }
  return app_hook::ascii_json(out);
}

// Returns nothing only for input that is not a JSON object or has a path of the wrong type. A
// missing path is no error, and trouble while reading becomes a flag in the answer.
std::optional<std::string> answer_for_input(std::string_view input) {
  auto parsed = strict_json::parse(input, {"transcript_path", "cwd"});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::optional<std::string> transcript_path, cwd;
  try {
    transcript_path = optional_string(*parsed, "transcript_path");
    cwd = optional_string(*parsed, "cwd");
  } catch (const Unreadable&) {
    return std::nullopt;
  }

  HandbackFacts facts;
  TranscriptFacts transcript;
  if (transcript_path) transcript = read_transcript_lines(*transcript_path, facts);

  std::optional<fs::path> folder;
  if (cwd) {
    folder = fs::path(*cwd);
  } else {
    // Without a folder in the input the process's own working directory is used; if that cannot be
    // determined either, the walk is left out.
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    if (!ec) folder = here;
  }
  if (transcript.last_assistant_text) facts.question = open_question(*transcript.last_assistant_text);
  if (folder) list_chat_files(*folder, facts);
  for (auto& image : transcript.images) {
    // Images deleted since they were attached are left out, so the text points only to files that
    // exist at this moment.
    if (is_regular_file(image)) facts.images.push_back(std::move(image));
  }
  return render_output(facts);
}

// An empty result means the option was not given and the caller should carry on as usual;
// otherwise the value is the process's exit code. The check comes first because the handlers set
// after it apply to the whole process. With SIGPIPE ignored, a reader that has gone away becomes a
// failed write and exit code 1.
std::optional<int> exit_code_if_requested(std::span<const std::string> args) {
  if (!app_hook::hidden_mode_requested(args, "--rarur-tidy-handback")) return std::nullopt;
  // A failure inside the hook must never put text on standard error.
  std::set_terminate([] { std::_Exit(1); });
  ::signal(SIGPIPE, SIG_IGN);
  try {
    auto input = app_hook::read_stdin(kMaxInput);
    if (!input) return 1;
    auto answer = answer_for_input(*input);
    if (!answer) return 1;
    return app_hook::write_all_stdout(*answer) ? 0 : 1;
  } catch (...) {
    return 1;
  }
}

}  // namespace app_lib::core::rarur_process::tidy_handback
