/*
 * Checks the reader of the dialog options through its text entry point, with one call on a parsed
 * value. The accepted forms are compared as whole records by operator==, and the refused ones run
 * as a parameterised table that compares the full error text.
 */
#include "src/core/filesystem/models.h"

#include <gtest/gtest.h>

namespace app_lib::core::filesystem::models {
namespace {

// null and {} are told apart: the first gives no record, the second a record with no member set.
// value() throws on an error result, which fails the test.
TEST(DialogOpenOptions, AbsentNullOrEmptyMeanNothingGiven) {
  EXPECT_EQ(parse_dialog_open_options("null").value(), std::nullopt);
  EXPECT_EQ(parse_dialog_open_options("{}").value(), DialogOpenOptions{});
  EXPECT_EQ(
      parse_dialog_open_options(R"({"multiple":null,"directory":null,"defaultPath":null,"filters":null})").value(),
      DialogOpenOptions{});
  EXPECT_EQ(dialog_open_options_from_json(nullptr).value(), std::nullopt);
}

TEST(DialogOpenOptions, ObjectAndArrayFormsReadTheSameRecord) {
  const DialogOpenOptions expected{
      .multiple = true,
      .directory = false,
      .default_path = "/home/u",
      .filters = std::vector<DialogFilter>{{"Images", {"png", "jpg"}}, {"Blend", {"blend"}}}};
  // The object text also carries an unknown member, which is ignored, and writes its second filter
  // as an array, so both forms may be mixed in one record.
  EXPECT_EQ(parse_dialog_open_options(
                R"({"multiple":true,"directory":false,"defaultPath":"/home/u","title":"ignored",
                    "filters":[{"name":"Images","extensions":["png","jpg"]},["Blend",["blend"]]]})")
                .value(),
            expected);
  EXPECT_EQ(
      parse_dialog_open_options(R"([true,false,"/home/u",[["Images",["png","jpg"]],["Blend",["blend"]]]])").value(),
      expected);
}

// name becomes part of the test's name, so it has to be unique and made of letters, digits and
// underscores.
struct Refusal {
  std::string name;
  std::string text;
  std::string error;
};

class DialogOpenOptionsRefused : public testing::TestWithParam<Refusal> {};

TEST_P(DialogOpenOptionsRefused, WithTheReadersText) {
  auto r = parse_dialog_open_options(GetParam().text);
  // Stops here on an accepted text, because error() needs a result without a value.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DialogOpenOptionsRefused,
    testing::Values(Refusal{"wrong_type", R"({"multiple":"yes"})", "invalid type: string \"yes\", expected a boolean"},
                    Refusal{"duplicate_member", R"({"multiple":true,"multiple":false})", "duplicate field `multiple`"},
                    Refusal{"duplicate_in_filter", R"({"filters":[{"name":"a","name":"b","extensions":[]}]})",
                            "duplicate field `name`"},
                    Refusal{"filter_without_extensions", R"({"filters":[{"name":"Images"}]})",
                            "missing field `extensions`"},
                    Refusal{"filter_without_name", R"({"filters":[{"extensions":["png"]}]})", "missing field `name`"},
                    Refusal{"short_array", R"([true,false,"/x"])",
                            "invalid length 3, expected struct DialogOpenOptions with 4 elements"},
                    Refusal{"long_filter_array", R"({"filters":[["a",["b"],1]]})",
                            "invalid length 3, expected struct DialogFilter with 2 elements"},
                    Refusal{"not_a_record", R"("x")", "invalid type: string \"x\", expected struct DialogOpenOptions"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace app_lib::core::filesystem::models
