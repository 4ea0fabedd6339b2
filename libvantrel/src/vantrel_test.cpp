// The translator in the real gateway process: configuration file, environment
// substitution, disk budget, port wiring and the health file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway_process.h"
#include "testing/gateway_log.h"

namespace vttest {
namespace {

using json = nlohmann::json;

// Ends a gateway that should be running, expecting the orderly stop.
void stop_cleanly(GatewayProcess& gateway) {
  // A failed ASSERT in this void helper leaves the helper alone; the calling test goes on with its
  // next statement.
  ASSERT_TRUE(gateway.running()) << gateway.transcript();
  gateway.signal(SIGTERM);
  auto status = gateway.wait_exit();
  ASSERT_TRUE(status) << gateway.transcript();
  // Exit status 0 shows that the process handled SIGTERM and returned by itself; one killed by the
  // signal would have no exit status.
  EXPECT_TRUE(status->exited_with(0)) << gateway.transcript();
}

// Returns the configuration that a probe block received, read from the file it leaves in the data
// directory. On a timeout the result is a null json, which equals neither an object nor an array,
// so a comparison in the caller fails instead of passing by accident.
json probe_config_seen(const GatewayProcess& gateway, const std::string& block) {
  const std::string file = block + ".config.json";
  // Waiting for a closing brace, which even an empty object has, keeps the parser from reading a
  // file that exists but has no content yet.
  if (!gateway.wait_for_data_file_containing(file, "}")) return json();
  return json::parse(*gateway.read_data_file(file));
}

// ---- configurations that cannot be applied ----------------------------------

struct FailureCase {
  // Becomes part of the test's name, so it must be unique in the list and hold just letters,
  // digits and underscores.
  std::string name;
  // Text of the configuration file, passed on as it stands; it need not describe a sensible
  // gateway.
  std::string config;
  // Error lines of the translator, in order; "<path>" stands for the config path.
  std::vector<std::string> lines;
};

// Googletest finds this by argument-dependent lookup and prints the name in place of the members,
// which matters for a case whose configuration holds 200000 nested arrays.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class ConfigurationFailureTest : public ::testing::TestWithParam<FailureCase> {};

std::string with_path(std::string text, const std::string& path) {
  const std::string marker = "<path>";
  // The search restarts from the beginning after a replacement, so the loop ends only if the path
  // does not itself contain the marker.
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker)) {
    text.replace(at, marker.size(), path);
  }
  return text;
}

// Runs one gateway per case, lets it end by itself and compares the translator's error lines with
// the expected list. The comparison covers order and number, so an extra error line fails a case
// just as an absent one does.
TEST_P(ConfigurationFailureTest, IsLoggedAndEndsTheProcessWithStatusOneWithoutAHealthFile) {
  const FailureCase& c = GetParam();
  TempDir data;
  GatewayOptions options = probe_gateway(c.config);
  // The data directory lives on the host so that the test can look into it after the process has
  // ended.
  options.data = DataMode::kHostDirectory;
  options.data_host_dir = data.path();
  GatewayProcess gateway(options);

  auto status = gateway.wait_exit();
  ASSERT_TRUE(status) << gateway.transcript();
  EXPECT_TRUE(status->exited_with(1)) << gateway.transcript();

  std::vector<std::string> errors;
  for (const std::string& line : gateway.lines()) {
    // Picks by logger name and level together, so errors from other loggers, such as the block
    // loader's, stay out of the list. What follows the marker is kept whole, including the leading
    // tab of a reason line.
    const std::string marker = "] [vantrel] [error] ";
    const size_t at = line.find(marker);
    if (at != std::string::npos) errors.push_back(line.substr(at + marker.size()));
  }
  // The path is filled in here because the gateway has to exist before its config_path can be
  // asked for.
  std::vector<std::string> expected;
  for (const std::string& line : c.lines)
    expected.push_back(with_path(line, gateway.config_path()));
  EXPECT_EQ(errors, expected) << gateway.transcript();
  // start returns on a failed configuration before it reaches the line that announces the chain.
  EXPECT_EQ(gateway.count_lines("Starting block chain"), 0u) << gateway.transcript();
  // "/data" is persistent: a file left here would report the next run healthy.
  EXPECT_FALSE(path_exists(data.file("isHealthy")));
}

// The headline tells which stage failed, blocks or mappings; the closing line with the path is the
// same for both.
const std::string kBlocksFailed = "Unable to initialize blocks";
const std::string kMappingsFailed = "Unable to initialize block mappings";
const std::string kFileFailed = "Failed to parse config file: \"<path>\"";

// A failure is three lines: for the reason "X" they are the headline, a tab followed by X, and the
// line naming the file.
std::vector<std::string> block_failure(const std::string& reason) {
  return {kBlocksFailed, "\t" + reason, kFileFailed};
}
std::vector<std::string> mapping_failure(const std::string& reason) {
  return {kMappingsFailed, "\t" + reason, kFileFailed};
}

// A probe block whose configuration holds `levels` nested arrays under "x":
// the whole document nests levels + 4 deep.
std::string nested_config(size_t levels) {
  // The four outer levels are the document, "blocks", "a" and "config". nested_config(2) puts [[]]
  // under "x", so its inner array sits at depth 6.
  return R"({"blocks": {"a": {"type": "probe", "config": {"x": )" + std::string(levels, '[') +
         std::string(levels, ']') + "}}}}";
}

