#include "src/core/logging/redact.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include "tests/support/redaction_worst_cases.h"

#include <chrono>
#include <string>

#include "tests/support/env_override.h"
#include "tests/support/redaction_worst_cases.h"

namespace app_lib::core::logging::redact {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RedactRules : public ::testing::TestWithParam<Case> {};

TEST_P(RedactRules, Redact) { EXPECT_EQ(redact(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Credentials, RedactRules,
    ::testing::Values(
        Case{"pem_block", "before\n-----BEGIN RSA PRIVATE KEY-----\nMIIEabc\n-----END PRIVATE KEY-----\nafter",
             "before\n[REDACTED:private-key]\nafter"},
        Case{"pem_nearest_end", "-----BEGIN PRIVATE KEY-----a-----END EC PRIVATE KEY----- x -----END PRIVATE KEY-----",
             "[REDACTED:private-key] x -----END PRIVATE KEY-----"},
        Case{"pem_without_end_stays", "-----BEGIN PRIVATE KEY-----\nabc", "-----BEGIN PRIVATE KEY-----\nabc"},
        Case{"bearer_header", "Authorization: Bearer abc.def-123 next", "[REDACTED:bearer] next"},
        Case{"bearer_any_case", "authorization:bearer   tok", "[REDACTED:bearer]"},
        Case{"jwt", "token=eyJhbGciOi.eyJzdWIiOi.sig_-1 end", "token=[REDACTED:jwt] end"},
        Case{"jwt_inside_word_stays", "xeyJa.eyJb.c", "xeyJa.eyJb.c"},
        Case{"jwt_after_non_ascii_letter_stays",
             "\xC3\xA9"
             "eyJa.eyJb.c",
             "\xC3\xA9"
             "eyJa.eyJb.c"},
        Case{"stripe_live", "k=sk_live_abc123", "k=[REDACTED:stripe-secret-live]"},
        Case{"stripe_test", "sk_test_Z9", "[REDACTED:stripe-secret-test]"},
        Case{"stripe_restricted_live", "rk_live_a", "[REDACTED:stripe-restricted-live]"},
        Case{"stripe_restricted_test", "rk_test_a", "[REDACTED:stripe-restricted-test]"},
        Case{"stripe_webhook", "whsec_abc", "[REDACTED:stripe-webhook]"},
        Case{"supabase", "sb_secret_a-b_c", "[REDACTED:supabase-service]"},
        Case{"anthropic_before_openai", "key sk-ant-api03-xyz_1", "key [REDACTED:anthropic]"},
        Case{"openai_project", "sk-proj-abc", "[REDACTED:openai-project]"},
        Case{"openai_legacy", "sk-abcdef", "[REDACTED:openai-legacy]"},
        Case{"github_kinds", "ghp_a gho_b ghu_c ghs_d ghr_e",
             "[REDACTED:github] [REDACTED:github] [REDACTED:github] [REDACTED:github] [REDACTED:github]"},
        Case{"aws_access", "AKIAABCDEFGHIJKL", "[REDACTED:aws-access]"},
        Case{"aws_access_too_short", "AKIAABCDEFGHIJK", "AKIAABCDEFGHIJK"},
        Case{"aws_secret", "AWS_SECRET_ACCESS_KEY = wJalr/XUtn\"x", "[REDACTED:aws-secret]\"x"},
        Case{"password_comma_stays", "password=hunter2,next", "[REDACTED:password],next"},
        Case{"password_brace_stays", "{Password: abc}", "{[REDACTED:password]}"},
        Case{"password_long_s_folds", "pa\xC5\xBF\xC5\xBFword: x", "[REDACTED:password]"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Email, RedactRules,
                         ::testing::Values(Case{"in_sentence", "mail jane.doe+x@example.co.uk now",
                                                "mail [REDACTED:email] now"},
                                           Case{"percent_at", "u=jane%40example.com&x", "u=[REDACTED:email]&x"},
                                           Case{"percent_local", "a%2Eb@ex.io", "[REDACTED:email]"},
                                           Case{"one_letter_tld_stays", "a@b.c", "a@b.c"},
                                           Case{"home_path_untouched", "/Users/alice/x", "/Users/alice/x"}),
                         [](const auto& info) { return std::string(info.param.name); });

class HomeRules : public ::testing::TestWithParam<Case> {};

TEST_P(HomeRules, Scrub) { EXPECT_EQ(scrub_home_paths_with(GetParam().input, nullptr), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Generic, HomeRules,
    ::testing::Values(
        Case{"unix_users", "/Users/alice/x", "[home]/x"}, Case{"unix_home", "at /home/bob/.cache", "at [home]/.cache"},
        Case{"library_then_unix", "/Users/alice/Library/Logs/x", "[home]/Library/Logs/x"},
        Case{"library_other_root", "/var/root/Library/Caches/x", "/var/[home]/Library/Caches/x"},
        Case{"blank_name_with_closer", "/Users/Alice Smith/Documents/x", "[home]/Documents/x"},
        Case{"blank_name_quoted", "\"/Users/Alice Smith\"", "\"[home]\""},
        Case{"blank_name_at_end", "/Users/Alice Smith", "[home] Smith"},
        Case{"shared_unix", "/Users/Shared/x", "/Users/Shared/x"},
        Case{"shared_windows", "C:\\Users\\Public\\Documents", "C:\\Users\\Public\\Documents"},
        Case{"shared_windows_blank", "C:/Users/Default User/x", "C:/Users/Default User/x"},
        Case{"windows_profile", "C:\\Users\\bob\\x", "[home]\\x"},
        Case{"json_escaped_appdata", "C:\\\\Users\\\\bob\\\\AppData\\\\Local\\\\x", "[home]\\\\AppData\\\\Local\\\\x"},
        Case{"percent_unix", "file%3A%2F%2F%2FUsers%2Falice%2Fx", "file%3A%2F%2F[home]%2Fx"},
        Case{"percent_windows", "c%3A%5CUsers%5Cbob%5Cx", "[home]%5Cx"},
        Case{"after_letter_stays", "https://example.com/Users/alice/x", "https://example.com/Users/alice/x"},
        Case{"adjacent_paths_second_pass", "/home/a,/home/b", "[home],[home]"},
        Case{"apostrophe_name", "/Users/O'Neil/x", "[home]/x"},
        Case{"non_ascii_name", "/home/j\xC3\xBCrgen/x", "[home]/x"},
        Case{"appdata_roaming", "x=D:/Users/eve/AppData/Roaming/app", "x=[home]/AppData/Roaming/app"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UrlSecrets, UserInfoAndQueryOfAUrlWithASchemeAreReplaced) {
  struct Case {
    const char* name;
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {"query", "GET https://api.example.com/v1/x?key=abc&b=2 done",
       "GET https://api.example.com/v1/x?[REDACTED:query] done"},
      {"user_info", "proxy http://bob:hunter2@proxy.local:3128/ up",
       "proxy http://[REDACTED:userinfo]@proxy.local:3128/ up"},
      {"both_keep_fragment", "wss://u:p@h.io/s?token=t#frag", "wss://[REDACTED:userinfo]@h.io/s?[REDACTED:query]#frag"},
      {"in_json", R"({"url":"https://mcp.example.com/mcp?exaApiKey=k1","b":"http://x/?q=1"})",
       R"({"url":"https://mcp.example.com/mcp?[REDACTED:query]","b":"http://x/?[REDACTED:query]"})"},
      {"at_in_path_is_not_user_info", "https://h.io/@user/repo", "https://h.io/@user/repo"},
      {"no_scheme_stays", "POST /v1/checkpoints/history?project=p1 took 3 ms",
       "POST /v1/checkpoints/history?project=p1 took 3 ms"},
      {"empty_query_stays", "http://h.io/?", "http://h.io/?"},
      {"plain_url_stays", "see https://example.com/docs#x", "see https://example.com/docs#x"},
      {"no_scheme_before_separator", "odd ://h?x=1 text", "odd ://h?x=1 text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_url_secrets(c.input), c.expected) << c.name;
  }
}

TEST(HomeRuleSources, KeepTheirWrittenLengths) {
  const std::size_t lengths[] = {107, 104, 361, 70, 1052, 1052, 43};
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(home_rule_source(i).size(), lengths[i]) << i;
}

TEST(LocalHomeRule, ScrubsOwnHomeInEveryForm) {
  auto home = LocalHome::from_home("/Users/jane.doe");
  ASSERT_TRUE(home.has_value());
  const Case cases[] = {
      {"lower_case", "/users/jane.doe/x", "[home]/x"},
      {"trailing_dot_at_end", "/Users/JANE.DOE.", "[home]."},
      {"longer_name_left_to_generic", "/Users/jane.doe2/x", "[home]/x"},
      {"percent_encoded", "C%3A%2FUsers%2Fjane.doe%2Fx", "[home]%2Fx"},
      {"backslashes", "C:\\Users\\jane.doe\\x", "[home]\\x"},
      {"json_escaped", "p=\\\\Users\\\\jane.doe\\\\x", "p=[home]\\\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_home_paths_with(c.input, &*home), c.expected) << c.name;
}

TEST(LocalHomeRule, NotBuiltForUnusableFolders) {
  EXPECT_FALSE(LocalHome::from_home("C:\\ab").has_value());
  EXPECT_FALSE(LocalHome::from_home("/home/a").has_value());
  EXPECT_FALSE(LocalHome::from_home("/").has_value());
  EXPECT_TRUE(LocalHome::from_home("/home/ab").has_value());
}

TEST(LocalHomeRule, SegmentsWithMetaAndNonAsciiCharacters) {
  EXPECT_EQ(literal_or_encoded("a.b"), "a\\.b");
  EXPECT_EQ(literal_or_encoded("a b"), "a(?: |%20)b");
  EXPECT_EQ(literal_or_encoded("\xC3\xBC"), "(?:\xC3\xBC|%C3%BC)");
  EXPECT_EQ(literal_or_encoded(""), "");
  auto home = LocalHome::from_home("/home/j\xC3\xBCrgen (x)");
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(home->apply("p=%2Fhome%2Fj%C3%BCrgen%20%28x%29%2Ff"), "p=[home]%2Ff");
}

TEST(LocalHomeRule, FromEnvironmentReadsHome) {
  test_support::EnvOverride env("HOME", "/home/tester");
  auto home = LocalHome::from_environment();
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(home->apply("/HOME/Tester/x"), "[home]/x");
}

TEST(SharedProfile, TrimsAndLowerCases) {
  EXPECT_TRUE(is_shared_profile(" All Users\xE3\x80\x80"));
  EXPECT_TRUE(is_shared_profile("PUBLIC"));
  EXPECT_FALSE(is_shared_profile("publics"));
}

TEST(Utf8Tail, CutsOnCharacterBoundaries) {
  std::string text =
      "ab\xC3\xA9"
      "cd";  // é spans bytes 2..3
  auto t = utf8_tail(text, 3);
  EXPECT_EQ(t.tail, "cd");  // cut inside é moves forward
  EXPECT_TRUE(t.cut);
  t = utf8_tail(text, 4);
  EXPECT_EQ(t.tail,
            "\xC3\xA9"
            "cd");
  t = utf8_tail(text, 100);
  EXPECT_EQ(t.tail, text);
  EXPECT_FALSE(t.cut);
  EXPECT_EQ(drop_cut_first_line("part\nwhole", true), "whole");
  EXPECT_EQ(drop_cut_first_line("part", true), "");
  EXPECT_EQ(drop_cut_first_line("part", false), "part");
}

TEST(RedactedUtf8Tail, BoundsAndRedacts) {
  EXPECT_FALSE(redacted_utf8_tail("", 10).has_value());
  std::string hundred(90, 'x');
  hundred += " a@bb.com";
  EXPECT_EQ(*redacted_utf8_tail(hundred, 1000), std::string(90, 'x') + " [REDACTED:email]");
  // A replacement longer than the input still respects the limit.
  auto r = redacted_utf8_tail("a@bb.cc", 10);
  ASSERT_TRUE(r.has_value());
  EXPECT_LE(r->size(), 10u);
}

// A 108-character Anthropic key.
std::string anthropic_key() {
  std::string key = "sk-ant-api03-";
  for (std::size_t i = 0; key.size() < 108; ++i) key += "Ab3_x-Q9"[i % 8];
  return key;
}

struct TailCase {
  const char* name;
  std::string text;
  std::size_t tail_from;  // where the cut falls; npos: the text is kept whole
  bool truncated;         // the reader already cut it
  std::string expected;
};

void PrintTo(const TailCase& c, std::ostream* os) { *os << c.name; }

class RedactedTailAcrossTheCut : public ::testing::TestWithParam<TailCase> {};

// Whatever the cut leaves of a secret whose start it took never goes out:
// the tail starts where no such rest can reach.
TEST_P(RedactedTailAcrossTheCut, SendsNothingOfASecretTheCutSplit) {
  const TailCase& c = GetParam();
  const std::size_t limit = c.tail_from == std::string::npos ? c.text.size() + 100 : c.text.size() - c.tail_from;
  auto r = redacted_utf8_tail(c.text, limit, c.truncated);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, c.expected);
  // No piece of the key, however short, is left.
  const std::string key = anthropic_key();
  EXPECT_EQ(r->find(key.substr(key.size() - 20)), std::string::npos) << *r;
}

const std::string kKeyLine = "key=" + anthropic_key() + " more words\n";

INSTANTIATE_TEST_SUITE_P(
    Tails, RedactedTailAcrossTheCut,
    ::testing::Values(
        TailCase{"key_across_the_cut", "first " + kKeyLine + "next from a@bb.com\n", 6 + 4 + 46, false,
                 "next from [REDACTED:email]\n"},
        TailCase{"key_across_the_cut_of_the_reader", kKeyLine.substr(50) + "kept sk-ant-x\n", std::string::npos, true,
                 "kept [REDACTED:anthropic]\n"},
        TailCase{"no_line_feed_drops_the_partial_word", std::string(20, 'x') + anthropic_key() + " after words",
                 20 + 46, false, "after words"},
        TailCase{"no_line_feed_nor_white_space_leaves_nothing", std::string(20, 'x') + anthropic_key(), 20 + 46, false,
                 ""},
        TailCase{"bearer_split_in_its_header_name", "GET / Authorization: Bearer " + anthropic_key() + " rest",
                 std::string("GET / Author").size(), false, " rest"},
        TailCase{"bearer_split_in_its_scheme", "Authorization: Bearer " + anthropic_key() + " rest",
                 std::string("Authorization: Bea").size(), false, " rest"},
        TailCase{"password_split_before_a_value_on_the_next_line", "password:\n  " + anthropic_key() + "\nnext\n", 4,
                 false, "\nnext\n"},
        TailCase{"aws_secret_split_in_its_key", "aws_secret_access_key = " + anthropic_key() + " tail",
                 std::string("aws_secret_acc").size(), false, " tail"},
        TailCase{"private_key_whose_begin_marker_was_cut",
                 "-----BEGIN RSA PRIVATE KEY-----\nMIIEbody1\n" + anthropic_key() +
                     "\n-----END RSA PRIVATE KEY-----\nafter\n",
                 std::string("-----BEGIN RSA PRI").size(), false, "\nafter\n"},
        TailCase{"whole_private_key_after_the_cut",
                 "partial\n-----BEGIN PRIVATE KEY-----\n" + anthropic_key() + "\n-----END PRIVATE KEY-----\nafter", 3,
                 false, "[REDACTED:private-key]\nafter"},
        TailCase{"uncut_text_is_redacted_whole", "Authorization: Bearer " + anthropic_key() + " x", std::string::npos,
                 false, "[REDACTED:bearer] x"}),
    [](const ::testing::TestParamInfo<TailCase>& info) { return std::string(info.param.name); });

TEST(RedactedJsonlTail, RedactsStringValuesAndSortsKeys) {
  std::string text = "partial line\n{\"z\":1,\"a\":\"eyJa.eyJb.c\",\"n\":1.5}\r\nnot json sk-abc\n";
  auto r = redacted_credentials_jsonl_tail(text, 1000, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "{\"a\":\"[REDACTED:jwt]\",\"n\":1.5,\"z\":1}\nnot json [REDACTED:openai-legacy]\n");
  EXPECT_FALSE(redacted_credentials_jsonl_tail("no line feed", 1000, true).has_value());
  EXPECT_FALSE(redacted_credentials_jsonl_tail("", 1000, false).has_value());
  // E-mail addresses are not touched here.
  EXPECT_EQ(*redacted_credentials_jsonl_tail("{\"e\":\"a@bb.com\"}", 1000, false), "{\"e\":\"a@bb.com\"}");
}

TEST(EditJsonStrings, TouchesValuesNotKeys) {
  auto v = nlohmann::json::parse(R"({"sk-key":["sk-a",{"x":"sk-b"}],"n":3,"b":true,"z":null})");
  edit_json_strings(v, [](std::string_view s) { return redact_credentials_only(s); });
  EXPECT_EQ(v.dump(),
            R"({"b":true,"n":3,"sk-key":["[REDACTED:openai-legacy]",{"x":"[REDACTED:openai-legacy]"}],"z":null})");
}

TEST(Utf8, InvalidInputNeverBreaksRedaction) {
  EXPECT_EQ(redact("\xFF sk-abc"), "\xEF\xBF\xBD [REDACTED:openai-legacy]");
}

// Each rule's hardest input ends, and a credential after it is still taken
// out: when the engine gives up on a line, that line is replaced, never passed
// through. How long each takes is measured in the redaction benchmark.
TEST(RedactionWorstCase, HostileInputNeverLetsACredentialThrough) {
  auto home = LocalHome::from_home("/home/tester");
  for (const auto& hostile : test_support::redaction_worst_cases()) {
    std::string r = scrub_home_paths_with(redact(hostile + "\nsk-live0123456789abcdef\n"), &*home);
    EXPECT_EQ(r.find("sk-live0123456789abcdef"), std::string::npos) << hostile.substr(0, 40);
  }
}

TEST(RedactionWorstCase, LimitReplacesTheLine) {
  // Nested repetition with no closer: the engine runs out of stack or steps on
  // the long line, which is then replaced whole, while other lines survive.
  std::string line = "/home/";
  for (int i = 0; i < 400000; ++i) line += "a ";
  std::string text = "keep this\n" + line + "\nand this /home/bob/x";
  std::string r = scrub_home_paths_with(text, nullptr);
  EXPECT_TRUE(r == "keep this\n[REDACTED:line]\nand this [home]/x") << r.size() << " " << r.substr(0, 60);
}

}  // namespace
}  // namespace app_lib::core::logging::redact
