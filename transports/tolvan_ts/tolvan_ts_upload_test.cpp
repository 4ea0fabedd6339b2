// Uploads through the real plug-in to a real websocket service on loopback.
#include <gtest/gtest.h>
#include <zeb/client.h>
#include <zeb/registry.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <thread>

#include "test_certificates.h"
#include "test_helpers.h"
#include "tolvan_ts_test_support.h"
#include "ts_service.h"

namespace {

using json = nlohmann::json;
using tolvan_ts_test::CapturedLog;
using tolvan_ts_test::make_entry;
using tolvan_ts_test::Plugin;
using tolvan_ts_test::StallingServer;
using vttest::TsReply;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class Upload : public ::testing::Test {
 protected:
  Upload() { vttest::write_file(token_path_, "tok-secret-1"); }

  // Options with the test's token file and a short time-out, plus `extra`.
  json options(const json& extra = json::object()) const {
    json result = {{"timeout", 5}, {"token_file", token_path_}};
    result.update(extra);
    return result;
  }

  std::unique_ptr<zeb::BaseNodeEntry> entry(const json& plane_options) const {
    return make_entry(service_.address("tlts"), plane_options.dump());
  }
  std::unique_ptr<zeb::BaseNodeEntry> entry() const { return entry(options()); }

  zeb::Status set(zeb::BaseNodeEntry& target, std::string data = R"({"body":[]})") {
    return transport_->set("timeseriessender", &target, data.data(), data.size());
  }

  vttest::TempDir dir_;
  std::string token_path_ = dir_.file("token");
  CapturedLog log_{test_name()};
  vttest::TsService service_;
  Plugin::TransportPtr transport_ = Plugin::instance().make(log_.handle());
};

TEST_F(Upload, DescribesItself) {
  EXPECT_STREQ(transport_->get_transport_name(), "TOLVAN_TSDB");
  EXPECT_EQ(transport_->get_supported_methods(), 4);
  const char** schemes = transport_->get_schemes();
  ASSERT_NE(schemes, nullptr);
  EXPECT_STREQ(schemes[0], "tlts");
  EXPECT_STREQ(schemes[1], "tltss");
  EXPECT_EQ(schemes[2], nullptr);
  EXPECT_STREQ(Plugin::instance().version(),
               R"( { "ext_name":"tolvan_ts", "zeb_int_ver":1, "ext_ver":[1,0,0,0] })");
  auto* record = new zeb::Msg{transport_.get(), nullptr, nullptr, 0};
  EXPECT_EQ(transport_->free_msg(record), 1);
}

TEST_F(Upload, SendsThePayloadWithTheHandshakeHeaders) {
  auto target = entry(options(
      {{"headers", {{"X-Custom", "v1"}, {"Origin", "http://evil"}, {"authorization", "caller"}}},
       {"tolvan_zone_id", "zone-7"}}));
  EXPECT_EQ(set(*target, R"({"body":[1]})"), 200);

  EXPECT_EQ(service_.message_texts(), std::vector<std::string>{R"({"body":[1]})"});
  ASSERT_EQ(service_.connection_count(), 1u);
  const auto connection = service_.connections()[0];
  EXPECT_EQ(connection.header("Authorization"), "bearer tok-secret-1");
  EXPECT_EQ(connection.header_count("Authorization"), 1u);
  EXPECT_EQ(connection.header("Origin"), "http://localhost");
  EXPECT_EQ(connection.header_count("Origin"), 1u);
  EXPECT_EQ(connection.header("Tolvan-Zone-Id"), "zone-7");
  EXPECT_EQ(connection.header("X-Custom"), "v1");
  EXPECT_TRUE(log_.contains("Found access token"));
  EXPECT_FALSE(log_.contains("tok-secret-1"));
}

TEST_F(Upload, SkipsAZoneIdThatIsNotAString) {
  auto target = entry(options({{"tolvan_zone_id", 7}}));
  EXPECT_EQ(set(*target), 200);
  EXPECT_FALSE(service_.connections()[0].header("Tolvan-Zone-Id"));
  EXPECT_FALSE(log_.contains("tolvan_zone_id"));
}

TEST_F(Upload, SendsNoAuthorizationWithoutATokenFile) {
  auto target = entry(json{{"timeout", 5}});
  EXPECT_EQ(set(*target), 200);
  EXPECT_FALSE(service_.connections()[0].header("Authorization"));
}

TEST_F(Upload, KeepsPortAndPathOfTheAddress) {
  auto target = make_entry(service_.address("tlts", "/api/v1?zone=1"), options().dump());
  EXPECT_EQ(set(*target), 200);
  EXPECT_EQ(service_.connections()[0].path, "/api/v1?zone=1");
}

struct ReplyCase {
  const char* name;
  TsReply reply;
  zeb::Status expected;
  const char* log_line;  // expected in the log, or empty
};

// Names the case in test listings (instead of a dump of its bytes).
void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

class ReplyMapping : public Upload, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyMapping, MapsTheStatusCodeAndKeepsTheConnectionUnless401) {
  const ReplyCase& c = GetParam();
  auto target = entry();
  service_.queue_replies({c.reply});
  EXPECT_EQ(set(*target), c.expected);
  if (*c.log_line != '\0') {
    EXPECT_TRUE(log_.contains(c.log_line)) << log_.text();
  }

