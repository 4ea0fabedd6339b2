// RegistryFile loaded from JSON text or a registry file.
#include <zeb/registry.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "registry/registry_load.h"
#include "test_helpers.h"
#include "testing/zeb_test_support.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using zeb::RegistryFile;

const std::string kSample =
    R"({"info":{"file_version":1},)"
    R"("config":{"mqtt":{"transport_addr":"mqtt-tcp://broker:1883","qos":1}},)"
    R"("mapping":[["mqtt","SUB",".+",""]]})";

// A registry text with the sample's info and config and the given mapping.
std::string with_mapping(const std::string& mapping) {
  return R"({"info":{"file_version":1},)"
         R"("config":{"mqtt":{"transport_addr":"mqtt-tcp://broker:1883","qos":1},)"
         R"("bad-address":{"transport_addr":"mqtt-tcp://[::1"},)"
         R"("numeric-address":{"transport_addr":1883}},)"
         R"("mapping":)" +
         mapping + "}";
}

std::string with_rule(const std::string& rule) {
  return with_mapping(R"([["mqtt","SUB",".+",""],)" + rule + "]");
}

std::string nested(int depth) {
  // The registry object itself is the first level.
  return R"({"info":{"file_version":1},"config":{"mqtt":{"transport_addr":"x://h","deep":)" +
         std::string(depth - 3, '[') + std::string(depth - 3, ']') +
         R"(}},"mapping":[["mqtt","SUB",".+",""]]})";
}

struct LoadCase {
  const char* name;
  std::string text;
  int result;
  size_t rules;
};

void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.name; }

class RegistryLoadTableTest : public testing::TestWithParam<LoadCase> {};

