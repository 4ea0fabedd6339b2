#include <vantrel/config_block.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vtr::ConfigBlock;
using vtr::json;

// Exposes what the base keeps for its derived blocks.
class ProbeBlock : public ConfigBlock {
 public:
  ProbeBlock(const char* name, json config) : ConfigBlock(name, std::move(config)) {}
  ~ProbeBlock() { stop_and_detach(); }

  const std::string& logger_name() const { return log_name; }
  int level() const { return log_level; }
  vtlog::LogHandle logger() const { return _log; }
};

class PortedBlock : public ConfigBlock {
 public:
  PortedBlock(const char* name, json config) : ConfigBlock(name, std::move(config)) {
    add_port(output);
    add_port(input);
  }
  ~PortedBlock() { stop_and_detach(); }

  qel::SourcePort<std::string> output{"output"};
  qel::SinkPort<std::string> input{"input", 32};
};

std::string thrown_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "<no std::invalid_argument>";
}

TEST(ConfigAccessors, ErrorTexts) {
  const json config = json::parse(R"({"text":"x y","number":5,"flag":true,"nothing":null,
                                      "list":[1],"object":{},"ports":1})");
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"text from number", [&] { ConfigBlock::get_config_value<std::string>(config, "number"); },
       "number: type must be string, but is number"},
      {"text from array", [&] { ConfigBlock::get_config_value<std::string>(config, "list"); },
       "list: type must be string, but is array"},
      {"int from text", [&] { ConfigBlock::get_config_value<int>(config, "text"); },
       "text: type must be number, but is string"},
      {"unsigned long from null",
       [&] { ConfigBlock::get_config_value_default<unsigned long>(config, "nothing", 7ul); },
       "nothing: type must be number, but is null"},
      {"bool from text", [&] { ConfigBlock::get_config_value_default<bool>(config, "text", true); },
       "text: type must be boolean, but is string"},
      {"bool from object", [&] { ConfigBlock::get_config_value<bool>(config, "object"); },
       "object: type must be boolean, but is object"},
      {"required text of wrong type",
       [&] { ConfigBlock::get_required_config_value<std::string>(config, "number"); },
       "number: type must be string, but is number"},
      {"required int missing",
       [&] {
         ConfigBlock::get_required_config_value<int>(json::parse(R"({"b":"x y","a":1})"), "port");
       },
       "Unable to find: port"},
      {"object of wrong type", [&] { ConfigBlock::get_config_object(config, "ports"); },
       "ports must be of type object"},
      {"required object missing",
       [&] { ConfigBlock::get_required_config_object(json::object(), "ports"); },
       "Unable to find: ports"},
      {"required object of wrong type",
       [&] { ConfigBlock::get_required_config_object(config, "list"); },
       "list must be of type object"},
      {"array of wrong type", [&] { ConfigBlock::get_config_array(config, "object"); },
       "object must be of type array"},
      {"required array missing",
       [&] { ConfigBlock::get_required_config_array(json::parse(R"({"n":[]})"), "list"); },
       "Unable to find: list"},
      {"log_name of wrong type",
       [] {
         ProbeBlock("cfg-bad-name", {{"log_name", 5}});
       },
       "log_name: type must be string, but is number"},
      {"log_level of wrong type",
       [] {
         ProbeBlock("cfg-bad-level", {{"log_level", true}});
       },
       "log_level must be an int or a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(thrown_text(c.call), c.expected) << c.what;
}

