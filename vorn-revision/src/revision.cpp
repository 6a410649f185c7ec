/*
 * Turns a revision specifier such as main@42~1 into a revision hash, and can tell which branch
 * that revision belongs to. parse_specifier splits the text, resolve_revision settles branch and
 * target and then walks back by the offset, and resolved_branch takes that result to find the
 * owning branch. Latest revisions and revision numbers are looked up remotely, locally or both, as
 * the search location allows. Along the way the zero hash means "no revision", until
 * resolve_revision turns it into a not-found error. The last part reads a revision's metadata blob
 * into typed fields.
 */
#include "vorn-revision/src/revision.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "vorn-base/src/log.h"
#include "vorn-base/src/text.h"
#include "vorn-error-set/src/ext.h"
#include "vorn-revision/src/branch.h"
#include "vorn-revision/src/event.h"
#include "vorn-revision/src/find.h"
#include "vorn-revision/src/history.h"
#include "vorn-revision/src/instance.h"
#include "vorn-revision/src/runtime.h"
#include "vorn-revision/src/state/state.h"

namespace vorn_revision::revision {

namespace {

namespace leaf = vorn_base::error;
using vorn_base::log::Level;
using vorn_error_set::ext::forward_error_any;

constexpr size_t kSignatureDigits = 64;

bool is_hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool equals_ascii_ci(std::string_view a, std::string_view b) noexcept {
  // The sizes must be compared first: this form of std::equal reads as many characters from b as a
  // has. Only A to Z are folded, whatever the locale.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

StateErrors not_found(std::string_view specifier) {
  return StateErrors(leaf::RevisionNotFound{std::string(specifier)});
}

// Decimal u64 with an optional leading "+", nothing else.
std::expected<uint64_t, std::string> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  // from_chars stops quietly at the first character it can't use, so stray characters are ruled
  // out here. What can still fail below is the range: 18446744073709551615 parses,
  // 18446744073709551616 does not.
  if (!std::all_of(text.begin(), text.end(), is_digit))
    return std::unexpected(std::string("invalid digit found in string"));
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    return std::unexpected(std::string("number too large to fit in target type"));
  return value;
}

// One resolve event per signature resolved against a branch; outside a
// command there is nobody to tell.
void send_resolve_event(const repository::context::SharedContext& repository, const Context& branch, uint32_t target,
                        uint64_t number, const Hash& revision, bool remote_allowed, bool local_allowed) {
  if (!runtime::try_execution_context()) return;
  // The callers here pass target 1 for a revision number, 2 for the latest and 3 for a signature.
  // Number and revision are zero where they don't apply.
  event::VornEvent::make<177>(
      event::VornRevisionResolveEventData{event::Id16{repository->repository_id.bytes}, event::Id16{branch.bytes},
                                          event::VornEnum<3>{target}, number, revision,
                                          static_cast<uint8_t>(remote_allowed), static_cast<uint8_t>(local_allowed)})
      .send();
}

// The "branch" entry of the revision's metadata; no entry is an error too.
boost::asio::awaitable<std::expected<Context, StateErrors>> recorded_branch(
    repository::context::SharedContext repository, Hash revision) {
  auto loading = state::State::deserialize(repository, revision);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(forward_error_any<StateErrors>(std::move(loaded).error(), "loading state"));
  auto reading = metadata::Metadata::deserialize((*loaded)->metadata_hash(), repository);
  auto blob = co_await std::move(reading);
  if (!blob)
    co_return std::unexpected(
        forward_error_any<StateErrors>(std::move(blob).error(), "deserializing revision metadata"));
  auto id = blob->get_branch();
  if (!id)
    co_return std::unexpected(
        forward_error_any<StateErrors>(std::move(id).error(), "reading the branch a revision records"));
  co_return *id;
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
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

bool is_hash_signature(std::string_view text) noexcept {
  return text.size() == kSignatureDigits && std::all_of(text.begin(), text.end(), is_hex_digit);
}

// The error carries the whole specifier and not just the signature part, so that the user sees the
// text as it was given; the log line has the part that failed.
std::expected<Hash, StateErrors> parse_hash_signature(std::string_view signature, std::string_view specifier) {
  auto parsed = Hash::parse(signature);
  if (parsed) return *parsed;
  VORN_LOG(Level::Detail, kLogTarget, "Malformed revision signature {}: invalid hash", quoted(signature));
  return std::unexpected(not_found(specifier));
}

// The tests run from the most specific form to the least. "head" is the latest, "1234" a number,
// 64 hex digits a signature, "12ab" a partial signature that is refused with its own error, and
// "xyz" is simply not found. An empty target, as in "main@", matches none of them and is not found
// either.
std::expected<BranchTarget, StateErrors> branch_target(std::string_view target, std::string_view specifier) {
  if (equals_ascii_ci(target, "LATEST") || equals_ascii_ci(target, "HEAD")) return Latest{};
  // Text of exactly 64 decimal digits is left to the signature test, since it is also a
  // well-formed hash. The empty check is needed because all_of is true for an empty range.
  if (!target.empty() && target.size() != kSignatureDigits && std::all_of(target.begin(), target.end(), is_digit)) {
    auto number = parse_u64(target);
    if (number) return Number{*number};
    VORN_LOG(Level::Detail, kLogTarget, "Invalid revision number {}: {}", quoted(target), number.error());
    return std::unexpected(not_found(specifier));
  }
  if (is_hash_signature(target)) {
    auto hash = parse_hash_signature(target, specifier);
    if (!hash) return std::unexpected(std::move(hash).error());
    return Signature{*hash};
  }
  if (!target.empty() && std::all_of(target.begin(), target.end(), is_hex_digit)) {
    VORN_LOG(Level::Detail, kLogTarget, "Partial revision hash signature {} is not supported", quoted(target));
    return std::unexpected(StateErrors(leaf::NotSupported{
        fmt::format("partial revision hash signature {} - give the whole {} character signature, a revision number, or "
                    "<branch>@<revision number>",
                    quoted(target), kSignatureDigits)}));
  }
  VORN_LOG(Level::Detail, kLogTarget, "Malformed revision specifier {}", quoted(target));
  return std::unexpected(not_found(specifier));
}

// Splits at the first "~" and then at the first "@" before it. "main@42~2" gives branch "main",
// number 42 and offset 2; "42" gives an empty branch name and number 42. A second "~" ends up in
// the offset text and fails as a number.
std::expected<Specifier, StateErrors> parse_specifier(std::string_view specifier) {
  std::string_view signature = specifier;
  std::optional<uint64_t> offset;
  if (auto tilde = specifier.find('~'); tilde != std::string_view::npos) {
    signature = specifier.substr(0, tilde);
    auto offset_text = specifier.substr(tilde + 1);
    if (offset_text.empty()) {
      // A bare "~" means one step back, so "main@LATEST~" equals "main@LATEST~1". "~0" is accepted
      // and takes no step.
      offset = 1;
    } else {
      auto parsed = parse_u64(offset_text);
      if (!parsed) {
        VORN_LOG(Level::Detail, kLogTarget, "Malformed revision offset {}: {}", quoted(offset_text), parsed.error());
        return std::unexpected(not_found(specifier));
      }
      offset = *parsed;
    }
  }
  VORN_LOG(Level::Detail, kLogTarget, "Resolving signature {}, offset {}", signature,
           offset ? fmt::format("Some({})", *offset) : std::string("None"));
  if (is_hash_signature(signature)) {
    auto hash = parse_hash_signature(signature, specifier);
    if (!hash) return std::unexpected(std::move(hash).error());
    // No branch at all is different from an empty branch name: here the hash stands alone and no
    // branch is looked up, while the empty name returned further down stands for the current
    // branch. resolve_revision relies on a missing branch always coming with a Signature.
    return Specifier{std::nullopt, Signature{*hash}, offset};
  }
  std::string_view branch_name;
  std::string_view target = signature;
  if (auto at = signature.find('@'); at != std::string_view::npos) {
    branch_name = signature.substr(0, at);
    target = signature.substr(at + 1);
  }
  auto parsed_target = branch_target(target, specifier);
  if (!parsed_target) return std::unexpected(std::move(parsed_target).error());
  VORN_LOG(Level::Detail, kLogTarget, "Resolving branch {} signature {}", branch_name, signature);
  return Specifier{std::string(branch_name), *parsed_target, offset};
}

boost::asio::awaitable<std::expected<Context, StateErrors>> current_anchor_branch(
    repository::context::SharedContext repository) {
  auto loading = instance::load_current_anchor(std::move(repository));
  auto anchor = co_await std::move(loading);
  if (!anchor)
    co_return std::unexpected(forward_error_any<StateErrors>(std::move(anchor).error(), "Failed deserializing anchor"));
  co_return anchor->second;
}

namespace {

// One source's latest judged by what the other source gave: beside another
// revision a failure here is only absent; as the sole source its
// slow-down is passed on.
template <class E>
std::expected<std::optional<Hash>, StateErrors> absent_unless_sole_source(
    std::expected<Hash, E>&& result, const std::optional<Hash>& other, std::string_view message,
    std::source_location at = std::source_location::current()) {
  if (other && !other->is_zero()) {
    if (result) return std::optional<Hash>(*result);
    return std::optional<Hash>();
  }
  if (result) return std::optional<Hash>(*result);
  // Only a slow-down survives as an error, because the caller could otherwise take a busy source
  // for one without the revision. Other failures become an empty result even for a sole source.
  // The location defaults to the call site, so the error points at the lookup that failed and not
  // at this helper.
  if (result.error().template is<leaf::SlowDown>())
    return std::unexpected(vorn_error_set::ext::forward_error_at<StateErrors>(
        std::move(result).error(), errors::Location::with_context(message, at)));
  return std::optional<Hash>();
}

// Folds a zero hash into nullopt, so that branch_latest needs just one test for a source that has
// no latest revision.
std::optional<Hash> kept(const std::optional<Hash>& latest) {
  if (latest && !latest->is_zero()) return latest;
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<std::expected<Hash, StateErrors>> branch_latest(repository::context::SharedContext repository,
                                                                       Context branch, bool remote_allowed,
                                                                       bool local_allowed) {
  // Sent before the lookup, so the event goes out even if that fails, and its revision is zero
  // because the answer isn't known yet.
  send_resolve_event(repository, branch, 2, 0, Hash::zero(), remote_allowed, local_allowed);
  auto reading = branch_latests(repository, branch, remote_allowed, local_allowed);
  auto latests = co_await std::move(reading);
  if (!latests) co_return std::unexpected(std::move(latests).error());
  const auto remote = kept(latests->remote);
  const auto local = kept(latests->local);
  if (remote && local) {
    if (*remote == *local) co_return *local;
    // The remote latest goes in as side a and the local one as side b, which gives a_only and
    // b_only their meaning below; swapping the arguments would reverse the choice.
    auto searching = history::find_branch_point(repository, *remote, *local);
    auto split = co_await std::move(searching);
    if (!split) {
      VORN_LOG(Level::Detail, kLogTarget,
               "Failed to find branch point between local {} and remote {}, falling back to local: {}",
               local->to_string(), remote->to_string(), split.error().to_string());
      // Without a branch point the two can't be ordered. This is no error for the caller: the
      // local latest is a usable answer.
      co_return *local;
    }
    // The remote wins only if it adds revisions and the local side has none of its own. With local
    // at 3 and remote at 5 on the same line, a_only holds 4 and 5, b_only is empty, and the remote
    // is used. If both sides have their own revisions, the local latest stays the answer.
    if (split->b_only.empty() && !split->a_only.empty()) {
      VORN_LOG(Level::Detail, kLogTarget, "Remote latest {} is ahead of local latest {} and convergent, using remote",
               remote->to_string(), local->to_string());
      co_return *remote;
    }
    co_return *local;
  }
  if (local) co_return *local;
  if (remote) co_return *remote;
  co_return Hash::zero();
}

// The remote is read first because its result decides how a local failure is judged. Remote
// failures leave that field empty and are not reported, so a repository without a working
// connection still resolves from local data. A local slow-down is returned only if the remote gave
// no non-zero hash.
boost::asio::awaitable<std::expected<BranchLatests, StateErrors>> branch_latests(
    repository::context::SharedContext repository, Context branch, bool remote_allowed, bool local_allowed) {
  BranchLatests latests;
  if (remote_allowed) {
    auto connecting = repository->remote();
    auto connection = co_await std::move(connecting);
    if (connection) {
      auto loading = branch::load_remote_latest(*connection, repository->repository_id, branch);
      auto loaded = co_await std::move(loading);
      if (loaded) latests.remote = *loaded;
    }
  }
  if (local_allowed) {
    auto loading = branch::load_latest(repository, branch);
    auto loaded = co_await std::move(loading);
    auto judged = absent_unless_sole_source(std::move(loaded), latests.remote, "loading branch latest");
    if (!judged) co_return std::unexpected(std::move(judged).error());
    latests.local = *judged;
  }
  co_return latests;
}

boost::asio::awaitable<std::expected<Hash, StateErrors>> resolve_revision_number(
    repository::context::SharedContext repository, Context branch, uint64_t number, bool remote_allowed,
    bool local_allowed) {
  // Answered before any source is asked; resolve_revision turns the zero hash into a not-found
  // error.
  if (number == 0) {
    VORN_LOG(Level::Detail, kLogTarget, "Revision number 0 names no revision");
    co_return Hash::zero();
  }
  auto reading = branch_latests(repository, branch, remote_allowed, local_allowed);
  auto latests = co_await std::move(reading);
  if (!latests) co_return std::unexpected(std::move(latests).error());
  Hash answer = Hash::zero();
  // The server's list is asked first, and a hit there spares both history searches. If the
  // connection, the service or the listing fails, answer stays zero and the searches below take
  // over.
  if (remote_allowed) {
    auto connecting = repository->remote();
    auto connection = co_await std::move(connecting);
    if (connection) {
      auto getting = (*connection)->revision();
      auto service = co_await std::move(getting);
      if (service) {
        protocol::RevisionNumberStart start;
        start.branch = branch;
        start.number = number;
        auto listing = (*service)->revision_list(protocol::RevisionListStart(start));
        auto page = co_await std::move(listing);
        if (page) {
          for (const auto& item : page->items) {
            // The list starts from the wanted number but may hold other items, so each one is
            // compared. The sign is tested before the cast because -1 would turn into
            // 18446744073709551615 and could match a request for that number.
            if (item.number < 0 || static_cast<uint64_t>(item.number) != number) continue;
            VORN_LOG(Level::Detail, kLogTarget, "response revision {}", item.signature.to_string());
            answer = item.signature;
            break;
          }
          // The whole page is handed over for caching, also when no item matched. The result is
          // ignored, as the answer doesn't depend on it.
          auto caching = find::cache_revision_list_states(repository, page->items);
          co_await std::move(caching);
        }
      }
    }
  }
  if (answer.is_zero() && latests->remote) {
    auto finding = find::revision_by_number(repository, branch, *latests->remote, number);
    auto found = co_await std::move(finding);
    // With a non-zero local latest there is still a second search to come, so a failure here
    // counts as absent. Without one, a slow-down goes back to the caller.
    auto judged = absent_unless_sole_source(std::move(found), latests->local, "finding revision by number");
    if (!judged) co_return std::unexpected(std::move(judged).error());
    if (*judged) answer = **judged;
  }
  // Runs only while no source has given a hash, so an answer from the remote side is never
  // replaced by a local one.
  if (answer.is_zero() && latests->local) {
    auto finding = find::revision_by_number(repository, branch, *latests->local, number);
    auto found = co_await std::move(finding);
    auto judged = errors::absent_unless<StateErrors>(std::move(found), "finding revision by number");
    if (!judged) co_return std::unexpected(std::move(judged).error());
    if (*judged) answer = **judged;
  }
  co_return answer;
}

boost::asio::awaitable<std::expected<ResolvedRevision, StateErrors>> resolve_revision(
    repository::context::SharedContext repository, std::string specifier, uint32_t search_location) {
  auto parsed = parse_specifier(specifier);
  if (!parsed) co_return std::unexpected(std::move(parsed).error());
  // Location 1 leaves out local data and 2 leaves out the remote; any other value allows both.
  const bool remote_allowed = search_location != 2;
  const bool local_allowed = search_location != 1;

  ResolvedRevision resolved;
  if (!parsed->branch) {
    // std::get can't throw here: parse_specifier omits the branch only together with a Signature.
    // A new specifier form without a branch would need its own case.
    resolved.revision = std::get<Signature>(parsed->target).hash;
    VORN_LOG(Level::Detail, kLogTarget, "Resolved direct hash signature: {}", resolved.revision.to_string());
  } else {
    BranchReference reference{Context::zero(), Hash::zero()};
    if (parsed->branch->empty()) {
      auto anchored = co_await current_anchor_branch(repository);
      if (!anchored) co_return std::unexpected(std::move(anchored).error());
      // The metadata hash stays zero for the current branch, which later makes resolved_branch
      // load the metadata by branch id.
      reference.id = *anchored;
    } else {
      auto looking = branch::resolve(repository, *parsed->branch);
      auto status = co_await std::move(looking);
      if (!status) {
        // The user named a revision: a missing branch is a missing revision.
        if (status.error().is<leaf::BranchNotFound>()) co_return std::unexpected(not_found(specifier));
        StateErrors error = forward_error_any<StateErrors>(std::move(status).error(), "Invalid branch specifier");
        if (!error.is_internal()) {
          error.push_trace(vorn_error_set::location::Location::with_context("resolving branch for revision"));
        }
        co_return std::unexpected(std::move(error));
      }
      reference.id = status->id;
      reference.metadata = status->metadata;
    }
    resolved.branch = reference;
    const Context id = reference.id;
    if (std::holds_alternative<Latest>(parsed->target)) {
      // No event is sent here because branch_latest sends its own; the number and signature cases
      // below send theirs themselves.
      auto latest = co_await branch_latest(repository, id, remote_allowed, local_allowed);
      if (!latest) co_return std::unexpected(std::move(latest).error());
      resolved.revision = *latest;
    } else if (auto* number = std::get_if<Number>(&parsed->target)) {
      send_resolve_event(repository, id, 1, number->value, Hash::zero(), remote_allowed, local_allowed);
      auto found = co_await resolve_revision_number(repository, id, number->value, remote_allowed, local_allowed);
      if (!found) co_return std::unexpected(std::move(found).error());
      resolved.revision = *found;
    } else {
      // The hash is used as given, without a lookup; the branch goes into the event and the
      // result.
      resolved.revision = std::get<Signature>(parsed->target).hash;
      send_resolve_event(repository, id, 3, 0, resolved.revision, remote_allowed, local_allowed);
    }
    if (!resolved.revision.is_zero())
      VORN_LOG(Level::Detail, kLogTarget, "Resolved to branch {} revision {}", id.to_string(),
               resolved.revision.to_string());
  }
  // One test covers each way of finding nothing: number 0, a number no source knows, a branch
  // without a latest revision, or an all-zero signature. It has to come before the walk, which
  // loads the state of this hash.
  if (resolved.revision.is_zero()) co_return std::unexpected(not_found(specifier));
  // Each step loads one state and moves to its parent, so "~2" from 7 goes by way of 6 to 5 if
  // those are the parents. A zero parent means the offset reaches past the first revision, which
  // is not found; a huge offset thus ends there too. resolved.branch keeps the named branch even
  // if the walk leaves it.
  for (uint64_t step = 0; parsed->offset && step < *parsed->offset; ++step) {
    auto loading = state::State::deserialize(repository, resolved.revision);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(std::move(loaded).error());
    const Hash parent = (*loaded)->parent_self();
    if (parent.is_zero()) co_return std::unexpected(not_found(specifier));
    resolved.revision = parent;
  }
  co_return resolved;
}

boost::asio::awaitable<std::expected<Hash, StateErrors>> resolve(repository::context::SharedContext repository,
                                                                 std::string specifier, uint32_t search_location) {
  auto resolved = co_await resolve_revision(std::move(repository), std::move(specifier), search_location);
  if (!resolved) co_return std::unexpected(std::move(resolved).error());
  co_return resolved->revision;
}

// Tries the named branch first, if the revision is the one that branch starts at, then the branch
// recorded in the revision's metadata. If there is no usable record, the named branch is the
// answer, or the zero context for a bare signature.
boost::asio::awaitable<std::expected<Context, StateErrors>> resolved_branch(
    repository::context::SharedContext repository, ResolvedRevision resolved) {
  if (resolved.branch) {
    const BranchReference named = *resolved.branch;
    // A zero metadata hash means only the id is known, as with the current branch, so the metadata
    // is looked up by id.
    auto loading = named.metadata.is_zero() ? branch::metadata(repository, named.id)
                                            : branch::load_metadata(repository, named.metadata);
    auto meta = co_await std::move(loading);
    if (!meta)
      co_return std::unexpected(forward_error_any<StateErrors>(std::move(meta).error(), "loading branch metadata"));
    // The first revision of a branch also records the branch it grew from;
    // it belongs to the branch that starts there.
    const auto points = branch::stack(*meta);
    if (!points.empty() && points.front().revision == resolved.revision) co_return named.id;
  }
  auto reading = recorded_branch(repository, resolved.revision);
  auto read = co_await std::move(reading);
  auto recorded = errors::absent_unless<StateErrors>(std::move(read), "reading the branch a revision records");
  if (!recorded) co_return std::unexpected(std::move(recorded).error());
  if (*recorded) co_return **recorded;
  co_return resolved.branch ? resolved.branch->id : Context::zero();
}

boost::asio::awaitable<std::expected<std::pair<Hash, Context>, StateErrors>> resolve_in_branch(
    repository::context::SharedContext repository, std::string specifier, uint32_t search_location) {
  auto resolving = resolve_revision(repository, std::move(specifier), search_location);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(std::move(resolved).error());
  // Copied out first, because the next call moves the whole result away.
  const Hash revision = resolved->revision;
  auto finding = resolved_branch(std::move(repository), std::move(*resolved));
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(std::move(found).error());
  co_return std::pair<Hash, Context>(revision, *found);
}

namespace {

// Reads four bytes, lowest first: 2c 01 00 00 gives 300. There is no bounds check, so the caller
// must know that at + 4 lies within the span. The casts come before the shifts so that a high top
// byte isn't shifted into the sign bit of an int.
uint32_t read_u32(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
         static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

std::optional<std::string> utf8_text(std::span<const uint8_t> bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!vorn_base::text::is_valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

}  // namespace

// After an 8 byte header, each entry has a key length, a value length and a type of four bytes
// each, then the key and the value. Reading is lenient: a value of the wrong size or encoding
// leaves its field alone, and a repeated key overwrites the earlier one if its value is usable.
RevisionMetadata RevisionMetadata::from_metadata(metadata::Metadata blob) {
  constexpr size_t kHeader = 8;
  constexpr size_t kEntryHead = 12;
  RevisionMetadata out;
  const std::span<const uint8_t> bytes = blob.bytes();
  size_t at = kHeader;
  // The first test guards the subtraction, which is unsigned: for a blob shorter than the header
  // it would wrap to a huge number and let the reads run past the end.
  while (at <= bytes.size() && bytes.size() - at >= kEntryHead) {
    const uint64_t key_len = read_u32(bytes, at);
    const uint64_t value_len = read_u32(bytes, at + 4);
    const uint32_t type = read_u32(bytes, at + 8);
    // The lengths are widened to 64 bits so that their sum can't wrap: 0xffffffff + 1 stays above
    // the bytes left instead of becoming 0. An entry that runs past the end stops the loop, and
    // the fields read so far are kept.
    if (key_len + value_len > bytes.size() - at - kEntryHead) break;
    // A "timestamp" entry at 8 with an 8 byte value ends at 8 + 12 + 9 + 8 = 37. An entry of
    // unknown type is passed over by the same sum, so those after it are still read.
    const size_t next = at + kEntryHead + key_len + value_len;
    const bool known_type = type <= 6 || type == 255;
    if (known_type) {
      const auto key_bytes = bytes.subspan(at + kEntryHead, key_len);
      const auto value = bytes.subspan(at + kEntryHead + key_len, value_len);
      // A key that is not UTF-8 matches nothing.
      const std::string key = utf8_text(key_bytes).value_or("<binary>");
      auto optional_text = [&](std::optional<std::string>& field) {
        if (auto text = utf8_text(value)) field = std::move(*text);
      };
      if (key == "message") {
        // Unlike the optional texts, an unreadable message is replaced by a marker, so it can be
        // told from one that was never recorded.
        out.message = utf8_text(value).value_or("<binary>");
      } else if (key == "timestamp") {
        // The low word comes first: 01 00 00 00 01 00 00 00 gives 4294967297.
        if (value.size() == 8)
          out.timestamp = static_cast<uint64_t>(read_u32(value, 0)) | static_cast<uint64_t>(read_u32(value, 4)) << 32;
      } else if (key == "branch") {
        if (value.size() == Context::SIZE) out.branch = Context::from_bytes(value);
      } else if (key == "created-by") {
        optional_text(out.created_by);
      } else if (key == "committed-by") {
        optional_text(out.committed_by);
      } else if (key == "reviewed-by") {
        optional_text(out.reviewed_by);
      } else if (key == "merged-by") {
        optional_text(out.merged_by);
      } else if (key == "p4-changelist") {
        optional_text(out.p4_changelist);
      } else if (key == "cherry-picked-from") {
        if (value.size() == Hash::SIZE) out.cherry_picked_from = Hash::from_bytes(value);
      } else if (key == "reverted-from") {
        if (value.size() == Hash::SIZE) out.reverted_from = Hash::from_bytes(value);
      } else if (key == "change-request") {
        optional_text(out.change_request);
      }
    }
    at = next;
  }
  return out;
}

}  // namespace vorn_revision::revision
