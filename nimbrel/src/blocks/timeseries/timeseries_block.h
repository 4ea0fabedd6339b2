#pragma once
// The TIMESERIES block: subscribes MQTT topics through the data-plane client
// and hands every received message to its sender, which batches, stores and
// uploads it to the time-series service through the same client.
//
// The block has no ports. Its thread subscribes the configured topics,
// retrying every second until all are subscribed, and then ends.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "blocks/common/cloud_block.h"
#include "timeseries_config.h"
#include "timeseries_sender_abstract.h"

class TimeSeriesBlock : public CloudBlock {
 public:
  // `data_dir` holds the block's store-and-forward directory. Throws
  // std::invalid_argument or std::runtime_error on a bad configuration, with
  // a text that shows no password or header value; a refused block has
  // created nothing (no directory, no client). A "client_id" that another
  // live block uses on the same broker is refused.
  TimeSeriesBlock(const char* name, nlohmann::json config,
                  const std::string& data_dir = tsblock::kDataDir);
  // Stops in an order that loses nothing held in memory: the block thread,
  // then the sender's threads and timer, then what the sender holds goes to
  // the disk queue, then the client (and with it the MQTT thread that runs
  // the callbacks), then what arrived meanwhile goes to the disk queue, and
  // last the sender itself.
  ~TimeSeriesBlock() override;

  bool healthy() override;
  // Hands the message to the sender.
  void sub_callback(const char* source, const char* topic, zeb::_Msg* msg) override;

  std::string get_sf_dir() const;

 protected:
  // Ends every wait on the network or the token file at once: uploads in
  // progress return and their batches stay queued.
  void quit_requested() override;

 private:
  void create_client(const tsblock::TimeSeriesConfig& settings);
  void create_sender(const tsblock::TimeSeriesConfig& settings);

  std::unique_ptr<TimeSeriesSenderAbstract> ts_sender_;
};