// Settings inside an object are named by their path; no value of the object
// searched reaches the text, whatever it holds.
TEST(ConfigAccessors, ErrorTextsNameThePathAndNoValue) {
  const json timeseries = json::parse(R"({"headers":{"X-Key":"hdr-secret-42"},
      "proxy_url":"http://bob:s3cr3tpw@proxy:3128","zone":"","timeout":"30","topics":{}})");
  const vtr::ConfigPath where("timeseries");
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"required text missing",
       [&] { ConfigBlock::get_required_config_value<std::string>(timeseries, where, "zone_id"); },
       "Unable to find: timeseries.zone_id"},
      {"required object missing",
       [&] { ConfigBlock::get_required_config_object(timeseries, where, "sub"); },
       "Unable to find: timeseries.sub"},
      {"required array missing",
       [&] {
         ConfigBlock::get_required_config_array(json::object(), vtr::ConfigPath("mqtt"), "topics");
       },
       "Unable to find: mqtt.topics"},
      {"wrong type", [&] { ConfigBlock::get_config_value<int>(timeseries, where, "timeout"); },
       "timeseries.timeout: type must be number, but is string"},
      {"wrong type with default",
       [&] { ConfigBlock::get_config_value_default<bool>(timeseries, where, "timeout", true); },
       "timeseries.timeout: type must be boolean, but is string"},
      {"array of wrong type", [&] { ConfigBlock::get_config_array(timeseries, where, "topics"); },
       "timeseries.topics must be of type array"},
      {"object of wrong type",
       [&] { ConfigBlock::get_config_object(timeseries, where, "proxy_url"); },
       "timeseries.proxy_url must be of type object"},
      {"empty required text",
       [&] { ConfigBlock::get_required_config_text(timeseries, where, "zone"); },
       "timeseries.zone must not be empty"},
      {"missing required text",
       [&] { ConfigBlock::get_required_config_text(timeseries, where, "zone_id"); },
       "Unable to find: timeseries.zone_id"},
  };
  for (const auto& c : cases) EXPECT_EQ(thrown_text(c.call), c.expected) << c.what;
  EXPECT_EQ(vtr::ConfigPath("mqtt").of("topics"), "mqtt.topics");
  EXPECT_EQ(vtr::ConfigPath("mqtt.topics").element(2), "mqtt.topics[2]");
  EXPECT_EQ(ConfigBlock::get_required_config_text(timeseries, where, "proxy_url"),
            "http://bob:s3cr3tpw@proxy:3128");
}

TEST(ConfigAccessors, ValuesAndDefaults) {
  const json config = json::parse(
      R"({"text":"x","int":42,"float":7.9,"negative":-1,"flag":false,"big":4294967297,
          "huge":1e300,"ports":{"a":1},"list":[1,2]})");
  EXPECT_EQ(ConfigBlock::get_config_value<std::string>(config, "text"), "x");
  EXPECT_EQ(ConfigBlock::get_config_value<std::string>(config, "absent"), "");
  EXPECT_EQ(ConfigBlock::get_config_value<int>(config, "int"), 42);
  EXPECT_EQ(ConfigBlock::get_config_value<int>(config, "absent"), 0);
  EXPECT_EQ(ConfigBlock::get_config_value<int>(config, "float"), 7);
  // Booleans read as 0 and 1, as the JSON library converts them.
  EXPECT_EQ(ConfigBlock::get_config_value<int>(config, "flag"), 0);
  EXPECT_EQ(ConfigBlock::get_config_value_default<unsigned long>(json({{"on", true}}), "on", 9ul),
            1ul);
  EXPECT_EQ(ConfigBlock::get_config_value<unsigned long>(config, "negative"),
            static_cast<unsigned long>(-1));
  // Out-of-range numbers wrap or saturate; they never reach undefined behaviour.
  EXPECT_EQ(ConfigBlock::get_config_value<int>(config, "big"), 1);
  EXPECT_EQ(ConfigBlock::get_config_value<long long>(config, "huge"), LLONG_MAX);
  EXPECT_FALSE(ConfigBlock::get_config_value_default<bool>(config, "flag", true));
  EXPECT_TRUE(ConfigBlock::get_config_value_default<bool>(config, "absent", true));
  EXPECT_EQ(ConfigBlock::get_config_value_default<std::string>(config, "absent", "d"), "d");
  EXPECT_EQ(ConfigBlock::get_required_config_value<int>(config, "int"), 42);
  EXPECT_EQ(ConfigBlock::get_config_object(config, "ports"), json::parse(R"({"a":1})"));
  EXPECT_EQ(ConfigBlock::get_config_object(config, "absent"), json::object());
  EXPECT_EQ(ConfigBlock::get_config_array(config, "list"), json::parse("[1,2]"));
  EXPECT_EQ(ConfigBlock::get_config_array(config, "absent"), json::array());
  // A configuration that is not an object has no keys at all.
  EXPECT_EQ(ConfigBlock::get_config_value_default<int>(json::array(), "int", 3), 3);
}

