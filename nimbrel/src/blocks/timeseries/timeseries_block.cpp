#include "timeseries_block.h"

#include <chrono>
#include <utility>

#include "block_config.h"
#include "timeseries_sender_disk.h"
#include "timeseries_sender_fast.h"

using nlohmann::json;
using namespace tsblock;

namespace {

constexpr int kMethodSet = 4;
constexpr int kMethodSub = 1;
constexpr std::chrono::milliseconds kSubscribeRetryPause{1000};

void free_client(zeb::IClient* client) {
  if (client != nullptr) zeb::freeClient(client);
}

// Runs on the MQTT transport's thread.
void callback_proxy(const char* source, const char* topic, zeb::_Msg* msg, void* user) {
  if (user == nullptr) {
    zeb::freeMsg(msg);
    return;
  }
  static_cast<SubscriptionHandler*>(user)->sub_callback(source, topic, msg);
}

}  // namespace

TimeSeriesBlock::TimeSeriesBlock(const char* name, json block_config, const std::string& data_dir)
    : ConfigBlock(name, std::move(block_config)), data_dir_(data_dir), zeb_(nullptr, free_client) {
  blockcfg::with_redacted_errors([this] {
    // Every setting is checked, and the client id claimed, before anything
    // is created: a refused block leaves nothing behind.
    const BlockSettings settings = read_block_settings(get_name(), config, _log);
    note_unknown_keys(unknown_config_keys(config));
    if (!settings.client_id.empty()) {
      client_claim_ =
          vtr::MqttClientClaim::take(settings.broker.text(), settings.client_id, get_name(),
                                     std::string(kMqttConfigKey) + "." + kMqttClientIdKey);
    }
    topic_connections_ = settings.topics;
    create_client(settings);
    create_sender(settings);
  });
}

void TimeSeriesBlock::create_client(const BlockSettings& settings) {
  const std::string client_log_name = set_zeb_log_level(log_name, config);
  rf_ = std::make_unique<zeb::RegistryFile>(client_log_name.c_str());
  rf_->add_plane(kTimeSeriesConfigKey, settings.timeseries_plane.dump().c_str());
  rf_->add_plane(kMqttConfigKey, settings.mqtt_plane.dump().c_str());
  zeb_.reset(zeb::makeClient(rf_.get(), client_log_name.c_str()));
  conn_map_ = std::make_unique<zeb::ConnectionMapping>(*rf_);
  rf_->append_rule(kTimeSeriesConfigKey, kMethodSet, kTimeSeriesNodeRef, "");
  rf_->append_rule(kMqttConfigKey, kMethodSub, ".+", "");
}

void TimeSeriesBlock::create_sender(const BlockSettings& settings) {
  const std::string sf_dir = get_sf_dir();
  if (settings.policy == kStoreOnFailure) {
    vtlog::log_info(_log, "Store and forward %s set to 'store_on_failure'", kStoreForwardPolicyKey);
    ts_sender_ = std::make_unique<TimeSeriesSenderFast>(
        get_name(), zeb_.get(), quit_flag, _log, log_level, kTimeSeriesNodeRef,
        settings.validate_data, sf_dir, settings.store_forward);
  } else {
    vtlog::log_info(_log, "Store and forward %s set to 'store_always'", kStoreForwardPolicyKey);
    ts_sender_ = std::make_unique<TimeSeriesSenderDisk>(
        get_name(), zeb_.get(), quit_flag, _log, log_level, kTimeSeriesNodeRef,
        settings.validate_data, sf_dir, settings.store_forward);
  }
  ts_sender_->start();
}

TimeSeriesBlock::~TimeSeriesBlock() {
  stop_and_detach();
  if (ts_sender_) ts_sender_->stop();
  // What is held goes to disk before the client's own stop, which may wait
  // on work the network left running; then what arrived meanwhile.
  if (ts_sender_) ts_sender_->flush_to_disk();
  zeb_.reset();
  if (ts_sender_) ts_sender_->flush_to_disk();
  ts_sender_.reset();
  conn_map_.reset();
  rf_.reset();
}

void TimeSeriesBlock::quit_requested() {
  if (zeb_) zeb_->interrupt();
  if (ts_sender_) ts_sender_->interrupt();
}

std::string TimeSeriesBlock::get_sf_dir() const { return tsblock::get_sf_dir(data_dir_, name); }

std::string TimeSeriesBlock::set_zeb_log_level(const std::string& client_log_name,
                                               const json& block_config) {
  const std::string zeb_log_name = client_log_name + ".zeb";
  const int level = get_zeb_log_level(block_config);
  zeb::create_stdout_log(zeb_log_name.c_str());
  zeb::set_log_level(zeb_log_name.c_str(), level);
  return zeb_log_name;
}

bool TimeSeriesBlock::subscribe_pending_topics() {
  bool all_subscribed = true;
  for (auto& [topic, pending] : topic_connections_) {
    if (!pending) continue;
    vtlog::log_debug(_log, "Subscription to MQTT topic '%s' needs to connect", topic.c_str());
    int status = -11;
    try {
      status = zeb_->sub(topic.c_str(), callback_proxy, ts_sender_.get());
    } catch (const std::exception& e) {
      vtlog::log_error(_log, "Subscription to MQTT topic %s failed: %s", topic.c_str(), e.what());
    }
    pending = status != 200;
    if (pending) {
      all_subscribed = false;
      vtlog::log_error(_log, "Subscription to MQTT topic %s unsuccessful. Will retry",
                       topic.c_str());
      vtlog::log_error(_log, "\tZEB Error: %s", zeb::status_to_str(status));
      vtlog::log_error(_log, "\tZEB Code:  %d", status);
    }
  }
  return all_subscribed;
}

void TimeSeriesBlock::service_func() {
  for (;;) {
    if (quit_flag) return;
    const bool done = subscribe_pending_topics();
    mqtt_healthy_ = done;
    if (wait_for_quit(kSubscribeRetryPause) || done) return;
  }
}

bool TimeSeriesBlock::healthy() {
  return mqtt_healthy_ && (ts_sender_ == nullptr || ts_sender_->healthy());
}
