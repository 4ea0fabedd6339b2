/*
 * Turns the block's JSON into one OstraneConfig, and separately lists the keys that nothing reads.
 * read_ostrane_config calls the small readers in order: the texts of "ostrane", the topic map, the
 * subscriptions, the MQTT details and the delivery settings. Later steps lean on earlier ones: the
 * subscriptions are worked out from the finished router, and the gRPC target from the transport
 * address stored first. A bad setting leaves by exception, so a caller gets a complete result or
 * none. Odd but workable input, such as a topic found in one list and not the other, is logged and
 * the read goes on.
 */
#include "ostrane_config.h"

#include <stdexcept>
#include <utility>

#include <vantrel/config_block.h>

#include "blocks/common/cloud_block.h"

namespace ostrane {

namespace {

// These paths give the error texts their prefix: `kOstranePath.of(kTransportAddrKey)` yields
// "ostrane.transport_addr", so a message names the setting as it is nested in the JSON.
const vtr::ConfigPath kOstranePath(kOstraneConfigKey);
const vtr::ConfigPath kMqttPath(kMqttConfigKey);
const vtr::ConfigPath kStoreForwardPath(kStoreForwardConfigKey);

// A boolean counts as 0 or 1 and a negative size is refused before a size of
// 0, both before the units are checked.
constexpr cloudblock::StoreSizeRules kStoreSizeRules = {"Ostrane", true, " must not be negative",
                                                        " must be a positive, non-zero value"};

// The value at `key`, read with the JSON library's `at`; its errors become
// std::invalid_argument "Key error '<key>': <text>".
template <typename T>
T get_json_value(const json& j, const std::string& key) {
  // One handler covers a missing key, a value of another type and a `j` that is not an object,
  // because the JSON library derives the exceptions for all three from std::exception.
  try {
    return j.at(key).get<T>();
  } catch (const std::exception& e) {
    throw std::invalid_argument("Key error '" + key + "': " + e.what());
  }
}

// Puts the enclosing object in front of the text from get_json_value: a missing key k in p reads
// "In 'p' config object, Key error 'k': ...".
template <typename T>
T get_config_value(const json& j, const std::string& key, const std::string& parent) {
  try {
    return get_json_value<T>(j, key);
  } catch (const std::exception& e) {
    throw std::invalid_argument("In '" + parent + "' config object, " + e.what());
  }
}

// A required text of "ostrane" that must not be empty either (an unset
// "$VAR" gives "").
std::string get_ostrane_text(const json& ostrane, const char* key) {
  std::string text = get_config_value<std::string>(ostrane, key, kOstraneConfigKey);
  // A missing key or a value that is not a string has already thrown above with the "Key error"
  // wording, so this message means that the text is there but empty.
  if (text.empty()) throw std::invalid_argument(kOstranePath.of(key) + " must not be empty");
  return text;
}

// Checks the texts of "ostrane" and puts them into `publisher`.
void read_service_texts(const json& ostrane, PublisherSettings& publisher) {
  publisher.transport_addr = get_ostrane_text(ostrane, kTransportAddrKey);
  publisher.tolvan_zone_id = get_ostrane_text(ostrane, kOstraneZoneIdKey);
  publisher.access_token_path = get_ostrane_text(ostrane, kOstraneTokenFileKey);
  // Called for its check alone, the array is dropped. A topic map that is missing or not an array
  // is thereby reported ahead of a bad zone id; read_topic_map fetches it again for use.
  get_config_value<json::array_t>(ostrane, kOstraneTopicMapKey, kOstraneConfigKey);
  check_zone_id(publisher.tolvan_zone_id);
}

// MQTT key -> Ostrane topic; a later entry wins for the same key. Every
// Ostrane topic becomes a directory and a header value, so it is checked.
// The Ostrane topics go to `topics` in entry order.
TopicRouter read_topic_map(const json& ostrane, std::vector<std::string>& topics) {
  const auto entries =
      get_config_value<json::array_t>(ostrane, kOstraneTopicMapKey, kOstraneConfigKey);
  // An empty map would leave nothing to route, and nothing to subscribe either, as the
  // subscriptions end up being the keys of this map.
  if (entries.empty()) {
    throw std::invalid_argument(std::string("In '") + kOstraneConfigKey + "' config object, \"" +
                                kOstraneTopicMapKey + "\" must name at least one Ostrane topic");
  }
  TopicRouter router;
  const vtr::ConfigPath entries_path(kOstranePath.of(kOstraneTopicMapKey));
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    const auto topic = get_config_value<std::string>(entry, kOstraneTopicKey, kOstraneTopicMapKey);
    const auto mqtt_topics =
        get_config_value<json::array_t>(entry, kOstraneMqttTopicsKey, kOstraneTopicMapKey);
    // Has to come before the name reaches `router` or `topics`, from where it goes on to paths and
    // headers; the test cases "..", "../up" and a name with a line break stop here.
    check_ostrane_topic(topic);
    const vtr::ConfigPath topics_path(
        vtr::ConfigPath(entries_path.element(i)).of(kOstraneMqttTopicsKey));
    for (size_t j = 0; j < mqtt_topics.size(); ++j) {
      const auto mqtt_topic = mqtt_topics[j].get<std::string>();
      blockcfg::check_topic_filter(mqtt_topic, topics_path.element(j));
      // If "a" is listed under the Ostrane topic "x" and again under a later entry "y", the second
      // call replaces the first and "a" goes to "y".
      router.set(mqtt_topic, topic);
    }
    // Follows the entries, not the routes: an entry with an empty "mqtt_topics" list still adds
    // its Ostrane topic, although no MQTT topic leads to it.
    topics.push_back(topic);
  }
  return router;
}

// Logs the topics of "mqtt" that the topic map lacks and those of the topic
// map that "mqtt" lacks; each list in one line, however long.
void log_unmatched_topics(const std::vector<std::string>& not_subscribed,
                          const std::vector<std::string>& only_mapped,
                          const std::string& block_name, vtlog::LogHandle log) {
  // Logged as an error because messages on these topics are not fetched at all, whereas the topics
  // that are in the map alone are still subscribed and so get a warning below. One topic has its
  // own wording; none logs nothing.
  if (not_subscribed.size() == 1) {
    vtlog::log_error(
        log,
        "Topic \"%s\" in \"%s\" list in \"%s\" portion of config for block \"%s\" is "
        "not also in \"%s\" list in \"%s\" portion. This MQTT topic will NOT be subscribed to.",
        not_subscribed[0].c_str(), kMqttTopicsKey, kMqttConfigKey, block_name.c_str(),
        kOstraneTopicMapKey, kOstraneConfigKey);
  } else if (!not_subscribed.empty()) {
    // The string made by name_some lives until the whole call has returned, so its c_str() stays
    // valid while the line is written.
    vtlog::log_error(log,
                     "%zu topics in \"%s\" list in \"%s\" portion of config for block \"%s\" are "
                     "not also in \"%s\" list in \"%s\" portion. These MQTT topics will NOT be "
                     "subscribed to: %s",
                     not_subscribed.size(), kMqttTopicsKey, kMqttConfigKey, block_name.c_str(),
                     kOstraneTopicMapKey, kOstraneConfigKey,
                     cloudblock::name_some(not_subscribed).c_str());
  }
  if (only_mapped.size() == 1) {
    vtlog::log_warn(log,
                    "MQTT topic \"%s\" in \"%s\" list in \"%s\" portion of config for block \"%s\" "
                    "is not also in \"%s\" list in \"%s\" portion. Subscribing to it anyway",
                    only_mapped[0].c_str(), kOstraneTopicMapKey, kOstraneConfigKey,
                    block_name.c_str(), kMqttTopicsKey, kMqttConfigKey);
  } else if (!only_mapped.empty()) {
    vtlog::log_warn(log,
                    "%zu MQTT topics in \"%s\" list in \"%s\" portion of config for block \"%s\" "
                    "are not also in \"%s\" list in \"%s\" portion. Subscribing to them anyway: "
                    "%s",
                    only_mapped.size(), kOstraneTopicMapKey, kOstraneConfigKey, block_name.c_str(),
                    kMqttTopicsKey, kMqttConfigKey, cloudblock::name_some(only_mapped).c_str());
  }
}

// The topics to subscribe: those of "mqtt" that the topic map routes, and
// every key of the topic map. Logs the topics that are in only one of them.
std::map<std::string, bool> read_subscriptions(const json& mqtt, const TopicRouter& router,
                                               const std::string& block_name,
                                               vtlog::LogHandle log) {
  const json topics = vtr::ConfigBlock::get_required_config_array(mqtt, kMqttPath, kMqttTopicsKey);
  const vtr::ConfigPath topics_path(kMqttPath.of(kMqttTopicsKey));
  // The filters are checked in a pass of their own, so a malformed one throws before any note of
  // this function is logged, even if the topic map lacks it. Elements that are not strings are
  // left to the loop below.
  for (size_t i = 0; i < topics.size(); ++i) {
    if (topics[i].is_string()) {
      blockcfg::check_topic_filter(topics[i].get_ref<const std::string&>(), topics_path.element(i));
    }
  }
  // Not fatal: every key of the topic map is still subscribed further down.
  if (topics.empty()) {
    vtlog::log_warn(log, "Empty \"%s\" array in \"%s\" config", kMqttTopicsKey, kMqttConfigKey);
  }
  std::map<std::string, bool> subscriptions;
  const auto& topic_map = router.entries();
  std::vector<std::string> not_subscribed;
  for (const json& element : topics) {
    // A wrong element costs only itself: for 5 the log shows "5", from its JSON text, and the loop
    // goes on with the next one.
    if (!element.is_string()) {
      vtlog::log_error(log,
                       "Element \"%s\" in \"%s\" field of config for block \"%s\" is not a string",
                       vtr::config_text::dump(element).c_str(), kMqttTopicsKey, block_name.c_str());
      continue;
    }
    const std::string& topic = element.get_ref<const std::string&>();
    // Compares the text of the filters and does no wildcard matching: "plant/boiler" in "topics"
    // is not covered by a map key "plant/+".
    if (topic_map.count(topic) == 0) {
      not_subscribed.push_back(topic);
      continue;
    }
    subscriptions[topic] = true;
  }
  std::vector<std::string> only_mapped;
  // At this point `subscriptions` holds the topics found in both lists, so a key missing from it
  // is in the map alone. Afterwards its keys equal those of the topic map. With "plant/boiler" and
  // "not/mapped" in "topics" and the keys "plant/boiler", "plant/+/pressure" and "alarms/#" in the
  // map, one topic is refused, two are added and three are subscribed.
  for (const auto& entry : topic_map) {
    if (subscriptions.count(entry.first) != 0) continue;
    only_mapped.push_back(entry.first);
    subscriptions[entry.first] = true;
  }
  log_unmatched_topics(not_subscribed, only_mapped, block_name, log);
  return subscriptions;
}

// An absent key gives "", which stands for no client id given; a key that is present goes through
// the accessor for required texts, so its value is checked there.
std::string read_client_id(const json& mqtt) {
  if (vtr::config_text::find_member(mqtt, kMqttClientIdKey) == nullptr) return {};
  return vtr::ConfigBlock::get_required_config_text(mqtt, kMqttPath, kMqttClientIdKey);
}

// The MQTT transport takes the client id as "clientid".
json mqtt_plane(json mqtt) {
  auto client_id = mqtt.find(kMqttClientIdKey);
  if (client_id != mqtt.end()) {
    // Overwrites a "clientid" that was given as well, so "client_id" wins. `mqtt` is a copy, and
    // the caller's object keeps its own key.
    mqtt[kZebMqttClientIdKey] = *client_id;
    mqtt.erase(kMqttClientIdKey);
  }
  return mqtt;
}

// A whole number of at least 0 under `key` of the object at `where`
// (default when absent); type errors as the block accessors report them.
uint64_t read_size(const json& object, const vtr::ConfigPath& where, const std::string& key,
                   uint64_t def) {
  const uint64_t value =
      vtr::ConfigBlock::get_config_value_default<uint64_t>(object, where, key, def);
  // An unsigned result cannot show a sign: a plain conversion turns -5 into 18446744073709551611.
  // So the sign is taken from the raw JSON value. The is_number test matters because the JSON
  // library orders null and booleans before numbers, which would make them compare as less than 0.
  const json* raw = vtr::config_text::find_member(object, key);
  if (raw != nullptr && raw->is_number() && *raw < 0) {
    throw std::invalid_argument(where.of(key) + " must not be negative");
  }
  return value;
}

// "max_batch_interval" of the block, in ms: at most a day, raised to the
// minimum with a warning.
size_t read_batch_cadence(const json& config, vtlog::LogHandle log) {
  uint64_t interval =
      read_size(config, vtr::ConfigPath(), kStoreForwardMaxBatchIntervalKey, kBatchCadenceDefault);
  // Too long is refused while too short is raised. The test case of 3600000 ms, one hour, passes
  // both checks; 0 becomes 100.
  if (interval > kBatchCadenceMaximum) {
    throw std::invalid_argument(std::string(kStoreForwardMaxBatchIntervalKey) +
                                " must be at most " + std::to_string(kBatchCadenceMaximum) + " ms");
  }
  if (interval < kBatchCadenceMinimum) {
    vtlog::log_warn(log, "\"%s\" of %llu ms is below the minimum of %zu ms. Using %zu ms",
                    kStoreForwardMaxBatchIntervalKey, static_cast<unsigned long long>(interval),
                    kBatchCadenceMinimum, kBatchCadenceMinimum);
    interval = kBatchCadenceMinimum;
  }
  // The cast loses nothing, since a day is 86400000 ms and fits even in 32 bits.
  return static_cast<size_t>(interval);
}

// The disk budget, the batch cadence, the queues' directory, the gRPC target
// and the acknowledgement time-out.
void read_delivery_settings(const std::string& block_name, const json& config, const json& ostrane,
                            const std::string& store_forward_dir, vtlog::LogHandle log,
                            PublisherSettings& publisher) {
  const json store_forward = vtr::ConfigBlock::get_config_object(config, kStoreForwardConfigKey);
  publisher.cache_size =
      cloudblock::read_max_store_size(store_forward, block_name, kStoreSizeRules);
  publisher.batch_cadence_ms = read_batch_cadence(config, log);
  publisher.base_path = store_forward_dir;
  // Needs `transport_addr`, so read_service_texts must have run on the same `publisher` before.
  publisher.target = grpc_target(publisher.transport_addr);
  const std::string port_problem = target_port_problem(publisher.target);
  if (!port_problem.empty()) {
    throw std::invalid_argument(kOstranePath.of(kTransportAddrKey) + " " + port_problem);
  }
  publisher.ack_timeout = read_ack_timeout(ostrane);
}

}  // namespace

