#pragma once
// OstraneBlock, block type "OSTRANE": subscribes its MQTT topics through the
// data-plane client and hands every message, under the Ostrane topic that the
// topic map names for it, to its OstranePublisher. It takes no part in the
// port wiring.
//
// Configuration ("config" of the block):
//   "ostrane"  object  "transport_addr", "tolvan_zone_id", "token_file",
//                      "topic_map": [{"ostrane_topic": T, "mqtt_topics": [..]}],
//                      optional "ack_timeout" (ms)
//   "mqtt"     object  the MQTT plane ("transport_addr" (required), "qos",
//                      "client_id" ...) and "topics" (checked against the
//                      topic map); every topic must be an MQTT topic filter
//   "store_forward"    "max_store_size" and "max_store_size_units" ("B"),
//                      written by the translator
//   "max_batch_interval"  ms between batch hand-overs (default 1000, at least 100)
//
// Queues: "/data/<block name>/store-forward/<Ostrane topic>".

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include <vantrel/config_block.h>
#include <vantrel/mqtt_client_claims.h>
#include <zeb/zeb.h>

#include "topic_router.h"

class OstranePublisher;

namespace zeb {
class ConnectionMapping;
class RegistryFile;
}  // namespace zeb

constexpr const char* kOstraneConfigKey = "ostrane";
constexpr const char* kMqttConfigKey = "mqtt";
constexpr const char* kStoreForwardConfigKey = "store_forward";
constexpr const char* kStoreForwardMaxStoreSizeKey = "max_store_size";
constexpr const char* kStoreForwardMaxStoreSizeUnitsKey = "max_store_size_units";
constexpr const char* kStoreForwardMaxBatchIntervalKey = "max_batch_interval";
constexpr const char* kMqttTopicsKey = "topics";
constexpr const char* kMqttClientIdKey = "client_id";
constexpr const char* kZebMqttClientIdKey = "clientid";

class OstraneBlock : public vtr::ConfigBlock {
 public:
  using json = vtr::json;

  // Throws std::invalid_argument or std::runtime_error on a bad
  // configuration, with a text that shows no password or header value; a
  // refused block has created nothing (no directory, no client). A
  // "client_id" that another live block uses on the same broker is refused.
  OstraneBlock(const char* name, json config);
  // The same with the queues under `data_dir` instead of "/data".
  OstraneBlock(const char* name, json config, std::string data_dir);
  ~OstraneBlock() override;

  // Subscribes every MQTT topic of the topic map, retrying each second until
  // all are subscribed; then the block thread ends.
  void service_func() override;
  void handle_data(qel::Port* port) override;
  bool healthy() override;

  // "<data dir>/<block name>/store-forward".
  virtual std::string get_store_forward_path() const;

  // One MQTT message (network thread); owns `m`.
  void sub_callback(const char* source, const char* topic, zeb::_Msg* m);

  static int get_zeb_log_level(const json& config);
  static int get_zeb_log_level(const std::string& name);
  // Creates the client library's logger for this block; returns its name.
  static std::string set_zeb_log_level(const std::string& log_name, const json& config);

 protected:
  // Ends the client's waits on the broker at once.
  void quit_requested() override;

 private:
  struct ClientDeleter {
    void operator()(zeb::IClient* client) const { zeb::freeClient(client); }
  };

  void build();
  void check_topic_lists(const json& mqtt);
  std::string read_client_id(const json& mqtt) const;
  void complete_publisher_config(json& ostrane) const;
  void create_client(json mqtt);

  // Released last, once the client has disconnected.
  vtr::MqttClientClaim client_claim_;
  std::string data_dir_;
  std::unique_ptr<zeb::RegistryFile> rf_;
  std::unique_ptr<zeb::IClient, ClientDeleter> zeb_;
  std::unique_ptr<OstranePublisher> ost_;
  std::unique_ptr<zeb::ConnectionMapping> conn_map_;
  std::map<std::string, bool> topic_connections_;
  ostrane::TopicRouter mqtt_to_ost_topics_;
  std::atomic<bool> mqtt_healthy_{true};
  std::string zeb_log_name_;
  qel::SinkPort<std::string> input{"input", 32};
  qel::SourcePort<std::string> output{"output"};
};
