#pragma once
// What the log says about one plane's broker connection: its connect
// failures, rate-limited however often they come (the first at once, then
// one line a minute with the count, each attempt still at debug), and one
// info line when the broker accepts the connection (connected, or
// reconnected after an outage, with how long it lasted).
//
// The transport keeps one report per plane for its whole life, so that the
// connections it makes one after another while a broker stays away share
// it. Safe from several threads.

#include <zeb/log_helpers.h>

#include <atomic>
#include <chrono>
#include <string>

#include <vantrel/util/failure_streak.h>

namespace zebt_mqtt {

class ConnectReport {
 public:
  using Clock = vtr::FailureStreak::Clock;

  // `log` points at the transport's logger handle; `address_for_log` is the
  // broker's address with user information masked; `client_id` is empty
  // when libmosquitto picks one.
  ConnectReport(void** log, std::string address_for_log, std::string client_id,
                Clock::duration interval = vtr::FailureStreak::kDefaultInterval);

  // One connect attempt failed for `reason`: "MQTT: cannot connect to
  // <address>: <reason>" at error when due (with the count of attempts
  // since the last such line), else at debug.
  void attempt_failed(const std::string& reason, Clock::time_point now = Clock::now());
  // An accepted connection was lost: the outage begins.
  void lost(Clock::time_point now = Clock::now());
  // The broker accepted a connection: at info, "connected" the first time,
  // "reconnected" with the outage's length after a loss.
  void accepted(Clock::time_point now = Clock::now());

  const std::string& address_for_log() const { return address_; }

 private:
  void** const log_;
  const std::string address_;
  const std::string client_id_;
  vtr::FailureStreak failures_;
  std::atomic<bool> ever_accepted_{false};
};

}  // namespace zebt_mqtt
