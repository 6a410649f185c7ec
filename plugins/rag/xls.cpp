// Legacy Excel workbooks (xls, xla) through freexl.
//
// freexl allocates every cell a sheet's DIMENSION record declares as soon as
// it opens the file, and it leaks and re-allocates on odd record orders, so a
// few bytes could ask for gigabytes. Before freexl sees anything, the workbook
// stream is taken out of its compound-file container here and its records are
// counted: too many declared cells end the parse with "Document part too
// large". freexl then reads a compound file written here around exactly the
// stream that was counted, so both read the same records whatever tricks the
// original container plays with its sector chains; only the shared-string
// table is written again, in the plainest form freexl reads.
#include <sys/mman.h>
#include <unistd.h>
#include <freexl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/facts/child_process.h"
#include "plugins/rag/rag.h"
#include "plugins/rag/reading.h"

namespace plugins::rag {

namespace detail {

namespace {

constexpr std::string_view kCompoundSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFreeSector = 0xFFFFFFFF;
constexpr std::uint32_t kFatSector = 0xFFFFFFFD;
constexpr std::uint32_t kDifatSector = 0xFFFFFFFC;
constexpr std::string_view kNoStream = "no workbook stream";

std::uint16_t u16(std::string_view b, std::size_t at) {
  if (at > b.size() || b.size() - at < 2) return 0;
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
std::uint32_t u32(std::string_view b, std::size_t at) {
  if (at > b.size() || b.size() - at < 4) return 0;
  return static_cast<std::uint32_t>(u16(b, at)) | (static_cast<std::uint32_t>(u16(b, at + 2)) << 16);
}
void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// A compound file's streams as the format defines them: sectors chained
// through the allocation table, small streams in the mini stream.
class Compound {
 public:
  static std::optional<Compound> open(std::string_view bytes, std::string& why) {
    Compound c;
    c.bytes_ = bytes;
    if (bytes.size() < 512 || !bytes.starts_with(kCompoundSignature)) {
      why = "not a compound file";
      return std::nullopt;
    }
    const std::uint16_t shift = u16(bytes, 0x1E);
    const std::uint16_t mini_shift = u16(bytes, 0x20);
    if ((shift != 9 && shift != 12) || mini_shift != 6) {
      why = "invalid sector size";
      return std::nullopt;
    }
    c.sector_ = std::size_t{1} << shift;
    c.mini_cutoff_ = u32(bytes, 0x38);
    // The allocation table's sectors: 109 named in the header, the rest in a
    // chain of further index sectors.
    std::vector<std::uint32_t> fat_sectors;
    for (std::size_t i = 0; i < 109; ++i) {
      const std::uint32_t s = u32(bytes, 0x4C + 4 * i);
      if (s < kDifatSector) fat_sectors.push_back(s);
    }
    std::uint32_t difat = u32(bytes, 0x44);
    std::set<std::uint32_t> seen;
    const std::size_t per_sector = c.sector_ / 4;
    while (difat < kDifatSector) {
      if (!seen.insert(difat).second || !c.in_file(difat)) {
        why = "invalid sector chain";
        return std::nullopt;
      }
      for (std::size_t i = 0; i + 1 < per_sector; ++i) {
        const std::uint32_t s = u32(bytes, c.offset(difat) + 4 * i);
        if (s < kDifatSector) fat_sectors.push_back(s);
      }
      difat = u32(bytes, c.offset(difat) + c.sector_ - 4);
    }
    // Entries past the file's last sector name nothing that can be read.
    const std::size_t file_sectors = bytes.size() / c.sector_;
    for (std::uint32_t s : fat_sectors) {
      if (c.fat_.size() >= file_sectors) break;
      if (!c.in_file(s)) {
        why = "invalid sector chain";
        return std::nullopt;
      }
      for (std::size_t i = 0; i < per_sector; ++i) c.fat_.push_back(u32(bytes, c.offset(s) + 4 * i));
    }
    auto directory = c.chain(u32(bytes, 0x30), UINT64_MAX, why);
    if (!directory) return std::nullopt;
    c.directory_ = std::move(*directory);
    auto mini_fat = c.chain(u32(bytes, 0x3C), UINT64_MAX, why);
    if (!mini_fat) return std::nullopt;
    for (std::size_t i = 0; i + 4 <= mini_fat->size(); i += 4) c.mini_fat_.push_back(u32(*mini_fat, i));
    if (c.directory_.size() >= 128) {
      // The root entry holds the mini stream.
      auto mini = c.chain(u32(c.directory_, 0x74), u32(c.directory_, 0x78), why);
      if (!mini) return std::nullopt;
      c.mini_stream_ = std::move(*mini);
    }
    return c;
  }

  // The stream of the first directory entry with this name.
  std::optional<std::string> stream(std::u16string_view name, std::string& why) const {
    for (std::size_t at = 0; at + 128 <= directory_.size(); at += 128) {
      const std::uint16_t name_bytes = u16(directory_, at + 0x40);
      const auto type = static_cast<unsigned char>(directory_[at + 0x42]);
      if (type != 2 || name_bytes < 2 || name_bytes > 64) continue;  // streams only
      std::u16string entry;
      for (std::size_t i = 0; i + 2 < name_bytes; i += 2) entry += static_cast<char16_t>(u16(directory_, at + i));
      if (entry != name) continue;
      const std::uint32_t start = u32(directory_, at + 0x74);
      const std::uint64_t size = u32(directory_, at + 0x78);
      auto bytes = size < mini_cutoff_ ? mini_chain(start, size, why) : chain(start, size, why);
      if (bytes && bytes->size() != size) {
        why = "stream shorter than its size";
        return std::nullopt;
      }
      return bytes;
    }
    why = kNoStream;
    return std::nullopt;
  }

 private:
  std::size_t offset(std::uint32_t sector) const { return (std::size_t{sector} + 1) * sector_; }
  bool in_file(std::uint32_t sector) const { return offset(sector) + sector_ <= bytes_.size(); }

  std::optional<std::string> chain(std::uint32_t start, std::uint64_t size, std::string& why) const {
    std::string out;
    std::set<std::uint32_t> seen;
    for (std::uint32_t s = start; s != kEndOfChain && out.size() < size;) {
      if (s >= fat_.size() || !in_file(s) || !seen.insert(s).second) {
        if (s == kFreeSector && size == UINT64_MAX) break;
        why = "invalid sector chain";
        return std::nullopt;
      }
      out.append(bytes_.substr(offset(s), sector_));
      s = fat_[s];
    }
    if (out.size() > size) out.resize(static_cast<std::size_t>(size));
    return out;
  }

  std::optional<std::string> mini_chain(std::uint32_t start, std::uint64_t size, std::string& why) const {
    std::string out;
    std::set<std::uint32_t> seen;
    for (std::uint32_t s = start; s != kEndOfChain && out.size() < size;) {
      const std::size_t at = std::size_t{s} * 64;
      if (s >= mini_fat_.size() || at + 64 > mini_stream_.size() || !seen.insert(s).second) {
        why = "invalid mini sector chain";
        return std::nullopt;
      }
      out.append(std::string_view(mini_stream_).substr(at, 64));
      s = mini_fat_[s];
    }
    if (out.size() > size) out.resize(static_cast<std::size_t>(size));
    return out;
  }

  std::string_view bytes_;
  std::size_t sector_ = 512;
  std::uint32_t mini_cutoff_ = 4096;
  std::vector<std::uint32_t> fat_, mini_fat_;
  std::string directory_, mini_stream_;
};

// Record types that name a cell by row and column in their first four bytes.
bool is_cell_record(std::uint16_t type) {
  switch (type) {
    case 0x0001:
    case 0x0002:
    case 0x0003:
    case 0x0004:
    case 0x0005:
    case 0x0006:  // BIFF2
    case 0x0201:
    case 0x0203:
    case 0x0204:
    case 0x0205:
    case 0x0206:
    case 0x027E:
    case 0x0406:
    case 0x00BD:
    case 0x00BE:
    case 0x00D6:
    case 0x00FD: return true;
    default: return false;
  }
}

bool is_bof(std::uint16_t type) { return type == 0x0809 || type == 0x0009 || type == 0x0209 || type == 0x0409; }

}  // namespace

std::uint64_t declared_cells(std::string_view stream) {
  struct Substream {
    std::size_t bof = 0;
    bool dimension = false;
    std::uint64_t max_row = 0, max_col = 0;
    bool cells = false;
  };
  std::vector<Substream> substreams;
  std::vector<std::uint32_t> sheet_offsets;
  std::uint64_t declared = 0, largest = 1;
  Substream current;
  bool open_substream = false;
  for (std::size_t at = 0; at + 4 <= stream.size();) {
    const std::uint16_t type = u16(stream, at);
    const std::size_t size = u16(stream, at + 2);
    const std::string_view body = stream.substr(at + 4, std::min(size, stream.size() - at - 4));
    if (is_bof(type)) {
      if (open_substream) substreams.push_back(current);
      current = Substream{.bof = at};
      open_substream = true;
    } else if (type == 0x000A) {
      if (open_substream) substreams.push_back(current);
      open_substream = false;
    } else if (type == 0x0085) {
      sheet_offsets.push_back(u32(body, 0));
    } else if (type == 0x0000 || type == 0x0200) {
      // Read both ways a reader may take it: 32-bit rows (BIFF8) or 16-bit.
      const std::uint64_t wide = saturating_mul(u32(body, 4), u16(body, 10));
      const std::uint64_t narrow = saturating_mul(u16(body, 2), u16(body, 6));
      const std::uint64_t cells = std::max(wide, narrow);
      declared = saturating_add(declared, cells);
      largest = std::max(largest, cells);
      current.dimension = true;
    } else if (is_cell_record(type)) {
      current.cells = true;
      current.max_row = std::max<std::uint64_t>(current.max_row, u16(body, 0));
      current.max_col = std::max<std::uint64_t>(current.max_col, u16(body, 2));
      if ((type == 0x00BD || type == 0x00BE) && body.size() >= 2)
        current.max_col = std::max<std::uint64_t>(current.max_col, u16(body, body.size() - 2));
    }
    at += 4 + size;
  }
  if (open_substream) substreams.push_back(current);
  // A sheet whose part declares no dimension gets one from its cells, and
  // freexl sizes it again for every such sheet.
  std::uint64_t undeclared = 0;
  for (const Substream& s : substreams) {
    if (!s.dimension && s.cells) largest = std::max(largest, saturating_mul(s.max_row + 2, s.max_col + 2));
  }
  std::set<std::size_t> declared_at;
  for (const Substream& s : substreams) {
    if (s.dimension) declared_at.insert(s.bof);
  }
  for (std::uint32_t offset : sheet_offsets) {
    if (!declared_at.contains(offset)) ++undeclared;
  }
  // A stream without sheet records (the oldest single-sheet files) is one sheet.
  if (sheet_offsets.empty()) undeclared = 1;
  return saturating_add(declared, saturating_mul(undeclared, largest));
}

namespace {

// Where the text of a number format (0x041E) or a label cell (0x0204) ends,
// as its own length field declares it: in BIFF8 a 16-bit count, a flags
// byte and one or two bytes per character; before it a count and bytes.
std::size_t declared_text_end(std::string_view body, std::uint16_t type, bool biff8) {
  const std::size_t count_at = type == 0x041E ? 2 : 6;
  if (!biff8) {
    const std::size_t count =
        type == 0x041E ? static_cast<unsigned char>(body.size() > 2 ? body[2] : 0) : u16(body, count_at);
    return count_at + (type == 0x041E ? 1 : 2) + count;
  }
  const std::size_t count = u16(body, count_at);
  const bool wide = body.size() > count_at + 2 && (static_cast<unsigned char>(body[count_at + 2]) & 1) != 0;
  return count_at + 3 + count * (wide ? 2 : 1);
}

// A shared string's characters as 16-bit units, and whether any of them was
// stored in two bytes.
struct SharedString {
  std::u16string units;
  bool wide = false;
};

// The counts at the head of a shared-string table (0x00FC).
struct TableCounts {
  std::uint32_t total = 0, unique = 0;
};

// Walks the shared-string table at `at`, calling `each` with every string
// (one buffer, reused); false when a string runs past the table. The table
// runs on into the continuation records (0x003C) right after it; where a
// string's characters go on into the next record, that record starts with a
// flags byte again, whose low bit gives the width of the characters left.
// `end` is set to the byte after the table.
template <typename Each>
bool shared_strings(std::string_view stream, std::size_t at, std::size_t& end, TableCounts& counts, Each&& each) {
  std::vector<std::string_view> parts;
  end = at;
  for (std::size_t next = at; next + 4 <= stream.size();) {
    const std::size_t size = u16(stream, next + 2);
    if (size > stream.size() - next - 4) break;
    if (next != at && u16(stream, next) != 0x003C) break;
    parts.push_back(stream.substr(next + 4, size));
    next += 4 + size;
    end = next;
  }
  std::size_t part = 0, in = 0;
  auto left = [&] { return part < parts.size() ? parts[part].size() - in : 0; };
  // Moves to the next part once this one is used up; false when none is left.
  auto ensure = [&] {
    while (part < parts.size() && in == parts[part].size()) {
      ++part;
      in = 0;
    }
    return part < parts.size();
  };
  // Bytes that may run across parts with nothing between them.
  auto skip = [&](std::uint64_t n, std::uint32_t* value = nullptr) {
    for (unsigned shift = 0; n > 0; --n, shift += 8) {
      if (!ensure()) return false;
      if (value && shift < 32) *value |= std::uint32_t{static_cast<unsigned char>(parts[part][in])} << shift;
      ++in;
    }
    return true;
  };
  auto skip_bulk = [&](std::uint64_t n) {
    while (n > 0) {
      if (!ensure()) return false;
      const std::uint64_t step = std::min<std::uint64_t>(n, left());
      in += step;
      n -= step;
    }
    return true;
  };
  counts = {};
  if (!skip(4, &counts.total) || !skip(4, &counts.unique)) return false;
  SharedString string;
  for (std::uint32_t i = 0; i < counts.unique; ++i) {
    std::uint32_t count = 0, flags = 0, runs = 0, extension = 0;
    if (!skip(2, &count) || !skip(1, &flags)) return false;
    if ((flags & 0x08) && !skip(2, &runs)) return false;
    if ((flags & 0x04) && !skip(4, &extension)) return false;
    std::size_t width = (flags & 0x01) ? 2 : 1;
    string.units.clear();
    string.wide = false;
    while (count > 0) {
      if (left() == 0) {
        // The characters go on in the next part, after its own flags byte.
        if (!ensure()) return false;
        width = (static_cast<unsigned char>(parts[part][in++]) & 0x01) ? 2 : 1;
        continue;
      }
      const std::size_t fit = std::min<std::size_t>(count, left() / width);
      if (fit == 0) return false;  // half a character before the record ends
      for (std::size_t c = 0; c < fit; ++c, in += width) {
        string.units +=
            static_cast<char16_t>(width == 2 ? u16(parts[part], in) : static_cast<unsigned char>(parts[part][in]));
      }
      string.wide = string.wide || width == 2;
      count -= static_cast<std::uint32_t>(fit);
    }
    if (!skip_bulk(std::uint64_t{runs} * 4) || !skip_bulk(extension)) return false;
    each(string);
  }
  return true;
}

// A shared-string table written again with its strings' characters alone: no
// rich-text runs or extensions, and continuation records that start only
// between strings or inside characters. freexl misreads a table whose runs,
// extension or string header are split across records (it then read none of
// the table's strings, lost the split one, or copied one from past its
// buffer), and it reads neither the runs nor the extension.
class PlainTable {
 public:
  explicit PlainTable(const TableCounts& counts) {
    open(0x00FC);
    put32(out_, counts.total);
    put32(out_, counts.unique);
  }

