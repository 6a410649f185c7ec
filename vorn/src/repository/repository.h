// The repository commands: create, flush, gc, verify_state, verify_fragment.
// Each answers 0 or the code of the failing kind (call.h), and has a
// blocking form for a thread of the caller's own.
//
//   VornGlobalArgs global;
//   global.repository_path = VornString::from_bytes(folder);
//   global.local_only = global.offline = true;
//   int32_t code = vorn::repository::create_blocking(std::move(global), {}, std::nullopt);
//
// Create runs without opening anything first; flush waits for the background
// store flushes earlier commands of this process started and answers the
// first failure among them; gc evicts and compacts the repository's
// immutable store as the "store" section of its "config.toml" asks;
// verify_state checks the stored states (with `dry_run`: reading, healing
// nothing); verify_fragment checks one stored content, its whole fragment
// tree in a local store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vorn-revision/src/repository/config.h"
#include "vorn-revision/src/repository/verify.h"
#include "vorn/src/call/call.h"

namespace vorn::repository {

using call::Callback;
using call::SharedRepository;
using vorn_revision::interface::VornGlobalArgs;
using vorn_revision::interface::VornString;
using vorn_revision::repository::config::VornSharedStoreMode;
// Open while a caller checks many fragments of one store in a row.
using vorn_revision::repository::verify::FragmentCheckRun;

enum class VornVfsType : uint32_t { None = 0, Default = 1, Razu = 2 };
// Its variant count on the service wire.
constexpr uint32_t wire_variant_count(VornVfsType) { return 3; }

struct VornRepositoryCreateArgs {
  // The command's variant index in the service request.
  static constexpr uint8_t kServiceVariant = 69;
  VornString repository_url;  // may be empty only with `local_only` or `offline`
  VornString description;     // empty: none
  VornString id;              // 32 hexadecimal digits; anything else: the repository layer picks one
  VornVfsType vfs = VornVfsType::None;
  VornSharedStoreMode use_shared_store = VornSharedStoreMode::Inherit;
  VornString shared_store_path;  // empty: the default store
  void debug(std::string& out) const;
};

struct VornRepositoryFlushArgs {
  // The command's variant index in the service request.
  static constexpr uint8_t kServiceVariant = 71;
  void debug(std::string& out) const { out += "VornRepositoryFlushArgs"; }
};

struct VornRepositoryGcArgs {
  // The command's variant index in the service request.
  static constexpr uint8_t kServiceVariant = 72;
  void debug(std::string& out) const { out += "VornRepositoryGcArgs"; }
};

struct VornRepositoryVerifyStateArgs {
  // The command's variant index in the service request.
  static constexpr uint8_t kServiceVariant = 84;
  VornString path;  // inside the working tree; empty: the whole repository
  bool heal = false;
  void debug(std::string& out) const;
};

struct VornRepositoryVerifyFragmentArgs {
  // The command's variant index in the service request.
  static constexpr uint8_t kServiceVariant = 85;
  VornString hash;     // the fragment's hash as text
  VornString context;  // 32 hexadecimal digits; empty: the zero context
  bool heal = false;
  void debug(std::string& out) const;
};

boost::asio::awaitable<int32_t> create(VornGlobalArgs global, VornRepositoryCreateArgs args, Callback callback);
boost::asio::awaitable<int32_t> flush(VornGlobalArgs global, VornRepositoryFlushArgs args, Callback callback);
boost::asio::awaitable<int32_t> gc(VornGlobalArgs global, VornRepositoryGcArgs args, Callback callback);
boost::asio::awaitable<int32_t> verify_state(VornGlobalArgs global, VornRepositoryVerifyStateArgs args,
                                             Callback callback);
boost::asio::awaitable<int32_t> verify_fragment(VornGlobalArgs global, VornRepositoryVerifyFragmentArgs args,
                                                Callback callback);

int32_t create_blocking(VornGlobalArgs global, VornRepositoryCreateArgs args, Callback callback);
int32_t flush_blocking(VornGlobalArgs global, VornRepositoryFlushArgs args, Callback callback);
int32_t gc_blocking(VornGlobalArgs global, VornRepositoryGcArgs args, Callback callback);
int32_t verify_state_blocking(VornGlobalArgs global, VornRepositoryVerifyStateArgs args, Callback callback);
int32_t verify_fragment_blocking(VornGlobalArgs global, VornRepositoryVerifyFragmentArgs args, Callback callback);

// The bodies, for callers that already hold an opened repository.
boost::asio::awaitable<call::VornErrorDetail> gc_local(SharedRepository repository, VornRepositoryGcArgs args,
                                                       std::optional<call::RepositoryWriteToken> token);
boost::asio::awaitable<call::VornErrorDetail> flush_local(VornRepositoryFlushArgs args);

}  // namespace vorn::repository
