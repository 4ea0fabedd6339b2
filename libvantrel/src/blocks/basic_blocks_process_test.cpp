// The basic blocks inside the real gateway: example configurations, the
// lines the blocks print, delivery across fan-out and fan-in, configuration
// errors, bad input and a prompt stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "gateway_process.h"
#include "testing/gateway_log.h"

namespace vttest {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A missing file throws, which fails the test that asked for it with the file's name instead of
// starting a gateway on an empty configuration.
std::string example_config(const std::string& file) {
  auto text = read_file(std::string(VT_SOURCE_DIR) + "/examples/" + file);
  if (!text) throw std::runtime_error("missing example " + file);
  return *text;
}

// Sets only the configuration; the other options keep their defaults.
GatewayOptions gateway_on(const std::string& config_json) {
  GatewayOptions options;
  options.config_json = config_json;
  return options;
}

// Also loads the test plug-ins, among them TESTSINK: a sink of "capacity"
// items that nothing ever takes.
GatewayOptions gateway_with_test_sink(const std::string& config_json) {
  GatewayOptions options = gateway_on(config_json);
  // The path lists two directories because the configurations mix TESTSINK with blocks such as
  // REPSTRING and SPLITTER.
  options.env["VT_EXT_LIB_PATH"] = std::string(VT_PLUGIN_DIR) + ":" + port_plugin_dir();
  return options;
}

// Standard-output lines that start with `prefix` (log lines start with "[").
std::vector<std::string> lines_starting(const GatewayProcess& gateway, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& line : gateway.lines()) {
    // With position 0, rfind can match only at the start of the line, so this is a prefix test
    // that does not search the rest.
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

::testing::AssertionResult wait_for_lines_starting(const GatewayProcess& gateway,
                                                   const std::string& prefix, size_t count) {
  // The gateway keeps printing while this polls, so it asks for at least count lines; callers must
  // expect more. On a timeout the transcript becomes part of the failure text.
  if (wait_until([&] { return lines_starting(gateway, prefix).size() >= count; })) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "fewer than " << count << " lines starting with \"" << prefix << "\"\n"
         << gateway.transcript();
}

// SIGTERM stops the gateway in order; it must end, with status 0.
void stop_in_order(GatewayProcess& gateway) {
  // A failed ASSERT returns from this helper only, and the calling test goes on to its own checks.
  // The exit status is optional, empty when the process did not end in time, so it is tested
  // before it is read.
  ASSERT_TRUE(gateway.signal(SIGTERM));
  auto status = gateway.wait_exit();
  ASSERT_TRUE(status) << "the gateway did not stop\n" << gateway.transcript();
  EXPECT_TRUE(status->exited_with(0)) << gateway.transcript();
}

// ---- example configurations -------------------------------------------------

TEST(ExampleChainTest, EveryBlockContributesItsExactLines) {
  const std::string config = example_config("example-chain.json");
  // The reading comes from the example itself, so the raw lines follow any change there. The
  // climate and weather texts below are written out and must be changed together with the example.
  const std::string reading = json::parse(config)["blocks"]["reading"]["config"]["test_string"];
  // JSON objects are printed with their keys in sorted order, hence device before source,
  // attributes before datapoints and name, and body before messageId.
  const std::string attributes = R"("attributes":{"device":"pump-7","source":"example"})";
  const std::string climate =
      "timeseries : {\"body\":[{" + attributes +
      R"(,"datapoints":[[1700000000000,48,3]],"name":"humidity"},{)" + attributes +
      R"(,"datapoints":[[1700000000000,21.5,3]],"name":"temperature"}],"messageId":"weft-line"})";
  const std::string weather =
      "timeseries : {\"body\":[{" + attributes +
      R"(,"datapoints":[[1700000000000,1013.2,3]],"name":"pressure"}],"messageId":"weft-line"})";

  GatewayProcess gateway(gateway_on(config));
  // Each reading gives one raw line and two timeseries lines, so these waits cover at least two
  // full readings. The contents are compared after the stop, when the output no longer grows.
  ASSERT_TRUE(wait_for_lines_starting(gateway, "timeseries : ", 4));
  ASSERT_TRUE(wait_for_lines_starting(gateway, "raw : ", 2));
  stop_in_order(gateway);

  EXPECT_THAT(lines_starting(gateway, "Adding port: "),
              ElementsAre("Adding port: climate", "Adding port: weather"));
  for (const auto& line : lines_starting(gateway, "raw : ")) EXPECT_EQ(line, "raw : " + reading);
  // Each reading gives its climate message, then its weather message.
  const auto messages = lines_starting(gateway, "timeseries : ");
  // Indices 0 and 2 must be climate, 1 and 3 weather. An odd total, from a stop between the two
  // messages of a reading, still passes.
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i], i % 2 == 0 ? climate : weather) << i;
  }
  // Nothing on standard output but log lines and the lines above.
  for (const auto& line : gateway.lines()) {
    EXPECT_TRUE(line.rfind("[", 0) == 0 || line.rfind("raw : ", 0) == 0 ||
                line.rfind("timeseries : ", 0) == 0 || line.rfind("Adding port: ", 0) == 0)
        << line;
  }
}

