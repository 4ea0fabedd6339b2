/*
 * Publishes MQTT messages to a broker on loopback and lets the caller wait until they are done.
 * The publishing thread counts what libmosquitto has accepted, the library's network thread counts
 * completions through a callback, and one mutex guards both counters. wait_done sleeps until the
 * second count has caught up with the first.
 */
#pragma once
// A plain libmosquitto publisher for the OSTRANE tests and load tool: its own
// network thread, and a count of the publishes the broker has taken (QoS 1:
// acknowledged; QoS 0: written out).

#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

namespace ostrane_test {

class MqttFeed {
 public:
  explicit MqttFeed(int port, int qos = 1) : qos_(qos) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(nullptr, true, this);
    if (mosq_ == nullptr) throw std::runtime_error("mosquitto_new failed");
    // Zero lifts the limit on messages in flight, so QoS 1 publishes do not wait for earlier
    // acknowledgements.
    mosquitto_max_inflight_messages_set(mosq_, 0);
    mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* self, int) {
      auto* feed = static_cast<MqttFeed*>(self);
      std::lock_guard<std::mutex> lock(feed->mutex_);
      ++feed->completed_;
      feed->changed_.notify_all();
    });
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
      // The destructor does not run when the constructor throws, so the client is released here.
      mosquitto_destroy(mosq_);
      mosquitto_lib_cleanup();
      throw std::runtime_error("cannot connect to the broker on port " + std::to_string(port));
    }
  }
  ~MqttFeed() {
    // Without force, mosquitto_loop_stop waits for the network thread, which needs the disconnect
    // to end. Destruction follows, as the callback uses this object.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
    mosquitto_lib_cleanup();
  }
  MqttFeed(const MqttFeed&) = delete;
  MqttFeed& operator=(const MqttFeed&) = delete;

  void publish(const std::string& topic, const std::string& payload) {
    const int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(),
                                     static_cast<int>(payload.size()), payload.data(), qos_, false);
    if (rc != MOSQ_ERR_SUCCESS)
      throw std::runtime_error("mosquitto_publish failed: " + std::to_string(rc));
    // The callback can run before this count, so completed_ may briefly be ahead of published_;
    // hence the >= in wait_done.
    std::lock_guard<std::mutex> lock(mutex_);
    ++published_;
  }
  // Waits until the broker has taken every publish so far.
  bool wait_done(std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return completed_ >= published_; });
  }
  long completed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return completed_;
  }

 private:
  mosquitto* mosq_ = nullptr;
  int qos_;
  std::mutex mutex_;
  std::condition_variable changed_;
  long published_ = 0;
  long completed_ = 0;
};

}  // namespace ostrane_test
