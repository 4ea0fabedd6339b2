// A plain libmosquitto client for tests and load tools: connects to a broker
// on 127.0.0.1, runs libmosquitto's network thread and counts the publishes
// the broker has taken (QoS 0: written out; QoS 1 and 2: acknowledged).
//
//   vttest::MqttTestClient client(broker.port());
//   client.publish("plant/line1/temp", "21.5");
//   ASSERT_TRUE(client.wait_all_published());
//
// Link the CMake target vt_test_support and include "mqtt_test_client.h".
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "test_helpers.h"

struct mosquitto;

namespace vttest {

class MqttTestClient {
 public:
  // Connects to 127.0.0.1:`port` and starts the network thread. Throws
  // std::runtime_error when it cannot.
  explicit MqttTestClient(int port);
  // Disconnects and stops the network thread.
  ~MqttTestClient();
  MqttTestClient(const MqttTestClient&) = delete;
  MqttTestClient& operator=(const MqttTestClient&) = delete;

  // Waits until the broker has accepted the connection (CONNACK).
  bool wait_connected(Duration timeout = kDefaultTimeout);
  // Hands one message to libmosquitto without waiting for the broker; any
  // number may be in flight. Throws std::runtime_error when it is refused.
  void publish(const std::string& topic, const std::string& payload, int qos = 1,
               bool retain = false);
  // Waits until the broker has taken every publish so far.
  bool wait_all_published(Duration timeout = kDefaultTimeout);
  // publish(), then waits until the broker has taken it; throws
  // std::runtime_error when it does not in time.
  void publish_and_wait(const std::string& topic, const std::string& payload, int qos = 1,
                        bool retain = false);

 private:
  static void on_connect(mosquitto* client, void* self, int result);
  static void on_publish(mosquitto* client, void* self, int message_id);

  mosquitto* mosq_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool connected_ = false;
  long published_ = 0;
  long completed_ = 0;
};

}  // namespace vttest
