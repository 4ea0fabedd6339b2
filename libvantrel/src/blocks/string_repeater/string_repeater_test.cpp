// REPSTRING: what it sends, its settings, back-pressure and a prompt stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "block_test_rig.h"

namespace {

using blocktest::Recorder;
using blocktest::StdoutCapture;
using testing::ElementsAreArray;
using testing::HasSubstr;
using vtr::json;

class StringRepeaterTest : public testing::Test {
 protected:
  blocktest::PluginUnderTest plugin{"vt_string_repeater"};
};

struct SendCase {
  const char* name;
  const char* config;
  std::vector<std::string> first_texts;
};
void PrintTo(const SendCase& c, std::ostream* out) { *out << c.config; }

class StringRepeaterSendTest : public StringRepeaterTest,
                               public testing::WithParamInterface<SendCase> {};

TEST_P(StringRepeaterSendTest, SendsTheExpectedTexts) {
  Recorder sink("sink");
  auto repeater = plugin.make("repeater", json::parse(GetParam().config));
  blocktest::connect_or_throw(blocktest::source_of(*repeater), sink.input);
  blocktest::StopTogether stop{repeater.get(), &sink};
  sink.start();
  repeater->start();

  const auto& expected = GetParam().first_texts;
  ASSERT_TRUE(sink.wait_for_count(expected.size()));
  auto received = sink.received();
  received.resize(expected.size());
  EXPECT_THAT(received, ElementsAreArray(expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, StringRepeaterSendTest,
                         testing::Values(
                             // The first send comes at once; the next would follow a second later.
                             SendCase{"Defaults", "{}", {"Test"}},
                             SendCase{"TestString",
                                      R"({"delay": 0, "test_string": "hello world"})",
                                      {"hello world", "hello world"}},
                             SendCase{"AppendCount",
                                      R"({"delay": 0, "test_string": "x", "append_count": "true"})",
                                      {"x 0", "x 1", "x 2"}},
                             SendCase{"AppendCountInCapitalsIsOff",
                                      R"({"delay": 0, "test_string": "x", "append_count": "TRUE"})",
                                      {"x", "x"}},
                             SendCase{"AppendCountYesIsOff",
                                      R"({"delay": 0, "test_string": "x", "append_count": "yes"})",
                                      {"x", "x"}},
                             SendCase{"NegativeDelayMeansNoPause",
                                      R"({"delay": -5, "append_count": "true"})",
                                      {"Test 0", "Test 1", "Test 2", "Test 3"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StringRepeaterTest, AnnouncesItsSettingsAsADebugLine) {
  StdoutCapture capture;
  auto repeater = plugin.make("repeater", json{{"log_level", "debug"}, {"append_count", "true"}});
  blocktest::StopTogether stop{repeater.get()};
  repeater->start();
  capture.wait_for_lines(1);
  const auto lines = capture.finish();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines[0],
              HasSubstr("[repeater] [debug] Repeating string block repeater: Test @ 1000 ms, "
                        "counter: true"));
}

struct ConfigErrorCase {
  const char* name;
  const char* config;
  const char* error;
};
void PrintTo(const ConfigErrorCase& c, std::ostream* out) { *out << c.config; }

class StringRepeaterConfigTest : public StringRepeaterTest,
                                 public testing::WithParamInterface<ConfigErrorCase> {};

TEST_P(StringRepeaterConfigTest, WrongTypesFailConstruction) {
  EXPECT_EQ(plugin.construction_error("repeater", json::parse(GetParam().config)),
            GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StringRepeaterConfigTest,
    testing::Values(ConfigErrorCase{"AppendCountBoolean", R"({"append_count": true})",
                                    "append_count: type must be string, but is boolean"},
                    ConfigErrorCase{"DelayText", R"({"delay": "fast"})",
                                    "delay: type must be number, but is string"},
                    ConfigErrorCase{"TestStringNumber", R"({"test_string": 5})",
                                    "test_string: type must be string, but is number"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StringRepeaterTest, FullSinkMakesItWaitWithoutLosingAText) {
  Recorder sink("sink", 2, /*hold=*/true);
  auto repeater =
      plugin.make("repeater", json{{"delay", 0}, {"test_string", "n"}, {"append_count", "true"}});
  blocktest::connect_or_throw(blocktest::source_of(*repeater), sink.input);
  blocktest::StopTogether stop{repeater.get(), &sink};
  sink.start();
  repeater->start();
  ASSERT_TRUE(vttest::wait_until([&] { return sink.input.get_item_count() == 2; }));

  sink.release();
  ASSERT_TRUE(sink.wait_for_count(50));
  const auto received = sink.received();
  for (size_t i = 0; i < received.size(); ++i) {
    ASSERT_EQ(received[i], "n " + std::to_string(i));
  }
}

TEST_F(StringRepeaterTest, StopEndsALongPauseAtOnce) {
  Recorder sink("sink");
  auto repeater = plugin.make("repeater", json{{"delay", 3600000}});
  blocktest::connect_or_throw(blocktest::source_of(*repeater), sink.input);
  blocktest::StopTogether stop{repeater.get(), &sink};
  sink.start();
  repeater->start();
  ASSERT_TRUE(sink.wait_for_count(1));

  vttest::must_finish([&] { stop.stop(); });
}

TEST_F(StringRepeaterTest, StopWakesASendBlockedOnAFullSink) {
  Recorder sink("sink", 1, /*hold=*/true);
  auto repeater = plugin.make("repeater", json{{"delay", 0}});
  blocktest::connect_or_throw(blocktest::source_of(*repeater), sink.input);
  blocktest::StopTogether stop{repeater.get(), &sink};
  sink.start();
  repeater->start();
  ASSERT_TRUE(vttest::wait_until([&] { return sink.input.get_item_count() == 1; }));

  vttest::must_finish([&] { stop.stop(); });
}

TEST_F(StringRepeaterTest, UnconnectedOutputStillStopsAtOnce) {
  auto repeater = plugin.make("repeater", json{{"delay", 0}});
  blocktest::StopTogether stop{repeater.get()};
  repeater->start();

  vttest::must_finish([&] { stop.stop(); });
}

}  // namespace
