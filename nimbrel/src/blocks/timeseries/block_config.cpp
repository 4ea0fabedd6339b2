/*
 * Turns the block's JSON configuration into checked settings. read_block_settings() is the main
 * path: it checks the block name, has the two plane functions normalise copies of their sections,
 * and reads the topics and the validation switch from the untouched sections, because the planes
 * no longer hold them. The broker and client id come from the finished MQTT plane instead.
 * Addresses and the proxy are logged in redacted form. unknown_config_keys() stands apart and
 * gives notes on keys without changing the settings.
 */
#include "block_config.h"

#include <stdexcept>

#include <vantrel/config_block.h>
#include <zeb/redaction.h>

#include "blocks/block_config_checks.h"
#include "sender_settings.h"

namespace tsblock {

namespace {

using json = nlohmann::json;
using vtr::ConfigBlock;
using vtr::ConfigPath;

const ConfigPath kTimeSeriesPath(kTimeSeriesConfigKey);
const ConfigPath kMqttPath(kMqttConfigKey);
const ConfigPath kStoreForwardPath(kStoreForwardConfigKey);

// `format` must hold two "%s", filled with the key and then the object name; the address itself
// goes into the exception alone. Being noreturn, it lets the callers go on without an else branch.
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
  // This case must be handled before the arithmetic below: npos + 3 wraps round to 2, so a
  // two-character address would pass for one with nothing after "://".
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
  // The tail starts at the separator, so "://" and all after it are kept as given.
  return canonical + addr.substr(separator);
}

// Works on its own copy. The caller's section keeps "validate_data", which read_block_settings()
// still needs after this call.
json get_timeseries_zeb_config(json timeseries, vtlog::LogHandle log) {
  const std::string addr =
      ConfigBlock::get_required_config_text(timeseries, kTimeSeriesPath, kTransportAddrKey);
  timeseries[kTransportAddrKey] =
      validate_and_modify_transport_addr(addr, {"tltss", "tlts", "wss"}, kTimeSeriesConfigKey, log);
  vtlog::log_debug(log, "Time Series Transport Address after modification: %s",
                   zeb::redact_text(timeseries[kTransportAddrKey].get<std::string>()).c_str());
  // The text returned here is dropped, as the call serves to check a token file that is given. The
  // default is for an absent key and does not replace a bad value.
  if (timeseries.contains(kTimeSeriesTokenFileKey)) {
    ConfigBlock::get_required_config_text(timeseries, kTimeSeriesPath, kTimeSeriesTokenFileKey);
  } else {
    vtlog::log_info(log, "No '%s' field in '%s' config. Defaulting to %s", kTimeSeriesTokenFileKey,
                    kTimeSeriesConfigKey, kTimeSeriesTokenFileDefault);
    timeseries[kTimeSeriesTokenFileKey] = kTimeSeriesTokenFileDefault;
  }
  timeseries.erase(kTimeSeriesValidateDataKey);
  // Called for its check too; the zone id itself stays in the plane as it was.
  ConfigBlock::get_required_config_text(timeseries, kTimeSeriesPath, kTimeSeriesZoneIdKey);
  const std::string proxy = ConfigBlock::get_config_value_default<std::string>(
      timeseries, kTimeSeriesPath, kTimeSeriesProxyUrlKey, "");
  if (!proxy.empty()) {
    // The proxy may carry a user and password: never logged in the clear.
    vtlog::log_info(log, "Time Series Proxy URL: %s", zeb::redact_text(proxy).c_str());
  } else {
    vtlog::log_info(log, "No Time Series proxy URL specified");
  }
  return timeseries;
}

// Takes a copy for the same reason as the time-series plane: "topics" is erased here, while
// read_topics() needs it in the caller's section.
json get_mqtt_zeb_config(json mqtt, vtlog::LogHandle log) {
  mqtt.erase(kMqttTopicsKey);
  std::string addr =
      ConfigBlock::get_config_value_default<std::string>(mqtt, kMqttPath, kTransportAddrKey, "");
  // A missing address reads as "", so missing and empty both end up with the default, which then
  // passes through the same normalisation as a given address.
  if (addr.empty()) {
    vtlog::log_info(log, "MQTT '%s' field defaulting to %s", kTransportAddrKey,
                    kMqttTransportAddrDefault);
    addr = kMqttTransportAddrDefault;
  }
  mqtt[kTransportAddrKey] =
      validate_and_modify_transport_addr(addr, {"mqtt-tcp", "mqtt", "tcp"}, kMqttConfigKey, log);
  vtlog::log_debug(log, "MQTT Transport Address after modification: %s",
                   zeb::redact_text(mqtt[kTransportAddrKey].get<std::string>()).c_str());
  // The endpoint is dropped; the call is made so that a bad host or port throws here. It has to
  // come after the address was normalised.
  mqtt_broker(mqtt);
  // "client_id" overwrites a "clientid" given beside it. Without "client_id", a "clientid" in the
  // configuration is kept as it is.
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

// The map merges duplicates and sorts: ["b", "a", "b"] gives "a" and "b". An empty array is
// accepted with a warning and gives an empty map.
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
    // The path carries the index, so an error names the element at fault. The check comes before
    // the insert, so a refused filter ends the reading.
    blockcfg::check_topic_filter(topic, ConfigPath(kMqttPath.of(kMqttTopicsKey)).element(i));
    result[topic] = true;
  }
  return result;
}