OstraneConfig read_ostrane_config(const std::string& block_name, const json& config,
                                  const std::string& store_forward_dir, vtlog::LogHandle log) {
  // Comes before any section is read, so a name such as ".." is refused whatever the configuration
  // holds.
  cloudblock::check_block_name(block_name, cloudblock::BlockNameRule::kExplained);
  const json ostrane = vtr::ConfigBlock::get_required_config_object(config, kOstraneConfigKey);
  const json mqtt = vtr::ConfigBlock::get_required_config_object(config, kMqttConfigKey);
  OstraneConfig result;
  read_service_texts(ostrane, result.publisher);
  // Fills both the router and the publisher's list of Ostrane topics; the next line needs the
  // router complete.
  result.router = read_topic_map(ostrane, result.publisher.topics);
  result.topics = read_subscriptions(mqtt, result.router, block_name, log);
  result.qos = blockcfg::read_qos(mqtt, kMqttPath.of("qos"));
  result.client_id = read_client_id(mqtt);
  result.broker = blockcfg::broker_endpoint(
      vtr::ConfigBlock::get_required_config_text(mqtt, kMqttPath, kMqttTransportAddrKey),
      kMqttPath.of(kMqttTransportAddrKey));
  read_delivery_settings(block_name, config, ostrane, store_forward_dir, log, result.publisher);
  result.mqtt_plane = mqtt_plane(mqtt);
  return result;
}

