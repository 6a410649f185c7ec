/*
 * Builds gzip-compressed tar archives in a string through libarchive, and signs bytes by running
 * the minisign command. make_bundle_archive is a fixed entry list passed to make_update_archive.
 * MinisignSigner keeps its keys and work files in one folder, and returns the tool's output files
 * whole, passed through base64.
 */
#include "tests/fakes/update_archive.h"
#include "tests/support/file_text.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace fakes {

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) { return test_support::file_text(p); }

// Receives libarchive's finished output blocks; returning the full length reports that all of it
// was taken.
la_ssize_t append(struct archive*, void* out, const void* buffer, size_t length) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

}  // namespace

std::string make_update_archive(const std::vector<ArchiveEntry>& entries) {
  std::string out;
  // Declared after out, so the writer is freed first and its callback never meets a destroyed
  // string.
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_write_new(), archive_write_free);
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  if (archive_write_open(a.get(), &out, nullptr, append, nullptr) != ARCHIVE_OK) throw std::runtime_error("archive");
  for (const auto& e : entries) {
    std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> entry(archive_entry_new(),
                                                                                 archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    archive_entry_set_mtime(entry.get(), 1'700'000'000, 0);
    switch (e.kind) {
      case ArchiveEntry::Kind::file:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // The tar header carries the size, so it must be set before the header is written.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Kind::folder: archive_entry_set_filetype(entry.get(), AE_IFDIR); break;
      case ArchiveEntry::Kind::symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.link_target.c_str());
        break;
      case ArchiveEntry::Kind::hardlink:
        // A hard link is stored as a header naming its target, with no size or data.
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.link_target.c_str());
        break;
    }
    // Folders ignore e.mode, since the default 0644 lacks the execute bit needed to enter them.
    archive_entry_set_perm(entry.get(), e.kind == ArchiveEntry::Kind::folder ? 0755 : e.mode);
    archive_write_header(a.get(), entry.get());
    if (e.kind == ArchiveEntry::Kind::file && !e.content.empty()) {
      archive_write_data(a.get(), e.content.data(), e.content.size());
    }
  }
  // Closing pushes the last tar blocks and the gzip trailer through append; out is complete only
  // after this.
  archive_write_close(a.get());
  return out;
}

std::string make_bundle_archive(const std::string& version) {
  // The link lies in App/lib, so its target "../version.txt" leads to App/version.txt.
  return make_update_archive({
      {.path = "App/", .kind = ArchiveEntry::Kind::folder},
      {.path = "App/.quorrel-bundle", .content = ""},
      {.path = "App/version.txt", .content = version},
      {.path = "App/bin/quorrel", .content = "#!/bin/sh\necho " + version + "\n", .mode = 0755},
      {.path = "App/lib/current", .kind = ArchiveEntry::Kind::symlink, .link_target = "../version.txt"},
  });
}

std::string base64(std::string_view s) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    // Three bytes become four 6-bit digits: "Man" is 0x4D616E, giving 19, 22, 5, 46, or "TWFu".
    // The unsigned casts keep bytes above 0x7F from spreading sign bits over their neighbours.
    const unsigned v = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8) |
                       static_cast<unsigned char>(s[i + 2]);
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], kDigits[v & 63]};
  }
  // One byte left gives two digits, so "M" becomes "TQ=="; two left give three, so "Ma" becomes
  // "TWE=". A length divisible by three takes neither branch.
  if (i + 1 == s.size()) {
    const unsigned v = static_cast<unsigned char>(s[i]) << 16;
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == s.size()) {
    const unsigned v = (static_cast<unsigned char>(s[i]) << 16) | (static_cast<unsigned char>(s[i + 1]) << 8);
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], '='};
  }
  return out;
}

MinisignSigner::MinisignSigner(fs::path dir) : dir_(std::move(dir)) {
  // -W makes a key without a password, so signing never stops at a prompt; -f replaces keys
  // already there.
  const std::string cmd = "cd '" + dir_.string() + "' && minisign -G -W -p key.pub -s key.sec -f >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("minisign -G failed");
}

std::string MinisignSigner::pubkey() const { return base64(read(dir_ / "key.pub")); }

std::string MinisignSigner::sign(const std::string& bytes) const {
  std::ofstream(dir_ / "archive", std::ios::binary) << bytes;
  // With the old signature gone, the read below can only find the one made for these bytes.
  fs::remove(dir_ / "archive.minisig");
  const std::string cmd = "cd '" + dir_.string() + "' && minisign -S -s key.sec -m archive >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("minisign -S failed");
  return base64(read(dir_ / "archive.minisig"));
}

}  // namespace fakes
