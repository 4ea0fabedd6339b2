/*
 * Builds a block that moves messages from MQTT subscriptions to a time-series sender, both using
 * one client. The constructor reads the settings, registers the topics, creates the client and
 * then starts one of two senders chosen by the storage policy. From then on each callback passes
 * its message to that sender, and the destructor takes the parts down in stages, flushing the
 * sender twice.
 */
#include "timeseries_block.h"

#include <utility>

#include "timeseries_sender_disk.h"
#include "timeseries_sender_fast.h"

using nlohmann::json;
using namespace tsblock;

namespace {

const CloudBlock::SubscriptionTexts kSubscriptionTexts = {
    "Subscription to MQTT topic '%s' needs to connect",
    "Subscription to MQTT topic %s unsuccessful. Will retry",
    "Subscription to MQTT topic %s failed: %s", false};

}  // namespace

TimeSeriesBlock::TimeSeriesBlock(const char* name, json block_config, const std::string& data_dir)
    : CloudBlock(name, kBlockType, std::move(block_config), data_dir, kSubscriptionTexts) {
  // When a step in here throws, the destructor below does not run, so its ordered shutdown cannot
  // be relied on to clean up after a refused configuration.
  blockcfg::with_redacted_errors([this, &data_dir] {
    // Every setting is checked, and the client id claimed, before anything
    // is created: a refused block leaves nothing behind.
    const TimeSeriesConfig settings = read_timeseries_config(get_name(), config, data_dir, _log);
    note_unknown_keys(unknown_config_keys(config));
    claim_client_id(settings.broker, settings.client_id);
    set_topics(settings.topics, settings.qos);
    create_client(settings);
    // Comes after create_client because the sender is constructed with client().
    create_sender(settings);
  });
}

void TimeSeriesBlock::create_client(const TimeSeriesConfig& settings) {
  CloudBlock::create_client({{kTimeSeriesConfigKey, settings.timeseries_plane.dump()},
                             {kMqttConfigKey, settings.mqtt_plane.dump()}},
                            {{kTimeSeriesConfigKey, zeb::kMethodSet, kTimeSeriesNodeRef},
                             {kMqttConfigKey, zeb::kMethodSub, ".+"}});
}

void TimeSeriesBlock::create_sender(const TimeSeriesConfig& settings) {
  // The settings are const, so the metrics pointer is set on a copy.
  SenderSettings sender_settings = settings.sender;
  sender_settings.metrics = &metrics();
  // Any policy other than kStoreOnFailure ends in the disk sender.
  if (settings.policy == kStoreOnFailure) {
    vtlog::log_info(_log, "Store and forward %s set to 'store_on_failure'", kStoreForwardPolicyKey);
    ts_sender_ = std::make_unique<TimeSeriesSenderFast>(get_name(), client(), quit_flag, _log,
                                                        log_level, sender_settings);
  } else {
    vtlog::log_info(_log, "Store and forward %s set to 'store_always'", kStoreForwardPolicyKey);
    ts_sender_ = std::make_unique<TimeSeriesSenderDisk>(get_name(), client(), quit_flag, _log,
                                                        log_level, sender_settings);
  }
  ts_sender_->start();
}

TimeSeriesBlock::~TimeSeriesBlock() {
  stop_and_detach();
  if (ts_sender_) ts_sender_->stop();
  // What is held goes to disk before the client's own stop, which may wait
  // on work the network left running; then what arrived meanwhile.
  if (ts_sender_) ts_sender_->flush_to_disk();
  close_client();
  if (ts_sender_) ts_sender_->flush_to_disk();
  // Kept until the client is closed, since a callback arriving before that still goes through
  // ts_sender_.
  ts_sender_.reset();
}

void TimeSeriesBlock::quit_requested() {
  CloudBlock::quit_requested();
  if (ts_sender_) ts_sender_->interrupt();
}

// Frees the message itself only when there is no sender; otherwise passes it on and does not touch
// it again.
void TimeSeriesBlock::sub_callback(const char* source, const char* topic, zeb::_Msg* msg) {
  if (ts_sender_ == nullptr) {
    zeb::freeMsg(msg);
    return;
  }
  ts_sender_->sub_callback(source, topic, msg);
}

std::string TimeSeriesBlock::get_sf_dir() const { return store_forward_dir(); }

bool TimeSeriesBlock::healthy() {
  // Without a sender, the subscriptions alone decide the result.
  return subscriptions_healthy() && (ts_sender_ == nullptr || ts_sender_->healthy());
}
