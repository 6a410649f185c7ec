#pragma once
// The short record beside obliterated.json: every revision numbered below a
// floor was pruned, so the history walks back from the head only as far as
// that floor instead of through every revision ever made. obliterated.json
// still names each pruned checkpoint, for the programs that read every
// revision; this record only says where the walk may stop.
//
// <project>/obliterated-below.json:
//   {"below": 1981, "first": "<id of the revision numbered 1981>", "head": 2000}
//
// "first" is checked against the listing, so a record that does not match
// the store (damaged, or from another copy of it) is passed over and every
// revision is read, as without one. "head" is the newest revision when the
// record was written; the walk reads from the head to the floor and a few
// more, and a store that committed more since walks the whole history.
//
//   const auto floor = read_listing_floor(root, id);
//   args.length = floor ? listing_length(*floor) : kWholeHistory;
//   if (floor && !listing_reaches(entries, *floor)) ... read every revision
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/core/checkpoints/vorn/engine.h"

namespace app_lib::core::checkpoints::vorn::engine {

inline constexpr std::uint32_t kWholeHistory = std::numeric_limits<std::uint32_t>::max();
// Commits since the record was written that the walk still covers: restores
// and tries commit without pruning. Reading a few pruned revisions more costs
// little beside a walk of the command's own.
inline constexpr std::uint64_t kListingSlack = 16;

struct ListingFloor {
  std::uint64_t below = 0;  // every revision numbered below this was pruned
  std::string first;        // the id of the revision numbered `below`
  std::uint64_t head = 0;   // the newest revision's number when written
};

std::filesystem::path listing_floor_path(const std::filesystem::path& root, std::string_view id);

// The record; none when it is missing or does not read as one.
std::optional<ListingFloor> read_listing_floor(const std::filesystem::path& root, std::string_view id);

// How many revisions to walk back from the head to pass the floor.
std::uint32_t listing_length(const ListingFloor& floor);

// A walk from the head that reached the floor: it holds the revision
// numbered `below`, and that revision is the one the record names. Every
// revision before it was pruned.
bool listing_reaches(const std::vector<std::pair<CommittedRevision, std::optional<std::string>>>& entries,
                     const ListingFloor& floor);

// After a prune: the oldest listed checkpoint that stays is the floor. Written
// when checkpoints were removed (after obliterated.json names them), and when
// an existing record's head lags the store's by half the slack, so that the
// walk keeps ending at the floor in a store that keeps every checkpoint.
// Failures are logged: without the record the history reads every revision.
void note_listing_floor(const std::filesystem::path& root, std::string_view id, const std::vector<Checkpoint>& history,
                        const std::set<std::string>& removal, const std::optional<CommittedRevision>& head,
                        bool removed);

}  // namespace app_lib::core::checkpoints::vorn::engine