// One example file and the lines a run of it must show. Both lists are minimum requirements: other
// output is allowed, and the order of the lines is not checked.
struct ExampleCase {
  const char* file;
  std::vector<std::string> exact_lines;  // standard-output lines
  std::vector<std::string> log_endings;  // ends of log lines
};
// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of the struct; it makes failures show the file name instead of raw bytes.
void PrintTo(const ExampleCase& c, std::ostream* out) { *out << c.file; }

class ExampleConfigTest : public ::testing::TestWithParam<ExampleCase> {};

TEST_P(ExampleConfigTest, ShowsWhatTheReadmeSays) {
  GatewayProcess gateway(gateway_on(example_config(GetParam().file)));
  // Each poll scans all lines captured so far, so an expected line is found even if it was printed
  // before one that was awaited earlier.
  const auto seen = [&](const std::function<bool(const std::string&)>& matches) {
    return wait_until([&] {
      for (const auto& line : gateway.lines()) {
        if (matches(line)) return true;
      }
      return false;
    });
  };
  for (const auto& expected : GetParam().exact_lines) {
    EXPECT_TRUE(seen([&](const std::string& line) { return line == expected; }))
        << "no line \"" << expected << "\"\n"
        << gateway.transcript();
  }
  // Only the end is compared, from the bracketed logger name on; whatever stands before that in
  // the line is not checked.
  for (const auto& ending : GetParam().log_endings) {
    EXPECT_TRUE(seen([&](const std::string& line) { return ends_with(line, ending); }))
        << "no line ending \"" << ending << "\"\n"
        << gateway.transcript();
  }
  stop_in_order(gateway);
}

// One case per example file. The last ending stops at an opening brace, so it matches only a line
// that breaks off there, with the content of the printed object not on that line.
INSTANTIATE_TEST_SUITE_P(
    Examples, ExampleConfigTest,
    ::testing::Values(
        ExampleCase{"dump_string.json",
                    {"printer : ping", "printer : pong"},
                    {"[dump-log] [debug] log_printer : still alive"}},
        ExampleCase{"string_repeater.json",
                    {"printer : hello 0", "printer : hello 1"},
                    {"[counter] [debug] Repeating string block counter: hello @ 500 ms, counter: "
                     "true"}},
        ExampleCase{
            "basic_splitter.json",
            {"left : tick 0", "right : tick 0", "left : tick 1", "right : tick 1"},
            {"[fan_out] [info] Adding port: output1", "[fan_out] [info] Adding port: output3"}},
        ExampleCase{
            "flat_json_splitter.json",
            {"Adding port: climate", "Adding port: machine",
             R"(climate_printer : {"data":{"humidity":48,"temperature":21.5},"device":"pump-7",)"
             R"("timestamp":1700000000000})",
             R"(machine_printer : {"data":{"rpm":1450},"device":"pump-7",)"
             R"("timestamp":1700000000000})"},
            {}},
        ExampleCase{"flat_to_timeseries.json",
                    {"Unable to find timestamp"},
                    {"[to_timeseries] [warning] Unable to find timestamp",
                     "[to_timeseries] [warning] WARN: Unable to parse member of flat json object, "
                     "val is not present {"}}),
    [](const auto& info) {
      // A test name cannot contain a dot, so "dump_string.json" is cut at the first one and
      // becomes "dump_string".
      std::string name = info.param.file;
      return name.substr(0, name.find('.'));
    });

