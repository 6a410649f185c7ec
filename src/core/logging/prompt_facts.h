#pragma once
// Coarse memory labels for report tags and the value texts of the coding
// agent's exit memory log line:
//   facts.tag("memory_bucket", prompt_facts::memory_bucket(rss_mb));
//   log line: "rss_mb=" + prompt_facts::megabyte_text(rss_bytes)
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::core::logging::prompt_facts {

// Megabytes (of 1,048,576 bytes) to "under-512m" ... "8g-plus".
std::string memory_bucket(std::uint64_t megabytes);
// The tag-safe text of the entry's string value; "none" when missing or not a string.
std::string tag_text(const std::map<std::string, nlohmann::json>& facts, std::string_view key);
// Decimal text; "unknown" when absent.
std::string number_text(std::optional<std::uint64_t> value);
// Whole megabytes, rounded down; "unknown" when absent.
std::string megabyte_text(std::optional<std::uint64_t> bytes);

}  // namespace app_lib::core::logging::prompt_facts
