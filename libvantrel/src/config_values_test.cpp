// Single configuration values: unsigned numbers under each rule set, and
// logger levels by the block's and the host's words.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include <vantrel/config_values.h>

namespace {

using nlohmann::json;

// Each row states both answers for one value: 1000.9 gives 1000 when truncating but nothing when
// only whole numbers count, while 1000.0 gives 1000 under both. Negative numbers, strings,
// booleans and null give no value either way.
TEST(ReadUnsigned, EachRuleSetTakesFractionsAndRangeItsOwnWay) {
  // The double 18446744073709551616.0 is 2^64, one past this limit, so its row pins saturation
  // right at the edge.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const struct {
    json value;
    std::optional<uint64_t> truncated;  // kTruncateAndSaturate
    std::optional<uint64_t> whole;      // kWholeNumbersOnly
  } cases[] = {
      {json(0), 0, 0},
      {json(kMax), kMax, kMax},
      {json(-1), std::nullopt, std::nullopt},
      {json(-0.5), std::nullopt, std::nullopt},
      {json(1000.9), 1000, std::nullopt},
      {json(1000.0), 1000, 1000},
      {json(1e300), kMax, std::nullopt},
      {json(18446744073709551616.0), kMax, std::nullopt},
      {json("5"), std::nullopt, std::nullopt},
      {json(true), std::nullopt, std::nullopt},
      {json(), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Streaming the value names the failing row, since the loop shares one line.
    EXPECT_EQ(vtr::read_unsigned(c.value, vtr::kTruncateAndSaturate), c.truncated) << c.value;
    EXPECT_EQ(vtr::read_unsigned(c.value, vtr::kWholeNumbersOnly), c.whole) << c.value;
  }
}

// The two name tables differ in word and case, and a word from the wrong table gives kLevelOff.
TEST(LogLevelNamed, BlocksSayErrAndTheHostSaysError) {
  EXPECT_EQ(vtr::log_level_named("ERR", vtr::kBlockLevelNames), vtlog::kLevelError);
  EXPECT_EQ(vtr::log_level_named("error", vtr::kBlockLevelNames), vtlog::kLevelOff);
  EXPECT_EQ(vtr::log_level_named("Error", vtr::kHostLevelNames), vtlog::kLevelError);
  EXPECT_EQ(vtr::log_level_named("err", vtr::kHostLevelNames), vtlog::kLevelOff);
  EXPECT_EQ(vtr::log_level_named("Critical", vtr::kHostLevelNames), vtlog::kLevelCritical);
}

}  // namespace