  void add(const SharedString& s) {
    const std::size_t width = s.wide ? 2 : 1;
    // A string's header and its first character stay in one record.
    if (room() < 3 + (s.units.empty() ? 0 : width)) open(0x003C);
    put16(out_, static_cast<std::uint32_t>(s.units.size()));
    out_ += static_cast<char>(s.wide ? 1 : 0);
    for (char16_t unit : s.units) {
      if (room() < width) {
        open(0x003C);
        out_ += static_cast<char>(s.wide ? 1 : 0);
      }
      if (s.wide) {
        put16(out_, unit);
      } else {
        out_ += static_cast<char>(unit);
      }
    }
  }

  std::string finish() {
    close();
    return std::move(out_);
  }

 private:
  static constexpr std::size_t kLongestRecord = 8224;

  void open(std::uint16_t type) {
    if (!out_.empty()) close();
    record_ = out_.size();
    put16(out_, type);
    put16(out_, 0);
  }
  void close() {
    const std::size_t size = out_.size() - record_ - 4;
    out_[record_ + 2] = static_cast<char>(size & 0xFF);
    out_[record_ + 3] = static_cast<char>(size >> 8);
  }
  std::size_t room() const { return kLongestRecord - (out_.size() - record_ - 4); }

  std::string out_;
  std::size_t record_ = 0;  // where the open record's header is
};

// freexl copies each record's declared length from its buffer: a record that
// runs past the stream's end, or past the longest record BIFF allows, made it
// read past the bytes it holds. It also trusts the fields inside two kinds of
// record. A dimension record shorter than its fields left freexl sizing the
// sheet from whatever an earlier record put in that buffer, while the cell
// count above read only the record's own bytes; it then read far outside the
// sheet it had sized. The text of a number format or a label cell it copies
// for as many characters as the text declares, up to 128 KiB from a record
// of a few bytes. It does the same with the strings of the shared-string
// table.
std::optional<std::string> record_overrun(std::string_view stream) {
  constexpr std::size_t kLongestRecord = 8224;
  std::size_t dimension_size = 14;  // BIFF8; the last BOF says otherwise
  for (std::size_t at = 0; at + 4 <= stream.size();) {
    const std::uint16_t type = u16(stream, at);
    const std::size_t size = u16(stream, at + 2);
    if (size > kLongestRecord) return fmt::format("a record at byte {} is longer than {} bytes", at, kLongestRecord);
    if (size > stream.size() - at - 4) return fmt::format("a record at byte {} runs past the end of the workbook", at);
    if (type == 0x0809) dimension_size = u16(stream, at + 4) == 0x0600 ? 14 : 10;
    if (type == 0x0009) dimension_size = 8;
    if (type == 0x0209 || type == 0x0409) dimension_size = 10;
    const bool dimension = type == 0x0200 || (type == 0x0000 && dimension_size == 8);
    if (dimension && size < dimension_size)
      return fmt::format("a dimension record at byte {} is shorter than {} bytes", at, dimension_size);
    if ((type == 0x041E || type == 0x0204) &&
        declared_text_end(stream.substr(at + 4, size), type, dimension_size == 14) > size)
      return fmt::format("the text of a record at byte {} runs past the end of its record", at);
    if (type == 0x00FC) {
      std::size_t table_end = 0;
      TableCounts counts;
      if (!shared_strings(stream, at, table_end, counts, [](const SharedString&) {}))
        return fmt::format("the shared strings at byte {} run past the end of their table", at);
    }
    at += 4 + size;
  }
  return std::nullopt;
}

// The stream with each shared-string table written as plain_table writes
// it. The sheet entries (0x0085) hold where their sheets start in the
// stream, and move with the bytes the tables gained or lost.
std::string plain_shared_strings(std::string_view stream) {
  struct Moved {
    std::size_t from;  // the old table's start
    std::int64_t by;   // the bytes the stream gained up to its end
  };
  std::vector<Moved> moved;
  std::string out;
  out.reserve(stream.size());
  std::int64_t gained = 0;
  for (std::size_t at = 0; at + 4 <= stream.size();) {
    const std::size_t size = std::min<std::size_t>(u16(stream, at + 2), stream.size() - at - 4);
    if (u16(stream, at) == 0x00FC) {
      std::size_t end = 0;
      TableCounts counts;
      // The counts are read before the first string, so the written table
      // can start with them once a string arrives (or at the end, for none).
      std::optional<PlainTable> table;
      if (shared_strings(stream, at, end, counts, [&](const SharedString& s) {
            if (!table) table.emplace(counts);
            table->add(s);
          })) {
        if (!table) table.emplace(counts);
        const std::string written = table->finish();
        gained += static_cast<std::int64_t>(written.size()) - static_cast<std::int64_t>(end - at);
        moved.push_back({at, gained});
        out += written;
        at = end;
        continue;
      }
    }
    out += stream.substr(at, 4 + size);
    at += 4 + size;
  }
  if (moved.empty()) return std::string(stream);
  for (std::size_t at = 0; at + 4 <= out.size();) {
    const std::size_t size = std::min<std::size_t>(u16(out, at + 2), out.size() - at - 4);
    if (u16(out, at) == 0x0085 && size >= 4) {
      const std::uint32_t sheet = u32(out, at + 4);
      std::int64_t by = 0;
      for (const Moved& m : moved) {
        if (m.from < sheet) by = m.by;
      }
      std::string patched;
      put32(patched, static_cast<std::uint32_t>(static_cast<std::int64_t>(sheet) + by));
      out.replace(at + 4, 4, patched);
    }
    at += 4 + size;
  }
  return out;
}

}  // namespace

std::string compound_file(std::string_view stream) {
  // 4,096-byte sectors: the allocation table of a 20 MiB stream then fits in
  // the header's 109 table entries, so no index sectors are needed.
  constexpr std::size_t kSector = 4096, kPerSector = kSector / 4;
  const std::size_t data = (stream.size() + kSector - 1) / kSector;
  std::size_t fat = 1;
  while (fat * kPerSector < data + fat + 1) ++fat;
  // Sectors: the table, the directory, then the stream.
  const std::uint32_t dir_sector = static_cast<std::uint32_t>(fat);
  const std::uint32_t first_data = dir_sector + 1;
  std::string out;
  out.reserve((1 + fat + 1 + data) * kSector);
  out += kCompoundSignature;
  out.append(16, '\0');  // class id
  put16(out, 0x3E);      // minor version
  put16(out, 4);         // major version
  put16(out, 0xFFFE);    // little-endian
  put16(out, 12);        // sector shift
  put16(out, 6);         // mini sector shift
  out.append(6, '\0');   // reserved
  put32(out, 0);         // directory sectors (always 0 in version 3)
  put32(out, static_cast<std::uint32_t>(fat));
  put32(out, dir_sector);
  put32(out, 0);            // transaction
  put32(out, 0);            // mini stream cutoff: every stream in whole sectors
  put32(out, kEndOfChain);  // no mini table
  put32(out, 0);
  put32(out, kEndOfChain);  // no index sectors
  put32(out, 0);
  for (std::size_t i = 0; i < 109; ++i) put32(out, i < fat ? static_cast<std::uint32_t>(i) : kFreeSector);
  out.resize(kSector, '\0');
  std::vector<std::uint32_t> table(fat * kPerSector, kFreeSector);
  for (std::size_t i = 0; i < fat; ++i) table[i] = kFatSector;
  table[dir_sector] = kEndOfChain;
  for (std::size_t i = 0; i < data; ++i)
    table[first_data + i] = i + 1 == data ? kEndOfChain : static_cast<std::uint32_t>(first_data + i + 1);
  for (std::uint32_t v : table) put32(out, v);
  // Directory: the root (empty mini stream) and the workbook stream.
  auto entry = [&](std::u16string_view name, unsigned char type, std::uint32_t child, std::uint32_t start,
                   std::uint32_t size) {
    const std::size_t begin = out.size();
    for (char16_t ch : name) put16(out, ch);
    out.resize(begin + 64, '\0');
    put16(out, static_cast<std::uint32_t>((name.size() + 1) * 2));
    out += static_cast<char>(type);
    out += '\1';  // black
    put32(out, kFreeSector);
    put32(out, kFreeSector);
    put32(out, child);
    out.append(16 + 4 + 16, '\0');  // class id, state bits, times
    put32(out, start);
    put32(out, size);
    put32(out, 0);
  };
  entry(u"Root Entry", 5, 1, kEndOfChain, 0);
  entry(u"Workbook", 2, kFreeSector, data ? first_data : kEndOfChain, static_cast<std::uint32_t>(stream.size()));
  const std::size_t dir_end = out.size() + kSector - 256;
  while (out.size() < dir_end) {
    const std::size_t begin = out.size();
    out.resize(begin + 128, '\0');
    for (std::size_t i = 0; i < 12; ++i) out[begin + 0x44 + i] = '\xFF';  // no siblings, no child
  }
  out += stream;
  out.resize((1 + fat + 1 + data) * kSector, '\0');
  return out;
}

}  // namespace detail

namespace {

using namespace detail;

struct XlsClose {
  void operator()(const void* handle) const { freexl_close(handle); }
};

std::string freexl_text(int code) {
  switch (code) {
    case FREEXL_INSUFFICIENT_MEMORY: return "out of memory";
    case FREEXL_INVALID_CFBF_HEADER: return "invalid compound file header";
    case FREEXL_CFBF_READ_ERROR: return "read error";
    case FREEXL_CFBF_SEEK_ERROR: return "seek error";
    case FREEXL_CFBF_INVALID_SIGNATURE: return "invalid compound file signature";
    case FREEXL_CFBF_INVALID_SECTOR_SIZE: return "invalid sector size";
    case FREEXL_CFBF_EMPTY_FAT_CHAIN: return "empty sector chain";
    case FREEXL_CFBF_ILLEGAL_FAT_ENTRY: return "invalid sector chain";
    case FREEXL_BIFF_INVALID_BOF: return "invalid BOF record";
    case FREEXL_BIFF_INVALID_SST: return "invalid shared string table";
    case FREEXL_BIFF_WORKBOOK_NOT_FOUND: return "no workbook stream";
    case FREEXL_INVALID_CHARACTER: return "invalid character";
    case FREEXL_UNSUPPORTED_CHARSET: return "unsupported code page";
    case FREEXL_INVALID_MINI_STREAM: return "invalid mini stream";
    case FREEXL_CRAFTED_FILE: return "damaged workbook";
    default: return fmt::format("freexl error {}", code);
  }
}

// Days from the start of freexl's calendar to a date it printed; it counts a
// 29 February in every fourth year (1900 included, as spreadsheets do).
std::optional<long> freexl_days(int year, int month, int day, int from_year, int from_month, int from_day) {
  auto ordinal = [](int y, int m, int d) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    long n = 0;
    for (int yy = 1900; yy < y; ++yy) n += yy % 4 == 0 ? 366 : 365;
    for (int mm = 1; mm < m; ++mm) n += kDays[mm - 1] + (mm == 2 && y % 4 == 0 ? 1 : 0);
    return n + d;
  };
  if (year < 1900 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  return ordinal(year, month, day) - ordinal(from_year, from_month, from_day);
}

// freexl prints date and time cells; the sheet's text is the serial number
// the cell stores (days since the workbook's epoch, the time as a fraction).
std::string serial_text(unsigned char type, std::string_view text, bool mode_1904) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  double serial = 0;
  const std::string t(text);
  if (type == FREEXL_CELL_TIME) {
    if (std::sscanf(t.c_str(), "%d:%d:%d", &h, &mi, &s) != 3) return t;
  } else {
    const int got = std::sscanf(t.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s);
    if (got != 3 && got != 6) return t;
    auto days = mode_1904 ? freexl_days(y, mo, d, 1904, 1, 2) : freexl_days(y, mo, d, 1900, 1, 1);
    if (!days) return t;
    serial = static_cast<double>(*days + 1);
  }
  serial += static_cast<double>(h * 3600 + mi * 60 + s) / 86400.0;
  return number_text(serial);
}

// freexl reads a BOOLERR cell as the number in its value byte, whether the
// cell holds a boolean or an error, and reads nothing for a formula whose
// last result was one of those. Their texts come from the records here.
struct SheetValues {
  std::vector<std::size_t> sheet_starts;  // in the workbook's sheet order, as freexl counts its sheets
  std::map<std::size_t, Cells> by_sheet;  // by the offset of the sheet's BOF record
};

SheetValues boolean_and_error_cells(std::string_view stream) {
  SheetValues out;
  std::size_t sheet = 0;
  bool biff2 = false;
  for (std::size_t at = 0; at + 4 <= stream.size();) {
    const std::uint16_t type = u16(stream, at);
    const std::size_t size = std::min<std::size_t>(u16(stream, at + 2), stream.size() - at - 4);
    const std::string_view body = stream.substr(at + 4, size);
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(body[i]); };
    std::optional<std::string> text;
    auto value = [&](std::size_t value_at, bool error) {
      return error ? cell_error_text(byte(value_at)) : std::string(byte(value_at) != 0 ? "true" : "false");
    };
    if (is_bof(type)) {
      sheet = at;
      biff2 = type == 0x0009;
    } else if (type == 0x0085 && size >= 4) {
      out.sheet_starts.push_back(u32(body, 0));
    } else if (type == 0x0205 && size >= 8) {
      text = value(6, byte(7) != 0);
    } else if (type == 0x0005 && biff2 && size >= 9) {  // three attribute bytes in place of the format index
      text = value(7, byte(8) != 0);
    } else if ((type == 0x0006 && !biff2) || type == 0x0206 || type == 0x0406) {
      // A result that is not a number is marked by 0xFFFF in its last two
      // bytes; its first byte gives the kind (1 boolean, 2 error).
      if (size >= 14 && u16(body, 12) == 0xFFFF && (byte(6) == 1 || byte(6) == 2)) text = value(8, byte(6) == 2);
    }
    if (text) out.by_sheet[sheet][{u16(body, 0), u16(body, 2)}] = std::move(*text);
    at += 4 + size;
  }
  // The oldest workbooks hold one sheet and no sheet entries.
  if (out.sheet_starts.empty()) out.sheet_starts.push_back(0);
  return out;
}

std::string utf8_or_replaced(const char* text) {
  std::string s = text ? text : "";
  if (valid_utf8(s)) return s;
  return lossy_utf8(s);
}

}  // namespace