// The depth limit is reported as a parse failure, with neither a stage headline nor the closing
// file line. The limit is met from both sides: 61 arrays make 65 levels and are refused here,
// while 60 make 64 and are accepted in a test of their own further down.
const std::vector<std::string> kTooDeep = {"Unable to parse JSON file: \"<path>\"",
                                           "\tnested deeper than 64 levels"};

// Members for a "blocks" object without its outer braces, to be spliced into the mapping cases.
// src and snk can be connected; ints takes another value type, which gives the mismatch case
// something to fail on.
const std::string kPorts = R"("src": {"type": "testsource"}, "snk": {"type": "testsink"},
                               "ints": {"type": "testintsink"})";

// Cases follow the order in which a configuration is worked through: depth, shape of "blocks",
// block types, constructors, disk percentages, logger names, then mappings. An unknown type is
// reported in upper case, so "noSuchType" comes back as "NOSUCHTYPE". The percentage 4294967297 is
// 2^32 + 1: cut to 32 bits it would be 1 and pass the range check, so the case proves that the
// full value is tested. The four constructor cases cover a standard exception, a json exception, a
// framework exception and a thrown value that is no exception class.
INSTANTIATE_TEST_SUITE_P(
    Translator, ConfigurationFailureTest,
    ::testing::Values(
        // Walking a deeper configuration would recurse without a bound.
        FailureCase{"NestedOneLevelTooDeep", nested_config(61), kTooDeep},
        FailureCase{"NestedTwoHundredThousandDeep", nested_config(200000), kTooDeep},
        FailureCase{"TopLevelNotAnObject", "[1, 2]",
                    block_failure("\"blocks\" object not found in config")},
        FailureCase{"NoBlocks", R"({"mappings": {}})",
                    block_failure("\"blocks\" object not found in config")},
        FailureCase{"BlocksNotAnObject", R"({"blocks": []})",
                    block_failure("\"blocks\" portion of config file must be of type object")},
        FailureCase{"BlockNotAnObject", R"({"blocks": {"a": "probe"}})",
                    block_failure("Block \"a\" in config file must be of type object")},
        FailureCase{"NoType", R"({"blocks": {"a": {"config": {}}}})",
                    block_failure("\"type\" string not found in block \"a\"")},
        FailureCase{"TypeNotAString", R"({"blocks": {"a": {"type": 7}}})",
                    block_failure("\"type\" for block \"a\" must be of type string")},
        FailureCase{"UnknownType", R"({"blocks": {"a": {"type": "noSuchType"}}})",
                    block_failure("Could not find block of type \"NOSUCHTYPE\" for: \"a\"")},
        FailureCase{
            "ConstructorThrowsInvalidArgument",
            R"({"blocks": {"a": {"type": "probe", "config": {"throw": "invalid_argument"}}}})",
            block_failure("Block 'a': probe refused")},
        FailureCase{"ConstructorThrowsJsonError",
                    R"({"blocks": {"a": {"type": "probe", "config": {"throw": "json"}}}})",
                    block_failure("Block 'a': [json.exception.out_of_range.403] key 'absent' not "
                                  "found")},
        FailureCase{"ConstructorThrowsFrameworkException",
                    R"({"blocks": {"a": {"type": "probe", "config": {"throw": "qel"}}}})",
                    block_failure("Block 'a': Missing Port")},
        FailureCase{"ConstructorThrowsSomethingElse",
                    R"({"blocks": {"a": {"type": "probe", "config": {"throw": "int"}}}})",
                    block_failure("Block 'a': unknown exception")},
        FailureCase{
            "PercentOutOfRange",
            R"({"blocks": {"a": {"type": "probe",
                        "config": {"store_forward": {"max_store_percent": 4294967297}}}}})",
            block_failure("\"max_store_percent\" percentage must be an int in range (0-100]")},
        FailureCase{
            "PercentNotANumber",
            R"({"blocks": {"a": {"type": "probe",
                        "config": {"store_forward": {"max_store_percent": "50"}}}}})",
            block_failure("\"max_store_percent\" percentage must be an int in range (0-100]")},
        // The translator's logger stays its own: a block taking it over would
        // silence the very lines that explain a failure, here the mapping's.
        FailureCase{"BlockNamedLikeTheTranslatorsLogger",
                    R"({"blocks": {"vantrel": {"type": "probe"}},
                        "mappings": {"vantrel:output": "nosuch:input"}})",
                    block_failure("Block \"vantrel\": logger name \"vantrel\" is taken by the "
                                  "gateway's own logger")},
        FailureCase{
            "LogNameOfTheBlockLoader",
            R"({"blocks": {"a": {"type": "probe", "config": {"log_name": "block-loader"}}}})",
            block_failure("Block \"a\": logger name \"block-loader\" is taken by the "
                          "gateway's own logger")},
        // The name reaches the plug-in as a C string; a NUL would cut it.
        FailureCase{"BlockNameHoldingNul", "{\"blocks\": {\"a\\u0000b\": {\"type\": \"probe\"}}}",
                    block_failure("Block \"a\\u0000b\": a block name cannot hold a NUL character")},
        FailureCase{"MappingsNotAnObject", R"({"blocks": {}, "mappings": ["a:b"]})",
                    mapping_failure("\"mappings\" portion of config file must be of type object")},
        FailureCase{
            "MappingFromMissingBlock",
            "{\"blocks\": {" + kPorts + "}, \"mappings\": {\"nosuch:output\": \"snk:input\"}}",
            mapping_failure("Unable to map block: \"nosuch\", block not found in config")},
        FailureCase{
            "MappingToMissingBlock",
            "{\"blocks\": {" + kPorts + "}, \"mappings\": {\"src:output\": \"nosuch:input\"}}",
            mapping_failure("Unable to map block: \"nosuch\", block not found in config")},
        FailureCase{"MappingValueNotAString",
                    "{\"blocks\": {" + kPorts + "}, \"mappings\": {\"src:output\": 5}}",
                    mapping_failure("\"mappings\" section of config file should only contain "
                                    "strings: \"src:output\": \"5\"")},
        FailureCase{
            "MappingToMissingPort",
            "{\"blocks\": {" + kPorts + "}, \"mappings\": {\"src:output\": \"snk:in\"}}",
            mapping_failure("Problem connecting ports \"src:output\" -> \"snk:in\" Missing Port")},
        FailureCase{
            "MappingFromMissingPort",
            "{\"blocks\": {" + kPorts + "}, \"mappings\": {\"src\": \"snk:input\"}}",
            mapping_failure("Problem connecting ports \"src\" -> \"snk:input\" Missing Port")},
        FailureCase{
            "MappingBetweenDifferentValueTypes",
            "{\"blocks\": {" + kPorts + "}, \"mappings\": {\"src:output\": \"ints:input\"}}",
            mapping_failure(
                "Problem connecting ports \"src:output\" -> \"ints:input\" Can't connect to port")},
        FailureCase{
            "MappingIntoASource",
            "{\"blocks\": {" + kPorts + "}, \"mappings\": {\"snk:input\": \"src:output\"}}",
            mapping_failure(
                "Problem connecting ports \"snk:input\" -> \"src:output\" Can't connect to port")}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// The text is 12 characters long, so the parser meets the end of input at column 13. The expected
