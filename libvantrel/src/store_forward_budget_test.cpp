// The store-and-forward disk budget with chosen free-space figures: shares,
// the 95 % cap, the 1.5 GiB hold-back, percent parsing, and every log line.
#include "store_forward_budget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <vantrel/vantrel.h>

namespace vtr {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The difference of the two, 9126805504, is the container's space in most of the tests.
constexpr std::uint64_t kTenGiB = 10737418240;
constexpr std::uint64_t kHoldBack = 1610612736;

const std::string kHoldBackWarning =
    "warning ZAVT may use up to 1.5 GB of disk space by default, but the total disk space on this "
    "device is not greater than that. This container's disk usage may collide with ZAVT's usage.";

std::string container_line(std::uint64_t bytes) {
  return "info Total disk space available to this container: " + std::to_string(bytes) + " B";
}

std::string default_line(const std::string& block) {
  return "info Store forward percent for block \"" + block + "\" unspecified. Defaulting to 10%";
}

// Runs the budget over a "blocks" object with a logger that records
// "<level> <message>" lines.
class BudgetTest : public ::testing::Test {
 protected:
  // The logger is registered under a name made from the test's name because share looks it up by
  // name, and spdlog refuses to register a name twice. The pattern leaves out time and logger name
  // so that whole lines can be compared, and the trace level lets the info lines through.
  void SetUp() override {
    logger_name_ =
        std::string("budget-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    auto logger = std::make_shared<spdlog::logger>(
        logger_name_, std::make_shared<spdlog::sinks::ostream_sink_st>(output_));
    logger->set_pattern("%l %v");
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
  }
  // The sink refers to output_, so the registry must let go of the logger before the fixture is
  // destroyed.
  void TearDown() override { spdlog::drop(logger_name_); }

  void share(json* blocks, std::uint64_t available) {
    share_store_forward_budget(
        blocks, [available] { return available; }, vtlog::get_log_safe(logger_name_.c_str()));
  }

  // Works on a copy of the text, so calling it does not use up what was logged.
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(output_.str());
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }

  // Takes any JSON value, not just an object, so that tests can also build blocks that should be
  // passed over.
  static json block(json store_forward) {
    return {{"type", "probe"}, {"config", {{"store_forward", std::move(store_forward)}}}};
  }
  // at() throws on a missing key, where operator[] on a mutable object would insert a null.
  static json size_of(const json& blocks, const std::string& name) {
    return blocks.at(name).at("config").at("store_forward").at("max_store_size");
  }

  std::ostringstream output_;
  std::string logger_name_;
};

// 10 percent of 9126805504 is 912680550.4, cut to 912680550. The block's other settings have to
// survive the write.
TEST_F(BudgetTest, TenPercentOfTenGiBLessTheHoldBack) {
  json blocks = {{"sf", block({{"max_store_percent", 10}, {"own_setting", "kept"}})}};
  share(&blocks, kTenGiB);

  EXPECT_THAT(lines(), ElementsAre(container_line(9126805504)));
  const json& store_forward = blocks["sf"]["config"]["store_forward"];
  EXPECT_EQ(store_forward, json({{"max_store_percent", 10},
                                 {"own_setting", "kept"},
                                 {"max_store_size", 912680550u},
                                 {"max_store_size_units", "B"}}));
  // Needed on top of the comparison above, because the JSON library treats signed and unsigned
  // numbers of equal value as equal.
  EXPECT_TRUE(store_forward["max_store_size"].is_number_unsigned());
}

TEST_F(BudgetTest, AbsentPercentDefaultsToTenAndIsLogged) {
  json blocks = {{"sf", block(json::object())}};
  share(&blocks, kTenGiB);

  // The default is reported while the blocks are being read, hence before the line about the
  // space.
  EXPECT_THAT(lines(), ElementsAre(default_line("sf"), container_line(9126805504)));
  EXPECT_EQ(size_of(blocks, "sf"), 912680550u);
}

