#include "mqtt_conn_config.h"

#include <zeb/client_funcs.h>
#include <zeb/redaction.h>
#include <zeb/url.h>

#include <cstdint>
#include <exception>

namespace zebt_mqtt {

namespace {

constexpr int kMaxPort = 65535;

const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// Reads "qos" into `config`, with the option lines of the log; false when it
// is no quality of service. Another would change the delivery guarantee
// unseen: the plane is not used.
bool apply_qos(const nlohmann::json& options, MqttConnConfig& config, zeb::LogHandle log) {
  const auto member = options.find("qos");
  if (member == options.end()) {
    return true;
  }
  int qos = 0;
  std::string shown;
  switch (read_qos(*member, &qos, &shown)) {
    case QosReading::kValid:
      config.qos = qos;
      zeb::log_debug(log, "MQTT: Set QOS to: %d", qos);
      return true;
    case QosReading::kOutOfRange:
      zeb::log_error(log, "MQTT: Invalid QOS value: %s, must be the integer 0, 1 or 2",
                     shown.c_str());
      return false;
    case QosReading::kNotANumber:
      zeb::log_error(log, "MQTT: Invalid qos value, must be the integer 0, 1 or 2");
      return false;
  }
  return false;
}

// Reads "clientid" into `config`; false when it is not a text.
bool apply_client_id(const nlohmann::json& options, MqttConnConfig& config, zeb::LogHandle log) {
  const auto member = options.find("clientid");
  if (member == options.end()) {
    return true;
  }
  if (!member->is_string()) {
    zeb::log_error(log, "MQTT: Invalid clientid value, must be a string");
    return false;
  }
  const auto& id = member->get_ref<const std::string&>();
  if (id.empty()) {
    zeb::log_warn(log, "MQTT: No Client ID supplied, using default");
    return true;
  }
  config.client_id = id;
  zeb::log_debug(log, "MQTT: Set Client ID to: %s", id.c_str());
  return true;
}

std::string broker_label_of(const std::string& host, int port) {
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Host and port from the transport address; false when it cannot be used.
bool apply_address(const std::string& address, MqttConnConfig& config, zeb::LogHandle log) {
  config.address_for_log = zeb::redact_text(address);
  try {
    const Url url(address);
    const std::optional<int> port = parse_port(url.port());
    if (url.host().empty() || !port) {
      zeb::log_error(log, "MQTT: Invalid transport address %s", config.address_for_log.c_str());
      return false;
    }
    config.host = url.host();
    config.port = *port;
    config.broker_label = broker_label_of(config.host, config.port);
    if (!url.user_info().empty()) {
      zeb::log_warn(log,
                    "MQTT: The user information in the transport address %s is not used to log "
                    "in; the connection is made without user name or password",
                    config.address_for_log.c_str());
    }
    return true;
  } catch (const std::exception& error) {
    zeb::log_error(log, "MQTT: Invalid transport address %s: %s", config.address_for_log.c_str(),
                   zeb::redact_exception_message(error.what()).c_str());
    return false;
  }
}

}  // namespace

QosReading read_qos(const nlohmann::json& value, int* qos, std::string* shown) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    *shown = std::to_string(number);
    if (number > 2) {
      return QosReading::kOutOfRange;
    }
    *qos = static_cast<int>(number);
    return QosReading::kValid;
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    *shown = std::to_string(number);
    if (number < 0 || number > 2) {
      return QosReading::kOutOfRange;
    }
    *qos = static_cast<int>(number);
    return QosReading::kValid;
  }
  if (value.is_number_float()) {
    // Only a whole 0, 1 or 2 (1.0): a fraction is no quality of service.
    const double number = value.get<double>();
    for (int whole = 0; whole <= 2; ++whole) {
      if (number == whole) {
        *qos = whole;
        *shown = std::to_string(whole);
        return QosReading::kValid;
      }
    }
    *shown = value.dump();
    return QosReading::kOutOfRange;
  }
  return QosReading::kNotANumber;
}

std::optional<int> parse_port(const std::string& text) {
  if (text.empty()) {
    return kDefaultMqttPort;
  }
  if (text.size() > 5) {
    return std::nullopt;
  }
  int port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > kMaxPort) {
    return std::nullopt;
  }
  return port;
}

std::optional<MqttConnConfig> read_conn_config(void* entry, zeb::LogHandle log,
                                               zeb::Status* failure) {
  *failure = zeb::kInvalidOption;
  MqttConnConfig config;
  config.plane_id = text_or_empty(zeb_get_plane_id(entry));

  nlohmann::json options;
  try {
    options = nlohmann::json::parse(text_or_empty(zeb_get_options(entry)));
  } catch (const std::exception&) {
    // The options may hold secrets: name the plane, never the text.
    zeb::log_error(log, "MQTT: Options of plane %s are not JSON", config.plane_id.c_str());
    return std::nullopt;
  }
  if (options.is_object()) {
    if (!apply_qos(options, config, log) || !apply_client_id(options, config, log)) {
      return std::nullopt;
    }
  }
  if (!apply_address(text_or_empty(zeb_get_transport_addr(entry)), config, log)) {
    return std::nullopt;
  }
  // A persistent session needs both a quality of service above 0 and an id.
  config.clean_session = config.qos == 0 || config.client_id.empty();
  *failure = 0;
  return config;
}

}  // namespace zebt_mqtt