// ---- lines the blocks print --------------------------------------------------

TEST(BlockLinesTest, AddingPortLines) {
  // The ports are configured as zeta, alpha, mid but announced as alpha, mid, zeta, the sorted
  // order in which the JSON object holds its keys. FLATJSONSPLITTER prints plain lines, while
  // SPLITTER logs its ports at info level: "loud" sets that level and shows both, "quiet" sets
  // none and must not appear as a logger at all.
  GatewayProcess gateway(gateway_on(R"({"blocks": {
      "picker": {"type": "FLATJSONSPLITTER",
                 "config": {"ports": {"zeta": [], "alpha": ["a"], "mid": ["b", "c"]}}},
      "loud": {"type": "SPLITTER", "config": {"output_count": 2, "log_level": "info"}},
      "quiet": {"type": "SPLITTER", "config": {"output_count": 2}}}})"));
  // The blocks are built before this line is logged, so by then "quiet" has had its chance to
  // write something.
  ASSERT_TRUE(wait_for_log(gateway, "debug", "Starting block chain"));
  stop_in_order(gateway);

  EXPECT_THAT(lines_starting(gateway, "Adding port: "),
              ElementsAre("Adding port: alpha", "Adding port: mid", "Adding port: zeta"));
  EXPECT_TRUE(has_log(gateway, "info", "Adding port: output1", "loud")) << gateway.transcript();
  EXPECT_TRUE(has_log(gateway, "info", "Adding port: output2", "loud")) << gateway.transcript();
  EXPECT_EQ(gateway.count_lines("[quiet]"), 0u) << gateway.transcript();
}

TEST(BlockLinesTest, OutputMethodLogGoesToTheLoggerAndOnlyAtDebugLevel) {
  // One repeated text goes through a splitter to three DUMPSTRING blocks that differ only in their
  // output settings. to_log writes to the logger "dumps", taken from log_name, while its text
  // still starts with the block's own name. to_silent_log gets the same items, but with no
  // log_level set its debug lines do not show.
  GatewayProcess gateway(gateway_on(R"({"blocks": {
      "rep": {"type": "REPSTRING", "config": {"delay": 20, "test_string": "hello"}},
      "split": {"type": "SPLITTER", "config": {"output_count": 3}},
      "to_stdout": {"type": "DUMPSTRING", "config": {"output_method": "stdout"}},
      "to_log": {"type": "DUMPSTRING",
                 "config": {"output_method": "log", "log_level": "debug", "log_name": "dumps"}},
      "to_silent_log": {"type": "DUMPSTRING", "config": {"output_method": "log"}}},
    "mappings": {"rep:output": "split:input", "split:output1": "to_stdout:input",
                 "split:output2": "to_log:input", "split:output3": "to_silent_log:input"}})"));
  ASSERT_TRUE(wait_for_lines_starting(gateway, "to_stdout : ", 3));
  ASSERT_TRUE(wait_for_log(gateway, "debug", "to_log : hello", "dumps"));
  stop_in_order(gateway);

  for (const auto& line : lines_starting(gateway, "to_stdout : ")) {
    EXPECT_EQ(line, "to_stdout : hello");
  }
  // This looks for plain lines that start with the block name; the next check counts its text
  // anywhere in a line and so covers plain and logged output alike.
  EXPECT_EQ(lines_starting(gateway, "to_log").size(), 0u) << gateway.transcript();
  EXPECT_EQ(gateway.count_lines("to_silent_log :"), 0u) << gateway.transcript();
}