// message is worded by nlohmann::json, and a library release that words it differently needs a
// change here.
TEST(TranslatorConfigTest, InvalidJsonGivesTheParserMessage) {
  GatewayProcess gateway(probe_gateway(R"({"blocks": {)"));
  auto status = gateway.wait_exit();
  ASSERT_TRUE(status) << gateway.transcript();
  EXPECT_TRUE(status->exited_with(1)) << gateway.transcript();
  EXPECT_TRUE(
      has_log(gateway, "error", "Unable to parse JSON file: \"" + gateway.config_path() + "\""))
      << gateway.transcript();
  EXPECT_TRUE(has_log(gateway, "error",
                      "\t[json.exception.parse_error.101] parse error at line 1, column 13: syntax "
                      "error while parsing object key - unexpected end of input; expected string "
                      "literal"))
      << gateway.transcript();
}

TEST(TranslatorConfigTest, AConfigPathThatCannotBeReadFailsAsUnparsable) {
  TempDir directory;  // a directory exists but yields no input
  GatewayOptions options = probe_gateway(R"({"blocks": {}})");
  // The path exists, so this takes the parse-failure route and ends with status 1; a path that
  // does not exist keeps the gateway waiting instead.
  options.args = {"-f", directory.path()};
  GatewayProcess gateway(options);
  auto status = gateway.wait_exit();
  ASSERT_TRUE(status) << gateway.transcript();
  EXPECT_TRUE(status->exited_with(1)) << gateway.transcript();
  EXPECT_TRUE(has_log(gateway, "error", "Unable to parse JSON file: \"" + directory.path() + "\""))
      << gateway.transcript();
}

TEST(TranslatorConfigTest, BlocksMadeBeforeAFailureAreDestroyedAtExit) {
  TempDir data;
  // "b" is written first but "a" is built first, because nlohmann::json keeps object keys sorted.
  // That order is what leaves one finished block behind when "b" throws.
  GatewayOptions options = probe_gateway(R"({"blocks": {
      "b": {"type": "probe", "config": {"throw": "invalid_argument"}},
      "a": {"type": "probe"}}})");
  options.data = DataMode::kHostDirectory;
  options.data_host_dir = data.path();
  GatewayProcess gateway(options);
  auto status = gateway.wait_exit();
  ASSERT_TRUE(status) << gateway.transcript();
  EXPECT_TRUE(status->exited_with(1)) << gateway.transcript();
  EXPECT_TRUE(has_log(gateway, "error", "\tBlock 'b': probe refused")) << gateway.transcript();
  EXPECT_TRUE(path_exists(data.file("a.config.json")));
  // The first file shows that "a" was constructed, this one that its destructor ran although the
  // process ended in failure.
  EXPECT_TRUE(path_exists(data.file("a.destroyed")));
}

TEST(TranslatorConfigTest, ABlockNamedLikeTheTranslatorMayLogUnderAnotherName) {
  // The block's name may equal the translator's; what is refused is sharing its logger name, and
  // "log_name" avoids that.
  GatewayProcess gateway(probe_gateway(
      R"({"blocks": {"vantrel": {"type": "probe", "config": {"log_name": "own"}}}})"));
  EXPECT_TRUE(wait_for_log(gateway, "debug", "Starting block chain"));
  EXPECT_TRUE(gateway.wait_for_data_file("vantrel.config.json")) << gateway.transcript();
  stop_cleanly(gateway);
  // The gateway's own lines still come through while a block bears the same name.
  EXPECT_TRUE(has_log(gateway, "info", "Caught SIGTERM, stopping")) << gateway.transcript();
}