TEST_F(BudgetTest, AsksAboveNinetyFivePercentAreScaledInProportion) {
  json blocks = {{"a", block({{"max_store_percent", 50}})},
                 {"b", block({{"max_store_percent", 50}})},
                 {"c", block({{"max_store_percent", 50}})}};
  share(&blocks, kTenGiB);

  const std::vector<std::string> expected = {
      container_line(9126805504),
      "warning Total store forward percent for blocks is larger than 95%. Reducing each "
      "proportionately",
      "warning Store forward size for block \"a\" reduced to 31.666667%",
      "warning Store forward size for block \"b\" reduced to 31.666667%",
      "warning Store forward size for block \"c\" reduced to 31.666667%",
  };
  EXPECT_THAT(lines(), ElementsAreArray(expected));
  // Uses the same order of operations as the code, so both round alike. The exact value is about
  // 2890155076.27; the literal below guards against an error shared by both formulas.
  const auto each = static_cast<std::uint64_t>(9126805504.0 * (50.0 / 150.0 * 95.0 / 100.0));
  for (const char* name : {"a", "b", "c"}) EXPECT_EQ(size_of(blocks, name), each) << name;
  EXPECT_EQ(each, 2890155076u);
}

// 90 + 5 sits right on the limit: no warning is logged and both blocks get their full ask.
TEST_F(BudgetTest, ExactlyNinetyFivePercentIsNotScaled) {
  json blocks = {{"a", block({{"max_store_percent", 90}})},
                 {"b", block({{"max_store_percent", 5}})}};
  share(&blocks, kTenGiB);

  EXPECT_THAT(lines(), ElementsAre(container_line(9126805504)));
  EXPECT_EQ(size_of(blocks, "a"), static_cast<std::uint64_t>(9126805504.0 * 0.9));
  EXPECT_EQ(size_of(blocks, "b"), static_cast<std::uint64_t>(9126805504.0 * 0.05));
}

// The first case is the boundary, where the space equals the hold-back: nothing is subtracted, and
// 10 percent of 1610612736 is 161061273.6, cut to 161061273. Zero space is not an error and gives
// a size of 0.
TEST_F(BudgetTest, SmallVolumeIsNotHeldBackAndSaysSo) {
  const struct {
    std::uint64_t available;
    std::uint64_t expected_size;
  } cases[] = {
      {kHoldBack, 161061273},
      {1000, 100},
      {0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.available);
    // The cases share one fixture, so the lines of the previous case have to be cleared.
    output_.str("");
    json blocks = {{"sf", block({{"max_store_percent", 10}})}};
    share(&blocks, c.available);

    EXPECT_THAT(lines(), ElementsAre(kHoldBackWarning,
                                     "info Total disk space available on device: " +
                                         std::to_string(c.available) + " B",
                                     container_line(c.available)));
    EXPECT_EQ(size_of(blocks, "sf"), c.expected_size);
  }
}

// The other side of that boundary: 1000 bytes remain after the hold-back, 10 percent of them is
// 100, and no warning appears.
TEST_F(BudgetTest, JustAboveTheHoldBackOnlyTheRestIsShared) {
  json blocks = {{"sf", block({{"max_store_percent", 10}})}};
  share(&blocks, kHoldBack + 1000);

  EXPECT_THAT(lines(), ElementsAre(container_line(1000)));
  EXPECT_EQ(size_of(blocks, "sf"), 100u);
}

// The limit applies to the sum even when it comes from one block: 100 / 100 * 95 leaves 95
// percent, or 8670465228.8 bytes before the cut.
TEST_F(BudgetTest, ASingleBlockAskingForEverythingGetsNinetyFivePercent) {
  json blocks = {{"sf", block({{"max_store_percent", 100}})}};
  share(&blocks, kTenGiB);

  EXPECT_THAT(lines(),
              ElementsAre(container_line(9126805504),
                          "warning Total store forward percent for blocks is larger than 95%. "
                          "Reducing each proportionately",
                          "warning Store forward size for block \"sf\" reduced to 95.000000%"));
  EXPECT_EQ(size_of(blocks, "sf"), 8670465228u);
}

// Blocks without the object are skipped before a default is chosen, so they neither change nor log
// a default line. The space is still reported.
TEST_F(BudgetTest, OnlyBlocksWithAStoreForwardObjectTakePart) {
  json blocks = {
      {"no_config", {{"type", "probe"}}},
      {"config_array", {{"type", "probe"}, {"config", json::array()}}},
      {"no_store_forward", {{"type", "probe"}, {"config", {{"x", 1}}}}},
      {"string_store_forward", block("big")},
      {"number_store_forward", block(5)},
      {"null_store_forward", block(nullptr)},
  };
  const json before = blocks;
  share(&blocks, kTenGiB);

  EXPECT_EQ(blocks, before);
  EXPECT_THAT(lines(), ElementsAre(container_line(9126805504)));
}

