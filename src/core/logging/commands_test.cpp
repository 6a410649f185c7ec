/*
 * Checks how the two proxy variables are merged and how the result is laid out as JSON, using a
 * map in place of the process environment so that the machine's own settings cannot interfere.
 */
#include "src/core/logging/commands.h"

#include <gtest/gtest.h>

#include <map>

namespace app_lib::core::logging::commands {
namespace {

TEST(RarurNetworkEnv, HostNoProxyFromBothVariables) {
  // 1 + 8,190 + 1 bytes, exactly the largest accepted size. The last case drops its first byte to
  // get 8,191, so that the comma and "x" bring the join to 8,193.
  const std::string at_limit = "a" + std::string(kNoProxyMaxBytes - 2, 'b') + "c";  // 8,192 bytes
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> expected;
  } cases[] = {
      {"upper only", {{"NO_PROXY", "localhost,127.0.0.1"}}, "localhost,127.0.0.1"},
      {"lower only", {{"no_proxy", ".internal"}}, ".internal"},
      {"both, equal values kept twice", {{"NO_PROXY", "localhost"}, {"no_proxy", "localhost"}}, "localhost,localhost"},
      {"blanks are skipped", {{"NO_PROXY", "   "}}, std::nullopt},
      {"a blank beside a value", {{"NO_PROXY", " \t"}, {"no_proxy", " host "}}, " host "},
      {"not UTF-8", {{"NO_PROXY", "\xff\xfe"}}, std::nullopt},
      {"nothing set", {}, std::nullopt},
      {"8,192 bytes", {{"NO_PROXY", at_limit}}, at_limit},
      {"8,193 bytes", {{"NO_PROXY", at_limit + "d"}}, std::nullopt},
      {"8,193 bytes once joined", {{"NO_PROXY", at_limit.substr(1)}, {"no_proxy", "x"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Behaves like the real reader: a name missing from the map is nothing, while a blank value is
    // returned as it is.
    auto read = [&c](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(host_no_proxy(read), c.expected) << c.name;
  }
}

TEST(RarurNetworkEnv, MembersInTheirOrder) {
  // The dumped text is compared because member order is part of the result.
  EXPECT_EQ(rarur_network_env("off", std::nullopt).dump(), R"({"systemProxy":"off","hostNoProxy":null})");
  EXPECT_EQ(rarur_network_env("on", "localhost").dump(), R"({"systemProxy":"on","hostNoProxy":"localhost"})");
}

}  // namespace
}  // namespace app_lib::core::logging::commands
