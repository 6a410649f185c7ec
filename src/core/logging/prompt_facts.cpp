#include "src/core/logging/prompt_facts.h"

#include <nlohmann/json.hpp>

#include "platform/lifetime/keep_until_exit.h"
#include "src/core/logging/sentry_init.h"
#include "src/core/logging/sentry_init_reports.h"

namespace app_lib::core::logging::prompt_facts {

std::string memory_bucket(std::uint64_t megabytes) {
  static auto& kTable = *platform::lifetime::keep_until_exit<const sentry_init::BucketTable>(
      sentry_init::BucketTable{{512, "under-512m"}, {1024, "512m-1g"}, {2048, "1-2g"}, {4096, "2-4g"}, {8192, "4-8g"}});
  return sentry_init::bucket(megabytes, kTable, "8g-plus");
}

std::string tag_text(const std::map<std::string, nlohmann::json>& facts, std::string_view key) {
  auto it = facts.find(std::string(key));
  if (it == facts.end() || !it->second.is_string()) return "none";
  return sentry_init::stable_tag(it->second.get_ref<const std::string&>());
}

std::string number_text(std::optional<std::uint64_t> value) {
  return value ? std::to_string(*value) : std::string("unknown");
}

std::string megabyte_text(std::optional<std::uint64_t> bytes) {
  if (!bytes) return "unknown";
  return number_text(*bytes >> 20);
}

}  // namespace app_lib::core::logging::prompt_facts
