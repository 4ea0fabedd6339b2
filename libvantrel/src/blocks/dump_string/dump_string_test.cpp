// DUMPSTRING: where each item goes and what the line looks like.
#include <vantrel/util/log_helpers.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "block_test_rig.h"

namespace {

using blocktest::StdoutCapture;
using blocktest::StringSource;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using vtr::json;

class DumpStringTest : public testing::Test {
 protected:
  blocktest::PluginUnderTest plugin{"vt_dump_string"};
  StringSource feed{"feed"};

  // Makes the block, hands it `items` one by one on this thread and returns
  // every line written to standard output meanwhile.
  std::vector<std::string> print(const json& config, const std::vector<std::string>& items) {
    // Opened before the block is made, so a line written during construction would show up in the
    // result too.
    StdoutCapture capture;
    auto printer = plugin.make("printer", config);
    blocktest::connect_or_throw(feed, blocktest::sink_of(*printer));
    for (const auto& item : items) {
      feed.push(item);
      // The block is never started, so this thread takes out the item it has just pushed, and
      // every line is written before the loop ends. The null port is fine because handle_data
      // ignores its argument.
      printer->handle_data(nullptr);
    }
    return capture.finish();
  }
};

// One row of the table: the block's settings as JSON text, the items handed to it, and the
// complete list of lines they must produce. An empty `lines` means that nothing at all may be
// written.
struct OutputCase {
  const char* name;
  const char* config;
  std::vector<std::string> items;
  std::vector<std::string> lines;
};
void PrintTo(const OutputCase& c, std::ostream* out) { *out << c.config; }

class DumpStringOutputTest : public DumpStringTest,
                             public testing::WithParamInterface<OutputCase> {};

TEST_P(DumpStringOutputTest, WritesTheExpectedLines) {
  EXPECT_THAT(print(json::parse(GetParam().config), GetParam().items),
              ElementsAreArray(GetParam().lines));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DumpStringOutputTest,
    testing::Values(
        OutputCase{
            "DefaultIsStdout", "{}", {"hello", "world"}, {"printer : hello", "printer : world"}},
        OutputCase{"Stdout", R"({"output_method": "stdout"})", {"a b"}, {"printer : a b"}},
        OutputCase{"LogInCapitalsIsStdout", R"({"output_method": "LOG"})", {"x"}, {"printer : x"}},
        OutputCase{"AnyOtherTextIsStdout", R"({"output_method": "file"})", {"x"}, {"printer : x"}},
        OutputCase{"EmptyItem", "{}", {""}, {"printer : "}},
        OutputCase{"ItemKeepsPercentSigns", "{}", {"100% %s %d"}, {"printer : 100% %s %d"}},
        OutputCase{"LogWithoutLevelWritesNothing", R"({"output_method": "log"})", {"x"}, {}},
        OutputCase{"LogAtInfoWritesNothing",
                   R"({"output_method": "log", "log_level": "info"})",
                   {"x"},
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

// With no "log_name" the logger carries the block's name, so "printer" appears twice: once in the
// logger's brackets and once in the block's own "%s : %s" text. EndsWith leaves open whatever the
// logger puts in front.
TEST_F(DumpStringTest, LogMethodWritesDebugLinesOfTheBlockLogger) {
  const auto lines = print(json{{"output_method", "log"}, {"log_level", "debug"}}, {"hello"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::EndsWith("[printer] [debug] printer : hello"));
}

// Only the bracketed logger name follows "log_name"; the message itself still starts with the
// block's name. The level in capitals must work as well.
TEST_F(DumpStringTest, LogMethodUsesTheConfiguredLoggerName) {
  const auto lines = print(
      json{{"output_method", "log"}, {"log_level", "DEBUG"}, {"log_name", "dumps"}}, {"hello"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::EndsWith("[dumps] [debug] printer : hello"));
}

// A wrong type is an error, unlike an unknown text such as "file", which falls back to standard
// output.
TEST_F(DumpStringTest, OutputMethodThatIsNotATextFailsConstruction) {
  EXPECT_EQ(plugin.construction_error("printer", json{{"output_method", 2}}),
            "output_method: type must be string, but is number");
}

TEST_F(DumpStringTest, RunningBlockPrintsItemsInDeliveryOrder) {
  StdoutCapture capture;
  auto printer = plugin.make("printer");
  blocktest::connect_or_throw(feed, blocktest::sink_of(*printer));
  // Declared after `printer`, so it is destroyed first, while the block it points to still exists.
  blocktest::StopTogether stop{printer.get()};
  printer->start();

  std::vector<std::string> expected;
  // 200 items do not fit into the input's 32 places, so the block's thread has to take items out
  // while this loop is still pushing, and none may get lost on the way.
  for (int i = 0; i < 200; ++i) {
    feed.push("item " + std::to_string(i));
    expected.push_back("printer : item " + std::to_string(i));
  }
  // Printing happens on the block's thread, so the last push says nothing about the last line;
  // finishing the capture at once could miss items still in the queue.
  capture.wait_for_lines(expected.size());
  EXPECT_THAT(capture.finish(), ElementsAreArray(expected));
}

// Printed lines and log lines share standard output from different threads;
// neither may ever land inside the other.
TEST_F(DumpStringTest, LinesNeverInterleaveWithLogLines) {
  constexpr int kLines = 20000;
  const std::string item(100, 'd');
  const std::string log_text(100, 'L');
  // Kept outside the inner scope so that the lines are examined after the block and the capture
  // are gone.
  std::vector<std::string> lines;
  {
    StdoutCapture capture;
    auto printer = plugin.make("printer");
    blocktest::connect_or_throw(feed, blocktest::sink_of(*printer));
    blocktest::StopTogether stop{printer.get()};
    vtlog::create_stdout_log("interleave-check");
    vtlog::set_log_level("interleave-check", vtlog::kLevelInfo);
    auto logger = vtlog::get_log_safe("interleave-check");
    printer->start();

    std::thread logging([&] {
      for (int i = 0; i < kLines; ++i) vtlog::log_info(logger, "%s", log_text.c_str());
    });
    for (int i = 0; i < kLines; ++i) feed.push(item);
    // The logging thread must have ended before its log is destroyed below. The printer may still
    // have items queued at this point, hence the wait for all 40000 lines, 20000 from each writer.
    logging.join();
    capture.wait_for_lines(2 * kLines);
    vtlog::destroy_log("interleave-check");
    lines = capture.finish();
  }

  int printed = 0;
  int logged = 0;
  int mixed = 0;
  for (const auto& line : lines) {
    if (line == "printer : " + item) {
      ++printed;
    } else if (testing::Value(line, testing::EndsWith("[interleave-check] [info] " + log_text))) {
      // Counts every line that matches neither form but reports just the first three, so a broken
      // run does not flood the output.
      ++logged;
    } else if (mixed++ < 3) {
      ADD_FAILURE() << "mixed line: " << line;
    }
  }
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(printed, kLines);
  EXPECT_EQ(logged, kLines);
}

}  // namespace