TEST(ConfigAccessors, MemberFormsReadTheBlocksOwnConfiguration) {
  ProbeBlock block("cfg-members", {{"count", 3}, {"ports", {{"a", 1}}}});
  EXPECT_EQ(block.get_config_value<int>("count"), 3);
  EXPECT_EQ(block.get_config_value_default<std::string>("name", "n"), "n");
  EXPECT_EQ(block.get_required_config_object("ports"), json::parse(R"({"a":1})"));
  EXPECT_EQ(thrown_text([&] { block.get_required_config_value<int>("missing"); }),
            "Unable to find: missing");
}

TEST(ConfigLogLevel, FromTheLogLevelSetting) {
  struct Case {
    json level;
    int expected;
  };
  const std::vector<Case> cases = {
      {"DEBUG", 1},   {"Info", 2},  {"warn", 3}, {"err", 4}, {"critical", 5}, {"error", 6},
      {"warning", 6}, {"trace", 6}, {2, 2},      {7.9, 7},   {0, 0},
  };
  for (const auto& c : cases) {
    ProbeBlock block("cfg-level", {{"log_level", c.level}});
    EXPECT_EQ(block.level(), c.expected) << c.level.dump();
  }
  ProbeBlock silent("cfg-level-absent", json::object());
  EXPECT_EQ(silent.level(), 6);
}

TEST(ConfigLogger, BlockWithoutSettingsLogsNothingUnderItsName) {
  testing::internal::CaptureStdout();
  {
    ProbeBlock block("b1", json::object());
    EXPECT_EQ(block.logger_name(), "b1");
    EXPECT_NE(block.logger(), vtlog::get_log_safe("none"));
    EXPECT_EQ(block.logger(), vtlog::get_log_safe("b1"));
    vtlog::log_critical(block.logger(), "not written");
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Destroying the block dropped its logger.
  EXPECT_EQ(vtlog::get_log_safe("b1"), vtlog::get_log_safe("none"));
}

TEST(ConfigLogger, BlocksNamingOneLoggerShareIt) {
  ProbeBlock first("cfg-share-1", {{"log_name", "shared"}, {"log_level", "err"}});
  ProbeBlock second("cfg-share-2", {{"log_name", "shared"}, {"log_level", "debug"}});
  EXPECT_EQ(first.logger(), second.logger());
  testing::internal::CaptureStdout();
  vtlog::log_debug(first.logger(), "from %s", "first");
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              testing::HasSubstr("[shared] [debug] from first"));
}

TEST(ConfigBlockDestruction, LeavesConnectedSourceWithoutPeer) {
  qel::SourcePort<std::string> borrowed("borrowed");
  PortedBlock downstream("cfg-down", json::object());
  ConfigBlock* block = new ProbeBlock("cfg-up", json::object());
  ASSERT_EQ(block->add_port(borrowed), qel::SUCCESS);
  ASSERT_EQ(qel::util::connect(borrowed, downstream.input), qel::SUCCESS);
  delete block;  // through the virtual destructor, as cleanup_transport does
  EXPECT_EQ(borrowed.get_other_count(), 0u);
  EXPECT_EQ(borrowed.get_block(), nullptr);
}

