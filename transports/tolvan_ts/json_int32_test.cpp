// Reading JSON numbers as 32-bit integers: the edges of the range and the
// two ways with a fraction.
#include "json_int32.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using tolvan_ts::Fraction;
using tolvan_ts::json_to_int32;

// One JSON text and what it reads as in each mode; nullopt means refused.
struct Case {
  const char* json;
  std::optional<int32_t> cut_off;  // with Fraction::kCutOff
  std::optional<int32_t> refused;  // with Fraction::kRefused
};

// The rows sit on and just past both ends of the range. 2147483647.5 and -2147483648.9 read with
// kCutOff only because truncation comes before the range check, and -0.5 truncates to negative
// zero, which converts to 0.
const Case kCases[] = {
    {"0", 0, 0},
    {"2147483647", 2147483647, 2147483647},
    {"2147483648", std::nullopt, std::nullopt},
    {"-2147483648", -2147483648, -2147483648},
    {"-2147483649", std::nullopt, std::nullopt},
    {"18446744073709551615", std::nullopt, std::nullopt},
    {"-9223372036854775808", std::nullopt, std::nullopt},
    {"200.0", 200, 200},
    {"1e3", 1000, 1000},
    {"202.5", 202, std::nullopt},
    {"-0.5", 0, std::nullopt},
    {"2147483647.5", 2147483647, std::nullopt},
    {"-2147483648.9", -2147483648, std::nullopt},
    {"2147483648.0", std::nullopt, std::nullopt},
    {"1e300", std::nullopt, std::nullopt},
    {"\"200\"", std::nullopt, std::nullopt},
    {"null", std::nullopt, std::nullopt},
    {"[200]", std::nullopt, std::nullopt},
};

TEST(JsonToInt32, ReadsWhatFitsAndRefusesTheRestWithoutConverting) {
  for (const Case& c : kCases) {
    // Parsing lets the library choose the stored type: 200 is unsigned, -2147483648 signed and 1e3
    // floating, so the rows reach each numeric branch.
    const nlohmann::json value = nlohmann::json::parse(c.json);
    EXPECT_EQ(json_to_int32(value, Fraction::kCutOff), c.cut_off) << c.json;
    EXPECT_EQ(json_to_int32(value, Fraction::kRefused), c.refused) << c.json;
  }
}

}  // namespace
