/*
 * Connects in the constructor or throws, so an object that exists has had its connection accepted
 * and its network thread started. publish() counts in `sent_` what libmosquitto took on the
 * caller's thread, while the publish callback counts completions in `done_` on the network thread.
 * wait_all_done() polls until the second count has caught up with the first.
 */
#pragma once
// An MQTT publisher for tests and the load tool, straight on libmosquitto:
// connects to a broker on 127.0.0.1, runs libmosquitto's network thread and
// counts the publishes the broker has taken (QoS 0: sent; QoS 1: acknowledged).

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace tstest {

class MqttPublisher {
 public:
  MqttPublisher(int port, int qos) : qos_(qos) {
    mosquitto_lib_init();
    // A null client id makes libmosquitto generate one, which it allows only with a clean session.
    // `this` comes back to the callbacks as their user data, since captureless lambdas are needed
    // for a C function pointer.
    mosq_ = mosquitto_new(nullptr, true, this);
    if (mosq_ == nullptr) throw std::runtime_error("mosquitto_new failed");
    // 0 lifts the limit on unacknowledged messages, which would otherwise throttle QoS 1 sending.
    mosquitto_max_inflight_messages_set(mosq_, 0);
    mosquitto_publish_callback_set(
        mosq_, [](mosquitto*, void* self, int) { ++static_cast<MqttPublisher*>(self)->done_; });
    mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
      if (rc == 0) static_cast<MqttPublisher*>(self)->connected_ = true;
    });
    // Success here does not yet mean that the broker agreed: its answer arrives on the network
    // thread through the connect callback, which the loop below waits for.
    const int connected = mosquitto_connect(mosq_, "127.0.0.1", port, 30);
    const int looping = connected == MOSQ_ERR_SUCCESS ? mosquitto_loop_start(mosq_) : -1;
    // The destructor does not run when a constructor throws, so the handle is freed here. A
    // `looping` of -1 in the message means that the thread was not tried.
    if (connected != MOSQ_ERR_SUCCESS || looping != MOSQ_ERR_SUCCESS) {
      mosquitto_destroy(mosq_);
      throw std::runtime_error("cannot connect to the broker on port " + std::to_string(port) +
                               ": " + std::to_string(connected) + "/" + std::to_string(looping));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!connected_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!connected_) {
      mosquitto_disconnect(mosq_);
      mosquitto_loop_stop(mosq_, true);
      mosquitto_destroy(mosq_);
      throw std::runtime_error("broker did not accept the connection");
    }
  }

  // The order matters: an unforced loop_stop waits for the network thread, which ends only after
  // the disconnect, and the handle must outlive that thread.
  ~MqttPublisher() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
    mosquitto_lib_cleanup();
  }

  // The callbacks hold this object's address and the handle is destroyed once, so a copy would
  // break both.
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // Hands one message to libmosquitto; false when it refuses it.
  bool publish(const std::string& topic, const std::string& payload) {
    if (mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), qos_, false) != MOSQ_ERR_SUCCESS) {
      return false;
    }
    // The callback may run before this increment, so `done_` can briefly be ahead of `sent_`; that
    // is why the wait compares with < and not with !=.
    ++sent_;
    return true;
  }

  // Waits until the broker has taken every message handed over.
  bool wait_all_done(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (done_ < sent_) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  size_t sent() const { return sent_; }
  size_t done() const { return done_; }

 private:
  int qos_;
  mosquitto* mosq_ = nullptr;
  std::atomic<bool> connected_{false};
  std::atomic<size_t> sent_{0};
  std::atomic<size_t> done_{0};
};

}  // namespace tstest
