// The metadata blob of a new revision: branch, time, message, the
// committer's identity, the Perforce changelist and the caller's typed entries,
// on top of what the staged State already carries.
#include <fmt/format.h>

#include <cstdlib>

#include "vorn-base/src/env.h"
#include "vorn-base/src/text.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/commit/commit.h"
#include "vorn-revision/src/interface.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/util/time.h"

namespace vorn_revision::commit {

namespace {

using metadata::Metadata;
using vorn_error_set::ext::forward_error_any;

constexpr char kSetting[] = "Failed setting revision metadata";

// Reduces a Metadata setter's result to success or failure. Its value is dropped, and an error
// gets the shared kSetting text on top, so callers test one type whatever the setter returns.
template <class T, class E>
std::expected<void, CommitError> setting(std::expected<T, E> result) {
  if (result) return {};
  return std::unexpected(forward_error_any<CommitError>(std::move(result).error(), kSetting));
}

// Wraps a parse failure in the same text as a failed setter, so both reach the caller in one
// shape; the inner error names the key but not the value.
std::expected<void, CommitError> bad_value(std::string_view key) {
  return std::unexpected(forward_error_any<CommitError>(
      CommitError::internal(fmt::format("metadata value of {} does not parse as its type", key)), kSetting));
}

// Turns one textual entry into a typed one. Parsing comes before the setter, so a value that does
// not parse leaves m as it was.
std::expected<void, CommitError> set_typed(Metadata& m, const std::string& key, const std::string& value,
                                           uint32_t type) {
  using T = interface::VornMetadataType;
  switch (static_cast<T>(type)) {
    case T::Address: {
      auto parsed = vorn_base::types::Address::parse(value);
      if (!parsed) return bad_value(key);
      return setting(m.set_address(key, *parsed));
    }
    // A Bool has no parse failure: whatever text switch_is_on does not take as on is stored as
    // false.
    case T::Bool: return setting(m.set_bool(key, vorn_base::env::switch_is_on(value)));
    case T::Context: {
      auto parsed = Context::parse(value);
      if (!parsed) return bad_value(key);
      return setting(m.set_context(key, *parsed));
    }
    case T::Hash: {
      auto parsed = Hash::parse(value);
      if (!parsed) return bad_value(key);
      return setting(m.set_hash(key, *parsed));
    }
    case T::U64: {
      // strtoull would accept leading blanks and signs and would turn "-1" into
      // 18446744073709551615, so the text must be digits alone. Twenty digits is the length of the
      // largest 64-bit value; longer text is refused even if it is padded with zeros.
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value.size() > 20) {
        return bad_value(key);
      }
      // strtoull reports overflow through errno and does not clear it on success, so an older
      // ERANGE would look like a failure here. "18446744073709551616" has 20 digits, passes the
      // length test and is caught by this check.
      errno = 0;
      const unsigned long long number = std::strtoull(value.c_str(), nullptr, 10);
      if (errno == ERANGE) return bad_value(key);
      return setting(m.set_u64(key, number));
    }
    case T::String: return setting(m.set_string(key, value));
    default: return std::unexpected(CommitError::internal("Unsupported metadata type"));
  }
}

}  // namespace

// A key whose typed read fails counts as unset, and so does an empty string. A value of another
// type counts as set, so the caller does not replace it.
bool string_key_is_unset(const Metadata& metadata, std::string_view key) {
  auto typed = metadata.get_typed(key);
  if (!typed) return true;
  if (typed->second != interface::VornMetadataType::String) return false;
  if (typed->first.empty()) return true;
  return false;
}

