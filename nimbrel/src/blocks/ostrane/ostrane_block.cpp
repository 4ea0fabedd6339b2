#include "ostrane_block.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <utility>
#include <vector>

#include <zeb/client.h>
#include <zeb/connection_mapping.h>
#include <zeb/log_helpers.h>
#include <zeb/registry.h>

#include "blocks/block_config_checks.h"
#include "ostrane_publisher.h"
#include "ostrane_settings.h"

namespace {

constexpr int kStatusSuccess = 200;
constexpr int kSubMethod = 1;
constexpr std::chrono::milliseconds kSubscribeRetry{1000};
constexpr const char* kDataDir = "/data";
constexpr const char* kMqttTransportAddrKey = "transport_addr";

const vtr::ConfigPath kOstranePath(kOstraneConfigKey);
const vtr::ConfigPath kMqttPath(kMqttConfigKey);
const vtr::ConfigPath kStoreForwardPath(kStoreForwardConfigKey);

// The value at `key`, read with the JSON library's `at`; its errors become
// std::invalid_argument "Key error '<key>': <text>".
template <typename T>
T get_json_value(const vtr::json& j, const std::string& key) {
  try {
    return j.at(key).get<T>();
  } catch (const std::exception& e) {
    throw std::invalid_argument("Key error '" + key + "': " + e.what());
  }
}

template <typename T>
T get_config_value(const vtr::json& j, const std::string& key, const std::string& parent) {
  try {
    return get_json_value<T>(j, key);
  } catch (const std::exception& e) {
    throw std::invalid_argument("In '" + parent + "' config object, " + e.what());
  }
}

// A required text of "ostrane" that must not be empty either (an unset
// "$VAR" gives "").
std::string get_ostrane_text(const vtr::json& ostrane, const char* key) {
  std::string text = get_config_value<std::string>(ostrane, key, kOstraneConfigKey);
  if (text.empty()) throw std::invalid_argument(kOstranePath.of(key) + " must not be empty");
  return text;
}

void validate_ostrane_config(const vtr::json& ostrane) {
  get_ostrane_text(ostrane, ostrane::kTransportAddrKey);
  const auto zone_id = get_ostrane_text(ostrane, ostrane::kOstraneZoneIdKey);
  get_ostrane_text(ostrane, ostrane::kOstraneTokenFileKey);
  get_config_value<vtr::json::array_t>(ostrane, ostrane::kOstraneTopicMapKey, kOstraneConfigKey);
  ostrane::check_zone_id(zone_id);
}

// MQTT key -> Ostrane topic; a later entry wins for the same key. Every
// Ostrane topic becomes a directory and a header value, so it is checked.
ostrane::TopicRouter parse_ostrane_topic_map(const vtr::json& ostrane) {
  const auto entries = get_config_value<vtr::json::array_t>(ostrane, ostrane::kOstraneTopicMapKey,
                                                            kOstraneConfigKey);
  if (entries.empty()) {
    throw std::invalid_argument(std::string("In '") + kOstraneConfigKey + "' config object, \"" +
                                ostrane::kOstraneTopicMapKey +
                                "\" must name at least one Ostrane topic");
  }
  ostrane::TopicRouter router;
  const vtr::ConfigPath entries_path(kOstranePath.of(ostrane::kOstraneTopicMapKey));
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    const auto topic = get_config_value<std::string>(entry, ostrane::kOstraneTopicKey,
                                                     ostrane::kOstraneTopicMapKey);
    const auto mqtt_topics = get_config_value<vtr::json::array_t>(
        entry, ostrane::kOstraneMqttTopicsKey, ostrane::kOstraneTopicMapKey);
    ostrane::check_ostrane_topic(topic);
    const vtr::ConfigPath topics_path(
        vtr::ConfigPath(entries_path.element(i)).of(ostrane::kOstraneMqttTopicsKey));
    for (size_t j = 0; j < mqtt_topics.size(); ++j) {
      const auto mqtt_topic = mqtt_topics[j].get<std::string>();
      blockcfg::check_topic_filter(mqtt_topic, topics_path.element(j));
      router.set(mqtt_topic, topic);
    }
  }
  return router;
}