TEST(BlockLinesTest, MissingTimestampIsAnnouncedAndStampedWithTheCurrentTime) {
  // Taken before the gateway starts, with its counterpart taken after the gateway has ended, so
  // every stamp must lie between the two, both ends included. The system clock is used because the
  // stamps are milliseconds since the epoch.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The item carries no "timestamp". Inside the raw string the backslashes stay as JSON escapes,
  // so the value of test_string is itself JSON text. The level "warn" lets the warning reach the
  // log.
  GatewayProcess gateway(gateway_on(R"({"blocks": {
      "rep": {"type": "REPSTRING",
              "config": {"delay": 100, "test_string": "{\"data\": {\"a\": {\"val\": 1}}}"}},
      "convert": {"type": "FLATTOTIMESERIES", "config": {"log_level": "warn"}},
      "printer": {"type": "DUMPSTRING"}},
    "mappings": {"rep:output": "convert:input", "convert:output": "printer:input"}})"));
  ASSERT_TRUE(wait_for_lines_starting(gateway, "printer : ", 2));
  stop_in_order(gateway);
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();

  EXPECT_TRUE(has_log(gateway, "warning", "Unable to find timestamp", "convert"));
  const auto printed = lines_starting(gateway, "printer : ");
  // One warning and one plain line per message.
  EXPECT_EQ(lines_starting(gateway, "Unable to find timestamp").size(), printed.size());
  for (const auto& line : printed) {
    // Drops the ten characters of the prefix so that the rest parses as JSON.
    const json message = json::parse(line.substr(std::string("printer : ").size()));
    // For the item's {"a": {"val": 1}} the datapoint is [stamp, 1, 3]; the stamp is checked as a
    // range, the other two exactly.
    const json& datapoint = message.at("body").at(0).at("datapoints").at(0);
    EXPECT_GE(datapoint.at(0).get<long long>(), before);
    EXPECT_LE(datapoint.at(0).get<long long>(), after);
    EXPECT_EQ(datapoint.at(1), 1);
    EXPECT_EQ(datapoint.at(2), 3);
    // Neither the item nor the configuration sets an attribute, so this one comes from the
    // converter itself.
    EXPECT_EQ(message.at("body").at(0).at("attributes"), json({{"source", "ZEB"}}));
  }
}

// ---- delivery ------------------------------------------------------------------

// Expects `lines` to be "<prefix>0", "<prefix>1", ... with no gap.
void expect_unbroken_count(const std::vector<std::string>& lines, const std::string& prefix) {
  // If item 57 were lost, lines[57] would end in 58 and fail; the ASSERT stops there, so that one
  // gap is not reported again for every later line. An empty list passes, which is why callers
  // first wait for a minimum number of lines.
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i], prefix + std::to_string(i));
  }
}

TEST(DeliveryTest, AppendCountNumbersFromZeroAndOnlyForTheExactTextTrue) {
  // The three sources differ in the text of append_count: "true" gives "x 0", "x 1" and so on,
  // while "True" and "yes" are accepted but leave the bare text. Each source has its own printer,
  // so the line prefix tells them apart.
  GatewayProcess gateway(gateway_on(R"({"blocks": {
      "counted": {"type": "REPSTRING",
                  "config": {"delay": 5, "test_string": "x", "append_count": "true"}},
      "capitals": {"type": "REPSTRING",
                   "config": {"delay": 5, "test_string": "y", "append_count": "True"}},
      "yes": {"type": "REPSTRING",
              "config": {"delay": 5, "test_string": "z", "append_count": "yes"}},
      "p1": {"type": "DUMPSTRING"}, "p2": {"type": "DUMPSTRING"}, "p3": {"type": "DUMPSTRING"}},
    "mappings": {"counted:output": "p1:input", "capitals:output": "p2:input",
                 "yes:output": "p3:input"}})"));
  // Twenty lines take the count from 0 to at least 19, past the change to two digits.
  ASSERT_TRUE(wait_for_lines_starting(gateway, "p1 : ", 20));
  ASSERT_TRUE(wait_for_lines_starting(gateway, "p2 : ", 3));
  ASSERT_TRUE(wait_for_lines_starting(gateway, "p3 : ", 3));
  stop_in_order(gateway);

  expect_unbroken_count(lines_starting(gateway, "p1 : "), "p1 : x ");
  for (const auto& line : lines_starting(gateway, "p2 : ")) EXPECT_EQ(line, "p2 : y");
  for (const auto& line : lines_starting(gateway, "p3 : ")) EXPECT_EQ(line, "p3 : z");
}

