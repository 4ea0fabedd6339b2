/*
 * Checks the settings readers and name checks, mostly with tables of inputs and expected results.
 * publisher_config builds a complete, valid configuration, and a test that needs another value
 * changes its own copy, so no test sees another's changes. invalid_argument_text turns an expected
 * refusal into a string to match. The token file and the store path need not exist, since reading
 * the settings only stores their names.
 */
#include "ostrane_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using ostrane::json;
using ::testing::HasSubstr;
using ::testing::Not;

std::string invalid_argument_text(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  // Reached only when the body does not throw. The text holds none of the fragments the tests look
  // for, so the match fails and shows what happened. Another exception type is not caught here and
  // fails the test by itself.
  return "(no std::invalid_argument)";
}

// The cadence of 250 differs from the default of 1000, so a test can tell a value that was read
// from a fallback. "ack_timeout" is left out on purpose of the default check in ReadsEveryKey.
json publisher_config() {
  return json{{"transport_addr", "grpcs://ostrane.example:443"},
              {"tolvan_zone_id", "zone-1"},
              {"token_file", "/run/token"},
              {"cache_size", 1000000},
              {"batch_cadence", 250},
              {"store_forward_base_path", "/data/ost/store-forward"},
              {"topic_map", json::array({{{"ostrane_topic", "alpha"}, {"mqtt_topics", {"a"}}},
                                         {{"ostrane_topic", "beta"}, {"mqtt_topics", {"b"}}}})}};
}

TEST(TransportAddrTest, UrlPrefixIsStrippedAndGrpcTargetsPassUnchanged) {
  const struct {
    const char* configured;
    const char* target;
  } cases[] = {
      {"grpcs://ostrane.example:443", "ostrane.example:443"},
      {"https://h:1/x://y", "h:1/x://y"},
      {"localhost:50051", "localhost:50051"},
      {"dns:///svc:443", "dns:///svc:443"},
      {"DNS:///svc:443", "DNS:///svc:443"},
      {"ipv4:127.0.0.1:50051", "ipv4:127.0.0.1:50051"},
      {"ipv6:[::1]:50051", "ipv6:[::1]:50051"},
      {"unix:///run/ostrane.sock", "unix:///run/ostrane.sock"},
      {"grpcs://", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ostrane::strip_transport_addr_prefix(c.configured), c.target) << c.configured;
  }
}

TEST(TargetPortTest, EveryAddressOfATargetNeedsAPortFromOneTo65535) {
  // A good port must not hide a bad one: the authority's 53 does not excuse "svc:0", nor does the
  // first ipv4 address the second. The colons inside "[::1]" and in "unix-abstract:svc:name" do
  // not introduce a port.
  const struct {
    const char* target;
    bool refused;
  } cases[] = {
      {"svc.example:443", false},
      {"svc.example", false},
      {"svc.example:0", true},
      {"svc.example:70000", true},
      {"[::1]:443", false},
      {"[::1]:65536", true},
      {"dns:///svc:443", false},
      {"dns:///svc:99999", true},
      {"dns://8.8.8.8/svc:443", false},
      {"dns://8.8.8.8:53/svc:0", true},
      {"DNS:svc:443", false},
      {"ipv4:10.0.0.1:1,10.0.0.2:2", false},
      {"ipv4:10.0.0.1:1,10.0.0.2:0", true},
      {"ipv6:[::1]:443,[::2]:100000", true},
      {"unix:/run/svc.sock", false},
      {"unix-abstract:svc:name", false},
      {"vsock:3:5000", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ostrane::target_port_problem(c.target),
              c.refused ? "needs a port from 1 to 65535" : "")
        << c.target;
  }
}

TEST(DiskNameTest, NamesThatCannotBeOneDirectoryAreRefused) {
  // The explicit length keeps the NUL inside the name; built from the bare literal, the string
  // would end at "a", which is a usable name.
  const std::string bad[] = {"",
                             ".",
                             "..",
                             "a/b",
                             "/abs",
                             "..",
                             std::string("a\0b", 3),
                             "line\nbreak",
                             "tab\there",
                             std::string("del\x7f")};
  for (const auto& name : bad) {
    EXPECT_FALSE(ostrane::disk_name_problem(name).empty()) << ostrane::printable(name);
  }
  // "..." is an ordinary name, unlike "." and "..". The non-ASCII name passes here although
  // header_value_problem refuses it, so check_ostrane_topic needs both checks.
  for (const std::string good : {"alpha", "...", ".hidden", "a b", "z\xc3\xa9ta"}) {
    EXPECT_EQ(ostrane::disk_name_problem(good), "") << good;
  }
}

TEST(HeaderValueTest, OnlyPrintableAsciiCanBeSent) {
  // Space and "~" are the two ends of the accepted range, 0x20 and 0x7E; "\x7f" below is the first
  // byte past it.
  EXPECT_EQ(ostrane::header_value_problem(" ~printable 0-9 A-Z "), "");
  for (const std::string bad : {"a\r\nX: y", "tab\t", "z\xc3\xa9ta", "\x7f"}) {
    EXPECT_FALSE(ostrane::header_value_problem(bad).empty()) << ostrane::printable(bad);
  }
}

