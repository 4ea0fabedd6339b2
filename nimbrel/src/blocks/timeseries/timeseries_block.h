#pragma once
// The TIMESERIES block: subscribes MQTT topics through the data-plane client
// and hands every received message to its sender, which batches, stores and
// uploads it to the time-series service through the same client.
//
// The block has no ports. Its thread subscribes the configured topics,
// retrying every second until all are subscribed, and then ends.

#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include <vantrel/config_block.h>
#include <vantrel/mqtt_client_claims.h>
#include <zeb/client.h>
#include <zeb/connection_mapping.h>
#include <zeb/registry.h>

#include "block_config.h"
#include "timeseries_sender_abstract.h"

class TimeSeriesBlock : public vtr::ConfigBlock {
 public:
  // `data_dir` holds the block's store-and-forward directory. Throws
  // std::invalid_argument or std::runtime_error on a bad configuration, with
  // a text that shows no password or header value; a refused block has
  // created nothing (no directory, no client). A "client_id" that another
  // live block uses on the same broker is refused.
  TimeSeriesBlock(const char* name, nlohmann::json config, const std::string& data_dir);
  // Stops in an order that loses nothing held in memory: the block thread,
  // then the sender's threads and timer, then what the sender holds goes to
  // the disk queue, then the client (and with it the MQTT thread that runs
  // the callbacks), then what arrived meanwhile goes to the disk queue, and
  // last the sender itself.
  ~TimeSeriesBlock() override;

  void service_func() override;
  bool healthy() override;

  std::string get_sf_dir() const;

 protected:
  // Ends every wait on the network or the token file at once: uploads in
  // progress return and their batches stay queued.
  void quit_requested() override;

 private:
  using ClientPtr = std::unique_ptr<zeb::IClient, void (*)(zeb::IClient*)>;

  void create_client(const tsblock::BlockSettings& settings);
  void create_sender(const tsblock::BlockSettings& settings);
  // Subscribes every topic still to subscribe; true when none is left.
  bool subscribe_pending_topics();
  std::string set_zeb_log_level(const std::string& client_log_name, const nlohmann::json& config);

  // Released last, once the client has disconnected.
  vtr::MqttClientClaim client_claim_;
  std::string data_dir_;
  std::unique_ptr<zeb::RegistryFile> rf_;
  ClientPtr zeb_;
  std::unique_ptr<TimeSeriesSenderAbstract> ts_sender_;
  std::unique_ptr<zeb::ConnectionMapping> conn_map_;
  std::map<std::string, bool> topic_connections_;
  std::atomic<bool> mqtt_healthy_{true};
};