  EXPECT_EQ(set(*target), 200);
  const size_t expected_connections = c.expected == 401 ? 2 : 1;
  EXPECT_EQ(service_.connection_count(), expected_connections);
}

// A reply {"statusCode": 202, "x": [[...]]} nested `depth` levels in all.
TsReply accepted_nested(size_t depth) {
  return TsReply::raw(R"({"statusCode": 202, "x": )" + std::string(depth - 1, '[') +
                      std::string(depth - 1, ']') + "}");
}

const ReplyCase kReplyCases[] = {
    {"Accepted", TsReply::status(202), 200, ""},
    {"Ok", TsReply::status(200), -18, "Unknown return code: 200"},
    {"BadRequest", TsReply::status(400), 400, ""},
    {"Unauthorized", TsReply::status(401), 401, ""},
    {"TooLarge", TsReply::status(413), 413, ""},
    {"Unavailable", TsReply::status(503), -5, ""},
    {"Redirect", TsReply::status(302), -18, "Unknown return code: 302"},
    {"NotJson", TsReply::raw("not json"), -5, "Unable to parse message into JSON: not json"},
    {"Array", TsReply::raw("[1, 2]"), -18, "Unable to find statusCode in response: [1,2]"},
    {"BareNumber", TsReply::raw("202"), -18, "Unable to find statusCode in response: 202"},
    {"NoStatusCode", TsReply::raw(R"({"status": 202})"), -18,
     R"(Unable to find statusCode in response: {"status":202})"},
    {"Fraction", TsReply::status_literal("202.7"), -18, "statusCode is not a valid code"},
    {"Half", TsReply::status_literal("202.5"), -18, "statusCode is not a valid code"},
    {"NegativeHalf", TsReply::status_literal("-0.5"), -18, "statusCode is not a valid code"},
    {"WholeFloatAccepted", TsReply::status_literal("202.0"), 200, ""},
    {"WholeFloatOk", TsReply::status_literal("200.0"), -18, "Unknown return code: 200"},
    {"Exponent", TsReply::status_literal("1e3"), -18, "Unknown return code: 1000"},
    {"Text", TsReply::status_literal(R"("202")"), -18, "statusCode is not a valid code"},
    {"Huge", TsReply::status_literal("99999999999"), -18, "statusCode is not a valid code"},
    {"HugeFloat", TsReply::status_literal("1e300"), -18, "statusCode is not a valid code"},
    {"Negative", TsReply::status_literal("-202"), -18, "Unknown return code: -202"},
    // Depth is judged before the reply is parsed or written to a log line.
    {"DeepestAccepted", accepted_nested(64), 200, ""},
    {"OneLevelTooDeep", accepted_nested(65), -18,
     "Response of 154 bytes nested deeper than 64 levels. Not read"},
    {"TwoHundredThousandLevels", TsReply::raw(std::string(200000, '[') + std::string(200000, ']')),
     -18, "Response of 400000 bytes nested deeper than 64 levels. Not read"},
    {"DeepAndCutOff", TsReply::raw(std::string(200000, '{')), -18,
     "nested deeper than 64 levels. Not read"},
};

