#include "mqtt_connect_report.h"

#include <cstdint>
#include <utility>

namespace zebt_mqtt {

ConnectReport::ConnectReport(void** log, std::string address_for_log, std::string client_id,
                             Clock::duration interval)
    : log_(log),
      address_(std::move(address_for_log)),
      client_id_(std::move(client_id)),
      failures_(interval) {}

void ConnectReport::attempt_failed(const std::string& reason, Clock::time_point now) {
  const auto due = failures_.failed(now);
  if (!due) {
    zeb::log_debug(*log_, "MQTT: cannot connect to %s: %s", address_.c_str(), reason.c_str());
  } else if (due->first) {
    zeb::log_error(*log_, "MQTT: cannot connect to %s: %s", address_.c_str(), reason.c_str());
  } else {
    zeb::log_error(
        *log_, "MQTT: cannot connect to %s: %s (%s since the last report, failing for %s)",
        address_.c_str(), reason.c_str(), vtr::count_of(due->since_last, "failed attempt").c_str(),
        vtr::describe_duration(due->lasted).c_str());
  }
}

void ConnectReport::lost(Clock::time_point now) { failures_.begin(now); }

void ConnectReport::accepted(Clock::time_point now) {
  const auto ended = failures_.succeeded(now);
  const std::string id =
      client_id_.empty() ? std::string("chosen by the library") : "\"" + client_id_ + "\"";
  if (!ever_accepted_.exchange(true)) {
    if (ended && ended->failures > 0) {
      zeb::log_info(*log_, "MQTT: connected to %s, client id %s, after %s in %s", address_.c_str(),
                    id.c_str(), vtr::count_of(ended->failures, "failed attempt").c_str(),
                    vtr::describe_duration(ended->lasted).c_str());
    } else {
      zeb::log_info(*log_, "MQTT: connected to %s, client id %s", address_.c_str(), id.c_str());
    }
    return;
  }
  const std::uint64_t failures = ended ? ended->failures : 0;
  const std::string lasted = ended ? vtr::describe_duration(ended->lasted) : std::string("0 ms");
  zeb::log_info(*log_, "MQTT: reconnected to %s, client id %s, after an outage of %s (%s)",
                address_.c_str(), id.c_str(), lasted.c_str(),
                vtr::count_of(failures, "failed attempt").c_str());
}

}  // namespace zebt_mqtt