// Walks the raw JSON without relying on read_ostrane_config, so sections may be absent or of the
// wrong type here.
std::vector<std::string> unknown_config_keys(const json& config) {
  static const std::vector<std::string> kBlockKeys = {
      kOstraneConfigKey, kMqttConfigKey, kStoreForwardConfigKey, kStoreForwardMaxBatchIntervalKey,
      "log_name",        "log_level"};
  static const std::vector<std::string> kOstraneKeys = {kTransportAddrKey, kOstraneZoneIdKey,
                                                        kOstraneTokenFileKey, kOstraneTopicMapKey,
                                                        kAckTimeoutKey};
  static const std::vector<std::string> kTopicMapEntryKeys = {kOstraneTopicKey,
                                                              kOstraneMqttTopicsKey};
  static const std::vector<std::string> kMqttKeys = {kMqttTopicsKey, kMqttTransportAddrKey,
                                                     kMqttClientIdKey, kZebMqttClientIdKey, "qos"};
  static const std::vector<std::string> kStoreForwardKeys = {
      kStoreForwardMaxStoreSizeKey, kStoreForwardMaxStoreSizeUnitsKey, "max_store_percent"};

  std::vector<std::string> notes;
  const auto add = [&notes](const json* object, const vtr::ConfigPath& where,
                            const std::vector<std::string>& known) {
    // find_member gives null for an absent section, which then adds no notes.
    if (object == nullptr) return;
    std::vector<std::string> found = vtr::config_keys::unknown_keys(*object, where, known);
    notes.insert(notes.end(), found.begin(), found.end());
  };
  using vtr::config_text::find_member;
  add(&config, vtr::ConfigPath(), kBlockKeys);
  const json* ostrane = find_member(config, kOstraneConfigKey);
  add(ostrane, kOstranePath, kOstraneKeys);
  const json* topic_map = ostrane != nullptr ? find_member(*ostrane, kOstraneTopicMapKey) : nullptr;
  // A topic map of another type is passed over, as it has no entries to look into; for an array,
  // the index goes into the path so that a note tells which entry it is about.
  if (topic_map != nullptr && topic_map->is_array()) {
    const vtr::ConfigPath entries_path(kOstranePath.of(kOstraneTopicMapKey));
    for (size_t i = 0; i < topic_map->size(); ++i) {
      add(&(*topic_map)[i], vtr::ConfigPath(entries_path.element(i)), kTopicMapEntryKeys);
    }
  }
  add(find_member(config, kMqttConfigKey), kMqttPath, kMqttKeys);
  add(find_member(config, kStoreForwardConfigKey), kStoreForwardPath, kStoreForwardKeys);
  return notes;
}

}  // namespace ostrane