TEST_P(RegistryLoadTableTest, LoadsToResultAndRuleCount) {
  const LoadCase& c = GetParam();
  RegistryFile registry(c.text.c_str());
  EXPECT_EQ(registry.initialize(), c.result);
  EXPECT_EQ(registry.rules.size(), c.rules);
  // Whatever happened, the registry is still usable.
  EXPECT_EQ(nlohmann::json::parse(registry.dump())["rule_count"], c.rules);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RegistryLoadTableTest,
    testing::Values(
        LoadCase{"Sample", kSample, 1001, 1}, LoadCase{"EmptyPath", "", 1002, 0},
        LoadCase{"Directory", "/", -1001, 0},
        LoadCase{"NoInfo", R"({"config":{"a":{"transport_addr":"x://h"}},"mapping":[]})", -1002, 0},
        LoadCase{"TopLevelArray", "[1,2]", -1002, 0}, LoadCase{"TopLevelNumber", "17", -1002, 0},
        LoadCase{"InfoWithoutVersion", R"({"info":{},"config":{},"mapping":[]})", -1003, 0},
        LoadCase{"InfoNotObject", R"({"info":1,"config":{},"mapping":[]})", -1003, 0},
        LoadCase{"NoConfig", R"({"info":{"file_version":1},"mapping":[]})", -1004, 0},
        LoadCase{"EmptyMapping", with_mapping("[]"), -1005, 0},
        LoadCase{"NullMapping", with_mapping("null"), -1005, 0},
        LoadCase{"NoUsableRule", with_mapping(R"([["nope","SUB",".+",""]])"), -1005, 0},
        LoadCase{"NoMapping",
                 R"({"info":{"file_version":1},"config":{"a":{"transport_addr":"x://h"}}})", -1006,
                 0},
        LoadCase{"PlaneWithoutAddress",
                 R"({"info":{"file_version":1},"config":{"a":{"qos":1}},"mapping":[]})", -1007, 0},
        LoadCase{"ConfigNumber", R"({"info":{"file_version":1},"config":5,"mapping":[]})", -1007,
                 0},
        LoadCase{"NotJson", "{\"info\":", -1008, 0},
        LoadCase{"PlainWords", "no such file", -1008, 0},
        LoadCase{"VersionText", R"({"info":{"file_version":"1"},"config":{},"mapping":[]})", -1008,
                 0},
        LoadCase{"VersionBoolean", R"({"info":{"file_version":true},"config":{},"mapping":[]})",
                 -1008, 0},
        LoadCase{"MappingObject", with_mapping(R"({"r":["mqtt","SUB",".+",""]})"), -1008, 0},
        LoadCase{"MappingText", with_mapping(R"("mqtt")"), -1008, 0},
        LoadCase{"Nested64", nested(64), 1001, 1}, LoadCase{"Nested65", nested(65), -1008, 0},
        LoadCase{"Nested100000", std::string(100000, '['), -1008, 0},
        LoadCase{"EmptyConfig", R"({"info":{"file_version":1},"config":{},"mapping":[]})", -1009,
                 0},
        LoadCase{"NullConfig", R"({"info":{"file_version":1},"config":null,"mapping":[]})", -1009,
                 0},
        LoadCase{"EmptyConfigArray", R"({"info":{"file_version":1},"config":[],"mapping":[]})",
                 -1009, 0},
        LoadCase{"HugeVersion",
                 R"({"info":{"file_version":1e300},"config":{"mqtt":)"
                 R"({"transport_addr":"x://h"}},"mapping":[["mqtt","SUB",".+",""]]})",
                 1001, 1},
        LoadCase{"ExtraElementsIgnored", with_mapping(R"([["mqtt","SUB",".+","",7,null]])"), 1001,
                 1},
        LoadCase{"ThreeElements", with_rule(R"(["mqtt","SUB",".+"])"), 1003, 1},
        LoadCase{"UnknownPlane", with_rule(R"(["nope","SUB",".+",""])"), 1003, 1},
        LoadCase{"BadPattern", with_rule(R"(["mqtt","SUB","(",""])"), 1003, 1},
        LoadCase{"LongPattern",
                 with_rule(R"(["mqtt","SUB",")" + std::string(50000, 'a') + R"(",""])"), 1003, 1},
        LoadCase{"BadAddress", with_rule(R"(["bad-address","SUB",".+",""])"), 1003, 1},
        LoadCase{"AddressNotText", with_rule(R"(["numeric-address","SUB",".+",""])"), 1003, 1},
        LoadCase{"MethodsBoolean", with_rule(R"(["mqtt",true,".+",""])"), 1003, 1},
        LoadCase{"MethodsHugeFloat", with_rule(R"(["mqtt",1e300,".+",""])"), 1003, 1},
        LoadCase{"MethodsBeyondInt", with_rule(R"(["mqtt",4294967297,".+",""])"), 1003, 1},
        LoadCase{"MethodsBelowInt", with_rule(R"(["mqtt",-3000000000,".+",""])"), 1003, 1},
        LoadCase{"MethodsFloatJustBeyondInt", with_rule(R"(["mqtt",2147483648.0,".+",""])"), 1003,
                 1},
        LoadCase{"MethodsIntMax", with_rule(R"(["mqtt",2147483647,".+",""])"), 1001, 2},
        LoadCase{"RewriteNotText", with_rule(R"(["mqtt","SUB",".+",5])"), 1003, 1},
        LoadCase{"RuleIsText", with_rule(R"("mqtt")"), 1003, 1},
        LoadCase{"RuleIsNull", with_rule("null"), 1003, 1},
        LoadCase{"RuleIsObject", with_rule(R"({"a":1})"), 1003, 1},
        LoadCase{"TwoGoodRules", with_rule(R"(["mqtt","PUB","a/.*","b"])"), 1001, 2}),
    [](const testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

class RegistryLoadTest : public testing::Test {
 protected:
  zebtest::LogCapture log_;
};

TEST_F(RegistryLoadTest, SampleRegistryResolvesItsRule) {
  RegistryFile registry(log_.name(), kSample.c_str());
  ASSERT_EQ(registry.initialize(), 1001);
  zeb::NodeEntry* entry = nullptr;
  ASSERT_EQ(registry.lookup_node(1, "sensors/temp", &entry), zeb::NODE_FOUND);
  EXPECT_EQ(entry->plane_id, "mqtt");
  EXPECT_EQ(entry->scheme, "mqtt-tcp");
  EXPECT_EQ(entry->options, R"({"qos":1,"transport_addr":"mqtt-tcp://broker:1883"})");
  EXPECT_EQ(entry->match_methods, 1);
  EXPECT_EQ(registry.lookup_node(4, "sensors/temp", &entry), zeb::NODE_NOT_FOUND);
  EXPECT_TRUE(log_.contains("Parsing registry from string"));
  EXPECT_TRUE(log_.contains("File version: 1.000000"));
  EXPECT_TRUE(log_.contains(R"(Rule: ["mqtt","SUB",".+",""])"));
  EXPECT_TRUE(log_.contains("Parsed registry text (" + std::to_string(kSample.size()) + " bytes)"));
  EXPECT_EQ(nlohmann::json::parse(registry.dump())["full_reg"], nlohmann::json::parse(kSample));
}

TEST_F(RegistryLoadTest, EmptyPathKeepsWhatWasAddedInMemory) {
  RegistryFile registry(log_.name(), "");
  ASSERT_EQ(registry.add_plane("p", R"({"transport_addr":"x://h"})"), 1);
  ASSERT_EQ(registry.append_rule("p", 4, "ref", nullptr), 1);
  EXPECT_EQ(registry.initialize(), 1002);
  EXPECT_TRUE(log_.contains("No config file to initialize, registry will be empty"));
  zeb::NodeEntry* entry = nullptr;
  EXPECT_EQ(registry.lookup_node(4, "ref", &entry), zeb::NODE_FOUND);
}

TEST_F(RegistryLoadTest, FailedLoadLeavesTheRegistryUsable) {
  RegistryFile registry(log_.name(), R"({"info":{"file_version":1},"config":{},"mapping":[]})");
  ASSERT_EQ(registry.add_plane("p", R"({"transport_addr":"x://h"})"), 1);
  ASSERT_EQ(registry.append_rule("p", 4, "ref", nullptr), 1);
  const std::string before = registry.dump();
  EXPECT_EQ(registry.initialize(), -1009);
  EXPECT_EQ(registry.dump(), before);
  zeb::NodeEntry* entry = nullptr;
  EXPECT_EQ(registry.lookup_node(4, "ref", &entry), zeb::NODE_FOUND);
  EXPECT_EQ(registry.add_plane("q", R"({"transport_addr":"y://h"})"), 1);
  EXPECT_EQ(registry.append_rule("q", 1, "sub", nullptr), 1);
  EXPECT_EQ(registry.rules.size(), 2u);
}

TEST_F(RegistryLoadTest, RulesHeldBeforeStayAndReloadingAppendsAgain) {
  RegistryFile registry(log_.name(), kSample.c_str());
  ASSERT_EQ(registry.add_plane("p", R"({"transport_addr":"x://h"})"), 1);
  ASSERT_EQ(registry.append_rule("p", 4, "ref", nullptr), 1);
  EXPECT_EQ(registry.initialize(), 1001);
  EXPECT_EQ(registry.initialize(), 1001);
  ASSERT_EQ(registry.rules.size(), 3u);
  EXPECT_EQ(registry.rules[0]->plane_id, "p");
  EXPECT_EQ(registry.rules[2]->plane_id, "mqtt");
  // The loaded document replaced the one the plane was added to.
  EXPECT_EQ(registry.append_rule("p", 4, "again", nullptr), 0);
}

TEST_F(RegistryLoadTest, EmptyMappingLoadsWhenRulesWereHeldBefore) {
  RegistryFile registry(log_.name(), with_mapping("[]").c_str());
  ASSERT_EQ(registry.add_plane("p", R"({"transport_addr":"x://h"})"), 1);
  ASSERT_EQ(registry.append_rule("p", 4, "ref", nullptr), 1);
  EXPECT_EQ(registry.initialize(), 1001);
  EXPECT_EQ(registry.rules.size(), 1u);
}

TEST_F(RegistryLoadTest, SkippedRulesAreLoggedAsTheyWereRead) {
  RegistryFile registry(
      log_.name(),
      with_mapping(R"([["mqtt","SUB",".+"],["nope","SUB","x",""],["mqtt","SUB","(",""],)"
                   R"(["mqtt","SUB","ok",""]])")
          .c_str());
  EXPECT_EQ(registry.initialize(), 1003);
  EXPECT_TRUE(log_.contains(R"(Unable to read mapping rule: ["mqtt","SUB",".+",null])"));
  EXPECT_TRUE(
      log_.contains(R"(Unable to find configuration nope for rule: ["nope","SUB","x",""])"));
  EXPECT_TRUE(log_.contains(R"(Unable to read mapping rule: ["mqtt","SUB","(",""])"));
  EXPECT_EQ(registry.rules.size(), 1u);
}

TEST_F(RegistryLoadTest, RuleWhosePatternCouldBacktrackWithoutBoundIsSkippedWithTheReason) {
  RegistryFile registry(
      log_.name(), with_mapping(R"([["mqtt","SUB","(a|a)*b",""],["mqtt","SUB","ok",""]])").c_str());
  EXPECT_EQ(registry.initialize(), 1003);
  EXPECT_TRUE(log_.contains(R"(Unable to read mapping rule: ["mqtt","SUB","(a|a)*b",""])"));
  EXPECT_THAT(log_.text(), HasSubstr("\n\tReason: Pattern \"(a|a)*b\" is refused: it can match "
                                     "a reference in too many ways"));
  EXPECT_EQ(registry.rules.size(), 1u);
}

TEST_F(RegistryLoadTest, MethodsAsNumberOrText) {
  RegistryFile registry(
      log_.name(),
      with_mapping(R"([["mqtt",9,"a",""],["mqtt","get,sub","b",""],["mqtt","SET","c",""],)"
                   R"(["mqtt","subset","d",""],["mqtt","none","e",""],["mqtt",7.9,"f",""],)"
                   R"(["mqtt",-7.9,"g",""],["mqtt","Pub","h",""]])")
          .c_str());
  ASSERT_EQ(registry.initialize(), 1001);
  std::vector<int> masks;
  for (const auto& rule : registry.rules) masks.push_back(rule->match_methods);
  EXPECT_EQ(masks, (std::vector<int>{9, 9, 4, 5, 0, 7, -7, 2}));
}

TEST_F(RegistryLoadTest, PlanesWithoutAddressAreEachReported) {
  RegistryFile registry(
      log_.name(),
      R"({"info":{"file_version":1},"config":{"a":{"qos":1},"b":[],"c":{"transport_addr":"x://h"}},)"
      R"("mapping":[["c","SUB",".+",""]]})");
  EXPECT_EQ(registry.initialize(), -1007);
  EXPECT_TRUE(log_.contains(R"(Missing required transport addr in config: {"qos":1})"));
  EXPECT_TRUE(log_.contains("Missing required transport addr in config: []"));
  EXPECT_TRUE(log_.contains("Missing required config options"));
}

TEST_F(RegistryLoadTest, FailuresLogTheirReason) {
  struct Failure {
    std::string text;
    int result;
    const char* line;
  };
  const std::vector<Failure> failures = {
      {"/", -1001, "Unable to open registry"},
      {"[]", -1002, "Unable to find info section, bad conf"},
      {R"({"info":{}})", -1003, "Unable to determine file version"},
      {R"({"info":{"file_version":1}})", -1004, "No plane configurations found, bad config."},
      {with_mapping("[]"), -1005, "No mappings found, bad config."},
      {R"({"info":{"file_version":1},"config":{"a":{"transport_addr":"x://h"}}})", -1006,
       "No mapping rules found, bad config."},
      {R"({"info":{"file_version":1},"config":{}})", -1009, "No plane configs found"},
  };
  for (const Failure& failure : failures) {
    RegistryFile registry(log_.name(), failure.text.c_str());
    EXPECT_EQ(registry.initialize(), failure.result) << failure.text;
    EXPECT_TRUE(log_.contains(failure.line)) << failure.line;
  }
}

TEST_F(RegistryLoadTest, LoadsFromAFileWithByteOrderMark) {
  vttest::TempDir dir;
  const std::string path = dir.file("registry.json");
  vttest::write_file(path, "\xEF\xBB\xBF" + kSample);
  RegistryFile registry(log_.name(), path.c_str());
  EXPECT_EQ(registry.initialize(), 1001);
  EXPECT_TRUE(log_.contains("Parsing registry from file: " + path));
  EXPECT_TRUE(log_.contains("Parsed " + path));
  EXPECT_EQ(registry.rules.size(), 1u);
}

TEST_F(RegistryLoadTest, FileThatIsNotJsonNamesTheFile) {
  vttest::TempDir dir;
  const std::string path = dir.file("registry.json");
  vttest::write_file(path, "{broken");
  RegistryFile registry(log_.name(), path.c_str());
  EXPECT_EQ(registry.initialize(), -1008);
  EXPECT_THAT(log_.text(), HasSubstr("Unable to parse: " + path + "\n Exception: "));
}

TEST_F(RegistryLoadTest, SecretsNeverReachTheLog) {
  const std::string secrets =
      R"("transport_addr":"tltss://user:s3cret@ts.example:443","proxy_url":"http://pu:pr0xy@p:1",)"
      R"("headers":{"Authorization":"Bearer t0ken"})";
  const std::vector<std::string> texts = {
      // Loads, logging each rule and the source.
      R"({"info":{"file_version":1},"config":{"ts":{)" + secrets +
          R"(}},"mapping":[["ts","SET","x",""],["ts","SET","(",""],["ts","SET"],["nope","SET","y",""]]})",
      // A plane without address is shown in the log.
      R"({"info":{"file_version":1},"config":{"ts":{"proxy_url":"http://pu:pr0xy@p:1",)"
      R"("headers":{"Authorization":"Bearer t0ken"}}},"mapping":[]})",
      // Not JSON: the parse error quotes the input.
      R"({"info":{"file_version":1},"config":{"ts":{"headers":{"Authorization":"Bearer t0ken)"
      "\x01\"}}}}",
      // A rule whose address does not parse.
      R"({"info":{"file_version":1},"config":{"ts":{"transport_addr":"mqtt-tcp://user:s3cret@[::1"}},)"
      R"("mapping":[["ts","SET","x",""]]})",
  };
  for (const std::string& text : texts) {
    RegistryFile registry(log_.name(), text.c_str());
    registry.initialize();
  }
  RegistryFile in_memory(log_.name(), "");
  ASSERT_EQ(in_memory.add_plane("bad", R"({"transport_addr":"mqtt-tcp://user:s3cret@[::1"})"), 1);
  EXPECT_EQ(in_memory.append_rule("bad", 4, "x", nullptr), 0);

  const std::string logged = log_.text();
  ASSERT_THAT(logged, HasSubstr("Rule: "));
  ASSERT_THAT(logged, HasSubstr("Missing required transport addr in config: "));
  ASSERT_THAT(logged, HasSubstr("Unable to parse: registry text ("));
  ASSERT_THAT(logged, HasSubstr("Unable to add mapping rule"));
  for (const char* secret : {"s3cret", "pr0xy", "t0ken", "user:", "pu:"}) {
    EXPECT_THAT(logged, Not(HasSubstr(secret))) << secret;
  }
}

TEST(RegistryLoadHelpers, CheckAndValidateConfigs) {
  const auto json = [](const char* text) { return nlohmann::json::parse(text); };
  EXPECT_TRUE(zeb::check(json(R"({"a":null})"), "a"));
  EXPECT_FALSE(zeb::check(json(R"({"a":1})"), "b"));
  EXPECT_FALSE(zeb::check(json(R"(["a"])"), "a"));
  EXPECT_FALSE(zeb::check(json(R"("a")"), "a"));
  const zeb::LogHandle quiet = zeb::get_log_safe(nullptr);
  EXPECT_TRUE(zeb::validate_configs(json("null"), quiet));
  EXPECT_TRUE(zeb::validate_configs(json("{}"), quiet));
  EXPECT_TRUE(zeb::validate_configs(json(R"([{"transport_addr":1}])"), quiet));
  EXPECT_FALSE(zeb::validate_configs(json(R"({"a":{"transport_addr":1},"b":1})"), quiet));
  EXPECT_FALSE(zeb::validate_configs(json("true"), quiet));
}

TEST(RegistryLoadHelpers, TextLoadingNeverReadsAPath) {
  RegistryFile registry;
  EXPECT_EQ(zeb::load_registry_text(registry, "/"), -1008);
  EXPECT_EQ(zeb::load_registry_text(registry, kSample), 1001);
}

}  // namespace
