#pragma once
// Reading the TIMESERIES block's configuration: the plane configurations it
// gives the client library, the topics, the client logger's level and the
// checks on the block name.

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
inline constexpr const char* kStoreAlways = "store_always";
inline constexpr const char* kStoreOnFailure = "store_on_failure";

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

// Everything the block is built from, read and checked before the block
// creates anything (client, sender, directory).
struct BlockSettings {
  nlohmann::json timeseries_plane;
  nlohmann::json mqtt_plane;
  nlohmann::json store_forward;
  std::map<std::string, bool> topics;
  blockcfg::BrokerEndpoint broker;
  std::string client_id;  // empty: none given
  std::string policy;
  bool validate_data = true;
};

// Reads and checks the block's whole configuration, the sender's disk
// budget included. Errors name the setting by its path
// ("timeseries.tolvan_zone_id").
BlockSettings read_block_settings(const std::string& block_name, const nlohmann::json& config,
                                  vtlog::LogHandle log);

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
