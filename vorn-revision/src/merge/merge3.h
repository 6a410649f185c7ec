// The line-based three-way text merge and the writer of the conflict-marker
// format that infer/infer.h recognises:
//
//   auto merged = merge3_text("a\nb\nc\n", "a\nX\nc\n", "a\nY\nc\n");
//   // merged.conflicted; merged.text ==
//   // "a\n<<<<<<< ours\nX\n||||||| original\nb\n=======\nY\n>>>>>>> theirs\nc\n"
//
// Lines are split at line feeds (the feed belongs to its line; a carriage
// return is an ordinary byte) and compared and copied as bytes, so a merge
// never rewrites a byte the user wrote, whatever the encoding. The file and
// operation forms read every side whole, within the I/O driver's 8 MiB
// whole-file limit.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/async/runtime.h"
#include "vorn-base/src/io_error.h"
#include "vorn-base/src/types.h"
#include "vorn-revision/src/fs/filesystem_provider.h"
#include "vorn-revision/src/util/path.h"
#include "vorn-storage/src/content.h"
#include "vorn-storage/src/error.h"

namespace vorn_revision::merge {

// Replace "original", "ours" and "theirs" in the marker lines.
struct Merge3Labels {
  std::optional<std::string> base;
  std::optional<std::string> ours;
  std::optional<std::string> theirs;
};

struct Merge3Text {
  bool conflicted = false;  // at least one conflict region was written
  std::string text;
};

// Never fails.
Merge3Text merge3_text(std::string_view base, std::string_view ours, std::string_view theirs,
                       const Merge3Labels& labels = {});

// Whether the caller wants the merged text written somewhere.
enum class WriteTarget : uint8_t { None, Present };

struct Merge3Outcome {
  bool conflicted = false;
  std::optional<std::string> text;  // present exactly when a write target was given
};

Merge3Outcome merge3_text_outcome(std::span<const uint8_t> base, std::span<const uint8_t> ours,
                                  std::span<const uint8_t> theirs, WriteTarget target);

// Reads the three files at once (base, mine as ours, theirs); with a write
// target, writes the merged text to `output`. Nothing is written when a read
// fails. Gives the conflicted flag.
boost::asio::awaitable<std::expected<bool, vorn_base::io_error::IoError>> merge3_text_by_pathbuf(
    std::filesystem::path base, std::filesystem::path mine, std::filesystem::path theirs, std::filesystem::path output,
    WriteTarget target);

// The same from content sources inside a filesystem operation; with a write
// target, the merged text goes to `path` through the operation.
boost::asio::awaitable<std::expected<bool, fs::filesystem_provider::FsError>> merge3_text_in_operation(
    fs::filesystem_provider::SharedOperation operation, util::path::RelativePath path,
    vorn_storage::content::ContentSource base, vorn_storage::content::ContentSource mine,
    vorn_storage::content::ContentSource theirs, WriteTarget target);

// One side's read as the operation form takes it: a task that did not finish
// or a storage failure becomes an FsError with "Failed to read a side of the
// merge".
using SideRead = std::expected<std::expected<vorn_base::types::Bytes, vorn_storage::error::StorageError>,
                               platform::async::JoinError>;
std::expected<vorn_base::types::Bytes, fs::filesystem_provider::FsError> merge_side(
    SideRead read, std::source_location at = std::source_location::current());

}  // namespace vorn_revision::merge
