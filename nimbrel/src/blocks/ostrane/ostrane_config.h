#pragma once
// The OSTRANE block's configuration, read and checked once: the MQTT plane
// and the topics to subscribe, the topic map, the MQTT client id and broker,
// and the publisher's settings, made directly from "ostrane",
// "store_forward" and "max_batch_interval".

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <vantrel/util/log_helpers.h>

#include "blocks/block_config_checks.h"
#include "ostrane_settings.h"
#include "topic_router.h"

namespace ostrane {

// The block type.
constexpr const char* kBlockType = "OSTRANE";
constexpr const char* kOstraneConfigKey = "ostrane";
constexpr const char* kMqttConfigKey = "mqtt";
constexpr const char* kStoreForwardConfigKey = "store_forward";
constexpr const char* kStoreForwardMaxStoreSizeKey = "max_store_size";
constexpr const char* kStoreForwardMaxStoreSizeUnitsKey = "max_store_size_units";
constexpr const char* kStoreForwardMaxBatchIntervalKey = "max_batch_interval";
constexpr const char* kMqttTopicsKey = "topics";
constexpr const char* kMqttTransportAddrKey = "transport_addr";
constexpr const char* kMqttClientIdKey = "client_id";
constexpr const char* kZebMqttClientIdKey = "clientid";

struct OstraneConfig {
  json mqtt_plane;  // "mqtt", its "client_id" renamed "clientid"
  TopicRouter router;
  std::map<std::string, bool> topics;  // every topic to subscribe, mapped to true
  int qos = 0;                         // "mqtt.qos": 0, 1 or 2
  std::string client_id;               // empty: none given
  blockcfg::BrokerEndpoint broker;
  PublisherSettings publisher;
};

// Reads and checks the whole configuration of the block `block_name`, whose
// queues go under `store_forward_dir`. Logs the topics of "mqtt" and of the
// topic map that are not in both, and a batch interval below the minimum.
// Throws std::invalid_argument (std::runtime_error for units other than
// bytes) naming the setting.
OstraneConfig read_ostrane_config(const std::string& block_name, const json& config,
                                  const std::string& store_forward_dir, vtlog::LogHandle log);

// Notes on the keys that neither the block, the publisher, the translator
// nor the MQTT transport ("qos", "clientid") reads. The publisher's
// "cache_size", "batch_cadence" and "store_forward_base_path" are made by
// the block: a value given for them in "ostrane" is never read.
std::vector<std::string> unknown_config_keys(const json& config);

}  // namespace ostrane
