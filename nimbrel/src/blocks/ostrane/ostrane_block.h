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

#include <memory>
#include <string>

#include <vantrel/util/drop_report.h>

#include "blocks/common/cloud_block.h"
#include "topic_router.h"

class OstranePublisher;

class OstraneBlock : public CloudBlock {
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

  void handle_data(qel::Port* port) override;
  bool healthy() override;

  // "<data dir>/<block name>/store-forward".
  virtual std::string get_store_forward_path() const;

  // One MQTT message (network thread); owns `m`.
  void sub_callback(const char* source, const char* topic, zeb::_Msg* m) override;

 private:
  void build();

  std::unique_ptr<OstranePublisher> ost_;
  ostrane::TopicRouter mqtt_to_ost_topics_;
  // Received messages dropped: on a topic the map does not route, and those
  // whose handling failed.
  vtr::DropReport unrouted_report_;
  vtr::DropReport failed_report_;
  qel::SinkPort<std::string> input{"input", 32};
  qel::SourcePort<std::string> output{"output"};
};