INSTANTIATE_TEST_SUITE_P(Replies, ReplyMapping, ::testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Upload, RefusesAnEmptyUploadAndKeepsTheConnection) {
  auto target = entry();
  EXPECT_EQ(set(*target), 200);
  EXPECT_EQ(set(*target, ""), -9);
  EXPECT_EQ(transport_->set("timeseriessender", target.get(), nullptr, 5), -9);
  EXPECT_EQ(set(*target), 200);
  EXPECT_EQ(service_.connection_count(), 1u);
  EXPECT_EQ(service_.message_count(), 2u);
}

TEST_F(Upload, ReusesOneConnectionAndConnectsAgainAfterAnOutage) {
  auto target = entry();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(set(*target), 200);
  EXPECT_EQ(service_.connection_count(), 1u);

  service_.stop();
  // The cached connection may not have noticed the outage yet: then the
  // send goes out and the receive fails.
  const zeb::Status first_after = set(*target);
  EXPECT_TRUE(first_after == -4 || first_after == -6) << first_after;
  EXPECT_EQ(set(*target), -4);
  service_.start();
  EXPECT_EQ(set(*target), 200);
  EXPECT_EQ(set(*target), 200);
  EXPECT_EQ(service_.connection_count(), 2u);
  EXPECT_EQ(service_.message_count(), 5u);
}