CommitResult<std::shared_ptr<const Metadata>> prepare_commit_metadata(std::string message, SharedContext repository,
                                                                      Metadata start, Context branch,
                                                                      std::optional<TypedMetadata> typed) {
  Metadata m = std::move(start);
  // Taken before the first co_await, so waiting for the user id or the remote does not shift the
  // commit time.
  const auto timestamp = static_cast<uint64_t>(util::time::timestamp());
  std::string user;
  if (auto command = runtime::try_execution_context()) {
    auto asking = command->user_id();
    user = co_await std::move(asking);
  }
  // Stays empty when the variable is unset or not valid UTF-8. The key is then not written, and an
  // entry that start already carries remains.
  std::string changelist;
  if (const char* value = std::getenv("VORN_P4_CHANGELIST");
      value != nullptr && vorn_base::text::is_valid_utf8(value)) {
    changelist = value;
  }
  if (auto done = setting(m.set_branch(branch)); !done) co_return std::unexpected(std::move(done).error());
  if (auto done = setting(m.set_u64("timestamp", timestamp)); !done) co_return std::unexpected(std::move(done).error());
  if (auto done = setting(m.set_string("message", message)); !done) co_return std::unexpected(std::move(done).error());
  if (!user.empty()) {
    // An author already in the staged metadata is kept: if start names "a" and "b" commits,
    // created-by stays "a" and committed-by becomes "b".
    if (string_key_is_unset(m, "created-by")) {
      if (auto done = setting(m.set_string("created-by", user)); !done) {
        co_return std::unexpected(std::move(done).error());
      }
    }
    if (auto done = setting(m.set_string("committed-by", user)); !done) {
      co_return std::unexpected(std::move(done).error());
    }
  } else {
    // Without a user id, the remote decides whether an anonymous commit is acceptable.
    auto connecting = repository->remote();
    auto connected = co_await std::move(connecting);
    bool required = false;
    if (connected) {
      // A server that authenticates no one cannot name a committer either.
      const auto environment = (*connected)->environment();
      required = environment && !environment->auth_url.empty();
    } else {
      // Having no remote at all permits an anonymous commit. Another connection error leaves open
      // whether the server authenticates, so an identity is demanded.
      required = !connected.error().is<leaf::NoRemote>();
    }
    if (required) co_return std::unexpected(CommitError(leaf::MissingIdentity{}));
  }
  if (!changelist.empty()) {
    if (auto done = setting(m.set_string("p4-changelist", changelist)); !done) {
      co_return std::unexpected(std::move(done).error());
    }
  }
  if (typed) {
    // The three lists are parallel and read by one index below, so their lengths must agree before
    // the loop starts.
    if (typed->values.size() != typed->keys.size() || typed->types.size() != typed->keys.size()) {
      co_return std::unexpected(CommitError(leaf::InvalidArguments{"typed metadata lists differ in length"}));
    }
    for (size_t i = 0; i < typed->keys.size(); ++i) {
      auto done = set_typed(m, typed->keys[i], typed->values[i], typed->types[i]);
      if (!done) co_return std::unexpected(std::move(done).error());
    }
  }
  co_return std::make_shared<const Metadata>(std::move(m));
}

CommitResult<std::shared_ptr<const Metadata>> build_commit_metadata(std::string message, SharedContext repository,
                                                                    SharedState staged, Context branch,
                                                                    TypedMetadata typed) {
  Metadata start;
  // A zero hash means the staged state has no metadata yet, and the commit starts from an empty
  // Metadata. Otherwise the stored entries are loaded first, which is how an earlier created-by
  // survives.
  const Hash address = staged->metadata_hash();
  if (!address.is_zero()) {
    auto loading = Metadata::deserialize(address, repository);
    auto loaded = co_await std::move(loading);
    if (!loaded) {
      co_return std::unexpected(
          forward_error_any<CommitError>(std::move(loaded).error(), "Failed to deserialize metadata"));
    }
    start = std::move(*loaded);
  }
  auto preparing = prepare_commit_metadata(std::move(message), std::move(repository), std::move(start), branch,
                                           std::optional<TypedMetadata>(std::move(typed)));
  co_return co_await std::move(preparing);
}

}  // namespace vorn_revision::commit