TEST(PrintableTest, ControlAndHighBytesAreEscaped) {
  // The length of 7 counts the NUL and the last byte. The backslash is doubled so that a literal
  // one cannot be mistaken for the start of an escape.
  EXPECT_EQ(ostrane::printable(std::string("a\nb\0c\\\xff", 7)), "a\\x0Ab\\x00c\\\\\\xFF");
}

TEST(PublisherSettingsTest, ReadsEveryKey) {
  const auto settings = ostrane::read_publisher_settings(publisher_config());
  EXPECT_EQ(settings.access_token_path, "/run/token");
  EXPECT_EQ(settings.tolvan_zone_id, "zone-1");
  EXPECT_EQ(settings.batch_cadence_ms, 250u);
  EXPECT_EQ(settings.cache_size, 1000000u);
  EXPECT_EQ(settings.target, "ostrane.example:443");
  EXPECT_EQ(settings.base_path, "/data/ost/store-forward");
  EXPECT_EQ(settings.topics, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(settings.ack_timeout.count(), ostrane::kAckTimeoutDefaultMs);
}

TEST(PublisherSettingsTest, CacheSizeIsReadAsSixtyFourBits) {
  json config = publisher_config();
  // This is above 4294967295, so a reader going through 32 bits would cut it. The -1 below must be
  // refused rather than wrap to a huge size.
  config["cache_size"] = 8000000000000ull;
  EXPECT_EQ(ostrane::read_publisher_settings(config).cache_size, 8000000000000ull);
  config["cache_size"] = -1;
  EXPECT_THAT(invalid_argument_text([&] { ostrane::read_publisher_settings(config); }),
              HasSubstr("cache_size"));
}

TEST(PublisherSettingsTest, BatchCadenceFallsBackAndIsBounded) {
  // Text, a negative number and null cannot be read and give the default, while 0 and 99 can and
  // are raised to 100. 1e12 is a floating-point value but a whole one, so it is clamped to the
  // maximum instead of giving 1000.
  const struct {
    json value;
    size_t cadence;
  } cases[] = {
      {"fast", 1000}, {-5, 1000}, {json(), 1000}, {0, 100}, {99, 100}, {100, 100}, {1e12, 86400000},
  };
  for (const auto& c : cases) {
    json config = publisher_config();
    config["batch_cadence"] = c.value;
    EXPECT_EQ(ostrane::read_publisher_settings(config).batch_cadence_ms, c.cadence) << c.value;
  }
}

TEST(PublisherSettingsTest, AckTimeoutOutsideItsRangeIsRefused) {
  json config = publisher_config();
  config["ack_timeout"] = 1500;
  EXPECT_EQ(ostrane::read_publisher_settings(config).ack_timeout.count(), 1500);
  // 99 and 3600001 lie one step outside the range. -1 and "1s" are unreadable, become 0 in the
  // reader and fail the same check.
  for (const json& bad : {json(99), json(3600001), json(-1), json("1s")}) {
    config["ack_timeout"] = bad;
    EXPECT_THAT(invalid_argument_text([&] { ostrane::read_publisher_settings(config); }),
                HasSubstr("ack_timeout"))
        << bad;
  }
}

TEST(PublisherSettingsTest, RefusedConfigurationsNameTheCause) {
  const struct {
    const char* what;
    std::function<void(json&)> change;
    const char* text;
  } cases[] = {
      {"no token file", [](json& c) { c.erase("token_file"); }, "token_file"},
      {"zone id not text", [](json& c) { c["tolvan_zone_id"] = 5; }, "type must be string"},
      {"empty target", [](json& c) { c["transport_addr"] = "grpcs://"; },
       "transport_addr address cannot be empty: grpcs://"},
      {"no topic map", [](json& c) { c.erase("topic_map"); }, "topic_map"},
      {"empty topic map", [](json& c) { c["topic_map"] = json::array(); },
       "must name at least one Ostrane topic"},
      {"path-hostile topic", [](json& c) { c["topic_map"][0]["ostrane_topic"] = "../x"; },
       "Ostrane topic \"../x\""},
      {"dot-dot topic", [](json& c) { c["topic_map"][0]["ostrane_topic"] = ".."; },
       "Ostrane topic \"..\""},
      {"header-hostile topic", [](json& c) { c["topic_map"][1]["ostrane_topic"] = "b\r\nx: y"; },
       "Ostrane topic \"b\\x0D\\x0Ax: y\""},
      {"header-hostile zone", [](json& c) { c["tolvan_zone_id"] = "z\n"; },
       "tolvan_zone_id cannot be used: it holds a character outside printable ASCII"},
      {"non-ASCII zone", [](json& c) { c["tolvan_zone_id"] = "z\xc3\xa9"; }, "tolvan_zone_id"},
  };
  for (const auto& c : cases) {
    // A fresh configuration for each case keeps one change from causing the refusal expected of
    // the next.
    json config = publisher_config();
    c.change(config);
    EXPECT_THAT(invalid_argument_text([&] { ostrane::read_publisher_settings(config); }),
                HasSubstr(c.text))
        << c.what;
  }
}

}  // namespace
