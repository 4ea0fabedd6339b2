// The connection's network thread against a real broker: bursts read in
// rounds, the pause after a busy round, and a stop during that pause.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mosquitto_broker.h"
#include "mqtt_connection.h"
#include "mqtt_test_client.h"
#include "test_helpers.h"
#include "testing/zeb_test_support.h"

namespace zebt_mqtt {
namespace {

// What the subscription's callback received, in order.
class Collected {
 public:
  static void callback(const char*, const char*, zeb::Msg* msg, void* user) {
    static_cast<Collected*>(user)->take(msg);
  }

  bool wait_for(std::size_t count, vttest::Duration timeout = vttest::kDefaultTimeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return payloads_.size() >= count; });
  }
  std::vector<std::string> payloads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return payloads_;
  }
  bool all_terminated() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return all_terminated_;
  }

 private:
  void take(zeb::Msg* msg) {
    std::lock_guard<std::mutex> lock(mutex_);
    payloads_.emplace_back(msg->data, msg->len);
    all_terminated_ = all_terminated_ && msg->data[msg->len] == '\0';
    std::free(msg->data);
    delete msg;
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> payloads_;
  bool all_terminated_ = true;
};

// A libmosquitto handle and a connection on it, subscribed to one topic.
class SubscribedConnection {
 public:
  SubscribedConnection(const vttest::MosquittoBroker& broker, ConnectionTimings timings,
                       const char* topic, int qos, int keepalive = 5)
      : mosq_(mosquitto_new(nullptr, true, nullptr), mosquitto_destroy) {
    log_handle_ = zeb::get_log_safe(log_.name());
    connection_ = std::make_unique<MqttConnection>(nullptr, mosq_.get(), &log_handle_, false,
                                                   timings, broker.address());
    EXPECT_EQ(connection_->begin_connect("127.0.0.1", broker.port(), keepalive), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(connection_->loop_start(qos), MOSQ_ERR_SUCCESS);
    EXPECT_EQ(connection_->wait_connected(), MOSQ_ERR_SUCCESS) << log_.text();
    EXPECT_TRUE(connection_->add_subscription(topic, Collected::callback, &collected_));
    EXPECT_EQ(connection_->subscribe_and_wait(topic, qos), MOSQ_ERR_SUCCESS) << log_.text();
  }
  ~SubscribedConnection() { connection_.reset(); }

  MqttConnection& connection() { return *connection_; }
  Collected& collected() { return collected_; }

 private:
  zebtest::LogCapture log_;
  void* log_handle_ = nullptr;
  std::unique_ptr<mosquitto, void (*)(mosquitto*)> mosq_;
  Collected collected_;
  std::unique_ptr<MqttConnection> connection_;
};

class MqttNetworkThreadTest : public ::testing::Test {
 protected:
  MqttNetworkThreadTest() { mosquitto_lib_init(); }
  ~MqttNetworkThreadTest() override { mosquitto_lib_cleanup(); }

  static vttest::BrokerOptions unbounded_queues() {
    vttest::BrokerOptions options;
    options.extra_config = "max_queued_messages 0\nmax_queued_bytes 0\n";
    return options;
  }

  vttest::MosquittoBroker broker_{unbounded_queues()};
};

TEST_F(MqttNetworkThreadTest, ABurstOfManyReadRoundsArrivesWholeAndInOrderAtEveryQos) {
  const struct {
    int qos;
    std::size_t count;
    std::size_t in_flight;  // publishes between two waits for the broker
  } cases[] = {
      {0, 2500, 2500},
      {1, 2500, 2500},
      // The broker drops a publisher with too many QoS 2 messages in flight,
      // and each exchange of those takes long: fewer, in steps.
      {2, 200, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("qos " + std::to_string(c.qos));
    // Payloads of varying length, some empty, each naming its place.
    std::vector<std::string> burst;
    for (std::size_t i = 0; i < c.count; ++i) {
      burst.push_back(i % 400 == 7 ? "" : std::to_string(i) + std::string(i % 300, 'x'));
    }
    SubscribedConnection subscriber(broker_, {}, "burst/t", c.qos);
    vttest::MqttTestClient publisher(broker_.port());
    ASSERT_TRUE(publisher.wait_connected());

    for (std::size_t i = 0; i < burst.size(); ++i) {
      publisher.publish("burst/t", burst[i], c.qos);
      if ((i + 1) % c.in_flight == 0) {
        ASSERT_TRUE(publisher.wait_all_published());
      }
    }

    ASSERT_TRUE(subscriber.collected().wait_for(burst.size()));
    EXPECT_EQ(subscriber.collected().payloads(), burst);
    EXPECT_TRUE(subscriber.collected().all_terminated());
  }
}

// A pause far longer than any test waits: a message that waited for it
// would miss the deadline.
ConnectionTimings long_pause() {
  ConnectionTimings timings;
  timings.coalesce_wait = std::chrono::seconds(60);
  timings.loop_wait_ms = 120000;
  return timings;
}

TEST_F(MqttNetworkThreadTest, TheFirstMessageAfterAQuietSpellIsReadWithoutAPause) {
  // The keep-alive is long too, so that nothing else wakes the thread.
  SubscribedConnection subscriber(broker_, long_pause(), "quiet/t", 0, 120);
  vttest::MqttTestClient publisher(broker_.port());

  publisher.publish("quiet/t", "first", 0);

  ASSERT_TRUE(subscriber.collected().wait_for(1, vttest::Duration(20000)));
  EXPECT_EQ(subscriber.collected().payloads(), std::vector<std::string>{"first"});
}

TEST_F(MqttNetworkThreadTest, AStopEndsThePauseAfterABusyRoundAtOnce) {
  SubscribedConnection subscriber(broker_, long_pause(), "pause/t", 0, 120);
  vttest::MqttTestClient publisher(broker_.port());
  publisher.publish("pause/t", "makes the round busy", 0);
  ASSERT_TRUE(subscriber.collected().wait_for(1, vttest::Duration(20000)));

  vttest::must_finish([&] { subscriber.connection().join(); }, vttest::Duration(10000));
}

}  // namespace
}  // namespace zebt_mqtt
