// Stored file nodes put into the working tree through an operation, for
// callers with their own error set (the clone of linked trees, realize):
//
//   auto writing = set_file_to_node<CloneError>(op, context, path, node);
//   auto written = co_await std::move(writing);   // (header, status)
//
// The executable bit of a file counts by its owner bit; a change sets or
// clears all three execute bits together.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/fs/filesystem_provider.h"
#include "vorn-revision/src/node.h"

namespace vorn_revision::fs::filesystem_provider {

// Brings a file's executable bit in line with bit 0 of the node's mode; a
// directory, or a file whose bit is unknown, is left alone.
template <class E>
boost::asio::awaitable<std::expected<void, E>> match_node_executable(SharedOperation operation, RelativePath path,
                                                                     node::Node node, FileInfo info) {
  const bool wanted = (node.mode & 1) != 0;
  if (info.kind != FileInfo::Kind::File || !info.executable || *info.executable == wanted) {
    co_return std::expected<void, E>();
  }
  const std::string shown = path.to_string();
  auto pending36 = operation->make_executable(std::move(path), wanted);
  auto set = co_await std::move(pending36);
  if (!set) {
    co_return std::unexpected(vorn_error_set::ext::forward_error_any<E>(
        std::move(set).error(), fmt::format("Failed to set the executable bit of {}", shown)));
  }
  co_return std::expected<void, E>();
}

// The node's content written to the path, its executable bit fixed; the
// root fragment header and the written file's status.
template <class E>
boost::asio::awaitable<std::expected<std::pair<vorn_base::types::Fragment, FileInfo>, E>> set_file_to_node(
    SharedOperation operation, SharedContext context, RelativePath path, node::Node node) {
  auto pending37 = operation->set_file_to_immutable_store_contents(std::move(context), path, node.address);
  auto written = co_await std::move(pending37);
  if (!written) {
    co_return std::unexpected(vorn_error_set::ext::forward_error_any<E>(
        std::move(written).error(), fmt::format("Failed to write file {}", path.to_string())));
  }
  FileInfo status;
  if (written->second) {
    status = *written->second;
  } else {
    auto pending38 = operation->file_info(path);
    auto read = co_await std::move(pending38);
    if (!read) {
      co_return std::unexpected(vorn_error_set::ext::forward_error_any<E>(
          std::move(read).error(), fmt::format("Failed to read the file written at {}", path.to_string())));
    }
    status = *read;
  }
  auto pending39 = match_node_executable<E>(operation, path, node, status);
  auto matched = co_await std::move(pending39);
  if (!matched) co_return std::unexpected(std::move(matched).error());
  co_return std::pair{written->first, status};
}

}  // namespace vorn_revision::fs::filesystem_provider