// A full output and an unmapped one miss items; the mapped output that keeps
// up gets every item, in order.
TEST(DeliveryTest, FanOutLosesItemsOnlyOnFullOrMissingOutputs) {
  // The printer's input holds 32 items: at one item every 10 ms it fills only
  // if the printer stalls for a third of a second, which even a loaded
  // machine under the thread sanitizer does not do (at 2 ms it did).
  GatewayProcess gateway(gateway_with_test_sink(R"({"blocks": {
      "rep": {"type": "REPSTRING",
              "config": {"delay": 10, "test_string": "n", "append_count": "true"}},
      "split": {"type": "SPLITTER", "config": {"output_count": 3}},
      "printer": {"type": "DUMPSTRING"},
      "stuck": {"type": "TESTSINK", "config": {"capacity": 1}}},
    "mappings": {"rep:output": "split:input", "split:output1": "printer:input",
                 "split:output3": "stuck:input"}})"));
  // output1 feeds the printer, output2 is mapped to nothing, and output3 feeds a sink that is full
  // after one item. A hundred items at 10 ms take about a second, long after that sink has filled,
  // so a splitter that waited for the full output would not get this far.
  ASSERT_TRUE(wait_for_lines_starting(gateway, "printer : ", 100));
  stop_in_order(gateway);

  expect_unbroken_count(lines_starting(gateway, "printer : "), "printer : n ");
}

TEST(DeliveryTest, FanInKeepsEachSourcesOrder) {
  // The delays of 2 and 3 ms mix the two sources in the printer's single input in no fixed order.
  // The letter in each line separates them again, and each source must then count from 0 without a
  // gap.
  GatewayProcess gateway(gateway_on(R"({"blocks": {
      "a": {"type": "REPSTRING", "config": {"delay": 2, "test_string": "a", "append_count": "true"}},
      "b": {"type": "REPSTRING", "config": {"delay": 3, "test_string": "b", "append_count": "true"}},
      "printer": {"type": "DUMPSTRING"}},
    "mappings": {"a:output": "printer:input", "b:output": "printer:input"}})"));
  ASSERT_TRUE(wait_for_lines_starting(gateway, "printer : a ", 50));
  ASSERT_TRUE(wait_for_lines_starting(gateway, "printer : b ", 50));
  stop_in_order(gateway);

  expect_unbroken_count(lines_starting(gateway, "printer : a "), "printer : a ");
  expect_unbroken_count(lines_starting(gateway, "printer : b "), "printer : b ");
}

// ---- bad input and stopping ------------------------------------------------------

TEST(RobustnessTest, UnusableItemsAreDroppedWithAWarningAndTheGatewayGoesOn) {
  // (A configuration cannot carry invalid UTF-8; the unit tests feed that.)
  const std::vector<std::string> bad_items = {"not json",
                                              "[1, 2]",
                                              "17",
                                              R"({"data": 5})",
                                              R"({"value": 1})",
                                              R"({"data": {"a": {"val": 1e999}}})",
                                              R"({"timestamp": true, "data": {"a": {"val": 1}}})",
                                              std::string(5000, '[')};
  // The good item passes through split's port "out" and then through convert before it reaches the
  // printer, so a good line appears only while both blocks keep working. The configuration is
  // parsed into an object so that the loop can add to it.
  json config = json::parse(R"({"blocks": {
      "good": {"type": "REPSTRING",
               "config": {"delay": 20,
                          "test_string": "{\"timestamp\": 9, \"data\": {\"a\": {\"val\": 1}}}"}},
      "split": {"type": "FLATJSONSPLITTER", "config": {"ports": {"out": ["a"]}, "log_level": "warn"}},
      "convert": {"type": "FLATTOTIMESERIES", "config": {"log_level": "warn"}},
      "printer": {"type": "DUMPSTRING"}},
    "mappings": {"good:output": "split:input", "split:out": "convert:input",
                 "convert:output": "printer:input"}})");
  // Each bad item goes to both blocks.
  for (size_t i = 0; i < bad_items.size(); ++i) {
    // Item 0 becomes the source "bad0" and the splitter "bad0_split", whose outputs lead to the
    // same two inputs that the good items use.
    const std::string name = "bad" + std::to_string(i);
    config["blocks"][name] = {{"type", "REPSTRING"},
                              {"config", {{"delay", 20}, {"test_string", bad_items[i]}}}};
    config["blocks"][name + "_split"] = {{"type", "SPLITTER"}, {"config", {{"output_count", 2}}}};
    config["mappings"][name + ":output"] = name + "_split:input";
    config["mappings"][name + "_split:output1"] = "split:input";
    config["mappings"][name + "_split:output2"] = "convert:input";
  }
  // Prints compact JSON with other characters left unescaped. The replace handler substitutes
  // invalid UTF-8, where the default handler would throw.
  GatewayProcess gateway(gateway_on(config.dump(-1, ' ', false, json::error_handler_t::replace)));
  // Timestamp 9 and value 1 of the good item come back as the start of the datapoint [9,1,3].
  const std::string good =
      R"(printer : {"body":[{"attributes":{"source":"ZEB"},"datapoints":[[9,1,3]],"name":"a"}],)"
      R"("messageId":"weft-line"})";
  // The three waits can be met in any order, since each looks at all output so far. The twenty
  // warnings are counted per block, over all bad sources together.
  ASSERT_TRUE(wait_for_lines_starting(gateway, "printer : ", 20));
  ASSERT_TRUE(wait_until([&] {
    return gateway.count_lines("[split] [warning] Dropping input") >= 20;
  })) << gateway.transcript();
  ASSERT_TRUE(wait_until([&] {
    return gateway.count_lines("[convert] [warning] Dropping input") >= 20;
  })) << gateway.transcript();
  stop_in_order(gateway);

  // The printer may show nothing but the good message; a line converted from a bad item would
  // differ from it.
  for (const auto& line : lines_starting(gateway, "printer : ")) EXPECT_EQ(line, good);
}

