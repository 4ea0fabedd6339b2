#pragma once
// The TIMESERIES block's configuration, read and checked once: the plane
// configurations it gives the client library, the topics, the MQTT client
// id, the store-and-forward policy, and the sender's settings (disk budget,
// batch limit, batching interval, directory, validation).

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <vantrel/metrics/gateway_metrics.h>
#include <vantrel/util/log_helpers.h>

#include "blocks/block_config_checks.h"

namespace tsblock {

inline constexpr const char* kTimeSeriesConfigKey = "timeseries";
inline constexpr const char* kMqttConfigKey = "mqtt";
inline constexpr const char* kStoreForwardConfigKey = "store_forward";
inline constexpr const char* kStoreForwardPolicyKey = "policy";
inline constexpr const char* kTransportAddrKey = "transport_addr";
inline constexpr const char* kTimeSeriesZoneIdKey = "tolvan_zone_id";
inline constexpr const char* kTimeSeriesTokenFileKey = "token_file";
inline constexpr const char* kTimeSeriesTokenFileDefault = "/velm-agent/access_token";
inline constexpr const char* kTimeSeriesProxyUrlKey = "proxy_url";
inline constexpr const char* kTimeSeriesValidateDataKey = "validate_data";
inline constexpr const char* kMqttTopicsKey = "topics";
inline constexpr const char* kMqttTransportAddrDefault = "mqtt-tcp://localhost:1883";
inline constexpr const char* kMqttClientIdKey = "client_id";
inline constexpr const char* kZebMqttClientIdKey = "clientid";
inline constexpr const char* kTimeSeriesNodeRef = "timeseriessender";
inline constexpr const char* kDataDir = "/data";
// The block type.
inline constexpr const char* kBlockType = "TIMESERIES";
inline constexpr const char* kStoreAlways = "store_always";
inline constexpr const char* kStoreOnFailure = "store_on_failure";

inline constexpr const char* kMaxCacheSizeKey = "max_store_size";
inline constexpr const char* kMaxCacheSizeUnitsKey = "max_store_size_units";
inline constexpr const char* kMaxBatchIntervalKey = "max_batch_interval";

// Largest batch text, in bytes.
inline constexpr size_t kMaxBatchSizeDefault = 307200;
inline constexpr int kMaxBatchIntervalDefaultMs = 1000;
inline constexpr int kMaxBatchIntervalDefaultSec = 1;
// Bytes a disk queue record adds to its payload.
inline constexpr size_t kQueueRecordHeaderSize = 16;

// ---- the planes and topics ---------------------------------------------------

// Gives `addr` the canonical scheme, the first of `schemes`: an address
// without "://" gets it prepended, one with another listed scheme has it
// replaced. Throws std::invalid_argument "'transport_addr': <addr>" for an
// empty or malformed address, one without anything after "://", or one
// whose scheme is not listed.
std::string validate_and_modify_transport_addr(const std::string& addr,
                                               const std::vector<std::string>& schemes,
                                               const std::string& object_name,
                                               vtlog::LogHandle log);

// The time-series plane: "transport_addr" normalised to "tltss", a default
// "token_file", no "validate_data"; requires "tolvan_zone_id". Logs the
// proxy with its user information masked.
nlohmann::json get_timeseries_zeb_config(nlohmann::json timeseries, vtlog::LogHandle log);

// The MQTT plane: no "topics", "transport_addr" normalised to "mqtt-tcp"
// (default kMqttTransportAddrDefault), "client_id" renamed "clientid".
// Throws for a broker address without host or with a port outside 1-65535,
// and for a "client_id" that is not a text or is empty.
nlohmann::json get_mqtt_zeb_config(nlohmann::json mqtt, vtlog::LogHandle log);

// Host and port of the broker of an MQTT plane made by get_mqtt_zeb_config.
blockcfg::BrokerEndpoint mqtt_broker(const nlohmann::json& mqtt_plane);

// The topics of "mqtt", each mapped to true (still to subscribe). Throws
// for a missing "topics", an element that is not a text ("topics[i]:
// invalid type") or one that is no MQTT topic filter.
std::map<std::string, bool> read_topics(const nlohmann::json& mqtt, vtlog::LogHandle log);

// ---- the sender's settings ---------------------------------------------------

// Half of "max_store_size" (read as a 64-bit unsigned number of bytes).
// Throws std::runtime_error when "max_store_size_units" is not "b" in any
// case, and std::invalid_argument when the size is not a number or its half
// is 0.
size_t get_max_cache_size(const std::string& block_name, const nlohmann::json& sf_config);

// The largest batch text that still fits the disk queue as one record:
// min(307200, max_cache_size - 16), 0 when nothing fits.
size_t get_max_batch_size(size_t max_cache_size);

// Whole seconds of "max_batch_interval" (milliseconds, default 1000). Less
// than a second gives 1 s; a negative or non-numeric value gives the default
// with a warning.
std::chrono::seconds get_batch_interval(const nlohmann::json& sf_config, vtlog::LogHandle log);

// What the sender is built from.
struct SenderSettings {
  size_t max_cache_size = 0;  // bytes of the disk queue
  size_t max_batch_size = 0;  // bytes of the largest batch text
  std::chrono::seconds batch_interval{kMaxBatchIntervalDefaultSec};
  std::string sf_dir;  // the disk queue's directory
  bool validate_data = true;
  std::string node_ref = kTimeSeriesNodeRef;  // where batches are `set`
  // The block's message counters, which outlive the sender; none: the
  // sender counts into its own, shown nowhere.
  const vtr::metrics::BlockMetrics* metrics = nullptr;
};

// The sender's settings from the "store_forward" object `sf_config`; throws
// as get_max_cache_size. Logs the batching interval's defaults.
SenderSettings read_sender_settings(const std::string& block_name, const nlohmann::json& sf_config,
                                    std::string sf_dir, bool validate_data, vtlog::LogHandle log);

// ---- the whole block ---------------------------------------------------------

// Everything the block is built from, read and checked before the block
// creates anything (client, sender, directory).
struct TimeSeriesConfig {
  nlohmann::json timeseries_plane;
  nlohmann::json mqtt_plane;
  std::map<std::string, bool> topics;
  int qos = 0;  // "mqtt.qos": 0, 1 or 2
  blockcfg::BrokerEndpoint broker;
  std::string client_id;  // empty: none given
  std::string policy;
  SenderSettings sender;
};

// Reads and checks the block's whole configuration; the sender's directory
// is "<data_dir>/<block_name>/store-forward". Errors name the setting by its
// path ("timeseries.tolvan_zone_id").
TimeSeriesConfig read_timeseries_config(const std::string& block_name, const nlohmann::json& config,
                                        const std::string& data_dir, vtlog::LogHandle log);

// Notes on the keys of the block's configuration that the block, the
// translator and the client library's transports do not read, with the
// nearest known key when one is near (vtr::config_keys::unknown_keys).
std::vector<std::string> unknown_config_keys(const nlohmann::json& config);

// Level of the client library's logger: from "log_level" as for the block.
int get_zeb_log_level(const nlohmann::json& config);
int get_zeb_log_level(std::string name);

// The block name becomes a directory under the data directory: throws
// std::invalid_argument for an empty name, ".", "..", or one that holds '/'
// or a NUL.
void check_block_name(const std::string& name);

// "<data_dir>/<name>/store-forward".
std::string get_sf_dir(const std::string& data_dir, const std::string& name);

}  // namespace tsblock
