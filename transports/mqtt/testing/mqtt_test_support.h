#pragma once
// Helpers for the MQTT transport's tests: a client on one MQTT plane and an
// inbox that subscription callbacks fill. For what the transport itself never
// sends (retained messages), publish with vttest::MqttTestClient
// (mqtt_test_client.h).
//
// The tests load the real plug-in through the client's loader, from the
// directory that ZEB_EXT_LIB_PATH names (set by the tests' CMake).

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

}  // namespace mqtttest
