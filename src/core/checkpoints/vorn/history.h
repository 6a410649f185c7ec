#pragma once
// A project's history as the store keeps it: each checkpoint read back from
// its commit message and trailer, the newest revision and the next number,
// and the content address of a checkpoint's stored scene. The listing is
// VornEngine's (history_checkpoints, history, checkpoint_content_address in
// history.cpp); this header is for the engine's own sources and tests, which
// read a commit message as the listing does.
//
//   auto cp = checkpoint_from_message(revision, message);
#include <optional>
#include <string>
#include <string_view>

#include "src/core/checkpoints/vorn/engine.h"

namespace app_lib::core::checkpoints::vorn::engine {

struct ParsedCommitTrailer {
  std::string kind;
  std::optional<std::string> turn_id;
  std::optional<std::string> chat_id;
  std::string prompt;
  std::string ts;
  std::optional<VariationTag> variation;
  bool recovered = false;
};
// The trailer object (or five-element array); none when unusable.
std::optional<ParsedCommitTrailer> parse_trailer(std::string_view json_text);
// One checkpoint from a history entry and its commit message (labels and the
// obliterated set are applied by the listing).
Checkpoint checkpoint_from_message(const CommittedRevision& revision, std::string_view message);

}  // namespace app_lib::core::checkpoints::vorn::engine
