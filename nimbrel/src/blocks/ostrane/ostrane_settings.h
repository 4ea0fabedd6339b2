#pragma once
// Settings of the Ostrane publisher and the checks its names and values pass
// before they reach the disk or the wire. No gRPC here.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <vantrel/metrics/gateway_metrics.h>
#include <vantrel/metrics/metrics.h>

#include "blocks/common/disk_names.h"

namespace ostrane {

using json = nlohmann::json;

constexpr int kMaxOstraneTopicCount = 10;
constexpr size_t kMaxOstraneRequestSize = 1048576;
constexpr size_t kBatchCadenceDefault = 1000;
// The batch cadence never goes below this: a cadence of 0 spins the queuer.
constexpr size_t kBatchCadenceMinimum = 100;
// Nor above a day, so that waits stay far from the clock's range.
constexpr size_t kBatchCadenceMaximum = 86400000;
constexpr size_t kMaxBackoffSeconds = 120;
constexpr int kOstraneTopicDoesNotExist = 2;
constexpr int64_t kAckTimeoutDefaultMs = 60000;
constexpr int64_t kAckTimeoutMinimumMs = 100;
constexpr int64_t kAckTimeoutMaximumMs = 3600000;

constexpr const char* kTransportAddrKey = "transport_addr";
constexpr const char* kOstraneZoneIdKey = "tolvan_zone_id";
constexpr const char* kOstraneTokenFileKey = "token_file";
constexpr const char* kOstraneTopicMapKey = "topic_map";
constexpr const char* kOstraneTopicKey = "ostrane_topic";
constexpr const char* kOstraneMqttTopicsKey = "mqtt_topics";
constexpr const char* kStoreForwardBasePathKey = "store_forward_base_path";
constexpr const char* kCacheSizeKey = "cache_size";
constexpr const char* kBatchCadenceKey = "batch_cadence";
constexpr const char* kAckTimeoutKey = "ack_timeout";

// printable(text): `text` with unusual bytes escaped, for log lines and
// errors; disk_name_problem(name): why `name` cannot be one directory.
using cloudblock::disk_name_problem;
using cloudblock::printable;

// Why `value` cannot be sent as a gRPC header value (a byte outside
// 0x20-0x7E); empty when it can.
std::string header_value_problem(const std::string& value);

// The gRPC target for a configured address. Targets of gRPC's own schemes
// ("dns:", "ipv4:", "ipv6:", "unix:") pass unchanged; otherwise everything up
// to and including the first "://" goes ("grpcs://host:443" -> "host:443").
std::string strip_transport_addr_prefix(std::string addr);

// The gRPC target for a configured address (strip_transport_addr_prefix).
// Throws std::invalid_argument "transport_addr address cannot be empty:
// <address, redacted>" when nothing is left.
std::string grpc_target(const std::string& transport_addr);

// Why the port of the gRPC target `target` cannot be used ("needs a port
// from 1 to 65535"); empty when every address it names has no port or one
// from 1 to 65535. Targets of "unix:", "unix-abstract:" and "vsock:" name no
// TCP port and pass.
std::string target_port_problem(const std::string& target);

// "ack_timeout" of `config` (default kAckTimeoutDefaultMs). Throws
// std::invalid_argument for a value that is no whole number of milliseconds
// from kAckTimeoutMinimumMs to kAckTimeoutMaximumMs.
std::chrono::milliseconds read_ack_timeout(const json& config);

// Throws std::invalid_argument when an Ostrane topic cannot be used: as a
// directory name and as a header value.
void check_ostrane_topic(const std::string& topic);
// Throws std::invalid_argument when the zone id cannot be sent as a header;
// the text does not show the zone id.
void check_zone_id(const std::string& zone_id);

// The publisher's configuration, read and checked.
struct PublisherSettings {
  std::string access_token_path;
  std::string tolvan_zone_id;
  size_t batch_cadence_ms = kBatchCadenceDefault;
  uint64_t cache_size = 0;
  std::string transport_addr;  // as configured
  std::string target;          // the gRPC target made from it
  std::string base_path;
  std::vector<std::string> topics;  // "ostrane_topic" of every entry, in entry order
  std::chrono::milliseconds ack_timeout{kAckTimeoutDefaultMs};
  // The block's metric labels ({block, type}); empty: the publisher exposes
  // no metrics. Set by the block, not read from the configuration.
  vtr::metrics::Labels metric_labels;
  // The block's message counters, which outlive the publisher; none: the
  // publisher counts into its own, shown nowhere. Set by the block.
  const vtr::metrics::BlockMetrics* metrics = nullptr;
};

// Reads a publisher's configuration object: the keys of "ostrane" and
// "cache_size", "batch_cadence" and "store_forward_base_path". Missing or mistyped
// keys throw std::invalid_argument with the JSON library's text; an empty
// target, an empty topic map and unusable names throw std::invalid_argument
// naming the value.
PublisherSettings read_publisher_settings(const json& config);

}  // namespace ostrane