void check_block_name(const std::string& name) {
  const std::string problem = ostrane::disk_name_problem(name);
  if (!problem.empty()) {
    throw std::invalid_argument("Block name \"" + ostrane::printable(name) +
                                "\" cannot name a store-and-forward directory: " + problem);
  }
}

// A whole number of at least 0 under `key` of the object at `where`
// (default when absent); type errors as the block accessors report them.
uint64_t read_size(const vtr::json& object, const vtr::ConfigPath& where, const std::string& key,
                   uint64_t def) {
  const uint64_t value =
      vtr::ConfigBlock::get_config_value_default<uint64_t>(object, where, key, def);
  const vtr::json* raw = vtr::config_text::find_member(object, key);
  if (raw != nullptr && raw->is_number() && *raw < 0) {
    throw std::invalid_argument(where.of(key) + " must not be negative");
  }
  return value;
}

// Notes on the keys that neither the block, the publisher, the translator
// nor the MQTT transport ("qos", "clientid") reads. The publisher's
// "cache_size", "batch_cadence" and "store_forward_base_path" are written by
// the block: a value given for them in "ostrane" is never read.
std::vector<std::string> unknown_config_keys(const vtr::json& config) {
  static const std::vector<std::string> kBlockKeys = {
      kOstraneConfigKey, kMqttConfigKey, kStoreForwardConfigKey, kStoreForwardMaxBatchIntervalKey,
      "log_name",        "log_level"};
  static const std::vector<std::string> kOstraneKeys = {
      ostrane::kTransportAddrKey, ostrane::kOstraneZoneIdKey, ostrane::kOstraneTokenFileKey,
      ostrane::kOstraneTopicMapKey, ostrane::kAckTimeoutKey};
  static const std::vector<std::string> kTopicMapEntryKeys = {ostrane::kOstraneTopicKey,
                                                              ostrane::kOstraneMqttTopicsKey};
  static const std::vector<std::string> kMqttKeys = {kMqttTopicsKey, kMqttTransportAddrKey,
                                                     kMqttClientIdKey, kZebMqttClientIdKey, "qos"};
  static const std::vector<std::string> kStoreForwardKeys = {
      kStoreForwardMaxStoreSizeKey, kStoreForwardMaxStoreSizeUnitsKey, "max_store_percent"};

  std::vector<std::string> notes;
  const auto add = [&notes](const vtr::json* object, const vtr::ConfigPath& where,
                            const std::vector<std::string>& known) {
    if (object == nullptr) return;
    std::vector<std::string> found = vtr::config_keys::unknown_keys(*object, where, known);
    notes.insert(notes.end(), found.begin(), found.end());
  };
  using vtr::config_text::find_member;
  add(&config, vtr::ConfigPath(), kBlockKeys);
  const vtr::json* ostrane = find_member(config, kOstraneConfigKey);
  add(ostrane, kOstranePath, kOstraneKeys);
  const vtr::json* topic_map =
      ostrane != nullptr ? find_member(*ostrane, ostrane::kOstraneTopicMapKey) : nullptr;
  if (topic_map != nullptr && topic_map->is_array()) {
    const vtr::ConfigPath entries_path(kOstranePath.of(ostrane::kOstraneTopicMapKey));
    for (size_t i = 0; i < topic_map->size(); ++i) {
      add(&(*topic_map)[i], vtr::ConfigPath(entries_path.element(i)), kTopicMapEntryKeys);
    }
  }
  add(find_member(config, kMqttConfigKey), kMqttPath, kMqttKeys);
  add(find_member(config, kStoreForwardConfigKey), kStoreForwardPath, kStoreForwardKeys);
  return notes;
}