// It waits for a restart, unhealthy (see metrics_process_test for the
// health page's reason).
TEST(TranslatorConfigTest, MissingConfigFileRunsWithNoBlocksUntilStoppedAndIsNeverHealthy) {
  // An absent file is not treated as a failed configuration: the process stays up, idle, and a
  // later SIGTERM ends it with status 0, where an unusable file ends it at once with status 1.
  GatewayOptions options = probe_gateway(R"({})");
  options.config_json.reset();
  options.args = {"-f", "/nonexistent/vantrel/config.json"};
  GatewayProcess gateway(options);

  EXPECT_TRUE(wait_for_log(gateway, "error",
                           "Unable to find config file: \"/nonexistent/vantrel/config.json\", "
                           "waiting for restart"));
  // Three checks pass (one a second) without a health file.
  EXPECT_FALSE(gateway.wait_for_data_file("isHealthy", Duration(3500))) << gateway.transcript();
  stop_cleanly(gateway);
  // With no file, start goes into a wait for the quit request and never reaches the chain.
  EXPECT_EQ(gateway.count_lines("Starting block chain"), 0u) << gateway.transcript();
}

// With no blocks the health check has nothing that could be unhealthy, starts from true and stays
// there, so the health file does appear. The unknown top-level key "other" does no harm.
TEST(TranslatorConfigTest, EmptyBlocksStartNothingAndWarnAboutMappings) {
  GatewayProcess gateway(probe_gateway(R"({"blocks": {}, "other": 1})"));
  EXPECT_TRUE(wait_for_log(gateway, "warning",
                           "\"mappings\" object not found in config. No blocks will be mapped "
                           "together. If this is desired behavior, disregard this message"));
  // 536870912 bytes are 512 MiB, which is what a 2 GiB volume leaves once 1.5 GiB have been held
  // back.
  EXPECT_TRUE(
      wait_for_log(gateway, "info", "Total disk space available to this container: 536870912 B"));
  EXPECT_TRUE(wait_for_log(gateway, "debug", "Starting block chain"));
  EXPECT_TRUE(gateway.wait_for_data_file("isHealthy")) << gateway.transcript();
  stop_cleanly(gateway);
}

TEST(TranslatorConfigTest, PortsAreWiredAsTheMappingsSay) {
  // Two sources into one sink; the producers fill the sink and stay healthy.
  GatewayProcess gateway(probe_gateway(R"({
      "blocks": {"one": {"type": "testsource", "config": {"count": 3}},
                 "two": {"type": "TestSource", "config": {"count": 3}},
                 "sink": {"type": "testsink", "config": {"capacity": 8}}},
      "mappings": {"one:output": "sink:input", "two:output:ignored": "sink:input"}})"));
  EXPECT_TRUE(wait_for_log(gateway, "debug", "Starting block chain"));
  EXPECT_TRUE(gateway.wait_for_data_file("isHealthy")) << gateway.transcript();
  EXPECT_EQ(gateway.count_lines("[error]"), 0u) << gateway.transcript();
  // No warning either, so the surplus part of the second key is dropped silently.
  EXPECT_EQ(gateway.count_lines("[warning]"), 0u) << gateway.transcript();
  stop_cleanly(gateway);
}

// An array, a number and an absent "config" all reach the block as an empty object, so a block can
// rely on getting an object.
TEST(TranslatorConfigTest, TypeIsMatchedInAnyCaseAndANonObjectConfigBecomesEmpty) {
  GatewayProcess gateway(probe_gateway(R"({"blocks": {
      "array": {"type": "Probe", "config": [1, 2]},
      "number": {"type": "pRoBe", "config": 5},
      "absent": {"type": "probe", "ignored": true}}})"));
  for (const char* block : {"array", "number", "absent"}) {
    // An unwritten file gives a null json, which differs from json::object(), so a timeout cannot
    // pass for an empty configuration.
    EXPECT_EQ(probe_config_seen(gateway, block), json::object()) << block << gateway.transcript();
  }
  stop_cleanly(gateway);
}

