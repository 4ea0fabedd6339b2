// RegistryFile filled in memory: planes, rules, lookups, mapping and dump.
#include <zeb/registry.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "registry/json_text.h"
#include "testing/zeb_test_support.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using zeb::NodeEntry;
using zeb::RegistryFile;

constexpr int kGet = 8;
constexpr int kSet = 4;
constexpr int kSub = 1;
constexpr int kAny = 15;
constexpr const char* kMqttPlane = R"({"transport_addr":"mqtt-tcp://broker:1883","qos":1})";

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class RegistryFileTest : public testing::Test {
 protected:
  // The entry for `ref`, or null.
  NodeEntry* lookup(int mask, const char* ref) {
    NodeEntry* entry = reinterpret_cast<NodeEntry*>(&sentinel_);
    const zeb::RegStatus status = registry_.lookup_node(mask, ref, &entry);
    EXPECT_EQ(status == zeb::NODE_FOUND, entry != nullptr);
    return entry;
  }

  zebtest::LogCapture log_;
  RegistryFile registry_{log_.name(), ""};
  int sentinel_ = 0;
};

TEST_F(RegistryFileTest, FreshRegistryFindsNothingAndDumpsTheDefaultDocument) {
  EXPECT_EQ(lookup(kAny, "anything"), nullptr);
  EXPECT_EQ(lookup(kAny, ""), nullptr);
  EXPECT_EQ(registry_.dump(),
            R"({"full_reg":{"config":{},"info":{"file_version":1.0},"mapping":[]},)"
            R"("parsed_rules":[],"rule_count":0})");
}