TEST_F(Upload, ResendsOnceOnAConnectionTheServiceClosedWhileIdle) {
  auto target = entry();
  EXPECT_EQ(set(*target, "first"), 200);
  service_.close_connections();
  ASSERT_TRUE(service_.wait_for_open_connections(0));

  EXPECT_EQ(set(*target, "second"), 200);
  EXPECT_EQ(service_.message_texts(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(service_.connection_count(), 2u);
}

TEST_F(Upload, TakesTheReplyOfAServiceThatClosesRightAfterIt) {
  service_.set_default_reply(TsReply::status(202).then_close());
  auto target = entry();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(set(*target, std::to_string(i)), 200) << i;
    // The next upload finds the connection closed and connects again.
    ASSERT_TRUE(service_.wait_for_open_connections(0));
  }
  EXPECT_EQ(service_.message_count(), 20u);
  EXPECT_EQ(service_.connection_count(), 20u);
}

TEST_F(Upload, ReportsAReceiveFailureWhenTheServiceClosesAfterReceiving) {
  auto target = entry();
  service_.queue_replies({TsReply::close()});
  EXPECT_EQ(set(*target), -6);
  EXPECT_EQ(set(*target), 200);
  EXPECT_EQ(service_.connection_count(), 2u);
}

TEST_F(Upload, SharesOneConnectionBetweenPlanesWithTheSameAddress) {
  auto first = entry(options({{"tolvan_zone_id", "first"}}));
  auto second = entry(options({{"tolvan_zone_id", "second"}}));
  EXPECT_EQ(set(*first), 200);
  EXPECT_EQ(set(*second), 200);
  ASSERT_EQ(service_.connection_count(), 1u);
  EXPECT_EQ(service_.connections()[0].header("Tolvan-Zone-Id"), "first");
}

// --- time-outs ---

TEST_F(Upload, TimesOutAStalledHandshake) {
  service_.delay_handshakes(5000ms);
  auto target = entry(options({{"timeout", 1}}));
  const auto start = Clock::now();
  EXPECT_EQ(set(*target), -4);
  EXPECT_LT(seconds_since(start), 4.0);
  EXPECT_TRUE(log_.contains("TOLVAN TIMESERIES: CONNECT ERROR: Timed out waiting to connect"));
}

TEST_F(Upload, TimesOutAConnectThatIsNeverAnswered) {
  StallingServer silent(StallingServer::Mode::kSilent);
  auto target = make_entry(silent.address(), options({{"timeout", 1}}).dump());
  const auto start = Clock::now();
  EXPECT_EQ(set(*target), -4);
  EXPECT_LT(seconds_since(start), 4.0);  // the library itself gives up after 5 s
  EXPECT_TRUE(log_.contains("Timed out waiting to connect"));
}

TEST_F(Upload, TimesOutAReceiveAndConnectsAgainWithAFreshToken) {
  auto target = entry(options({{"timeout", 1}}));
  service_.queue_replies({TsReply::no_reply()});
  EXPECT_EQ(set(*target), -6);
  EXPECT_TRUE(log_.contains("TOLVAN TIMESERIES: RECEIVE ERROR: Timed out waiting to receive"));

  vttest::write_file(token_path_, "tok-secret-2");
  EXPECT_EQ(set(*target), 200);
  ASSERT_EQ(service_.connection_count(), 2u);
  EXPECT_EQ(service_.connections()[1].header("Authorization"), "bearer tok-secret-2");
}

// The websocket library finishes a send once the frame is queued, so a peer
// that stops reading makes the send time out only while the library is still
// busy with the payload; most often the receive times out instead.
TEST_F(Upload, TimesOutAnUploadToAServiceThatStopsReading) {
  StallingServer deaf(StallingServer::Mode::kHandshakeThenDeaf);
  auto target = make_entry(deaf.address(), options({{"timeout", 1}}).dump());
  std::string payload(8 * 1024 * 1024, 'x');
  EXPECT_EQ(set(*target, payload), -6);
  EXPECT_TRUE(log_.contains("SEND ERROR: Timed out waiting to send") ||
              log_.contains("RECEIVE ERROR: Timed out waiting to receive"))
      << log_.text();
  EXPECT_EQ(set(*target, payload), -6);
  EXPECT_EQ(deaf.accepted(), 2u);
}

TEST_F(Upload, TimesOutEveryStepWithAZeroTimeout) {
  auto target = entry(options({{"timeout", 0}}));
  EXPECT_EQ(set(*target), -4);
  EXPECT_TRUE(log_.contains("Timed out waiting to connect"));
}

struct TimeoutCase {
  const char* name;
  json value;
  const char* log_line;
};

// Names the case in test listings (instead of a dump of its bytes).
void PrintTo(const TimeoutCase& c, std::ostream* out) { *out << c.name; }

class TimeoutOption : public Upload, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(TimeoutOption, FallsBackTo60SecondsOnAnUnusableValue) {
  auto target = entry(options({{"timeout", GetParam().value}}));
  EXPECT_EQ(set(*target), 200);
  EXPECT_TRUE(log_.contains(GetParam().log_line)) << log_.text();
}

INSTANTIATE_TEST_SUITE_P(
    Values, TimeoutOption,
    ::testing::Values(TimeoutCase{"Text", "5", "Unable to parse json, timeout must be number"},
                      TimeoutCase{"Huge", 1e12, "timeout out of range"},
                      TimeoutCase{"HugeInteger", 4294967297LL, "timeout out of range"},
                      TimeoutCase{"HugeUnsigned", 18446744073709551615ULL, "timeout out of range"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the token file ---

TEST_F(Upload, WaitsForATokenFileThatIsCreatedLater) {
  std::remove(token_path_.c_str());
  std::thread writer([&] {
    std::this_thread::sleep_for(300ms);
    vttest::write_file(token_path_, "tok-late");
  });
  auto target = entry();
  EXPECT_EQ(set(*target), 200);
  writer.join();
  EXPECT_EQ(service_.connections()[0].header("Authorization"), "bearer tok-late");
  EXPECT_TRUE(log_.contains("does not exist"));
}

TEST_F(Upload, FindsATokenFileMovedIntoPlace) {
  std::remove(token_path_.c_str());
  std::thread writer([&] {
    std::this_thread::sleep_for(300ms);
    vttest::write_file(dir_.file("token.new"), "tok-moved");
    std::rename(dir_.file("token.new").c_str(), token_path_.c_str());
  });
  auto target = entry();
  EXPECT_EQ(set(*target), 200);
  writer.join();
  EXPECT_EQ(service_.connections()[0].header("Authorization"), "bearer tok-moved");
}

TEST_F(Upload, GivesUpWhenNoTokenArrivesInTime) {
  std::remove(token_path_.c_str());
  auto target = entry(options({{"timeout", 1}}));
  const auto start = Clock::now();
  EXPECT_EQ(set(*target), -4);
  EXPECT_LT(seconds_since(start), 4.0);
  EXPECT_EQ(service_.connection_count(), 0u);
  EXPECT_TRUE(log_.contains("no valid token in " + token_path_));
}

TEST_F(Upload, FailsWhenTheTokenDirectoryCannotBeWatched) {
  auto target = entry(options({{"token_file", "/nonexistent-vt-dir/token"}}));
  EXPECT_EQ(set(*target), -4);
  EXPECT_TRUE(log_.contains("Could not watch directory: /nonexistent-vt-dir"));
  EXPECT_EQ(service_.connection_count(), 0u);
}

struct TokenTextCase {
  const char* name;
  std::string content;
  const char* header;  // expected Authorization value; null: refused
};

// Names the case in test listings (instead of a dump of its bytes).
void PrintTo(const TokenTextCase& c, std::ostream* out) { *out << c.name; }

class TokenText : public Upload, public ::testing::WithParamInterface<TokenTextCase> {};

TEST_P(TokenText, TrimsTrailingSpaceAndRefusesControlCharacters) {
  const TokenTextCase& c = GetParam();
  vttest::write_file(token_path_, c.content);
  auto target = entry(options({{"timeout", 1}}));
  if (c.header == nullptr) {
    EXPECT_EQ(set(*target), -4);
    EXPECT_EQ(service_.connection_count(), 0u);
    EXPECT_TRUE(log_.contains(token_path_)) << log_.text();
    EXPECT_FALSE(log_.contains("tok-secret")) << log_.text();
    return;
  }
  EXPECT_EQ(set(*target), 200);
  ASSERT_EQ(service_.connection_count(), 1u);
  EXPECT_EQ(service_.connections()[0].header("Authorization"), c.header);
}

INSTANTIATE_TEST_SUITE_P(
    Contents, TokenText,
    ::testing::Values(TokenTextCase{"Plain", "tok-secret", "bearer tok-secret"},
                      TokenTextCase{"TrailingNewline", "tok-secret\n", "bearer tok-secret"},
                      TokenTextCase{"TrailingCrLfAndBlanks", "tok-secret \t\r\n\n",
                                    "bearer tok-secret"},
                      TokenTextCase{"LineEndOnly", "\n", nullptr},
                      TokenTextCase{"Empty", "", nullptr},
                      TokenTextCase{"InjectedHeader", "tok-secret\r\nX-Injected: y", nullptr},
                      TokenTextCase{"InnerNul", std::string("tok-secret\0x", 12), nullptr},
                      TokenTextCase{"TooLarge", std::string(64 * 1024 + 1, 'a'), nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Upload, ReadsARotatedTokenAfterA401) {
  auto target = entry();
  EXPECT_EQ(set(*target), 200);
  vttest::write_file(token_path_, "tok-secret-2");
  service_.queue_replies({TsReply::status(401)});
  EXPECT_EQ(set(*target), 401);
  EXPECT_EQ(set(*target), 200);

  const auto connections = service_.connections();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0].header("Authorization"), "bearer tok-secret-1");
  EXPECT_EQ(connections[1].header("Authorization"), "bearer tok-secret-2");
}

TEST_F(Upload, ConnectsAgainAfterTheHandshakeWasRefused) {
  service_.refuse_handshakes(401);
  auto target = entry();
  EXPECT_EQ(set(*target), -4);
  service_.refuse_handshakes(0);
  EXPECT_EQ(set(*target), 200);
  EXPECT_EQ(service_.connection_count(), 2u);
}

// --- options that make a connection impossible ---

struct BadOptionsCase {
  const char* name;
  json extra;
  const char* log_line;
};

// Names the case in test listings (instead of a dump of its bytes).
void PrintTo(const BadOptionsCase& c, std::ostream* out) { *out << c.name; }

class BadOptions : public Upload, public ::testing::WithParamInterface<BadOptionsCase> {};

TEST_P(BadOptions, FailTheConnectionWithoutConnecting) {
  auto target = entry(options(GetParam().extra));
  EXPECT_EQ(set(*target), -4);
  EXPECT_EQ(set(*target), -4);
  EXPECT_EQ(service_.connection_count(), 0u);
  EXPECT_EQ(log_.count(GetParam().log_line), 2u) << log_.text();
}

INSTANTIATE_TEST_SUITE_P(
    Options, BadOptions,
    ::testing::Values(BadOptionsCase{"TokenFileNumber",
                                     {{"token_file", 5}},
                                     "TOLVAN TIMESERIES: token_file field must be a string: "},
                      BadOptionsCase{"HeaderNameWithBlank",
                                     {{"headers", {{"X Bad", "v"}}}},
                                     "is not a valid HTTP header name"},
                      BadOptionsCase{"HeaderNameWithColon",
                                     {{"headers", {{"X:", "v"}}}},
                                     "is not a valid HTTP header name"},
                      BadOptionsCase{"HeaderValueWithCrLf",
                                     {{"headers", {{"X-A", "v\r\nX-B: w"}}}},
                                     "header X-A holds a control character"},
                      BadOptionsCase{"HeaderValueNotText",
                                     {{"headers", {{"X-A", 1}}}},
                                     "header X-A must be string"},
                      BadOptionsCase{"ZoneWithLineEnd",
                                     {{"tolvan_zone_id", "z\n"}},
                                     "tolvan_zone_id holds a control character"},
                      BadOptionsCase{"ProxyNotAUri",
                                     {{"proxy_url", "http://user:pw@[::1"}},
                                     "invalid proxy_url http://***@[::1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Upload, FailsOnOptionsThatAreNotJson) {
  auto target = make_entry(service_.address("tlts"), "{not json");
  EXPECT_EQ(set(*target), -4);
  EXPECT_TRUE(log_.contains("Unable to parse options as json"));
}

TEST_F(Upload, FailsOnAnAddressItCannotUse) {
  auto target = make_entry("tlts://127.0.0.1:99999999/", options().dump());
  EXPECT_EQ(set(*target), -4);
  auto fragment = make_entry("tlts://user:pw@127.0.0.1:1/#frag", options().dump());
  EXPECT_EQ(set(*fragment), -4);
  EXPECT_FALSE(log_.contains("pw@")) << log_.text();
  EXPECT_EQ(service_.connection_count(), 0u);
}

TEST_F(Upload, LogsProxyAndAddressWithoutSecrets) {
  const std::string port = std::to_string(service_.port());
  auto with_user = make_entry("tlts://user:pass-1@127.0.0.1:" + port + "/", options().dump());
  EXPECT_EQ(set(*with_user), -4);
  auto through_proxy = entry(options({{"proxy_url", "http://proxy-user:pass-2@127.0.0.1:1"}}));
  EXPECT_EQ(set(*through_proxy), -4);

  const std::string text = log_.text();
  EXPECT_NE(text.find("invalid address tlts://***@127.0.0.1:" + port), std::string::npos) << text;
  EXPECT_NE(text.find("invalid proxy_url http://***@127.0.0.1:1"), std::string::npos) << text;
  EXPECT_EQ(text.find("pass-"), std::string::npos) << text;
  EXPECT_EQ(text.find("tok-secret"), std::string::npos) << text;
  EXPECT_EQ(service_.connection_count(), 0u);
}

TEST_F(Upload, ConnectsThroughAProxyWithoutCredentials) {
  // Nothing listens on the proxy's port: the connect fails there.
  const int port = vttest::pick_free_tcp_port();
  auto target = entry(options({{"proxy_url", "http://127.0.0.1:" + std::to_string(port)}}));
  EXPECT_EQ(set(*target), -4);
  EXPECT_TRUE(log_.contains("through http://127.0.0.1:" + std::to_string(port))) << log_.text();
  EXPECT_TRUE(log_.contains("TOLVAN TIMESERIES: CONNECT ERROR:"));
  EXPECT_EQ(service_.connection_count(), 0u);
}

TEST_F(Upload, IgnoresAnEmptyProxy) {
  auto target = entry(options({{"proxy_url", ""}, {"headers", "not an object"}}));
  EXPECT_EQ(set(*target), 200);
  EXPECT_TRUE(log_.contains("Unable to parse json, headers must be object"));
  EXPECT_FALSE(log_.contains("proxy"));
}

// --- secure websocket ---

class SecureUpload : public ::testing::Test {
 protected:
  ~SecureUpload() override { unsetenv("SSL_CERT_FILE"); }

  zeb::Status upload() {
    auto target = make_entry(service_.address("tltss", "/secure"), R"({"timeout":5})");
    std::string data = "secure";
    return transport_->set("timeseriessender", target.get(), data.data(), data.size());
  }

  vttest::TestCertificates certs_;
  CapturedLog log_{test_name()};
  vttest::TsService service_{vttest::TsServiceOptions::secure(certs_)};
  Plugin::TransportPtr transport_ = Plugin::instance().make(log_.handle());
};

TEST_F(SecureUpload, ConnectsToATrustedService) {
  setenv("SSL_CERT_FILE", certs_.ca_file().c_str(), 1);
  EXPECT_EQ(upload(), 200);
  EXPECT_EQ(service_.message_texts(), std::vector<std::string>{"secure"});
  EXPECT_EQ(service_.connections()[0].path, "/secure");
}

TEST_F(SecureUpload, RefusesAnUntrustedCertificate) {
  setenv("SSL_CERT_FILE", certs_.other_ca_file().c_str(), 1);
  EXPECT_EQ(upload(), -4);
  EXPECT_TRUE(log_.contains("TOLVAN TIMESERIES: CONNECT ERROR:"));
  EXPECT_EQ(service_.message_count(), 0u);
}

// --- the whole road, through the client library ---

TEST(ThroughTheClient, UploadsThroughTheLoadedPlugin) {
  vttest::TsService service;
  setenv("ZEB_EXT_LIB_PATH", VT_PLUGIN_DIR, 1);
  zeb::RegistryFile registry;
  const json plane = {{"transport_addr", service.address("tlts")}, {"timeout", 5}};
  ASSERT_EQ(registry.add_plane("timeseries", plane.dump().c_str()), 1);
  ASSERT_EQ(registry.append_rule("timeseries", 4, "timeseriessender", nullptr), 1);
  zeb::IClient* client = zeb::makeClient(&registry);
  std::string data = R"({"body":[{"tag":1}]})";
  EXPECT_EQ(client->set("timeseriessender", data.data(), data.size()), 200);
  zeb::freeClient(client);
  unsetenv("ZEB_EXT_LIB_PATH");
  EXPECT_EQ(service.message_texts(), std::vector<std::string>{data});
}

}  // namespace
