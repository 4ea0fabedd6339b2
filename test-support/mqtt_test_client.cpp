/*
 * Wraps a libmosquitto client whose network thread runs the callbacks while test threads publish
 * and wait. publish() raises published_, on_publish() raises completed_, and the waits sleep on
 * changed_ until the counters meet or the CONNACK has come. mutex_ guards these fields and is not
 * held during library calls, since the callbacks take it too.
 */
#include "mqtt_test_client.h"

#include <mosquitto.h>

#include <stdexcept>

namespace vttest {

namespace {

constexpr const char* kBrokerHost = "127.0.0.1";
constexpr int kKeepAliveSeconds = 30;

}  // namespace

MqttTestClient::MqttTestClient(int port) {
  mosquitto_lib_init();
  // A null id with a clean session lets libmosquitto make up an id, so several clients can share a
  // broker; this comes back as self in the callbacks.
  mosq_ = mosquitto_new(nullptr, true, this);
  if (mosq_ == nullptr) {
    mosquitto_lib_cleanup();
    throw std::runtime_error("MQTT test client: mosquitto_new failed");
  }
  mosquitto_max_inflight_messages_set(mosq_, 0);  // no limit: fast publishers queue freely
  mosquitto_connect_callback_set(mosq_, &MqttTestClient::on_connect);
  mosquitto_publish_callback_set(mosq_, &MqttTestClient::on_publish);
  // Success here does not mean that the broker accepted the client; wait_connected() tells that.
  // The destructor does not run after a throw, hence the clean-up.
  if (mosquitto_connect(mosq_, kBrokerHost, port, kKeepAliveSeconds) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(mosq_);
    mosquitto_lib_cleanup();
    throw std::runtime_error("MQTT test client cannot connect to the broker on port " +
                             std::to_string(port));
  }
}

MqttTestClient::~MqttTestClient() {
  // Disconnecting first lets the network thread finish; loop_stop without force joins it and would
  // otherwise keep waiting.
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
  mosquitto_lib_cleanup();
}

bool MqttTestClient::wait_connected(Duration timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return connected_; });
}

void MqttTestClient::publish(const std::string& topic, const std::string& payload, int qos,
                             bool retain) {
  {
    // Counted before the hand-over, because the network thread may run on_publish() before
    // mosquitto_publish returns.
    std::lock_guard<std::mutex> lock(mutex_);
    ++published_;
  }
  const int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), qos, retain);
  if (rc != MOSQ_ERR_SUCCESS) {
    std::lock_guard<std::mutex> lock(mutex_);
    --published_;
    throw std::runtime_error("MQTT test client cannot publish on " + topic + ": " +
                             mosquitto_strerror(rc));
  }
}

bool MqttTestClient::wait_all_published(Duration timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // With three publishes and two completions this keeps waiting; with none published it returns at
  // once.
  return changed_.wait_for(lock, timeout, [this] { return completed_ >= published_; });
}

void MqttTestClient::publish_and_wait(const std::string& topic, const std::string& payload, int qos,
                                      bool retain) {
  publish(topic, payload, qos, retain);
  if (!wait_all_published()) {
    throw std::runtime_error("MQTT test client: the broker did not take the publish on " + topic);
  }
}

void MqttTestClient::on_connect(mosquitto*, void* self, int result) {
  if (result != 0) {
    return;
  }
  auto* client = static_cast<MqttTestClient*>(self);
  std::lock_guard<std::mutex> lock(client->mutex_);
  client->connected_ = true;
  client->changed_.notify_all();
}

void MqttTestClient::on_publish(mosquitto*, void* self, int) {
  auto* client = static_cast<MqttTestClient*>(self);
  std::lock_guard<std::mutex> lock(client->mutex_);
  ++client->completed_;
  client->changed_.notify_all();
}

}  // namespace vttest