// SIGTERM ends the gateway promptly even while a REPSTRING sits in a long
// pause, another REPSTRING and a FLATTOTIMESERIES wait on full outputs.
TEST(RobustnessTest, StopIsPromptInPausesAndOnFullOutputs) {
  // The sleeper pauses for 3600000 ms, which is one hour. flood and readings have no delay, so the
  // sinks of one item fill at once: stuck1 then holds up flood, and stuck2 holds up convert.
  GatewayProcess gateway(gateway_with_test_sink(R"({"blocks": {
      "sleeper": {"type": "REPSTRING", "config": {"delay": 3600000, "test_string": "once"}},
      "printer": {"type": "DUMPSTRING"},
      "flood": {"type": "REPSTRING", "config": {"delay": 0}},
      "stuck1": {"type": "TESTSINK", "config": {"capacity": 1}},
      "readings": {"type": "REPSTRING",
                   "config": {"delay": 0,
                              "test_string": "{\"timestamp\": 1, \"data\": {\"a\": {\"val\": 1}}}"}},
      "convert": {"type": "FLATTOTIMESERIES"},
      "stuck2": {"type": "TESTSINK", "config": {"capacity": 1}}},
    "mappings": {"sleeper:output": "printer:input", "flood:output": "stuck1:input",
                 "readings:output": "convert:input", "convert:output": "stuck2:input"}})"));
  // This line shows that the sleeper has sent its first item, so the stop falls into its hour-long
  // pause.
  ASSERT_TRUE(wait_for_lines_starting(gateway, "printer : once", 1));
  // The steady clock is not moved by changes of the system time. The measured span covers the
  // signal, the orderly stop and the exit, and its limit is far below the sleeper's pause.
  const auto asked = std::chrono::steady_clock::now();
  stop_in_order(gateway);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
}

// ---- configuration errors --------------------------------------------------------

struct ConfigErrorCase {
  // Becomes the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  // The complete configuration as JSON text, also printed to describe the case when it fails.
  const char* config;
  const char* failed_step;  // the error line before the reason
  const char* reason;       // the error line that follows it, after a tab
};
void PrintTo(const ConfigErrorCase& c, std::ostream* out) { *out << c.config; }

class ConfigErrorTest : public ::testing::TestWithParam<ConfigErrorCase> {};

TEST_P(ConfigErrorTest, IsReportedWithItsExactText) {
  GatewayProcess gateway(gateway_on(GetParam().config));
  // No signal is sent: the gateway has to end by itself, and with status 1.
  auto status = gateway.wait_exit();
  ASSERT_TRUE(status) << gateway.transcript();
  EXPECT_TRUE(status->exited_with(1)) << gateway.transcript();
  EXPECT_TRUE(has_log(gateway, "error", GetParam().failed_step)) << gateway.transcript();
  EXPECT_TRUE(has_log(gateway, "error", std::string("\t") + GetParam().reason))
      << gateway.transcript();
  // An error in the blocks or in the mappings must end the start-up before the chain is started.
  EXPECT_EQ(gateway.count_lines("Starting block chain"), 0u);
}

