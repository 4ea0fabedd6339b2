#pragma once
// Helpers for the MQTT transport's tests: a client on one MQTT plane, an
// inbox that subscription callbacks fill, and a plain libmosquitto publisher
// for what the transport itself never sends (retained messages).
//
// The tests load the real plug-in through the client's loader, from the
// directory that ZEB_EXT_LIB_PATH names (set by the tests' CMake).

#include <mosquitto.h>
#include <zeb/client.h>
#include <zeb/registry.h>
#include <zeb/zeb.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_helpers.h"
#include "testing/zeb_test_support.h"

namespace mqtttest {

using ClientPtr = std::unique_ptr<zeb::IClient, void (*)(zeb::IClient*)>;

// A registry with one plane "mqtt" (the given JSON configuration) and one
// rule sending every reference there for PUB and SUB, and a client on it
// whose loader logs into `log`.
class PlaneClient {
 public:
  PlaneClient(const std::string& plane_config, const zebtest::LogCapture& log)
      : client_(nullptr, zeb::freeClient) {
    if (registry_.add_plane("mqtt", plane_config.c_str()) != 1 ||
        registry_.append_rule("mqtt", 3, ".*", nullptr) != 1) {
      throw std::runtime_error("registry refused the plane " + plane_config);
    }
    client_.reset(zeb::makeClient(&registry_, log.name()));
  }

  zeb::IClient& operator*() const { return *client_; }
  zeb::IClient* operator->() const { return client_.get(); }
  zeb::IClient* get() const { return client_.get(); }
  // Frees the client now: its transport and every connection end.
  void reset() { client_.reset(); }

 private:
  zeb::RegistryFile registry_;
  ClientPtr client_;
};

// The plane configuration for a broker address and extra members, e.g.
// plane_config(broker.address(), R"("qos":1,"clientid":"a")").
inline std::string plane_config(const std::string& address, const std::string& extra = "") {
  return R"({"transport_addr":")" + address + "\"" + (extra.empty() ? "" : "," + extra) + "}";
}

// One delivered message.
struct Delivery {
  std::string topic;
  std::string payload;
  bool source_was_null = false;
  bool terminated = false;  // data[len] was NUL
  void* owner = nullptr;    // the record's thandle
  std::thread::id thread;
};

// Collects what subscription callbacks receive. Pass `&inbox` as user data
// and Inbox::callback as the callback; the callback frees each record.
class Inbox {
 public:
  static void callback(const char* source, const char* topic, zeb::Msg* msg, void* user) {
    static_cast<Inbox*>(user)->take(source, topic, msg);
  }

  std::vector<Delivery> deliveries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return deliveries_;
  }
  std::vector<std::string> payloads() const {
    std::vector<std::string> all;
    for (const Delivery& delivery : deliveries()) all.push_back(delivery.payload);
    return all;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return deliveries_.size();
  }
  bool wait_for(size_t count, vttest::Duration timeout = vttest::kDefaultTimeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return deliveries_.size() >= count; });
  }

 private:
  void take(const char* source, const char* topic, zeb::Msg* msg) {
    Delivery delivery;
    delivery.topic = topic;
    delivery.payload.assign(msg->data, msg->len);
    delivery.source_was_null = source == nullptr;
    delivery.terminated = msg->data[msg->len] == '\0';
    delivery.owner = msg->thandle;
    delivery.thread = std::this_thread::get_id();
    zeb::freeMsg(msg);
    std::lock_guard<std::mutex> lock(mutex_);
    deliveries_.push_back(std::move(delivery));
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Delivery> deliveries_;
};

// A plain libmosquitto client with its own network thread, for publishing
// what the transport never sends (retained messages) and for feeding a
// persistent session while the transport under test does not exist.
class RawPublisher {
 public:
  explicit RawPublisher(int port) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(nullptr, true, this);
    if (mosq_ == nullptr) throw std::runtime_error("mosquitto_new");
    mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* self, int) {
      auto* publisher = static_cast<RawPublisher*>(self);
      std::lock_guard<std::mutex> lock(publisher->mutex_);
      ++publisher->completed_;
      publisher->changed_.notify_all();
    });
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
      mosquitto_destroy(mosq_);
      mosquitto_lib_cleanup();
      throw std::runtime_error("test publisher cannot connect to port " + std::to_string(port));
    }
  }
  ~RawPublisher() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
    mosquitto_lib_cleanup();
  }
  RawPublisher(const RawPublisher&) = delete;
  RawPublisher& operator=(const RawPublisher&) = delete;

  // Publishes and waits until libmosquitto has handed it over completely
  // (PUBACK for QoS 1).
  void publish(const std::string& topic, const std::string& payload, int qos = 1,
               bool retain = false) {
    std::unique_lock<std::mutex> lock(mutex_);
    const int target = ++sent_;
    lock.unlock();
    if (mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), qos, retain) != MOSQ_ERR_SUCCESS) {
      throw std::runtime_error("test publisher cannot publish on " + topic);
    }
    lock.lock();
    if (!changed_.wait_for(lock, vttest::kDefaultTimeout, [&] { return completed_ >= target; })) {
      throw std::runtime_error("test publisher: no completion for " + topic);
    }
  }

 private:
  mosquitto* mosq_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  int sent_ = 0;
  int completed_ = 0;
};

}  // namespace mqtttest
