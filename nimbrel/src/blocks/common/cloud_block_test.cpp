// The shared readings of the cloud blocks: the disk budget under each
// block's rules, and block names that cannot be one directory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "cloud_block.h"

namespace {

using nlohmann::json;
using testing::HasSubstr;

// As the time-series block reads it: numbers only.
constexpr cloudblock::StoreSizeRules kNumbersOnly = {"Time Series", false,
                                                     " must be a positive value", nullptr};
// As the Ostrane block reads it: as the block accessors read an integer.
constexpr cloudblock::StoreSizeRules kAsAccessor = {"Ostrane", true, " must not be negative",
                                                    " must be a positive, non-zero value"};

// One row of the table: a configuration fragment, the rules to read it under, and the expected
// outcome. A row with an error leaves size at 0, which the test does not compare.
struct StoreSizeCase {
  const char* store_forward;
  const cloudblock::StoreSizeRules* rules;
  uint64_t size;      // when accepted
  const char* error;  // null: accepted
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StoreSizeCase; a failing row then shows its block and JSON instead of raw bytes.
void PrintTo(const StoreSizeCase& c, std::ostream* out) {
  *out << c.rules->block_kind << " " << c.store_forward;
}

class StoreSizeTest : public testing::TestWithParam<StoreSizeCase> {};

TEST_P(StoreSizeTest, IsReadUnderTheBlocksRules) {
  const StoreSizeCase& c = GetParam();
  if (c.error == nullptr) {
    EXPECT_EQ(cloudblock::read_max_store_size(json::parse(c.store_forward), "blk", *c.rules),
              c.size);
    return;
  }
  // Wrong sizes throw std::invalid_argument and wrong units std::runtime_error, so the catch takes
  // their common base and only the text tells the refusals apart. FAIL returns from the test, so a
  // missing exception is reported here.
  try {
    cloudblock::read_max_store_size(json::parse(c.store_forward), "blk", *c.rules);
    FAIL() << "accepted";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr(c.error));
  }
}

// Pairs of rows give the same JSON to both rule sets to pin where they part. 1e30 saturates at the
// unsigned 64-bit maximum for numbers only, but at LLONG_MAX for the accessor reading. With only
// the units "KB" given, the size reads as 0: without a zero_problem it reaches the units check,
// which quotes the lowered "kb", while with one the zero is refused first.
INSTANTIATE_TEST_SUITE_P(
    Budgets, StoreSizeTest,
    testing::Values(
        StoreSizeCase{R"({"max_store_size": 1000.9})", &kNumbersOnly, 1000, nullptr},
        StoreSizeCase{R"({"max_store_size": 1000.9})", &kAsAccessor, 1000, nullptr},
        StoreSizeCase{R"({"max_store_size": true})", &kNumbersOnly, 0,
                      "store_forward.max_store_size: type must be number, but is boolean"},
        StoreSizeCase{R"({"max_store_size": true})", &kAsAccessor, 1, nullptr},
        StoreSizeCase{R"({"max_store_size": -1})", &kNumbersOnly, 0,
                      "store_forward.max_store_size must be a positive value"},
        StoreSizeCase{R"({"max_store_size": -1})", &kAsAccessor, 0,
                      "store_forward.max_store_size must not be negative"},
        StoreSizeCase{R"({"max_store_size": 1e30})", &kNumbersOnly,
                      std::numeric_limits<uint64_t>::max(), nullptr},
        StoreSizeCase{R"({"max_store_size": 1e30})", &kAsAccessor, static_cast<uint64_t>(LLONG_MAX),
                      nullptr},
        // A size of 0 passes to the caller, or is refused before the units.
        StoreSizeCase{R"({"max_store_size_units": "KB"})", &kNumbersOnly, 0,
                      "when passed to the Time Series block. Actual value in \"blk\" block: "
                      "\"kb\""},
        StoreSizeCase{R"({"max_store_size_units": "KB"})", &kAsAccessor, 0,
                      "store_forward.max_store_size must be a positive, non-zero value"},
        StoreSizeCase{R"({"max_store_size": 5, "max_store_size_units": "MB"})", &kAsAccessor, 0,
                      "when passed to the Ostrane block"},
        StoreSizeCase{R"({"max_store_size": 5, "max_store_size_units": "b"})", &kAsAccessor, 5,
                      nullptr}));

TEST(BlockNameTest, EachRuleRefusesWithItsOwnText) {
  using cloudblock::BlockNameRule;
  // Three bytes: the hex escape ends at z because z is no hex digit; a letter from a to f there
  // would be absorbed into the escape.
  const std::string control("a\x01z");
  EXPECT_NO_THROW(cloudblock::check_block_name(control, BlockNameRule::kPlain));
  try {
    cloudblock::check_block_name(control, BlockNameRule::kExplained);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    // The whole text is compared, so the escaped byte and the reason after the colon are both
    // fixed.
    EXPECT_STREQ(e.what(),
                 "Block name \"a\\x01z\" cannot name a store-and-forward directory: it holds a "
                 "control character");
  }
  try {
    cloudblock::check_block_name("a/b", BlockNameRule::kPlain);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    // The plain rule refuses the slash too, but its text ends without a reason.
    EXPECT_STREQ(e.what(), "Block name \"a/b\" cannot name a store-and-forward directory");
  }
  EXPECT_EQ(cloudblock::store_forward_dir("/data", "ts"), "/data/ts/store-forward");
}

}  // namespace