TEST(TranslatorConfigTest, EnvironmentVariablesReplaceDollarStringsAtEveryDepthOnce) {
  // A string value starting with "$" is replaced whole by the variable named by the rest of it. So
  // "$PROBE_TOPIC/x" asks for a variable called "PROBE_TOPIC/x" and "$" for one with an empty
  // name; both are unset and become "". A "$" further inside a string means nothing, and object
  // keys are left alone.
  GatewayOptions options = probe_gateway(R"({"blocks": {"env": {"type": "$PROBE_TYPE", "config": {
      "topic": "$PROBE_TOPIC", "port": "$PROBE_PORT", "unset": "$PROBE_UNSET", "lone": "$",
      "inner": "a$PROBE_PORT", "$PROBE_PORT": "key stays", "path": "$PROBE_TOPIC/x",
      "again": "$PROBE_REF", "number": 5, "flag": true, "nothing": null,
      "nested": [{"deep": ["$PROBE_TOPIC", 1]}]}}}})");
  // The type is substituted too, and before the block is looked up; otherwise no block would be
  // built and no file written.
  options.env["PROBE_TYPE"] = "probe";
  options.env["PROBE_TOPIC"] = "sensors/#";
  options.env["PROBE_PORT"] = "1883";
  // The value itself looks like a reference. It must arrive as "$PROBE_TOPIC", because substituted
  // text is not expanded again.
  options.env["PROBE_REF"] = "$PROBE_TOPIC";
  GatewayProcess gateway(options);

  // Replaced values stay strings, so the port is "1883" and not a number. The extra braces around
  // "deep" make "nested" an array holding one object.
  const json expected = {{"topic", "sensors/#"},
                         {"port", "1883"},
                         {"unset", ""},
                         {"lone", ""},
                         {"inner", "a$PROBE_PORT"},
                         {"$PROBE_PORT", "key stays"},
                         {"path", ""},
                         {"again", "$PROBE_TOPIC"},
                         {"number", 5},
                         {"flag", true},
                         {"nothing", nullptr},
                         {"nested", {{{"deep", {"sensors/#", 1}}}}}};
  EXPECT_EQ(probe_config_seen(gateway, "env"), expected) << gateway.transcript();
  // Each unset variable is named once; set ones, and values, never. The
  // lines come before the block is built, but the capture may lag behind.
  ASSERT_TRUE(gateway.wait_for_line_count("is not set", 3)) << gateway.transcript();
  for (const char* name : {"PROBE_UNSET", "", "PROBE_TOPIC/x"}) {
    EXPECT_TRUE(has_log(gateway, "warning",
                        std::string("Environment variable \"") + name +
                            "\" is not set; config values that name it are empty"))
        << name << gateway.transcript();
  }
  // The exact count also rules out a warning for a variable that is set, or a second one for the
  // same name.
  EXPECT_EQ(gateway.count_lines("is not set"), 3u) << gateway.transcript();
  // Names of variables may be logged, but what they hold must not be.
  EXPECT_EQ(gateway.count_lines("sensors/#"), 0u) << gateway.transcript();
  stop_cleanly(gateway);
}

TEST(TranslatorConfigTest, ConfigurationNestedSixtyFourDeepReachesTheBlock) {
  // 60 arrays and the four objects around them make 64 levels, the deepest configuration still
  // accepted.
  GatewayProcess gateway(probe_gateway(nested_config(60)));
  json innermost = probe_config_seen(gateway, "a")["x"];
  // 59 steps lead from the outermost array to the 60th, which is empty. The size check stops the
  // walk before an empty array is indexed, and a null json from a timeout has size 0 and fails the
  // comparison below.
  for (int level = 1; level < 60 && innermost.size() == 1; ++level) innermost = innermost[0];
  EXPECT_EQ(innermost, json::array()) << gateway.transcript();
  stop_cleanly(gateway);
}

TEST(TranslatorConfigTest, UnknownKeysAreWarnedAboutWithTheNearestKnownOneAndTheBlockStillRuns) {
  // "known_keys" tells the probe which names to accept. "healthy_whlie" has two letters swapped
  // and is close enough for a suggestion, "colour" resembles neither known name and gets none, and
  // "max_batch_interval" is known and passes without a word.
  GatewayProcess gateway(probe_gateway(R"({"blocks": {"p": {"type": "probe", "config": {
      "known_keys": ["healthy_while", "max_batch_interval"],
      "healthy_whlie": "/data/x", "max_batch_interval": 5, "colour": "crimson"}}}})"));
  ASSERT_TRUE(wait_for_log(gateway, "debug", "Starting block chain"));
  EXPECT_TRUE(has_log(gateway, "warning", R"(Block 'p': unknown key "colour")"))
      << gateway.transcript();
  EXPECT_TRUE(has_log(gateway, "warning",
                      R"(Block 'p': unknown key "healthy_whlie"; did you mean "healthy_while"?)"))
      << gateway.transcript();
  // Two warnings for two unknown names, so "known_keys" itself draws none.
  EXPECT_EQ(gateway.count_lines("unknown key"), 2u) << gateway.transcript();
  // The warning names the key and leaves its value out of the log.
  EXPECT_EQ(gateway.count_lines("crimson"), 0u) << gateway.transcript();
  // Unknown keys are a warning and not a failure: the block is started all the same.
  EXPECT_TRUE(gateway.wait_for_data_file("p.ran")) << gateway.transcript();
  stop_cleanly(gateway);
}

TEST(TranslatorConfigTest, TheConfigVariableNamesTheFileAndTheFlagOverridesIt) {
  // Declared outside both scopes, so the files outlive the two gateways that read them.
  TempDir files;
  write_file(files.file("env.json"), R"({"blocks": {"from_env": {"type": "probe"}}})");
  write_file(files.file("flag.json"), R"({"blocks": {"from_flag": {"type": "probe"}}})");
  {
    GatewayOptions options = probe_gateway("");
    options.config_json.reset();
    // First run: the variable alone names the file.
    options.env["config"] = files.file("env.json");
    GatewayProcess gateway(options);
    EXPECT_TRUE(gateway.wait_for_data_file("from_env.config.json")) << gateway.transcript();
    stop_cleanly(gateway);
  }
  {
    GatewayOptions options = probe_gateway("");
    options.config_json.reset();
    // Second run: the variable is set as before, so the flag has something to override.
    options.env["config"] = files.file("env.json");
    options.args = {"--config-file", files.file("flag.json")};
    GatewayProcess gateway(options);
    EXPECT_TRUE(gateway.wait_for_data_file("from_flag.config.json")) << gateway.transcript();
    // The file named by the variable is left out altogether, not merged with the one named by the
    // flag.
    EXPECT_FALSE(gateway.read_data_file("from_env.config.json")) << gateway.transcript();
    stop_cleanly(gateway);
  }
}