TEST_F(RegistryFileTest, FirstMatchingRuleWins) {
  ASSERT_EQ(registry_.add_plane("mqtt", kMqttPlane), 1);
  ASSERT_EQ(registry_.add_plane("other", R"({"transport_addr":"other://h"})"), 1);
  ASSERT_EQ(registry_.append_rule("mqtt", kSub, ".+", nullptr), 1);
  ASSERT_EQ(registry_.append_rule("other", kSub, "a", nullptr), 1);
  NodeEntry* entry = lookup(kSub, "a");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->plane_id, "mqtt");
  EXPECT_EQ(entry->scheme, "mqtt-tcp");
  EXPECT_EQ(entry->transport_addr, "mqtt-tcp://broker:1883");
  EXPECT_STREQ(entry->get_node_ref(), ".+");
}

TEST_F(RegistryFileTest, PatternMustCoverTheWholeReference) {
  ASSERT_EQ(registry_.add_plane("mqtt", kMqttPlane), 1);
  ASSERT_EQ(registry_.append_rule("mqtt", kSub, "temp", nullptr), 1);
  EXPECT_NE(lookup(kSub, "temp"), nullptr);
  EXPECT_EQ(lookup(kSub, "temp/1"), nullptr);
  EXPECT_EQ(lookup(kSub, "x/temp"), nullptr);
}

TEST_F(RegistryFileTest, RuleIsFoundOnlyForMethodsItsMaskMeets) {
  ASSERT_EQ(registry_.add_plane("ts", R"({"transport_addr":"tlts://h"})"), 1);
  ASSERT_EQ(registry_.append_rule("ts", kSet, "timeseriessender", nullptr), 1);
  ASSERT_EQ(registry_.append_rule("ts", 0, "never", nullptr), 1);
  EXPECT_EQ(lookup(kSub, "timeseriessender"), nullptr);
  EXPECT_EQ(lookup(kGet, "timeseriessender"), nullptr);
  EXPECT_NE(lookup(kSet, "timeseriessender"), nullptr);
  EXPECT_NE(lookup(kAny, "timeseriessender"), nullptr);
  EXPECT_EQ(lookup(kAny, "never"), nullptr);
}

TEST_F(RegistryFileTest, NullReferenceIsNotFoundWithAWarning) {
  ASSERT_EQ(registry_.add_plane("mqtt", kMqttPlane), 1);
  ASSERT_EQ(registry_.append_rule("mqtt", kAny, ".*", nullptr), 1);
  EXPECT_EQ(lookup(kAny, nullptr), nullptr);
  EXPECT_TRUE(log_.contains("RegistryFile::lookup_node : NULL node_ref, not found by default"));
}

TEST_F(RegistryFileTest, LongReferencesAreNeverMatched) {
  ASSERT_EQ(registry_.add_plane("mqtt", kMqttPlane), 1);
  ASSERT_EQ(registry_.append_rule("mqtt", kAny, ".+", nullptr), 1);
  EXPECT_NE(lookup(kAny, std::string(1023, 'a').c_str()), nullptr);
  EXPECT_EQ(lookup(kAny, std::string(1024, 'a').c_str()), nullptr);
  // Far beyond what the expression engine's recursion survives.
  EXPECT_EQ(lookup(kAny, std::string(1 << 20, 'a').c_str()), nullptr);
}

TEST_F(RegistryFileTest, AppendRuleRefusesWhatItCannotFill) {
  ASSERT_EQ(registry_.add_plane("mqtt", kMqttPlane), 1);
  ASSERT_EQ(registry_.add_plane("unparsable", R"({"transport_addr":"mqtt-tcp://[::1"})"), 1);
  ASSERT_EQ(registry_.add_plane("numeric", R"({"transport_addr":1883})"), 1);

  EXPECT_EQ(registry_.append_rule(nullptr, kSub, ".+", nullptr), 0);
  EXPECT_TRUE(log_.contains("Bad plane ID for rule append"));
  EXPECT_EQ(registry_.append_rule("mqtt", kSub, nullptr, nullptr), 0);
  EXPECT_TRUE(log_.contains("Bad node reference for rule append"));
  EXPECT_EQ(registry_.append_rule("nope", kSub, ".+", nullptr), 0);
  EXPECT_TRUE(log_.contains("Unknown plane: \"nope\" can't add mapping"));
  EXPECT_EQ(registry_.append_rule("unparsable", kSub, ".+", nullptr), 0);
  EXPECT_TRUE(
      log_.contains("Unable to add mapping rule\nException: Missing ] in "
                    "'mqtt-tcp://[::1'"));
  EXPECT_EQ(registry_.append_rule("numeric", kSub, ".+", nullptr), 0);
  EXPECT_EQ(registry_.append_rule("mqtt", kSub, "(", nullptr), 0);
  EXPECT_EQ(registry_.rules.size(), 0u);
  EXPECT_EQ(lookup(kAny, "("), nullptr);
}

TEST_F(RegistryFileTest, LongPatternsAreRefusedBeforeCompiling) {
  ASSERT_EQ(registry_.add_plane("mqtt", kMqttPlane), 1);
  EXPECT_EQ(registry_.append_rule("mqtt", kSub, std::string(1023, 'a').c_str(), nullptr), 1);
  EXPECT_EQ(registry_.append_rule("mqtt", kSub, std::string(1024, 'a').c_str(), nullptr), 0);
  EXPECT_TRUE(log_.contains(
      "Unable to add mapping rule\nException: Pattern of 1024 characters is too long"));
  // Long enough to overflow the stack of the expression compiler.
  EXPECT_EQ(registry_.append_rule("mqtt", kSub, std::string(200000, 'a').c_str(), nullptr), 0);
  const std::string deep = std::string(100000, '(') + std::string(100000, ')');
  EXPECT_EQ(registry_.append_rule("mqtt", kSub, deep.c_str(), nullptr), 0);
  EXPECT_EQ(registry_.rules.size(), 1u);
}

// Patterns that could keep the backtracking engine busy for seconds (or
// years) per lookup are refused, naming the pattern.
TEST_F(RegistryFileTest, PatternsThatCouldBacktrackWithoutBoundAreRefused) {
  ASSERT_EQ(registry_.add_plane("mqtt", kMqttPlane), 1);
  EXPECT_EQ(registry_.append_rule("mqtt", kSub, "s*++++", nullptr), 0);
  EXPECT_THAT(log_.text(), HasSubstr("Unable to add mapping rule\nException: Pattern \"s*++++\" "
                                     "is refused: it can match a reference in too many ways"));
  EXPECT_EQ(registry_.append_rule("mqtt", kSub, "(?:a{100}){100}", nullptr), 0);
  EXPECT_THAT(log_.text(),
              HasSubstr("Pattern \"(?:a{100}){100}\" is refused: its counted repeats"));
  EXPECT_EQ(registry_.append_rule("mqtt", kSub, "s*", nullptr), 1);
  // A rewrite needs a pattern matched one way.
  EXPECT_EQ(registry_.append_rule("mqtt", kSet, "(.*)/x", "$1"), 0);
  EXPECT_THAT(log_.text(), HasSubstr("Pattern \"(.*)/x\" is refused: a rule that rewrites"));
  EXPECT_EQ(registry_.append_rule("mqtt", kSet, "(.*)/x", nullptr), 1);
  EXPECT_EQ(registry_.rules.size(), 2u);
  EXPECT_NE(lookup(kSub, std::string(1000, 's').c_str()), nullptr);
}

TEST_F(RegistryFileTest, AppendRuleTakesMaskAndRewriteAsGiven) {
  ASSERT_EQ(registry_.add_plane("mqtt", kMqttPlane), 1);
  ASSERT_EQ(registry_.append_rule("mqtt", 99, "a", nullptr), 1);
  ASSERT_EQ(registry_.append_rule("mqtt", kSub, "b", "x$&"), 1);
  EXPECT_EQ(registry_.rules[0]->match_methods, 99);
  EXPECT_EQ(registry_.rules[0]->content_rewrite, "");
  EXPECT_EQ(registry_.rules[1]->content_rewrite, "x$&");
}

TEST_F(RegistryFileTest, AddPlaneRequiresAnObjectWithTransportAddress) {
  EXPECT_EQ(registry_.add_plane(nullptr, kMqttPlane), 0);
  EXPECT_TRUE(log_.contains("ERROR: NULL plane id in add_plane"));
  EXPECT_EQ(registry_.add_plane("a", R"({"qos":1})"), 0);
  EXPECT_EQ(registry_.add_plane("b", R"(["transport_addr"])"), 0);
  EXPECT_EQ(registry_.add_plane("c", nullptr), 0);
  EXPECT_EQ(log_.count("ERROR: Missing required transport address"), 3u);
  EXPECT_THROW(registry_.add_plane("d", "{not json"), nlohmann::json::parse_error);
  EXPECT_THAT(registry_.dump(), HasSubstr(R"("config":{})"));
}

TEST_F(RegistryFileTest, ReplacedPlaneLeavesEarlierRulesTheirCopy) {
  ASSERT_EQ(registry_.add_plane("mqtt", R"({"transport_addr":"mqtt-tcp://one:1","qos":0})"), 1);
  ASSERT_EQ(registry_.append_rule("mqtt", kSub, "first", nullptr), 1);
  ASSERT_EQ(registry_.add_plane("mqtt", R"({"transport_addr":"other://two:2","qos":2})"), 1);
  ASSERT_EQ(registry_.append_rule("mqtt", kSub, "second", nullptr), 1);
  EXPECT_EQ(lookup(kSub, "first")->options, R"({"qos":0,"transport_addr":"mqtt-tcp://one:1"})");
  EXPECT_EQ(lookup(kSub, "first")->scheme, "mqtt-tcp");
  EXPECT_EQ(lookup(kSub, "second")->options, R"({"qos":2,"transport_addr":"other://two:2"})");
  EXPECT_EQ(lookup(kSub, "second")->scheme, "other");
}

TEST_F(RegistryFileTest, OptionsAreCompactAndSorted) {
  ASSERT_EQ(registry_.add_plane("mqtt",
                                "{ \"transport_addr\" : \"MQTT-TCP://H:1883\" ,\n"
                                "  \"qos\" : 1, \"b\": [1, {\"z\": 1, \"a\": 2}] }"),
            1);
  ASSERT_EQ(registry_.append_rule("mqtt", kSub, ".+", nullptr), 1);
  const NodeEntry* entry = lookup(kSub, "x");
  EXPECT_EQ(entry->options,
            R"({"b":[1,{"a":2,"z":1}],"qos":1,"transport_addr":"MQTT-TCP://H:1883"})");
  EXPECT_EQ(entry->scheme, "mqtt-tcp");
  EXPECT_EQ(entry->transport_addr, "MQTT-TCP://H:1883");
}

TEST_F(RegistryFileTest, PlaneNestingIsLimitedTo64Levels) {
  const auto plane_with_option = [](int depth) {
    return R"({"transport_addr":"x://h","deep":)" + nested_arrays(depth - 1) + "}";
  };
  EXPECT_EQ(registry_.add_plane("ok", plane_with_option(64).c_str()), 1);
  EXPECT_THROW(registry_.add_plane("deep", plane_with_option(65).c_str()), zeb::JsonTooDeep);
  EXPECT_THROW(registry_.add_plane("deeper", nested_arrays(100000).c_str()), zeb::JsonTooDeep);
  ASSERT_EQ(registry_.append_rule("ok", kSub, ".+", nullptr), 1);
  EXPECT_THAT(registry_.dump(), HasSubstr(nested_arrays(63)));
}

// map_reference of a rule, for one reference and buffer size.
struct MapCase {
  const char* name;
  const char* pattern;
  const char* rewrite;  // null: none
  std::string ref;
  size_t size;
  int result;
  std::string out;  // when result is not 0
};

void PrintTo(const MapCase& c, std::ostream* out) { *out << c.name; }

class MapReferenceTest : public testing::TestWithParam<MapCase> {};

TEST_P(MapReferenceTest, MapsOrRefuses) {
  const MapCase& c = GetParam();
  RegistryFile registry;
  ASSERT_EQ(registry.add_plane("p", R"({"transport_addr":"x://h"})"), 1);
  ASSERT_EQ(registry.append_rule("p", kAny, c.pattern, c.rewrite), 1);
  std::string buffer(c.size + 1, '#');
  EXPECT_EQ(registry.rules[0]->map_reference(c.ref.c_str(), buffer.data(), c.size), c.result);
  if (c.result != 0) {
    EXPECT_STREQ(buffer.c_str(), c.out.c_str());
  }
  EXPECT_EQ(buffer.back(), '#') << "wrote past the buffer";
}

const std::string k1023(1023, 'r');
const std::string k1024(1024, 'r');

INSTANTIATE_TEST_SUITE_P(
    Cases, MapReferenceTest,
    testing::Values(
        MapCase{"CopyWithoutRewrite", ".+", nullptr, "sensor/7", 10, -1, "sensor/7"},
        MapCase{"CopyExactFit", ".+", nullptr, "123456789", 10, -1, "123456789"},
        MapCase{"LongerThanBufferIsRefusedNotCut", ".+", nullptr, "1234567890", 10, 0, ""},
        MapCase{"Copy1023", ".+", nullptr, k1023, 1024, -1, k1023},
        MapCase{"Refuse1024EvenInABigBuffer", ".+", nullptr, k1024, 4096, 0, ""},
        MapCase{"RewriteGroup", "sensor/(.*)", "ts/$1", "sensor/7", 1024, 1, "ts/7"},
        MapCase{"RewriteWholeMatchAndContext", "b", "[$`|$&|$'|$$]", "abc", 64, 1, "a[a|b|c|$]c"},
        MapCase{"RewriteEveryMatch", "a", "x", "aaa", 64, 1, "xxx"},
        MapCase{"RewriteFitsExactly", "(.*)", "$1$1", "abcd", 9, 1, "abcdabcd"},
        MapCase{"RewriteTooLongForBuffer", "(.*)", "$1$1", "abcde", 10, 0, ""},
        MapCase{"RewriteRefuses1024", ".+", "x", k1024, 4096, 0, ""},
        MapCase{"RewriteOf1023Into2046", "(.+)", "$1$1", k1023, 1024, 0, ""}),
    [](const testing::TestParamInfo<MapCase>& info) { return info.param.name; });

TEST(BaseNodeEntryTest, CopiesAndZeroFillsOrWritesNothing) {
  zeb::BaseNodeEntry entry("pattern");
  char out[8];
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(entry.map_reference("abc", out, sizeof out), 1);
  EXPECT_EQ(std::string(out, sizeof out), std::string("abc\0\0\0\0\0", 8));
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(entry.map_reference("12345678", out, sizeof out), 0);
  EXPECT_EQ(std::string(out, sizeof out), std::string(8, '#'));
  EXPECT_STREQ(entry.get_node_ref(), "pattern");
}

TEST_F(RegistryFileTest, DumpDescribesEachRule) {
  ASSERT_EQ(registry_.add_plane("mqtt", kMqttPlane), 1);
  ASSERT_EQ(registry_.append_rule("mqtt", 3, "sensor/(.*)", "ts/$1"), 1);
  const auto dump = nlohmann::json::parse(registry_.dump());
  EXPECT_EQ(dump["rule_count"], 1);
  EXPECT_EQ(dump["parsed_rules"],
            nlohmann::json::parse(R"([{"content_rewrite":"ts/$1","match_methods":3,)"
                                  R"j("node_ref":"sensor/(.*)","plane":"mqtt",)j"
                                  R"("transport_addr":"mqtt-tcp://broker:1883"}])"));
  EXPECT_EQ(dump["full_reg"]["config"]["mqtt"]["qos"], 1);
  EXPECT_THAT(registry_.dump(), StartsWith(R"({"full_reg":{"config":{"mqtt":{"qos":1,)"));
}

TEST_F(RegistryFileTest, DumpNeverShowsSecrets) {
  ASSERT_EQ(
      registry_.add_plane("ts", R"({"transport_addr":"tltss://user:s3cret@ts.example:443",)"
                                R"("proxy_url":"http://proxyuser:pr0xy@proxy:3128",)"
                                R"("headers":{"Authorization":"Bearer t0ken","X-Key":"k3y"}})"),
      1);
  ASSERT_EQ(registry_.append_rule("ts", kSet, "timeseriessender", nullptr), 1);
  const std::string dump = registry_.dump();
  for (const char* secret : {"s3cret", "pr0xy", "t0ken", "k3y", "proxyuser", "user:"}) {
    EXPECT_THAT(dump, Not(HasSubstr(secret)));
  }
  EXPECT_THAT(dump, HasSubstr(R"("transport_addr":"tltss://***@ts.example:443")"));
  EXPECT_THAT(dump, HasSubstr(R"("headers":{"Authorization":"***","X-Key":"***"})"));
  EXPECT_THAT(dump, HasSubstr(R"("proxy_url":"http://***@proxy:3128")"));
  // The transport still gets the real values.
  EXPECT_THAT(lookup(kSet, "timeseriessender")->options, HasSubstr("Bearer t0ken"));
}

TEST_F(RegistryFileTest, RegistryWithoutLoggerNameLogsNowhere) {
  RegistryFile quiet(nullptr);
  EXPECT_EQ(quiet.log, zeb::get_log_safe("none"));
  RegistryFile named(log_.name(), nullptr);
  EXPECT_EQ(named.log, zeb::get_log_safe(log_.name()));
  EXPECT_EQ(named.path, "");
}

}  // namespace
