/*
 * Checks key merging, both request parsers and the register, read and unregister cycle against a
 * fresh AppState. The first three tests run tables of named cases without a runtime; the last one
 * drives the coroutines on a runtime of its own.
 */
#include "src/core/server/remote_provider_commands.h"

#include <gtest/gtest.h>

namespace app_lib::core::server::remote_provider_commands {
namespace {

using nlohmann::json;

// Each row gives the two inputs and the exact list expected, order included. In the row with tabs,
// "  " is dropped and "\tk2\n" becomes "k2", so the list starts with "k2". "A" and "a" both stay
// because keys are compared by case.
TEST(ProviderConfigs, KeysAreMergedTrimmedAndDeduplicated) {
  struct Case {
    const char* name;
    std::optional<std::string> api_key;
    std::vector<std::string> api_keys;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"key repeated in the list with spaces", "k1", {" k1 ", "k2"}, {"k1", "k2"}},
      {"no key, the list's first non-blank", std::nullopt, {"  ", "\tk2\n", "k3"}, {"k2", "k3"}},
      {"blank key", "   ", {"k2"}, {"k2"}},
      {"nothing usable", "", {" ", ""}, {}},
      {"repeats inside the list", std::nullopt, {"a", "b", "a", " b"}, {"a", "b"}},
      {"case matters", "A", {"a"}, {"A", "a"}},
      {"Unicode white space", "\u00a0k1\u3000", {"k1", "\u2003k2"}, {"k1", "k2"}},
      {"nothing at all", std::nullopt, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_register_api_keys(c.api_key, c.api_keys), c.want) << c.name;
}

// The first row also carries the unknown members "x" and "other", which must not cause a refusal.
// "header without value" repeats nothing: it gets past the duplicate check and fails in
// parse_register_request, which shows that the text reader runs both stages.
TEST(ProviderConfigs, TheTextReaderRefusesARepeatedMember) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"plain", R"({"provider":"p","custom_headers":[{"header":"h","value":"v","x":1}],"models":["m"],"other":1})",
       true},
      {"provider twice", R"({"provider":"p","provider":"q","custom_headers":[],"models":[]})", false},
      {"header value twice",
       R"({"provider":"p","custom_headers":[{"header":"h","value":"v","value":"w"}],"models":[]})", false},
      {"header without value", R"({"provider":"p","custom_headers":[{"header":"h"}],"models":[]})", false},
      {"not JSON", R"({"provider":)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_register_request_text(c.text).has_value(), c.ok) << c.name;
}

// The expected error is a fragment searched for in the message, so a row can pin the whole phrase
// or just the member's name. The two rows with nulls mark a difference to keep: null is accepted
// for api_key and base_url but refused for api_keys.
TEST(ProviderConfigs, RequestsAreCheckedMemberByMember) {
  struct Case {
    const char* name;
    const char* request;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"minimal", R"({"provider":"p","custom_headers":[],"models":[]})", ""},
      {"null optionals", R"({"provider":"p","api_key":null,"base_url":null,"custom_headers":[],"models":[]})", ""},
      {"api_keys null", R"({"provider":"p","api_keys":null,"custom_headers":[],"models":[]})", "api_keys"},
      {"no custom_headers", R"({"provider":"p","models":[]})", "missing field `custom_headers`"},
      {"no models", R"({"provider":"p","custom_headers":[]})", "missing field `models`"},
      {"no provider", R"({"custom_headers":[],"models":[]})", "missing field `provider`"},
      {"header without value", R"({"provider":"p","custom_headers":[{"header":"h"}],"models":[]})",
       "missing field `value`"},
      {"model not a string", R"({"provider":"p","custom_headers":[],"models":[1]})", "models"},
      {"not an object", R"([])", "expected struct RegisterProviderRequest"},
  };
  for (const auto& c : cases) {
    auto r = parse_register_request(json::parse(c.request));
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      // A fatal assertion, because the next line reads r.error(), which exists only when parsing
      // failed.
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    }
  }
}

// The second request leaves out every optional member, so any key, URL, header or model still
// present afterwards would have leaked from the first.
TEST(ProviderConfigs, RegisteringTwiceReplacesEverything) {
  auto state = state::AppState::create();
  platform::async::Runtime rt = *platform::async::Runtime::create({.worker_threads = 1});
  auto first = parse_register_request(json::parse(
      R"({"provider":"p","api_key":" k1 ","api_keys":["k1","k2"],"base_url":"https://x","custom_headers":[{"header":"a","value":"b"}],"models":["m"]})"));
  auto second = parse_register_request(json::parse(R"({"provider":"p","custom_headers":[],"models":[]})"));
  // Both results are dereferenced further down, so the test stops here if either request was
  // refused.
  ASSERT_TRUE(first && second);
  auto run = [&](auto task) { return *rt.block_on(std::move(task)); };
  // Gathers five results in one array: the two stored configurations, the two unregister answers
  // and the final count. They are compared after block_on has returned.
  auto body = [](state::AppState& s, RegisterProviderRequest a,
                 RegisterProviderRequest b) -> boost::asio::awaitable<json> {
    co_await register_provider_config(s, std::move(a));
    auto one = co_await s.get_provider_config("p");
    json out = json::array();
    // Going through text turns the configuration into plain json, whose objects compare equal
    // whatever order their members were written in.
    out.push_back(json::parse(state::to_json(*one).dump()));
    co_await register_provider_config(s, std::move(b));
    auto two = co_await s.get_provider_config("p");
    out.push_back(json::parse(state::to_json(*two).dump()));
    auto removed = co_await unregister_provider_config(s, "p");
    // This name was not registered, so the answer must be false, in contrast to the removal of "p"
    // just before.
    auto again = co_await unregister_provider_config(s, "never");
    auto all = co_await s.list_provider_configs();
    out.push_back(removed);
    out.push_back(again);
    out.push_back(all.size());
    co_return out;
  };
  json out = run(body(state, *first, *second));
  // " k1 " is trimmed and the "k1" in the list is then a repeat, which leaves two keys, the first
  // of them also as api_key.
  EXPECT_EQ(out[0], json::parse(R"({"provider":"p","api_key":"k1","api_keys":["k1","k2"],"base_url":"https://x",
                                   "custom_headers":[{"header":"a","value":"b"}],"models":["m"]})"));
  EXPECT_EQ(out[1], json::parse(R"({"provider":"p","api_key":null,"api_keys":[],"base_url":null,
                                   "custom_headers":[],"models":[]})"));
  EXPECT_EQ(out[2], true);
  EXPECT_EQ(out[3], false);
  EXPECT_EQ(out[4], 0);
}

}  // namespace
}  // namespace app_lib::core::server::remote_provider_commands