TEST(TranslatorConfigTest, WithoutFlagOrVariableConfigJsonInTheWorkingDirectoryIsRead) {
  TempDir working;
  write_file(working.file("config.json"), R"({"blocks": {"cwd": {"type": "probe"}}})");
  GatewayOptions options = probe_gateway("");
  options.config_json.reset();
  // The default path is relative, so the directory the process starts in decides which file is
  // read.
  options.working_dir = working.path();
  GatewayProcess gateway(options);
  EXPECT_TRUE(gateway.wait_for_data_file("cwd.config.json")) << gateway.transcript();
  stop_cleanly(gateway);
}

// ---- disk budget ------------------------------------------------------------

std::uint64_t share_of(std::uint64_t space, double percent) {
  // Repeats the budget arithmetic in double and cuts off the fraction: 10 percent of 9126805504 is
  // 912680550.4 and gives 912680550. The tests compare to the byte, so the order of the operations
  // matters.
  return static_cast<std::uint64_t>(static_cast<double>(space) * (percent / 100.0));
}

// The shares ask for 10 (the default for "a"), 90 and 5 percent, 105 together. That is above 95,
// so each is multiplied by 95/105: 10 becomes 9.047619, 90 becomes 81.428571 and 5 becomes
// 4.523810. "plain" has a string where an object is expected and takes no part in the sharing.
TEST(TranslatorBudgetTest, TenGiBVolumeIsSharedOutAndCappedAtNinetyFivePercent) {
  GatewayOptions options = probe_gateway(R"({"blocks": {
      "a": {"type": "probe", "config": {"store_forward": {}}},
      "b": {"type": "probe", "config": {"store_forward": {"max_store_percent": 90, "dir": "x"}}},
      "c": {"type": "probe", "config": {"store_forward": {"max_store_percent": 5}}},
      "plain": {"type": "probe", "config": {"store_forward": "no"}}}})");
  options.data_size = "10g";
  GatewayProcess gateway(options);

  // 10 GiB are 10737418240 bytes; less the 1610612736 held back, this much is left to share.
  const std::uint64_t space = 9126805504;
  EXPECT_TRUE(wait_for_log(gateway, "info",
                           "Store forward percent for block \"a\" unspecified. Defaulting to 10%"));
  EXPECT_TRUE(
      wait_for_log(gateway, "info", "Total disk space available to this container: 9126805504 B"));
  EXPECT_TRUE(wait_for_log(gateway, "warning",
                           "Total store forward percent for blocks is larger than 95%. Reducing "
                           "each proportionately"));
  EXPECT_TRUE(
      wait_for_log(gateway, "warning", "Store forward size for block \"a\" reduced to 9.047619%"));
  EXPECT_TRUE(
      wait_for_log(gateway, "warning", "Store forward size for block \"b\" reduced to 81.428571%"));
  EXPECT_TRUE(
      wait_for_log(gateway, "warning", "Store forward size for block \"c\" reduced to 4.523810%"));
  // The volume is larger than the amount held back, so the warning about a collision must stay
  // away.
  EXPECT_EQ(gateway.count_lines("ZAVT"), 0u) << gateway.transcript();

  // Builds the expected configuration from the block's original keys plus the size and its unit.
  // The parameter is taken by value, so it can be extended here without touching the caller's
  // json.
  auto sized = [&](json store_forward, double percent) {
    // For "a" this is 9.047619 percent of the space, 825758593 bytes after the fraction is cut
    // off.
    store_forward["max_store_size"] = share_of(space, percent / 105.0 * 95.0);
    store_forward["max_store_size_units"] = "B";
    return json({{"store_forward", store_forward}});
  };
  // The default of 10 percent is used for the sum but not written into the block's configuration.
  EXPECT_EQ(probe_config_seen(gateway, "a"), sized(json::object(), 10));
  // "max_store_percent" keeps the configured 90; the reduction shows up in the size alone.
  EXPECT_EQ(probe_config_seen(gateway, "b"), sized({{"max_store_percent", 90}, {"dir", "x"}}, 90));
  EXPECT_EQ(probe_config_seen(gateway, "c"), sized({{"max_store_percent", 5}}, 5));
  EXPECT_EQ(probe_config_seen(gateway, "plain"), json({{"store_forward", "no"}}));
  stop_cleanly(gateway);
}

TEST(TranslatorBudgetTest, TenPercentOfTenGiBIsTheDocumentedFigure) {
  GatewayOptions options = probe_gateway(R"({"blocks": {
      "sf": {"type": "probe", "config": {"store_forward": {"max_store_percent": 10}}}}})");
  options.data_size = "10g";
  GatewayProcess gateway(options);
  // The figure is spelled out instead of computed with share_of, so it also checks the formula the
  // other test relies on. Ten percent is below the cap, hence no reduction.
  EXPECT_EQ(probe_config_seen(gateway, "sf"), json({{"store_forward",
                                                     {{"max_store_percent", 10},
                                                      {"max_store_size", 912680550},
                                                      {"max_store_size_units", "B"}}}}))
      << gateway.transcript();
  stop_cleanly(gateway);
}

