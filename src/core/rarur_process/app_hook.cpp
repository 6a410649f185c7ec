#include "src/core/rarur_process/app_hook.h"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "platform/json/json_text.h"
#include "src/core/utf8.h"

namespace app_lib::core::rarur_process::app_hook {

bool hidden_mode_requested(std::span<const std::string> args, std::string_view mode) {
  return args.size() == 2 && args[1] == mode;
}

std::string ascii_json(const nlohmann::json& value) {
  // Non-ASCII characters can only occur inside strings of the rendered text, so
  // escaping them after rendering gives the same text as escaping while rendering.
  std::string plain = platform::json::text(value);
  std::string out;
  out.reserve(plain.size());
  static constexpr char hex[] = "0123456789abcdef";
  auto escape_unit = [&](unsigned unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(unit >> shift) & 0xF]);
  };
  std::size_t pos = 0;
  while (pos < plain.size()) {
    if (static_cast<unsigned char>(plain[pos]) < 0x80) {
      out.push_back(plain[pos++]);
      continue;
    }
    char32_t c = utf8::next(plain, pos);
    if (c >= 0x10000) {
      c -= 0x10000;
      escape_unit(0xD800 + (c >> 10));
      escape_unit(0xDC00 + (c & 0x3FF));
    } else {
      escape_unit(c);
    }
  }
  return out;
}

std::expected<std::string, int> read_stdin(std::size_t cap) {
  std::string data;
  char buf[65536];
  while (data.size() < cap) {
    std::size_t want = std::min(sizeof buf, cap - data.size());
    ssize_t n = ::read(STDIN_FILENO, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

bool write_all_stdout(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void write_out(std::string_view text) { (void)write_all_stdout(text); }

}  // namespace app_lib::core::rarur_process::app_hook
