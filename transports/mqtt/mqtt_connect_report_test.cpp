// What the log says of a plane's connection, on a clock of the test's own:
// failures rate-limited, success at info.
#include "mqtt_connect_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/zeb_test_support.h"

namespace zebt_mqtt {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;

constexpr int kInfo = 2;
constexpr int kError = 4;
const ConnectReport::Clock::time_point kStart{};
constexpr const char* kRefused = "MQTT: cannot connect to mqtt-tcp://b:1883: connection refused";

class ConnectReportTest : public ::testing::Test {
 protected:
  zebtest::LogCapture log_;
  void* handle_ = zeb::get_log_safe(log_.name());
  ConnectReport report_{&handle_, "mqtt-tcp://b:1883", "dev-1", seconds(60)};
};

TEST_F(ConnectReportTest, FailuresEverySecondGiveOneErrorAMinuteAndEveryAttemptAtDebug) {
  for (int s = 0; s <= 120; ++s) report_.attempt_failed("connection refused", kStart + seconds(s));

  EXPECT_THAT(log_.messages_at_least(kError),
              ElementsAre(kRefused,
                          std::string(kRefused) +
                              " (60 failed attempts since the last report, failing for 1 min)",
                          std::string(kRefused) +
                              " (60 failed attempts since the last report, failing for 2 min)"));
  // Each attempt still says why at debug.
  EXPECT_EQ(log_.count(kRefused), 119u) << log_.text();
}

TEST_F(ConnectReportTest, AcceptedAfterFailuresSaysHowManyAndHowLong) {
  for (int s = 0; s < 5; ++s) report_.attempt_failed("connection refused", kStart + seconds(s));
  report_.accepted(kStart + seconds(5));

  EXPECT_THAT(log_.messages_at_least(kInfo),
              ElementsAre(kRefused,
                          "MQTT: connected to mqtt-tcp://b:1883, client id \"dev-1\", after 5 "
                          "failed attempts in 5 s"));
}

TEST_F(ConnectReportTest, ReconnectedAfterAnOutageSaysHowLongItLasted) {
  report_.accepted(kStart);
  report_.lost(kStart + seconds(10));
  report_.attempt_failed("connection refused", kStart + seconds(11));
  report_.attempt_failed("connection refused", kStart + seconds(13));
  report_.accepted(kStart + seconds(17));
  // A second outage is a run of its own: its first failure is an error again.
  report_.lost(kStart + seconds(100));
  report_.attempt_failed("connection refused", kStart + seconds(101));
  report_.accepted(kStart + seconds(300));

  EXPECT_THAT(
      log_.messages_at_least(kInfo),
      ElementsAre("MQTT: connected to mqtt-tcp://b:1883, client id \"dev-1\"", kRefused,
                  "MQTT: reconnected to mqtt-tcp://b:1883, client id \"dev-1\", after an outage "
                  "of 7 s (2 failed attempts)",
                  kRefused,
                  "MQTT: reconnected to mqtt-tcp://b:1883, client id \"dev-1\", after an outage "
                  "of 3 min 20 s (1 failed attempt)"));
}

TEST(ConnectReportClientIdTest, AnIdLeftToTheLibraryIsSaidSo) {
  zebtest::LogCapture log;
  void* handle = zeb::get_log_safe(log.name());
  ConnectReport report(&handle, "mqtt-tcp://b", "");
  report.accepted();
  EXPECT_THAT(log.messages_at_least(kInfo),
              ElementsAre("MQTT: connected to mqtt-tcp://b, client id chosen by the library"));
}

}  // namespace
}  // namespace zebt_mqtt