TEST(TranslatorBudgetTest, VolumeNoLargerThanTheHoldBackIsSharedWhole) {
  GatewayOptions options = probe_gateway(R"({"blocks": {
      "sf": {"type": "probe", "config": {"store_forward": {"max_store_percent": 50}}}}})");
  // Exactly 1.5 GiB, the boundary: subtracting the hold-back would leave nothing, so the whole
  // volume is shared out and a warning is logged.
  options.data_size = "1610612736";
  GatewayProcess gateway(options);

  EXPECT_TRUE(wait_for_log(gateway, "warning",
                           "ZAVT may use up to 1.5 GB of disk space by default, but the total disk "
                           "space on this device is not greater than that. This container's disk "
                           "usage may collide with ZAVT's usage."));
  EXPECT_TRUE(wait_for_log(gateway, "info", "Total disk space available on device: 1610612736 B"));
  EXPECT_TRUE(
      wait_for_log(gateway, "info", "Total disk space available to this container: 1610612736 B"));
  const json seen = probe_config_seen(gateway, "sf");
  // Half of the undiminished 1610612736 bytes.
  EXPECT_EQ(seen["store_forward"]["max_store_size"], 805306368u) << gateway.transcript();
  stop_cleanly(gateway);
}

// ---- health file ------------------------------------------------------------

TEST(TranslatorHealthTest, HealthFileFollowsTheBlocksHealth) {
  // "steady" stays healthy throughout, so the test shows that one unhealthy block is enough to
  // take the health file away.
  GatewayOptions options = probe_gateway(R"({"blocks": {
      "steady": {"type": "probe"},
      "wobbly": {"type": "probe", "config": {"healthy_while": "/data/wobbly-ok"}}}})");
  options.env["healthcheck_interval"] = " 1s";  // blanks and a tail are ignored: 1 second
  GatewayProcess gateway(options);
  // "wobbly" counts as healthy as long as this file exists, which lets the test switch its health
  // from outside the process.
  gateway.write_data_file("wobbly-ok");
  ASSERT_TRUE(wait_for_log(gateway, "debug", "Starting block chain"));
  ASSERT_TRUE(gateway.wait_for_data_file("isHealthy")) << gateway.transcript();

  // The second round shows that the file keeps following the blocks after it has been removed and
  // created once.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(gateway.remove_data_file("wobbly-ok"));
    EXPECT_TRUE(gateway.wait_for_data_file_gone("isHealthy")) << gateway.transcript();
    gateway.write_data_file("wobbly-ok");
    EXPECT_TRUE(gateway.wait_for_data_file("isHealthy")) << gateway.transcript();
  }
  // The odd spelling of the interval is accepted without a complaint that names the variable.
  EXPECT_EQ(gateway.count_lines("healthcheck_interval"), 0u) << gateway.transcript();
  stop_cleanly(gateway);
}

// A health file left on the persistent volume by an earlier run is removed,
// not reused: a second link to it, made before the start, is its only link by
// the time the configuration is read, and no health file is there until the
// first check after it.
TEST(TranslatorHealthTest, StaleHealthFileIsRemovedBeforeTheConfigurationIsRead) {
  TempDir data;
  write_file(data.file("isHealthy"), "left by an earlier run");
  // A hard link keeps the old inode reachable under a second name after "isHealthy" is gone, so
  // its link count can be read later.
  ASSERT_EQ(link(data.file("isHealthy").c_str(), data.file("stale").c_str()), 0);
  // The constructor waits for "go-on", which stops the startup after the configuration has been
  // read and before the first health check. Without that hold, looking for the absent file would
  // race with its creation.
  GatewayOptions options = probe_gateway(R"({"blocks": {
      "held": {"type": "probe", "config": {"hold_construct_until": "/data/go-on"}}}})");
  options.data = DataMode::kHostDirectory;
  options.data_host_dir = data.path();
  GatewayProcess gateway(options);
  ASSERT_TRUE(wait_for_path(data.file("held.config.json"))) << gateway.transcript();

  struct stat stale = {};
  ASSERT_EQ(stat(data.file("stale").c_str(), &stale), 0);
  // Counts 1 because the old name was unlinked. A file truncated or rewritten in place would still
  // have both links.
  EXPECT_EQ(stale.st_nlink, 1u) << gateway.transcript();
  EXPECT_FALSE(path_exists(data.file("isHealthy"))) << gateway.transcript();

  write_file(data.file("go-on"), "");
  ASSERT_TRUE(wait_for_log(gateway, "debug", "Starting block chain"));
  ASSERT_TRUE(wait_for_path(data.file("isHealthy"))) << gateway.transcript();
  struct stat current = {};
  ASSERT_EQ(stat(data.file("isHealthy").c_str(), &current), 0) << gateway.transcript();
  // The "stale" link keeps the old inode in use, so its number cannot have been handed out again,
  // and a different number does mean a new file.
  EXPECT_NE(current.st_ino, stale.st_ino);
  // The new health file is empty; its existence carries the message, and the old text has not come
  // along.
  EXPECT_EQ(current.st_size, 0);
  stop_cleanly(gateway);
  // An orderly stop removes the file as well, so the next run does not find one.
  EXPECT_FALSE(path_exists(data.file("isHealthy"))) << gateway.transcript();
}