// The name is checked first. The planes come before the broker and client id, which are read from
// them; any exception on the way leaves the caller without settings.
BlockSettings read_block_settings(const std::string& block_name, const json& config,
                                  vtlog::LogHandle log) {
  check_block_name(block_name);
  const json timeseries = ConfigBlock::get_required_config_object(config, kTimeSeriesConfigKey);
  const json mqtt = ConfigBlock::get_required_config_object(config, kMqttConfigKey);
  BlockSettings settings;
  settings.store_forward = ConfigBlock::get_config_object(config, kStoreForwardConfigKey);
  settings.timeseries_plane = get_timeseries_zeb_config(timeseries, log);
  settings.mqtt_plane = get_mqtt_zeb_config(mqtt, log);
  settings.topics = read_topics(mqtt, log);
  settings.broker = mqtt_broker(settings.mqtt_plane);
  // Read after the renaming, so an id given under either key arrives here.
  settings.client_id = ConfigBlock::get_config_value<std::string>(settings.mqtt_plane, kMqttPath,
                                                                  kZebMqttClientIdKey);
  settings.policy = ConfigBlock::get_config_value_default<std::string>(
      settings.store_forward, kStoreForwardPath, kStoreForwardPolicyKey, kStoreAlways);
  // Must read the raw section: the plane has lost this key, so reading it there would give true
  // whatever was configured.
  settings.validate_data = ConfigBlock::get_config_value_default<bool>(
      timeseries, kTimeSeriesPath, kTimeSeriesValidateDataKey, true);
  // The sender reads these again once its directory exists; a size it would
  // refuse must not leave that directory behind.
  get_max_cache_size(block_name, settings.store_forward);
  // The level is dropped; a "log_level" of the wrong type is thus refused together with the other
  // settings.
  get_zeb_log_level(config);
  return settings;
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
  // Notes on the top level come first, then those on the three sections in the order of the calls
  // below.
  std::vector<std::string> notes = vtr::config_keys::unknown_keys(config, ConfigPath(), kBlockKeys);
  const auto add = [&config, &notes](const ConfigPath& where,
                                     const std::vector<std::string>& known) {
    const json* object = vtr::config_text::find_member(config, where.text());
    // An absent section has no keys to report, so it gives no note.
    if (object == nullptr) return;
    std::vector<std::string> found = vtr::config_keys::unknown_keys(*object, where, known);
    notes.insert(notes.end(), found.begin(), found.end());
  };
  add(kTimeSeriesPath, kTimeSeriesKeys);
  add(kMqttPath, kMqttKeys);
  add(kStoreForwardPath, kStoreForwardKeys);
  return notes;
}

// A configuration that is no object, or has no "log_level", gives kLevelOff. A number is truncated
// to an int, a string goes to the overload for names, and anything else, such as true or null,
// throws.
int get_zeb_log_level(const json& config) {
  const auto it = config.is_object() ? config.find("log_level") : config.end();
  if (!config.is_object() || it == config.end()) return vtlog::kLevelOff;
  if (it->is_number()) return static_cast<int>(vtr::config_text::truncated(*it));
  // The explicit conversion picks the string overload. Passing the JSON value itself would call
  // this function again, which returns kLevelOff for anything but an object.
  if (it->is_string()) return get_zeb_log_level(it->get<std::string>());
  throw std::invalid_argument("log_level must be an int or a string");
}

int get_zeb_log_level(std::string name) { return ConfigBlock::get_log_level(std::move(name)); }

// Keeps the directory exactly one level below the data directory. With "..", get_sf_dir("/data",
// "..") would give "/data/../store-forward", outside it, and a '/' would add levels.
void check_block_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    throw std::invalid_argument("Block name \"" + name +
                                "\" cannot name a store-and-forward directory");
  }
}

// Joins the parts without checking them, so `name` must have passed check_block_name(). "/data"
// and "ts" give "/data/ts/store-forward".
std::string get_sf_dir(const std::string& data_dir, const std::string& name) {
  return data_dir + "/" + name + "/store-forward";
}

}  // namespace tsblock
