#include "ostrane_block.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "blocks/block_config_checks.h"
#include "ostrane_config.h"
#include "ostrane_publisher.h"

namespace {

constexpr const char* kDataDir = "/data";

const CloudBlock::SubscriptionTexts kSubscriptionTexts = {
    "Subscription to MQTT topic \"%s\" needs to connect",
    "Subscription to MQTT topic \"%s\" unsuccessful. Will retry", nullptr, true};

// Owns a received record until the message is in the batch.
struct MsgRelease {
  void operator()(zeb::_Msg* msg) const {
    std::free(msg->data);
    delete msg;
  }
};

void create_queue_directory(const std::string& directory) {
  try {
    std::filesystem::create_directories(directory);
  } catch (const std::exception& e) {
    throw std::runtime_error("Unable to open or create disk-backed queue directory " + directory +
                             "\n\t" + e.what());
  }
}

}  // namespace

OstraneBlock::OstraneBlock(const char* name, json block_config)
    : OstraneBlock(name, std::move(block_config), kDataDir) {}

OstraneBlock::OstraneBlock(const char* name, json block_config, std::string data_dir)
    : CloudBlock(name, ostrane::kBlockType, std::move(block_config), std::move(data_dir),
                 kSubscriptionTexts, {vtr::metrics::Rejection::kTooBig}) {
  blockcfg::with_redacted_errors([this] { build(); });
}

void OstraneBlock::build() {
  // Every setting is checked before anything is created on disk.
  ostrane::OstraneConfig settings =
      ostrane::read_ostrane_config(get_name(), config, get_store_forward_path(), _log);
  note_unknown_keys(ostrane::unknown_config_keys(config));
  claim_client_id(settings.broker, settings.client_id);
  // The client first: it refuses a broker address no transport serves before
  // anything is made on disk.
  create_client({{ostrane::kMqttConfigKey, vtr::config_text::dump(settings.mqtt_plane)}},
                {{ostrane::kMqttConfigKey, zeb::kMethodSub, ".+"}});
  create_queue_directory(get_store_forward_path());
  mqtt_to_ost_topics_ = std::move(settings.router);
  set_topics(settings.topics, settings.qos);
  settings.publisher.metric_labels = metric_labels();
  settings.publisher.metrics = &metrics();
  ost_ = std::make_unique<OstranePublisher>(std::move(settings.publisher), _log);
}

OstraneBlock::~OstraneBlock() {
  try {
    stop_and_detach();
  } catch (...) {
  }
  // No callback arrives once the client is gone; then the publisher stops and
  // puts its open batches on disk.
  close_client();
  ost_.reset();
}

std::string OstraneBlock::get_store_forward_path() const { return store_forward_dir(); }

void OstraneBlock::handle_data(qel::Port* /*port*/) {}

bool OstraneBlock::healthy() { return subscriptions_healthy() && ost_->healthy(); }

void OstraneBlock::sub_callback(const char* /*source*/, const char* topic, zeb::_Msg* m) {
  static const std::string kKey = "key";
  static const std::string kId = "topic";
  if (m == nullptr) return;
  metrics().received.add();
  try {
    // The record is released when this returns; the payload is read in place.
    const std::unique_ptr<zeb::_Msg, MsgRelease> record(m);
    const std::string_view payload =
        record->data != nullptr ? std::string_view(record->data, record->len) : std::string_view();
    const std::string_view mqtt_topic = topic != nullptr ? topic : "";
    const std::string* ostrane_topic = mqtt_to_ost_topics_.route(mqtt_topic);
    if (ostrane_topic == nullptr) {
      if (const auto due = unrouted_report_.record()) {
        vtlog::log_warn(_log,
                        "MQTT message received on topic \"%s\" ignored. Topic is not in \"%s\" "
                        "field of \"%s\" config%s",
                        mqtt_topic.data(), ostrane::kOstraneTopicMapKey, ostrane::kOstraneConfigKey,
                        due->summary().c_str());
      }
      return;
    }
    vtlog::log_debug(_log, "MQTT output on topic \"%s\": %.*s", mqtt_topic.data(),
                     static_cast<int>(payload.size()), payload.data());
    ost_->handle_data(payload, *ostrane_topic, kKey, kId);
  } catch (const std::exception& e) {
    if (const auto due = failed_report_.record(e.what())) {
      vtlog::log_error(_log, "MQTT message on topic \"%s\" dropped%s", topic ? topic : "",
                       due->summary().c_str());
    }
  } catch (...) {
    if (const auto due = failed_report_.record()) {
      vtlog::log_error(_log, "MQTT message on topic \"%s\" dropped%s", topic ? topic : "",
                       due->summary().c_str());
    }
  }
}
