#include "src/core/server/rarur_config.h"

#include <gtest/gtest.h>

namespace app_lib::core::server::rarur_config {
namespace {

constexpr std::string_view kUrl = "http://127.0.0.1:1337/mcp";
constexpr std::string_view kAuth = "Bearer T";
constexpr std::string_view kEntry =
    "[mcp_servers.\"quorrel\"]\n"
    "url = \"http://127.0.0.1:1337/mcp\"\n"
    "http_headers = { Authorization = \"Bearer T\" }\n";

TEST(RarurConfig, AFreshFileHoldsOnlyTheEntryWithoutAHeaderForMcpServers) {
  auto text = with_entry("", kUrl, kAuth);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kEntry);
}

TEST(RarurConfig, OtherTablesAndCommentsStayByteForByte) {
  const std::string before =
      "# Rarur settings\n"
      "model = \"big\"   # the usual one\n"
      "\n"
      "[mcp_servers.other]\n"
      "command = \"npx\"\n"
      "args = [ \"-y\",  \"thing\" ]\n"
      "\n"
      "# profiles below\n"
      "[profiles.fast]\n"
      "model = \"small\"";
  auto text = with_entry(before, kUrl, kAuth);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, before + "\n\n" + std::string(kEntry));

  // Forgetting gives the file back as it was (plus the line end it lacked).
  auto removed = without_entry(*text);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, before + "\n");
}

TEST(RarurConfig, AnExistingEntryIsReplacedInPlaceKeepingItsHeaderAndComments) {
  const std::string before =
      "[mcp_servers.first]\n"
      "url = \"x\"\n"
      "\n"
      "# our server\n"
      "[mcp_servers.quorrel]   # set up by Quorrel\n"
      "command = \"old\"\n"
      "url = \"http://127.0.0.1:1/mcp\"\n"
      "\n"
      "[mcp_servers.quorrel.env]\n"
      "A = \"1\"\n"
      "\n"
      "# the last one\n"
      "[mcp_servers.last]\n"
      "url = \"y\"\n";
  auto text = with_entry(before, kUrl, kAuth);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[mcp_servers.first]\n"
            "url = \"x\"\n"
            "\n"
            "# our server\n"
            "[mcp_servers.quorrel]   # set up by Quorrel\n"
            "url = \"http://127.0.0.1:1337/mcp\"\n"
            "http_headers = { Authorization = \"Bearer T\" }\n"
            "\n"
            "# the last one\n"
            "[mcp_servers.last]\n"
            "url = \"y\"\n");
  // A second setup leaves one identical entry.
  EXPECT_EQ(with_entry(*text, kUrl, kAuth).value(), *text);
}

TEST(RarurConfig, WhatCannotBeEditedFails) {
  struct Case {
    const char* name;
    std::string text;
    EditError want;
  };
  const Case cases[] = {
      {"inline mcp_servers", "mcp_servers = { other = { url = \"x\" } }\n", EditError::not_a_table},
      {"mcp_servers a string", "mcp_servers = \"x\"\n", EditError::not_a_table},
      {"inline quorrel entry", "[mcp_servers]\nquorrel = { url = \"x\" }\n", EditError::not_a_table},
      {"invalid TOML", "[mcp_servers\nurl = \n", EditError::invalid_toml},
      {"entry made of dotted keys", "[mcp_servers]\nquorrel.url = \"x\"\n", EditError::unverified},
  };
  for (const auto& c : cases) {
    auto text = with_entry(c.text, kUrl, kAuth);
    ASSERT_FALSE(text) << c.name;
    EXPECT_EQ(text.error(), c.want) << c.name;
  }
}

TEST(RarurConfig, RemovalTakesOnlyOurEntryWhateverItsKeySpelling) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"bare key with a sub-table",
       "a = 1\n\n[mcp_servers.quorrel]\nurl = \"u\"\n[mcp_servers.quorrel.env]\nX = \"1\"\n[mcp_servers.keep]\nurl = "
       "\"k\"\n",
       "a = 1\n[mcp_servers.keep]\nurl = \"k\"\n"},
      {"quoted key at the end", "[x]\ny = 2\n\n" + std::string(kEntry), "[x]\ny = 2\n"},
      {"no entry", "[mcp_servers.keep]\nurl = \"k\"\n", "[mcp_servers.keep]\nurl = \"k\"\n"},
      {"inline mcp_servers is left alone", "mcp_servers = { quorrel = { url = \"u\" } }\n",
       "mcp_servers = { quorrel = { url = \"u\" } }\n"},
      {"empty file", "", ""},
  };
  for (const auto& c : cases) {
    auto text = without_entry(c.before);
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(*text, c.after) << c.name;
  }
  EXPECT_EQ(without_entry("[mcp\n").error(), EditError::invalid_toml);
}

TEST(RarurConfig, AnOddTokenIsWrittenAsAnEscapedString) {
  auto text = with_entry("", kUrl, "Bearer a\"b\\c");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"(Authorization = "Bearer a\"b\\c")"), std::string::npos) << *text;
}

}  // namespace
}  // namespace app_lib::core::server::rarur_config