TEST(TranslatorHealthTest, HealthPathVariableMovesTheFile) {
  TempDir elsewhere;
  GatewayOptions options = probe_gateway(R"({"blocks": {
      "wobbly": {"type": "probe", "config": {"healthy_while": "/data/wobbly-ok"}}}})");
  options.env["healthcheck_path"] = elsewhere.file("healthy");
  GatewayProcess gateway(options);
  gateway.write_data_file("wobbly-ok");
  ASSERT_TRUE(wait_for_path(elsewhere.file("healthy"))) << gateway.transcript();
  gateway.remove_data_file("wobbly-ok");
  EXPECT_TRUE(wait_for_path_gone(elsewhere.file("healthy"))) << gateway.transcript();
  // The variable moves the file and does not add a second one at the default place.
  EXPECT_FALSE(gateway.read_data_file("isHealthy"));
  gateway.write_data_file("wobbly-ok");
  ASSERT_TRUE(wait_for_path(elsewhere.file("healthy"))) << gateway.transcript();
  stop_cleanly(gateway);
  // The removal at the stop follows the configured path too.
  EXPECT_FALSE(path_exists(elsewhere.file("healthy"))) << gateway.transcript();
}

TEST(TranslatorHealthTest, UnusableIntervalsFallBackToThirtySeconds) {
  // "abc" has no number to read; the other two are integers but lie outside the 32-bit range, one
  // at either end.
  for (const std::string interval : {"abc", "99999999999", "-99999999999"}) {
    SCOPED_TRACE(interval);
    GatewayOptions options = probe_gateway(R"({"blocks": {}})");
    options.env["healthcheck_interval"] = interval;
    GatewayProcess gateway(options);
    EXPECT_TRUE(wait_for_log(gateway, "error",
                             "healthcheck_interval must be an integer, using default: 30 seconds"));
    // A bad interval is reported as an error but does not keep the gateway from starting.
    EXPECT_TRUE(wait_for_log(gateway, "debug", "Starting block chain"));
    // The stop does not have to sit out the 30 seconds, because the quit request wakes the waiting
    // health loop.
    stop_cleanly(gateway);
  }
}

TEST(TranslatorHealthTest, HealthFileThatCannotBeCreatedIsReportedAndTheGatewayGoesOn) {
  GatewayOptions options = probe_gateway(R"({"blocks": {}})");
  // The parent directory does not exist, so creating the file fails at each attempt.
  options.env["healthcheck_path"] = "/nonexistent/dir/healthy";
  GatewayProcess gateway(options);
  EXPECT_TRUE(wait_for_log(gateway, "error",
                           "Unable to create healthcheck file: \"/nonexistent/dir/healthy\", "
                           "container will report unhealthy"));
  EXPECT_TRUE(wait_for_log(gateway, "debug", "Starting block chain"));
  // The health loop tries again at every check.
  EXPECT_TRUE(gateway.wait_for_line_count("Unable to create healthcheck file", 3))
      << gateway.transcript();
  stop_cleanly(gateway);
}

TEST(TranslatorHealthTest, ZeroIntervalChecksWithoutPausing) {
  GatewayOptions options = probe_gateway(R"({"blocks": {
      "wobbly": {"type": "probe", "config": {"healthy_while": "/data/wobbly-ok"}}}})");
  // Zero skips the timed wait, so the loop merely reads the quit flag between two checks and runs
  // them back to back.
  options.env["healthcheck_interval"] = "0";
  GatewayProcess gateway(options);
  ASSERT_TRUE(wait_for_log(gateway, "debug", "Starting block chain"));
  // "wobbly-ok" has not been written yet, so the block is unhealthy from the start and no health
  // file should be there.
  EXPECT_TRUE(gateway.wait_for_data_file_gone("isHealthy")) << gateway.transcript();
  gateway.write_data_file("wobbly-ok");
  EXPECT_TRUE(gateway.wait_for_data_file("isHealthy")) << gateway.transcript();
  // The loop looks at the quit flag on each pass, so it ends promptly even without a pause to be
  // woken from.
  stop_cleanly(gateway);
}

// ---- the example of the README ----------------------------------------------

TEST(TranslatorExampleTest, ExampleChainRunsHealthyAndStopsCleanly) {
  GatewayOptions options;  // the build's own plug-ins
  // Reads the example from the source tree, so a change to the example that breaks it fails here.
  options.args = {"-f", std::string(VT_SOURCE_DIR) + "/examples/example-chain.json"};
  GatewayProcess gateway(options);
  EXPECT_TRUE(wait_for_log(gateway, "debug", "Starting block chain"));
  EXPECT_TRUE(gateway.wait_for_data_file("isHealthy")) << gateway.transcript();
  // The brackets and blanks match the level field of a log line, so a message that merely mentions
  // an error is not counted.
  EXPECT_EQ(gateway.count_lines("] [error] "), 0u) << gateway.transcript();
  stop_cleanly(gateway);
}

}  // namespace
}  // namespace vttest
