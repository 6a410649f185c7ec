// Opening a repository for one command: the working-tree path becomes a
// shared `RepositoryContext`. The dot directory's "id", "instance" and
// "config.toml" are read, the identity is settled, the remote connection
// is started in the background (never awaited here unless an identity or
// a store upgrade needs it), the client stores are opened or reused and
// claimed, the cross-process repository lock is taken, an old local
// mutable store is upgraded, the instance id is read, recovered or made,
// and a writing open registers the instance and migrates legacy anchors.
//
//   auto token = co_await RepositoryWriteToken::acquire(path);
//   auto context = co_await load_and_connect_with_token(token, path, Access::Write);
//
// Lock order for one command: the write token (taken by the caller), the two
// store claims, then the repository lock: a process-wide cache of shared
// locks (weak), a per-path initialisation mutex, and an exclusive advisory
// lock on the dot directory's "lock" file, which another process's open
// waits for without a time limit. The wait is cancellable: dropping the
// opening task releases everything it took.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "vorn-revision/src/repository/context.h"
#include "vorn-revision/src/repository/error.h"
#include "vorn-revision/src/repository/write_token.h"

namespace vorn_revision::repository::open {

// 0: stores in memory only, nothing on disk changes; 1: read; 2: write.
enum class Access : uint8_t { NoDisk = 0, Read = 1, Write = 2 };

inline constexpr std::string_view kLogTarget = "vorn_revision::repository";

// Runs inside the command's execution context (its global arguments).
boost::asio::awaitable<std::expected<context::SharedContext, error::RepositoryError>> load_and_connect_with_token(
    std::optional<write_token::RepositoryWriteToken> token, std::filesystem::path path, Access access);

// Contexts of this process holding the repository lock of the dot
// directory (as given or canonical); 0 when none is alive.
long repository_lock_users(const std::filesystem::path& dot_dir);

}  // namespace vorn_revision::repository::open