void callback_proxy(const char* source, const char* topic, zeb::_Msg* m, void* user) {
  static_cast<OstraneBlock*>(user)->sub_callback(source, topic, m);
}

std::string lower_case(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

OstraneBlock::OstraneBlock(const char* name, json block_config)
    : OstraneBlock(name, std::move(block_config), kDataDir) {}

OstraneBlock::OstraneBlock(const char* name, json block_config, std::string data_dir)
    : vtr::ConfigBlock(name, std::move(block_config)), data_dir_(std::move(data_dir)) {
  blockcfg::with_redacted_errors([this] { build(); });
}

void OstraneBlock::build() {
  check_block_name(get_name());
  json ostrane = get_required_config_object(kOstraneConfigKey);
  json mqtt = get_required_config_object(kMqttConfigKey);
  validate_ostrane_config(ostrane);
  mqtt_to_ost_topics_ = parse_ostrane_topic_map(ostrane);
  check_topic_lists(mqtt);
  const std::string client_id = read_client_id(mqtt);
  const blockcfg::BrokerEndpoint broker =
      blockcfg::broker_endpoint(get_required_config_text(mqtt, kMqttPath, kMqttTransportAddrKey),
                                kMqttPath.of(kMqttTransportAddrKey));
  complete_publisher_config(ostrane);
  // Every setting is checked before anything is created on disk.
  ostrane::read_publisher_settings(ostrane);
  note_unknown_keys(unknown_config_keys(config));
  if (!client_id.empty()) {
    client_claim_ = vtr::MqttClientClaim::take(broker.text(), client_id, get_name(),
                                               kMqttPath.of(kMqttClientIdKey));
  }

  const std::string directory = get_store_forward_path();
  try {
    std::filesystem::create_directories(directory);
  } catch (const std::exception& e) {
    throw std::runtime_error("Unable to open or create disk-backed queue directory " + directory +
                             "\n\t" + e.what());
  }

  zeb_log_name_ = set_zeb_log_level(log_name, config);
  create_client(std::move(mqtt));
  ost_ = std::make_unique<OstranePublisher>(ostrane, _log);
}

std::string OstraneBlock::read_client_id(const json& mqtt) const {
  if (vtr::config_text::find_member(mqtt, kMqttClientIdKey) == nullptr) return {};
  return get_required_config_text(mqtt, kMqttPath, kMqttClientIdKey);
}

// The store-and-forward sizes, the batch cadence and the directory, written
// into the publisher's copy of "ostrane".
void OstraneBlock::complete_publisher_config(json& ostrane) const {
  const json store_forward = get_config_object(kStoreForwardConfigKey);
  const uint64_t max_store_size =
      read_size(store_forward, kStoreForwardPath, kStoreForwardMaxStoreSizeKey, 0);
  if (max_store_size == 0) {
    throw std::invalid_argument(kStoreForwardPath.of(kStoreForwardMaxStoreSizeKey) +
                                " must be a positive, non-zero value");
  }
  const std::string units = lower_case(get_config_value_default<std::string>(
      store_forward, kStoreForwardPath, kStoreForwardMaxStoreSizeUnitsKey, "B"));
  if (units != "b") {
    throw std::runtime_error(
        "max_store_size_units must be \"b\" or \"B\" when passed to the Ostrane block. Actual "
        "value in \"" +
        this->name + "\" block: \"" + units +
        "\". Was this image not built on top of the libvantrel image?");
  }
  uint64_t max_batch_interval = read_size(
      config, vtr::ConfigPath(), kStoreForwardMaxBatchIntervalKey, ostrane::kBatchCadenceDefault);
  if (max_batch_interval > ostrane::kBatchCadenceMaximum) {
    throw std::invalid_argument(std::string(kStoreForwardMaxBatchIntervalKey) +
                                " must be at most " +
                                std::to_string(ostrane::kBatchCadenceMaximum) + " ms");
  }
  if (max_batch_interval < ostrane::kBatchCadenceMinimum) {
    vtlog::log_warn(_log, "\"%s\" of %llu ms is below the minimum of %zu ms. Using %zu ms",
                    kStoreForwardMaxBatchIntervalKey,
                    static_cast<unsigned long long>(max_batch_interval),
                    ostrane::kBatchCadenceMinimum, ostrane::kBatchCadenceMinimum);
    max_batch_interval = ostrane::kBatchCadenceMinimum;
  }
  ostrane[ostrane::kCacheSizeKey] = max_store_size;
  ostrane[ostrane::kBatchCadenceKey] = max_batch_interval;
  ostrane[ostrane::kStoreForwardBasePathKey] = get_store_forward_path();
}

OstraneBlock::~OstraneBlock() {
  try {
    stop_and_detach();
  } catch (...) {
  }
  // No callback arrives once the client is gone; then the publisher stops and
  // puts its open batches on disk.
  zeb_.reset();
  conn_map_.reset();
  rf_.reset();
  ost_.reset();
}

void OstraneBlock::quit_requested() {
  if (zeb_) zeb_->interrupt();
}

void OstraneBlock::check_topic_lists(const json& mqtt) {
  const json topics = get_required_config_array(mqtt, kMqttPath, kMqttTopicsKey);
  const vtr::ConfigPath topics_path(kMqttPath.of(kMqttTopicsKey));
  for (size_t i = 0; i < topics.size(); ++i) {
    if (topics[i].is_string()) {
      blockcfg::check_topic_filter(topics[i].get_ref<const std::string&>(), topics_path.element(i));
    }
  }
  if (topics.empty()) {
    vtlog::log_warn(_log, "Empty \"%s\" array in \"%s\" config", kMqttTopicsKey, kMqttConfigKey);
  }
  const auto& topic_map = mqtt_to_ost_topics_.entries();
  for (const json& element : topics) {
    if (!element.is_string()) {
      vtlog::log_error(_log,
                       "Element \"%s\" in \"%s\" field of config for block \"%s\" is not a string",
                       vtr::config_text::dump(element).c_str(), kMqttTopicsKey, get_name());
      continue;
    }
    const std::string& topic = element.get_ref<const std::string&>();
    if (topic_map.count(topic) == 0) {
      vtlog::log_error(
          _log,
          "Topic \"%s\" in \"%s\" list in \"%s\" portion of config for block \"%s\" is "
          "not also in \"%s\" list in \"%s\" portion. This MQTT topic will NOT be "
          "subscribed to.",
          topic.c_str(), kMqttTopicsKey, kMqttConfigKey, get_name(), ostrane::kOstraneTopicMapKey,
          kOstraneConfigKey);
      continue;
    }
    topic_connections_[topic] = true;
  }
  for (const auto& entry : topic_map) {
    if (topic_connections_.count(entry.first) != 0) continue;
    vtlog::log_warn(_log,
                    "MQTT topic \"%s\" in \"%s\" list in \"%s\" portion of config for block \"%s\" "
                    "is not also in \"%s\" list in \"%s\" portion. Subscribing to it anyway",
                    entry.first.c_str(), ostrane::kOstraneTopicMapKey, kOstraneConfigKey,
                    get_name(), kMqttTopicsKey, kMqttConfigKey);
    topic_connections_[entry.first] = true;
  }
}

void OstraneBlock::create_client(json mqtt) {
  auto client_id = mqtt.find(kMqttClientIdKey);
  if (client_id != mqtt.end()) {
    mqtt[kZebMqttClientIdKey] = *client_id;
    mqtt.erase(kMqttClientIdKey);
  }
  rf_ = std::make_unique<zeb::RegistryFile>(zeb_log_name_.c_str());
  rf_->add_plane(kMqttConfigKey, vtr::config_text::dump(mqtt).c_str());
  zeb_.reset(zeb::makeClient(rf_.get(), zeb_log_name_.c_str()));
  conn_map_ = std::make_unique<zeb::ConnectionMapping>(*rf_);
  rf_->append_rule(kMqttConfigKey, kSubMethod, ".+", "");
}

std::string OstraneBlock::get_store_forward_path() const {
  return data_dir_ + "/" + name + "/store-forward";
}

void OstraneBlock::service_func() {
  while (!quit_flag) {
    bool all_subscribed = true;
    for (auto& [topic, needs_subscription] : topic_connections_) {
      if (!needs_subscription) continue;
      vtlog::log_debug(_log, "Subscription to MQTT topic \"%s\" needs to connect", topic.c_str());
      int status = -11;
      try {
        status = zeb_->sub(topic.c_str(), callback_proxy, this);
      } catch (...) {
      }
      needs_subscription = status != kStatusSuccess;
      if (needs_subscription) {
        vtlog::log_error(_log, "Subscription to MQTT topic \"%s\" unsuccessful. Will retry",
                         topic.c_str());
        vtlog::log_error(_log, "\tZEB Error: %s", zeb::status_to_str(status));
        vtlog::log_error(_log, "\tZEB Code:  %d", status);
        all_subscribed = false;
        break;
      }
    }
    mqtt_healthy_ = all_subscribed;
    if (wait_for_quit(kSubscribeRetry) || all_subscribed) return;
  }
}

void OstraneBlock::handle_data(qel::Port* /*port*/) {}

bool OstraneBlock::healthy() { return mqtt_healthy_ && ost_->healthy(); }

void OstraneBlock::sub_callback(const char* /*source*/, const char* topic, zeb::_Msg* m) {
  static const std::string kKey = "key";
  static const std::string kId = "topic";
  if (m == nullptr) return;
  try {
    std::string payload(m->data != nullptr ? m->data : "", m->data != nullptr ? m->len : 0);
    std::free(m->data);
    delete m;
    m = nullptr;
    const std::string mqtt_topic = topic != nullptr ? topic : "";
    const std::string* ostrane_topic = mqtt_to_ost_topics_.route(mqtt_topic);
    if (ostrane_topic == nullptr) {
      vtlog::log_warn(_log,
                      "MQTT message received on topic \"%s\" ignored. Topic is not in \"%s\" field "
                      "of \"%s\" config",
                      mqtt_topic.c_str(), ostrane::kOstraneTopicMapKey, kOstraneConfigKey);
      return;
    }
    vtlog::log_debug(_log, "MQTT output on topic \"%s\": %s", mqtt_topic.c_str(), payload.c_str());
    ost_->handle_data(payload, *ostrane_topic, kKey, kId);
  } catch (const std::exception& e) {
    vtlog::log_error(_log, "MQTT message on topic \"%s\" dropped: %s", topic ? topic : "",
                     e.what());
  } catch (...) {
    vtlog::log_error(_log, "MQTT message on topic \"%s\" dropped", topic ? topic : "");
  }
}

int OstraneBlock::get_zeb_log_level(const json& config) {
  const json* value = vtr::config_text::find_member(config, "log_level");
  if (value == nullptr) return zeb::kLevelOff;
  if (value->is_number()) return static_cast<int>(vtr::config_text::truncated(*value));
  if (value->is_string()) return get_zeb_log_level(value->get<std::string>());
  throw std::invalid_argument("log_level must be an int or a string");
}

int OstraneBlock::get_zeb_log_level(const std::string& name) {
  return vtr::ConfigBlock::get_log_level(name);
}

std::string OstraneBlock::set_zeb_log_level(const std::string& log_name, const json& config) {
  const std::string zeb_log_name = log_name + ".zeb";
  zeb::create_stdout_log(zeb_log_name.c_str());
  zeb::set_log_level(zeb_log_name.c_str(), get_zeb_log_level(config));
  return zeb_log_name;
}