// A size and unit already present are overwritten, not used as input: 1 percent of the space is
// 91268055.04 bytes, whatever the 7 MB said.
TEST_F(BudgetTest, WrittenKeysReplaceThoseInTheFile) {
  json blocks = {
      {"sf",
       block({{"max_store_size", 7}, {"max_store_size_units", "MB"}, {"max_store_percent", 1}})}};
  share(&blocks, kTenGiB);

  EXPECT_EQ(blocks["sf"]["config"]["store_forward"], json({{"max_store_percent", 1},
                                                           {"max_store_size", 91268055u},
                                                           {"max_store_size_units", "B"}}));
}

TEST_F(BudgetTest, PercentagesAreReadAsWholeNumbersFromOneToAHundred) {
  const struct {
    json percent;
    std::uint64_t expected_size;
  } accepted[] = {
      {95, 8670465228}, {1, 91268055},         {json(12.9), 1095216660},
      {true, 91268055}, {json(1.0), 91268055}, {json(95.99), 8670465228},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.percent.dump());
    json blocks = {{"sf", block({{"max_store_percent", c.percent}})}};
    share(&blocks, kTenGiB);
    EXPECT_EQ(size_of(blocks, "sf"), c.expected_size);
  }
}

// a_ok is valid and comes first in name order, so a version that wrote while validating would have
// changed it already. No line is expected because both blocks state a percentage and the error
// comes before the space is logged.
TEST_F(BudgetTest, PercentagesOutOfRangeOrNotNumbersAreRejectedBeforeAnythingIsWritten) {
  const json rejected[] = {
      0,
      101,
      -5,
      false,
      json(0.99),
      json(-0.5),
      json(101.0),
      json(1e10),
      json(-1e300),
      json(4294967297u),  // would wrap to 1 as an int
      json(18446744073709551615u),
      json(-4294967295),  // would wrap to 1 as an int
      "50",
      nullptr,
      json::array({50}),
      json::object(),
  };
  for (const json& percent : rejected) {
    SCOPED_TRACE(percent.dump());
    output_.str("");
    json blocks = {{"a_ok", block({{"max_store_percent", 10}})},
                   {"b_bad", block({{"max_store_percent", percent}})}};
    const json before = blocks;
    try {
      share(&blocks, kTenGiB);
      // ADD_FAILURE does not leave the function as FAIL would, so the remaining values are still
      // tried.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "\"max_store_percent\" percentage must be an int in range (0-100]");
    }
    EXPECT_EQ(blocks, before);
    EXPECT_THAT(lines(), ElementsAre());
  }
}

// JSON objects iterate by sorted key, so "a" is met first although "b" is written first here. The
// two faults have different messages, which shows which one was reported.
TEST_F(BudgetTest, FirstBadBlockInNameOrderDecides) {
  json blocks = {{"b", block({{"max_store_percent", 0}})}, {"a", 5}};
  try {
    share(&blocks, kTenGiB);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Block \"a\" in config file must be of type object");
  }
}

// An empty object is valid input: nothing is added to it, and the space is reported as usual.
TEST_F(BudgetTest, SpaceIsQueriedAndLoggedAlsoWithoutBlocks) {
  json blocks = json::object();
  share(&blocks, kTenGiB);
  EXPECT_EQ(blocks, json::object());
  EXPECT_THAT(lines(), ElementsAre(container_line(9126805504)));
}

// The query throws a runtime_error, which must arrive as invalid_argument with the original text
// at the end. The percentage was already accepted by then, so the comparison afterwards shows that
// no size is written before the space is known.
TEST_F(BudgetTest, FailedSpaceQueryBecomesAConfigurationError) {
  json blocks = {{"sf", block({{"max_store_percent", 10}})}};
  const json before = blocks;
  try {
    share_store_forward_budget(
        &blocks, []() -> std::uint64_t { throw std::runtime_error("No such file or directory"); },
        vtlog::get_log_safe(logger_name_.c_str()));
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Unable to query the free space of \"/data\": No such file or directory");
  }
  EXPECT_EQ(blocks, before);
}

}  // namespace
}  // namespace vtr
