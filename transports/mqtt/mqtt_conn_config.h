#pragma once
// What a broker connection is made with: read from the plane's registry
// entry (transport address and options) once, when the connection is created.

#include <zeb/log_helpers.h>
#include <zeb/zeb.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zebt_mqtt {

inline constexpr int kDefaultMqttPort = 1883;

struct MqttConnConfig {
  std::string plane_id;
  std::string host;
  int port = kDefaultMqttPort;
  int qos = 0;
  std::string client_id;  // empty: libmosquitto picks a random id
  bool clean_session = true;
  std::string address_for_log;  // the transport address with user information masked
  // "<host>:<port>" ("[<host>]:<port>" for IPv6), never user information:
  // the connection's metric label.
  std::string broker_label;
};

// Reads the plane's options and transport address. Logs the option lines
// ("MQTT: Set QOS to: %d" ...). On a plane that cannot be used (options that
// are not JSON, a "qos" that is not the integer 0, 1 or 2, a "clientid" that
// is not a text, an address without a host or with a bad port) it logs why
// and gives nullopt with `*failure` set to the status to return (-9).
std::optional<MqttConnConfig> read_conn_config(void* entry, zeb::LogHandle log,
                                               zeb::Status* failure);

// Reads a "qos" member: valid when it is a number whose value is 0, 1 or 2
// (1.0 included, 1.5 not). Out-of-range values never reach an integer
// conversion.
enum class QosReading { kValid, kOutOfRange, kNotANumber };
// `shown` is the value as the warning shows it.
QosReading read_qos(const nlohmann::json& value, int* qos, std::string* shown);

// Port text of an address: "" gives the default; otherwise 1 to 65535 in
// decimal digits only.
std::optional<int> parse_port(const std::string& text);

}  // namespace zebt_mqtt