std::expected<std::string, OpenFailure> detail::xls_text(std::string_view bytes, const Deadline& deadline) {
  auto fail = [](std::string text) { return std::unexpected(OpenFailure{parse_error("Xls error: " + text)}); };
  auto limit = [](RagError e) { return std::unexpected(OpenFailure{std::move(e), true}); };
  std::string why;
  std::string plain;  // the record stream that freexl reads, when it goes into a container
  std::string container;
  std::string_view stream;
  if (bytes.starts_with(kCompoundSignature)) {
    auto compound = Compound::open(bytes, why);
    if (!compound) return fail(why);
    auto workbook = compound->stream(u"Workbook", why);
    // Workbooks of Excel 5 name the stream "Book".
    if (!workbook && why == kNoStream) workbook = compound->stream(u"Book", why);
    if (!workbook) return fail(why);
    if (auto overrun = record_overrun(*workbook)) return fail(*overrun);
    if (declared_cells(*workbook) > kMaxSheetCells) return limit(parse_error(std::string(kPartTooLarge)));
    if (deadline.passed()) return limit(deadline.error());
    plain = plain_shared_strings(*workbook);
    container = compound_file(plain);
  } else {
    // The oldest workbooks are a bare record stream.
    if (bytes.size() < 4 || !is_bof(u16(bytes, 0))) return fail("not a legacy Excel workbook");
    if (auto overrun = record_overrun(bytes)) return fail(*overrun);
    if (declared_cells(bytes) > kMaxSheetCells) return limit(parse_error(std::string(kPartTooLarge)));
    container = plain_shared_strings(bytes);
  }
  stream = container;
  const SheetValues values = boolean_and_error_cells(plain.empty() ? stream : plain);

  // freexl opens only paths: the checked bytes go to an anonymous file.
  platform::facts::UniqueFd memory(::memfd_create("xls", MFD_CLOEXEC));
  if (!memory.valid()) return limit(RagError{RagErrorKind::IoError, io_text(errno)});
  for (std::size_t at = 0; at < stream.size();) {
    const ssize_t n = ::write(memory.get(), stream.data() + at, stream.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return limit(RagError{RagErrorKind::IoError, io_text(n < 0 ? errno : EIO)});
    at += static_cast<std::size_t>(n);
  }
  const std::string path = fmt::format("/proc/self/fd/{}", memory.get());
  const void* raw = nullptr;
  const int opened = freexl_open(path.c_str(), &raw);
  std::unique_ptr<const void, XlsClose> handle(raw);
  if (opened != FREEXL_OK) return fail(freexl_text(opened));

  unsigned int sheet_count = 0, date_mode = FREEXL_BIFF_DATEMODE_1900;
  if (freexl_get_info(handle.get(), FREEXL_BIFF_SHEET_COUNT, &sheet_count) != FREEXL_OK) sheet_count = 0;
  if (freexl_get_info(handle.get(), FREEXL_BIFF_DATEMODE, &date_mode) != FREEXL_OK) date_mode = 1900;
  std::string out;
  for (unsigned int i = 0; i < sheet_count && i <= UINT16_MAX; ++i) {
    const auto index = static_cast<unsigned short>(i);
    const char* name = nullptr;
    unsigned int rows = 0;
    unsigned short cols = 0;
    // A sheet that cannot be loaded is left out.
    if (freexl_get_worksheet_name(handle.get(), index, &name) != FREEXL_OK) continue;
    if (freexl_select_active_worksheet(handle.get(), index) != FREEXL_OK) continue;
    if (freexl_worksheet_dimensions(handle.get(), &rows, &cols) != FREEXL_OK) continue;
    Sheet sheet{utf8_or_replaced(name), {}};
    const Cells* own = nullptr;
    if (i < values.sheet_starts.size()) {
      if (auto found = values.by_sheet.find(values.sheet_starts[i]); found != values.by_sheet.end())
        own = &found->second;
    }
    for (unsigned int r = 0; r < rows; ++r) {
      if (deadline.passed()) return limit(deadline.error());
      for (unsigned short c = 0; c < cols; ++c) {
        if (own) {
          if (auto found = own->find({r, c}); found != own->end()) {
            sheet.cells[{r, c}] = found->second;
            continue;
          }
        }
        FreeXL_CellValue cell{};
        if (freexl_get_cell_value(handle.get(), r, c, &cell) != FREEXL_OK) continue;
        std::string text;
        switch (cell.type) {
          case FREEXL_CELL_INT: text = std::to_string(cell.value.int_value); break;
          case FREEXL_CELL_DOUBLE: text = number_text(cell.value.double_value); break;
          case FREEXL_CELL_TEXT:
          case FREEXL_CELL_SST_TEXT: text = utf8_or_replaced(cell.value.text_value); break;
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME:
          case FREEXL_CELL_TIME:
            text = serial_text(cell.type, cell.value.text_value ? cell.value.text_value : "",
                               date_mode == FREEXL_BIFF_DATEMODE_1904);
            break;
          default: continue;  // empty
        }
        sheet.cells[{r, c}] = std::move(text);
      }
    }
    if (auto added = append_sheet(out, sheet, deadline); !added) return limit(added.error());
  }
  return out;
}

}  // namespace plugins::rag