// The first ten cases fail while the blocks are built, and their reason begins with the name of
// the block. The last two have valid blocks but map a port that does not exist: a splitter with
// output_count 3 has output1 to output3, so output4 is missing, and the converter has no port
// called json_raw_in.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigErrorTest,
    ::testing::Values(
        ConfigErrorCase{
            "SplitterWithoutOutputCount", R"({"blocks": {"split": {"type": "SPLITTER"}}})",
            "Unable to initialize blocks", "Block 'split': Unable to find: output_count"},
        ConfigErrorCase{"SplitterOutputCountText",
                        R"({"blocks": {"split": {"type": "SPLITTER",
                                                 "config": {"output_count": "3"}}}})",
                        "Unable to initialize blocks",
                        "Block 'split': output_count: type must be number, but is string"},
        ConfigErrorCase{"FlatJsonSplitterWithoutPorts",
                        R"({"blocks": {"picker": {"type": "FLATJSONSPLITTER",
                                                  "config": {"log_level": "info"}}}})",
                        "Unable to initialize blocks", "Block 'picker': Unable to find: ports"},
        ConfigErrorCase{"FlatJsonSplitterPortsArray",
                        R"({"blocks": {"picker": {"type": "FLATJSONSPLITTER",
                                                  "config": {"ports": ["a"]}}}})",
                        "Unable to initialize blocks",
                        "Block 'picker': ports must be of type object"},
        ConfigErrorCase{"FlatJsonSplitterAttributesNotAnArray",
                        R"({"blocks": {"picker": {"type": "FLATJSONSPLITTER",
                                                  "config": {"ports": {"a": "t1"}}}}})",
                        "Unable to initialize blocks",
                        "Block 'picker': Error data mapping object must contain an array"},
        ConfigErrorCase{"FlatJsonSplitterAttributeNotAText",
                        R"({"blocks": {"picker": {"type": "FLATJSONSPLITTER",
                                                  "config": {"ports": {"a": ["t1", 2]}}}}})",
                        "Unable to initialize blocks",
                        "Block 'picker': type must be string, but is number"},
        ConfigErrorCase{"RepeaterAppendCountBoolean",
                        R"({"blocks": {"rep": {"type": "REPSTRING",
                                               "config": {"append_count": true}}}})",
                        "Unable to initialize blocks",
                        "Block 'rep': append_count: type must be string, but is boolean"},
        ConfigErrorCase{"RepeaterDelayText",
                        R"({"blocks": {"rep": {"type": "REPSTRING", "config": {"delay": "1s"}}}})",
                        "Unable to initialize blocks",
                        "Block 'rep': delay: type must be number, but is string"},
        ConfigErrorCase{
            "RepeaterTestStringNumber",
            R"({"blocks": {"rep": {"type": "REPSTRING", "config": {"test_string": 1}}}})",
            "Unable to initialize blocks",
            "Block 'rep': test_string: type must be string, but is number"},
        ConfigErrorCase{"DumpStringOutputMethodNumber",
                        R"({"blocks": {"printer": {"type": "DUMPSTRING",
                                                   "config": {"output_method": 1}}}})",
                        "Unable to initialize blocks",
                        "Block 'printer': output_method: type must be string, but is number"},
        ConfigErrorCase{
            "SplitterOutputBeyondItsCount",
            R"({"blocks": {"rep": {"type": "REPSTRING"},
                                       "split": {"type": "SPLITTER", "config": {"output_count": 3}},
                                       "printer": {"type": "DUMPSTRING"}},
                            "mappings": {"rep:output": "split:input",
                                         "split:output4": "printer:input"}})",
            "Unable to initialize block mappings",
            R"(Problem connecting ports "split:output4" -> "printer:input" Missing Port)"},
        ConfigErrorCase{
            "ConverterHasNoPortNamedAfterItsClass",
            R"({"blocks": {"rep": {"type": "REPSTRING"},
                                       "convert": {"type": "FLATTOTIMESERIES"}},
                            "mappings": {"rep:output": "convert:json_raw_in"}})",
            "Unable to initialize block mappings",
            R"(Problem connecting ports "rep:output" -> "convert:json_raw_in" Missing Port)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vttest