TEST(ConfigBlockDestruction, RunningBlockIsStoppedBeforeItsMemberPortsGo) {
  auto consumer = std::make_unique<PortedBlock>("cfg-running", json::object());
  qel::SourcePort<std::string> feeder("feeder");
  ASSERT_EQ(qel::util::connect(feeder, consumer->input), qel::SUCCESS);
  consumer->start();
  for (int i = 0; i < 10; ++i) feeder.push("item");
  const qel::Block* gone = consumer.get();
  consumer.reset();  // joins the thread, then the ports go
  const auto& blocks = qel::Chain::get_instance().get_blocks();
  EXPECT_EQ(std::count(blocks.begin(), blocks.end(), gone), 0);
}

}  // namespace

namespace {

TEST(UnknownKeys, NamesEachUnknownKeyByPathAndSuggestsOnlyANearKnownOne) {
  const std::vector<std::string> known = {"max_batch_interval", "policy", "qos", "topics",
                                          "max_store_size"};
  struct Case {
    std::string key;
    std::string note;  // "" when the key is known
  };
  const std::vector<Case> cases = {
      {"policy", ""},
      {"polcy", R"(unknown key "sf.polcy"; did you mean "sf.policy"?)"},
      {"max_batch_intreval",
       R"(unknown key "sf.max_batch_intreval"; did you mean "sf.max_batch_interval"?)"},
      {"max_batch_int", R"(unknown key "sf.max_batch_int"; did you mean "sf.max_batch_interval"?)"},
      {"QOS", R"(unknown key "sf.QOS")"},  // three edits from a short key
      {"qs", R"(unknown key "sf.qs"; did you mean "sf.qos"?)"},
      {"dealy", R"(unknown key "sf.dealy")"},
      {"max_store_sizes", R"(unknown key "sf.max_store_sizes"; did you mean "sf.max_store_size"?)"},
      {"", R"(unknown key "sf.")"},
      {"line\nend", R"(unknown key "sf.line\nend")"},
      {std::string(100000, 'x'), ""},  // checked below: no suggestion, no hang
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.substr(0, 40));
    const json object = {{c.key, "secret-value"}, {"topics", json::array()}};
    const std::vector<std::string> notes =
        vtr::config_keys::unknown_keys(object, vtr::ConfigPath("sf"), known);
    if (c.key.size() > 1000) {
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_THAT(notes[0], testing::Not(testing::HasSubstr("did you mean")));
      continue;
    }
    EXPECT_EQ(notes,
              c.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.note});
    for (const std::string& note : notes)
      EXPECT_THAT(note, testing::Not(testing::HasSubstr("secret")));
  }
}

TEST(UnknownKeys, TopLevelPathsAndObjectsThatAreNotObjects) {
  const std::vector<std::string> known = {"log_level"};
  EXPECT_EQ(vtr::config_keys::unknown_keys(json::parse(R"({"log_levle":1,"b":2})"),
                                           vtr::ConfigPath(), known),
            (std::vector<std::string>{R"(unknown key "b")",
                                      R"(unknown key "log_levle"; did you mean "log_level"?)"}));
  for (const char* text : {"[1,2]", "null", "\"log_levle\"", "5"}) {
    EXPECT_TRUE(vtr::config_keys::unknown_keys(json::parse(text), vtr::ConfigPath(), known).empty())
        << text;
  }
}

TEST(UnknownKeys, EditDistanceStopsAtItsLimit) {
  using vtr::config_keys::edit_distance;
  EXPECT_EQ(edit_distance("kitten", "sitting", 5), 3u);
  EXPECT_EQ(edit_distance("kitten", "sitting", 2), 3u);  // limit + 1
  EXPECT_EQ(edit_distance("", "abc", 5), 3u);
  EXPECT_EQ(edit_distance("abc", "abc", 0), 0u);
  EXPECT_EQ(edit_distance(std::string(1 << 20, 'a'), "a", 4), 5u);
}

}  // namespace
