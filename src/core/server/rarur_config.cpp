#include "src/core/server/rarur_config.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "src/core/utf8.h"

namespace app_lib::core::server::rarur_config {

namespace {

constexpr std::string_view kServers = "mcp_servers";
constexpr std::string_view kName = "quorrel";

struct Line {
  std::size_t begin = 0;  // first byte
  std::size_t end = 0;    // one past the last byte before the line end
  std::size_t next = 0;   // one past the line end
};

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) {
      lines.push_back({at, text.size(), text.size()});
      break;
    }
    std::size_t end = nl > at && text[nl - 1] == '\r' ? nl - 1 : nl;
    lines.push_back({at, end, nl + 1});
    at = nl + 1;
  }
  return lines;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_bare(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The dotted key of a table header line ("[a.b]" or "[[a.b]]"), or none when
// the line is something else. Only the key's text matters here; a line that
// looks like a header but is not one (inside a multi-line string or array) is
// caught by reading the result back.
struct Header {
  std::vector<std::string> key;
  bool array = false;
};
std::optional<Header> header_key(std::string_view line) {
  std::size_t i = 0;
  auto skip = [&] {
    while (i < line.size() && is_blank(line[i])) ++i;
  };
  skip();
  if (i >= line.size() || line[i] != '[') return std::nullopt;
  ++i;
  const bool array = i < line.size() && line[i] == '[';
  if (array) ++i;
  std::vector<std::string> key;
  for (;;) {
    skip();
    if (i >= line.size()) return std::nullopt;
    std::string part;
    if (line[i] == '"') {
      ++i;
      for (;;) {
        if (i >= line.size()) return std::nullopt;
        char c = line[i++];
        if (c == '"') break;
        if (c != '\\') {
          part += c;
          continue;
        }
        if (i >= line.size()) return std::nullopt;
        char e = line[i++];
        switch (e) {
          case '"': part += '"'; break;
          case '\\': part += '\\'; break;
          case 'b': part += '\b'; break;
          case 't': part += '\t'; break;
          case 'n': part += '\n'; break;
          case 'f': part += '\f'; break;
          case 'r': part += '\r'; break;
          case 'u':
          case 'U': {
            std::size_t digits = e == 'u' ? 4 : 8;
            if (i + digits > line.size()) return std::nullopt;
            std::uint32_t cp = 0;
            for (std::size_t k = 0; k < digits; ++k) {
              char h = line[i + k];
              cp <<= 4;
              if (h >= '0' && h <= '9')
                cp |= static_cast<std::uint32_t>(h - '0');
              else if (h >= 'a' && h <= 'f')
                cp |= static_cast<std::uint32_t>(h - 'a' + 10);
              else if (h >= 'A' && h <= 'F')
                cp |= static_cast<std::uint32_t>(h - 'A' + 10);
              else
                return std::nullopt;
            }
            i += digits;
            utf8::append(part, static_cast<char32_t>(cp));
            break;
          }
          default: return std::nullopt;
        }
      }
    } else if (line[i] == '\'') {
      std::size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      part = std::string(line.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      std::size_t start = i;
      while (i < line.size() && is_bare(line[i])) ++i;
      if (i == start) return std::nullopt;
      part = std::string(line.substr(start, i - start));
    }
    key.push_back(std::move(part));
    skip();
    if (i < line.size() && line[i] == '.') {
      ++i;
      continue;
    }
    break;
  }
  if (i >= line.size() || line[i] != ']') return std::nullopt;
  ++i;
  if (array) {
    if (i >= line.size() || line[i] != ']') return std::nullopt;
    ++i;
  }
  skip();
  if (i < line.size() && line[i] != '#') return std::nullopt;
  return Header{std::move(key), array};
}

bool ours(const std::vector<std::string>& key) { return key.size() >= 2 && key[0] == kServers && key[1] == kName; }

bool blank_or_comment(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  return i == line.size() || line[i] == '#';
}

bool blank(std::string_view line) {
  for (char c : line) {
    if (!is_blank(c)) return false;
  }
  return true;
}

// A run of lines that belongs to our entry: its header line up to the next
// header of another table, without the comments that sit right above that
// next header (they are its own).
struct Region {
  std::size_t first = 0;      // line index of our header
  std::size_t last = 0;       // one past our last line
  bool plain_header = false;  // exactly `[mcp_servers.quorrel]`, in whatever spelling
};

std::vector<Region> our_regions(std::string_view text, const std::vector<Line>& lines) {
  std::vector<Region> regions;
  std::optional<Region> open;
  auto close_at = [&](std::size_t next_header) {
    std::size_t last = next_header;
    while (last > open->first + 1 &&
           blank_or_comment(text.substr(lines[last - 1].begin, lines[last - 1].end - lines[last - 1].begin))) {
      --last;
    }
    open->last = last;
    regions.push_back(*open);
    open.reset();
  };
  for (std::size_t n = 0; n < lines.size(); ++n) {
    auto header = header_key(text.substr(lines[n].begin, lines[n].end - lines[n].begin));
    if (!header) continue;
    if (ours(header->key)) {
      if (!open) open = Region{.first = n, .plain_header = header->key.size() == 2 && !header->array};
    } else if (open) {
      close_at(n);
    }
  }
  if (open) {
    open->last = lines.size();
    regions.push_back(*open);
  }
  return regions;
}

std::optional<toml::table> parse(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

bool reads_back_as(std::string_view text, const toml::table& intended) {
  auto back = parse(text);
  return back && *back == intended;
}

// Drops the blank lines right above line `n` (the separator an append wrote).
std::size_t before_separator(std::string_view text, const std::vector<Line>& lines, std::size_t n) {
  while (n > 0 && blank(text.substr(lines[n - 1].begin, lines[n - 1].end - lines[n - 1].begin))) --n;
  return n;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{:04X}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::expected<std::string, EditError> with_entry(std::string_view text, std::string_view url,
                                                 std::string_view authorization) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(EditError::invalid_toml);
  if (auto* node = doc->get(kServers)) {
    auto* servers = node->as_table();
    if (servers == nullptr || servers->is_inline()) return std::unexpected(EditError::not_a_table);
    if (auto* entry = servers->get(kName)) {
      auto* table = entry->as_table();
      if (table == nullptr || table->is_inline()) return std::unexpected(EditError::not_a_table);
    }
  }

  toml::table intended = *doc;
  if (!intended.contains(kServers)) intended.insert(kServers, toml::table{});
  toml::table entry;
  entry.insert("url", std::string(url));
  entry.insert("http_headers", toml::table{{"Authorization", std::string(authorization)}});
  intended.get(kServers)->as_table()->insert_or_assign(kName, std::move(entry));

  const std::string body =
      fmt::format("url = {}\nhttp_headers = {{ Authorization = {} }}\n", quoted(url), quoted(authorization));
  const std::string header = fmt::format("[{}.{}]\n", kServers, quoted(kName));

  const auto lines = split_lines(text);
  const auto regions = our_regions(text, lines);
  std::string out;
  if (regions.empty()) {
    out = std::string(text);
    if (!out.empty() && out.back() != '\n') out += '\n';
    if (!out.empty()) out += '\n';
    out += header + body;
  } else {
    std::size_t copied = 0;  // byte offset copied so far
    for (std::size_t r = 0; r < regions.size(); ++r) {
      const Region& region = regions[r];
      const std::size_t start = lines[region.first].begin;
      const std::size_t stop = region.last < lines.size() ? lines[region.last].begin : text.size();
      if (r == 0) {
        out.append(text.substr(copied, start - copied));
        if (region.plain_header) {
          const Line& h = lines[region.first];
          out.append(text.substr(h.begin, h.next - h.begin));
          if (h.next == h.end) out += '\n';
        } else {
          out += header;
        }
        out += body;
      } else {
        const std::size_t kept_until = lines[before_separator(text, lines, region.first)].begin;
        out.append(text.substr(copied, std::max(kept_until, copied) - copied));
      }
      copied = stop;
    }
    out.append(text.substr(copied));
  }
  if (!reads_back_as(out, intended)) return std::unexpected(EditError::unverified);
  return out;
}

std::expected<std::string, EditError> without_entry(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(EditError::invalid_toml);
  auto* servers = doc->get(kServers) ? doc->get(kServers)->as_table() : nullptr;
  if (servers == nullptr || servers->is_inline() || !servers->contains(kName)) return std::string(text);

  toml::table intended = *doc;
  auto* intended_servers = intended.get(kServers)->as_table();
  intended_servers->erase(kName);
  // A table that only held our entry, without a header of its own, goes with it.
  const auto lines = split_lines(text);
  const auto regions = our_regions(text, lines);
  std::string out;
  std::size_t copied = 0;
  for (const Region& region : regions) {
    const std::size_t kept_until = lines[before_separator(text, lines, region.first)].begin;
    out.append(text.substr(copied, std::max(kept_until, copied) - copied));
    copied = region.last < lines.size() ? lines[region.last].begin : text.size();
  }
  out.append(text.substr(copied));
  auto back = parse(out);
  if (!back) return std::unexpected(EditError::unverified);
  // An implicit `mcp_servers` that held only our entry disappears with it.
  if (intended_servers->empty() && !back->contains(kServers)) intended.erase(kServers);
  if (*back != intended) return std::unexpected(EditError::unverified);
  return out;
}

}  // namespace app_lib::core::server::rarur_config
