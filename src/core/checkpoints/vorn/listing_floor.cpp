/*
 * Keeps the record that lets a history listing stop early instead of walking back through every
 * revision. note_listing_floor picks the oldest checkpoint that survives a prune and writes its
 * number and id with the head's number. read_listing_floor gives the record back, listing_length
 * turns it into a number of revisions to walk, and listing_reaches checks that the walk met the
 * recorded revision. A record that is missing or fails parse_floor yields none, which callers take
 * as no floor at all.
 */
#include "src/core/checkpoints/vorn/listing_floor.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/json/json_reader.h"
#include "src/core/checkpoints/vorn/engine_internal.h"
#include "src/core/log.h"

namespace app_lib::core::checkpoints::vorn::engine {

namespace {

namespace fs = std::filesystem;

// A record of three numbers and an id; anything longer is not one.
constexpr std::size_t kMaxFloorBytes = 4096;

}  // namespace

fs::path listing_floor_path(const fs::path& root, std::string_view id) {
  return paths::project_dir(root, id) / "obliterated-below.json";
}

namespace {

// The record the bytes hold, or why they hold none.
std::expected<ListingFloor, std::string> parse_floor(std::string_view bytes) {
  auto parsed = platform::json::parse(bytes);
  if (!parsed) return std::unexpected(parsed.error().message);
  if (!parsed->is_object()) return std::unexpected(std::string("expected an object"));
  const nlohmann::json& v = *parsed;
  const auto below = v.find("below");
  const auto first = v.find("first");
  const auto head = v.find("head");
  if (below == v.end() || first == v.end() || head == v.end() || !below->is_number_unsigned() || !first->is_string() ||
      !head->is_number_unsigned())
    return std::unexpected(std::string("expected the numbers `below` and `head` and the id `first`"));
  ListingFloor out{below->get<std::uint64_t>(), first->get<std::string>(), head->get<std::uint64_t>()};
  // With head at or above below, the subtraction in listing_length cannot go under zero.
  if (out.below == 0 || out.head < out.below || out.first.empty())
    return std::unexpected(std::string("its floor is not below its head"));
  return out;
}

}  // namespace

std::optional<ListingFloor> read_listing_floor(const fs::path& root, std::string_view id) {
  // One that does not read is set aside and named: the history then reads
  // every revision, as without one, until the next prune writes it again.
  auto bytes = read_side_record(
      listing_floor_path(root, id),
      [](std::string_view b) -> std::optional<std::string> {
        // The size is tested before parsing, so an oversized file never reaches the JSON parser.
        if (b.size() > kMaxFloorBytes) return std::string("it is longer than any such record");
        auto floor = parse_floor(b);
        if (floor) return std::nullopt;
        return floor.error();
      },
      "the history reads every revision until the next prune writes it again");
  if (!bytes || !*bytes) return std::nullopt;
  // The check above only gives a verdict on the bytes, so they are parsed once more here for the
  // value.
  auto floor = parse_floor(**bytes);
  if (!floor) return std::nullopt;
  return std::move(*floor);
}

std::uint32_t listing_length(const ListingFloor& floor) {
  // Both ends count, hence the 1: below 1981 and head 2000 give 20 revisions, and the slack of 16
  // makes it 36.
  const std::uint64_t span = floor.head - floor.below + 1 + kListingSlack;
  return span >= kWholeHistory ? kWholeHistory : static_cast<std::uint32_t>(span);
}

bool listing_reaches(const std::vector<std::pair<CommittedRevision, std::optional<std::string>>>& entries,
                     const ListingFloor& floor) {
  // The number alone is not enough, since another copy of the store may hold a different revision
  // under it.
  return std::any_of(entries.begin(), entries.end(), [&](const auto& entry) {
    return entry.first.number == floor.below && entry.first.id == floor.first;
  });
}

void note_listing_floor(const fs::path& root, std::string_view id, const std::vector<Checkpoint>& history,
                        const std::set<std::string>& removal, const std::optional<CommittedRevision>& head,
                        bool removed) {
  if (!head) return;
  const Checkpoint* oldest = nullptr;
  for (const auto& c : history)
    if (!removal.contains(c.id) && (oldest == nullptr || c.seq < oldest->seq)) oldest = &c;
  // These are the values parse_floor would refuse on the next read, so they are not written.
  if (oldest == nullptr || oldest->seq == 0 || head->number < oldest->seq) return;
  const auto current = read_listing_floor(root, id);
  // When nothing was removed, a record with head 2000 is left alone until the store's head reaches
  // 2008, and a missing record is not created.
  if (!removed && (!current || head->number < current->head + kListingSlack / 2)) return;
  if (current && current->below == oldest->seq && current->first == oldest->id && current->head == head->number) return;
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["below"] = oldest->seq;
  record["first"] = oldest->id;
  record["head"] = head->number;
  if (auto written = write_json_atomic(listing_floor_path(root, id), record); !written)
    log::warn(kEngineLogTarget, "[checkpoints] {} could not be written (the history reads every revision): {}",
              listing_floor_path(root, id).string(), written.error().text());
}

}  // namespace app_lib::core::checkpoints::vorn::engine
