#include "timeseries_config.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <vantrel/config_block.h>
#include <vantrel/config_values.h>
#include <zeb/redaction.h>

#include "blocks/block_config_checks.h"
#include "blocks/common/cloud_block.h"

namespace tsblock {

namespace {

using json = nlohmann::json;
using vtr::ConfigBlock;
using vtr::ConfigPath;

const ConfigPath kTimeSeriesPath(kTimeSeriesConfigKey);
const ConfigPath kMqttPath(kMqttConfigKey);
const ConfigPath kStoreForwardPath(kStoreForwardConfigKey);

// The sender keeps half the disk budget; a negative or zero size is refused
// after the units are checked.
constexpr cloudblock::StoreSizeRules kStoreSizeRules = {"Time Series", false,
                                                        " must be a positive value", nullptr};

[[noreturn]] void address_error(const char* format, const std::string& addr,
                                const std::string& object_name, vtlog::LogHandle log) {
  vtlog::log_error(log, format, kTransportAddrKey, object_name.c_str());
  // The address may carry a password: only its redacted form is shown.
  throw std::invalid_argument(std::string("'") + kTransportAddrKey +
                              "': " + zeb::redact_text(addr));
}

}  // namespace

std::string validate_and_modify_transport_addr(const std::string& addr,
                                               const std::vector<std::string>& schemes,
                                               const std::string& object_name,
                                               vtlog::LogHandle log) {
  const std::string& canonical = schemes.front();
  const size_t separator = addr.find("://");
  if (separator == 0) {
    address_error("Malformed URI in '%s' field of '%s' object", addr, object_name, log);
  }
  if (separator == std::string::npos) {
    if (addr.empty()) address_error("Empty '%s' field of '%s' object", addr, object_name, log);
    const std::string prefixed = canonical + "://" + addr;
    vtlog::log_info(log, "No prefix in '%s' field of '%s' object. Defaulting to %s",
                    kTransportAddrKey, object_name.c_str(), zeb::redact_text(prefixed).c_str());
    return prefixed;
  }
  if (separator + 3 == addr.size()) {
    address_error("No address in '%s' field of '%s' object", addr, object_name, log);
  }
  const std::string scheme = addr.substr(0, separator);
  bool supported = false;
  for (const std::string& candidate : schemes) supported = supported || candidate == scheme;
  if (!supported) {
    address_error("Unsupported prefix in '%s' field of '%s' object", addr, object_name, log);
  }
  return canonical + addr.substr(separator);
}

json get_timeseries_zeb_config(json timeseries, vtlog::LogHandle log) {
  const std::string addr =
      ConfigBlock::get_required_config_text(timeseries, kTimeSeriesPath, kTransportAddrKey);
  timeseries[kTransportAddrKey] =
      validate_and_modify_transport_addr(addr, {"tltss", "tlts", "wss"}, kTimeSeriesConfigKey, log);
  blockcfg::check_address_port(timeseries[kTransportAddrKey].get<std::string>(),
                               kTimeSeriesPath.of(kTransportAddrKey));
  vtlog::log_debug(log, "Time Series Transport Address after modification: %s",
                   zeb::redact_text(timeseries[kTransportAddrKey].get<std::string>()).c_str());
  if (timeseries.contains(kTimeSeriesTokenFileKey)) {
    ConfigBlock::get_required_config_text(timeseries, kTimeSeriesPath, kTimeSeriesTokenFileKey);
  } else {
    vtlog::log_info(log, "No '%s' field in '%s' config. Defaulting to %s", kTimeSeriesTokenFileKey,
                    kTimeSeriesConfigKey, kTimeSeriesTokenFileDefault);
    timeseries[kTimeSeriesTokenFileKey] = kTimeSeriesTokenFileDefault;
  }
  timeseries.erase(kTimeSeriesValidateDataKey);
  ConfigBlock::get_required_config_text(timeseries, kTimeSeriesPath, kTimeSeriesZoneIdKey);
  const std::string proxy = ConfigBlock::get_config_value_default<std::string>(
      timeseries, kTimeSeriesPath, kTimeSeriesProxyUrlKey, "");
  if (!proxy.empty()) {
    blockcfg::check_address_port(proxy, kTimeSeriesPath.of(kTimeSeriesProxyUrlKey));
    // The proxy may carry a user and password: never logged in the clear.
    vtlog::log_info(log, "Time Series Proxy URL: %s", zeb::redact_text(proxy).c_str());
  } else {
    vtlog::log_info(log, "No Time Series proxy URL specified");
  }
  return timeseries;
}

json get_mqtt_zeb_config(json mqtt, vtlog::LogHandle log) {
  mqtt.erase(kMqttTopicsKey);
  std::string addr =
      ConfigBlock::get_config_value_default<std::string>(mqtt, kMqttPath, kTransportAddrKey, "");
  if (addr.empty()) {
    vtlog::log_info(log, "MQTT '%s' field defaulting to %s", kTransportAddrKey,
                    kMqttTransportAddrDefault);
    addr = kMqttTransportAddrDefault;
  }
  mqtt[kTransportAddrKey] =
      validate_and_modify_transport_addr(addr, {"mqtt-tcp", "mqtt", "tcp"}, kMqttConfigKey, log);
  vtlog::log_debug(log, "MQTT Transport Address after modification: %s",
                   zeb::redact_text(mqtt[kTransportAddrKey].get<std::string>()).c_str());
  mqtt_broker(mqtt);
  if (mqtt.contains(kMqttClientIdKey)) {
    mqtt[kZebMqttClientIdKey] =
        ConfigBlock::get_required_config_text(mqtt, kMqttPath, kMqttClientIdKey);
    mqtt.erase(kMqttClientIdKey);
  }
  return mqtt;
}

blockcfg::BrokerEndpoint mqtt_broker(const json& mqtt_plane) {
  return blockcfg::broker_endpoint(
      ConfigBlock::get_config_value<std::string>(mqtt_plane, kMqttPath, kTransportAddrKey),
      kMqttPath.of(kTransportAddrKey));
}

std::map<std::string, bool> read_topics(const json& mqtt, vtlog::LogHandle log) {
  const json topics = ConfigBlock::get_required_config_array(mqtt, kMqttPath, kMqttTopicsKey);
  if (topics.empty()) {
    vtlog::log_warn(log, "Empty '%s' array in '%s' config", kMqttTopicsKey, kMqttConfigKey);
  }
  std::map<std::string, bool> result;
  for (size_t i = 0; i < topics.size(); ++i) {
    if (!topics[i].is_string()) {
      vtlog::log_error(log, "Element '%s' in '%s' field of config is not a string",
                       vtr::config_text::dump(topics[i]).c_str(), kMqttTopicsKey);
      throw std::invalid_argument(std::string(kMqttTopicsKey) + "[" + std::to_string(i) +
                                  "]: invalid type");
    }
    const std::string& topic = topics[i].get_ref<const std::string&>();
    blockcfg::check_topic_filter(topic, ConfigPath(kMqttPath.of(kMqttTopicsKey)).element(i));
    result[topic] = true;
  }
  return result;
}

size_t get_max_cache_size(const std::string& block_name, const json& sf_config) {
  const uint64_t half = cloudblock::read_max_store_size(sf_config, block_name, kStoreSizeRules) / 2;
  if (half == 0) {
    throw std::invalid_argument(kStoreForwardPath.of(kMaxCacheSizeKey) +
                                " must be a positive value");
  }
  return static_cast<size_t>(half);
}

size_t get_max_batch_size(size_t max_cache_size) {
  if (max_cache_size <= kQueueRecordHeaderSize) return 0;
  return std::min(kMaxBatchSizeDefault, max_cache_size - kQueueRecordHeaderSize);
}

std::chrono::seconds get_batch_interval(const json& sf_config, vtlog::LogHandle log) {
  uint64_t interval_ms = kMaxBatchIntervalDefaultMs;
  const json* value = vtr::config_text::find_member(sf_config, kMaxBatchIntervalKey);
  if (value == nullptr) {
    vtlog::log_info(log, "'%s' field defaulting to %d", kMaxBatchIntervalKey,
                    kMaxBatchIntervalDefaultMs);
  } else if (const auto read = vtr::read_unsigned(*value, vtr::kTruncateAndSaturate)) {
    interval_ms = *read;
  } else {
    vtlog::log_warn(log,
                    "'%s' field must be a non-negative number of milliseconds. Defaulting to %d",
                    kMaxBatchIntervalKey, kMaxBatchIntervalDefaultMs);
  }
  // A period longer than a year is taken as a year; the timer cannot take
  // every 64-bit value.
  constexpr uint64_t kLongestPeriodSec = 366ULL * 24 * 3600;
  uint64_t seconds = std::min<uint64_t>(interval_ms / 1000, kLongestPeriodSec);
  if (seconds == 0) {
    vtlog::log_info(log, "'%s' field is less than %d. Defaulting to %d ms", kMaxBatchIntervalKey,
                    kMaxBatchIntervalDefaultMs, kMaxBatchIntervalDefaultMs);
    seconds = kMaxBatchIntervalDefaultSec;
  }
  return std::chrono::seconds(static_cast<int64_t>(seconds));
}

SenderSettings read_sender_settings(const std::string& block_name, const json& sf_config,
                                    std::string sf_dir, bool validate_data, vtlog::LogHandle log) {
  SenderSettings settings;
  settings.max_cache_size = get_max_cache_size(block_name, sf_config);
  settings.max_batch_size = get_max_batch_size(settings.max_cache_size);
  settings.batch_interval = get_batch_interval(sf_config, log);
  settings.sf_dir = std::move(sf_dir);
  settings.validate_data = validate_data;
  return settings;
}

TimeSeriesConfig read_timeseries_config(const std::string& block_name, const json& config,
                                        const std::string& data_dir, vtlog::LogHandle log) {
  check_block_name(block_name);
  const json timeseries = ConfigBlock::get_required_config_object(config, kTimeSeriesConfigKey);
  const json mqtt = ConfigBlock::get_required_config_object(config, kMqttConfigKey);
  const json store_forward = ConfigBlock::get_config_object(config, kStoreForwardConfigKey);
  TimeSeriesConfig result;
  result.timeseries_plane = get_timeseries_zeb_config(timeseries, log);
  result.mqtt_plane = get_mqtt_zeb_config(mqtt, log);
  result.topics = read_topics(mqtt, log);
  result.qos = blockcfg::read_qos(mqtt, kMqttPath.of("qos"));
  result.broker = mqtt_broker(result.mqtt_plane);
  result.client_id =
      ConfigBlock::get_config_value<std::string>(result.mqtt_plane, kMqttPath, kZebMqttClientIdKey);
  result.policy = ConfigBlock::get_config_value_default<std::string>(
      store_forward, kStoreForwardPath, kStoreForwardPolicyKey, kStoreAlways);
  const bool validate_data = ConfigBlock::get_config_value_default<bool>(
      timeseries, kTimeSeriesPath, kTimeSeriesValidateDataKey, true);
  result.sender = read_sender_settings(block_name, store_forward, get_sf_dir(data_dir, block_name),
                                       validate_data, log);
  return result;
}

std::vector<std::string> unknown_config_keys(const json& config) {
  // The time-series transport reads "timeout", "headers" and "proxy_url";
  // the MQTT transport "qos" and "clientid"; the translator shares out the
  // disk budget through the "store_forward" sizes.
  static const std::vector<std::string> kBlockKeys = {
      kTimeSeriesConfigKey, kMqttConfigKey, kStoreForwardConfigKey, "log_name", "log_level"};
  static const std::vector<std::string> kTimeSeriesKeys = {
      kTransportAddrKey, kTimeSeriesZoneIdKey,   kTimeSeriesTokenFileKey,
      "timeout",         kTimeSeriesProxyUrlKey, kTimeSeriesValidateDataKey,
      "headers"};
  static const std::vector<std::string> kMqttKeys = {kMqttTopicsKey, kTransportAddrKey,
                                                     kMqttClientIdKey, kZebMqttClientIdKey, "qos"};
  static const std::vector<std::string> kStoreForwardKeys = {
      kStoreForwardPolicyKey, kMaxCacheSizeKey, kMaxCacheSizeUnitsKey, kMaxBatchIntervalKey,
      "max_store_percent"};
  std::vector<std::string> notes = vtr::config_keys::unknown_keys(config, ConfigPath(), kBlockKeys);
  const auto add = [&config, &notes](const ConfigPath& where,
                                     const std::vector<std::string>& known) {
    const json* object = vtr::config_text::find_member(config, where.text());
    if (object == nullptr) return;
    std::vector<std::string> found = vtr::config_keys::unknown_keys(*object, where, known);
    notes.insert(notes.end(), found.begin(), found.end());
  };
  add(kTimeSeriesPath, kTimeSeriesKeys);
  add(kMqttPath, kMqttKeys);
  add(kStoreForwardPath, kStoreForwardKeys);
  return notes;
}

int get_zeb_log_level(const json& config) { return vtr::read_log_level(config); }

int get_zeb_log_level(std::string name) {
  return vtr::log_level_named(std::move(name), vtr::kBlockLevelNames);
}

void check_block_name(const std::string& name) {
  cloudblock::check_block_name(name, cloudblock::BlockNameRule::kPlain);
}

std::string get_sf_dir(const std::string& data_dir, const std::string& name) {
  return cloudblock::store_forward_dir(data_dir, name);
}

}  // namespace tsblock
