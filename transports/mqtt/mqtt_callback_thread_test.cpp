// Subscribers are called on the connection's network thread, one message at a
// time, and own every record they get; publishing and subscribing from
// several threads at once is safe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mosquitto_broker.h"
#include "testing/mqtt_test_support.h"

namespace {

using mqtttest::Inbox;
using mqtttest::plane_config;
using mqtttest::PlaneClient;

// Keeps every record it receives, unfreed, and watches how it is called.
struct Keeper {
  static void callback(const char*, const char* topic, zeb::Msg* msg, void* user) {
    auto* self = static_cast<Keeper*>(user);
    // The count includes this call, so 1 means that no other call is running.
    const int inside = ++self->inside;
    if (inside > self->most_inside) self->most_inside = inside;
    std::this_thread::sleep_for(std::chrono::microseconds(50));  // widen any overlap
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->threads.insert(std::this_thread::get_id());
      self->records.push_back(msg);
      self->topics.push_back(topic);
    }
    --self->inside;
  }
  // Locked because the test polls it while the network thread is still adding records.
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return records.size();
  }

  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::vector<zeb::Msg*> records;
  std::vector<std::string> topics;
};

// Two threads publish 150 messages each while the subscriber stores every record. The checks then
// cover three things: calls never overlap, they come from one thread that is neither a publisher
// nor the test's own, and the records stay readable after the transport has been destroyed.
TEST(MqttCallbackThreadTest, CallbacksRunOneAtATimeOnTheNetworkThreadAndOwnTheirRecords) {
  vttest::MosquittoBroker broker;
  zebtest::LogCapture log;
  Keeper keeper;
  PlaneClient client(plane_config(broker.address(), R"("qos":1)"), log);
  ASSERT_EQ(client->sub("owned/a", Keeper::callback, &keeper), 200);
  // This filter matches both topics, which also have filters of their own. The totals below still
  // expect 300 calls, not 600.
  ASSERT_EQ(client->sub("owned/+", Keeper::callback, &keeper), 200);  // overlapping: once
  ASSERT_EQ(client->sub("owned/b", Keeper::callback, &keeper), 200);

  constexpr int kPerPublisher = 150;
  std::vector<std::thread> publishers;
  std::set<std::thread::id> publisher_threads;
  for (const char* topic : {"owned/a", "owned/b"}) {
    publishers.emplace_back([&client, topic] {
      for (int i = 0; i < kPerPublisher; ++i) {
        std::string payload = std::string(topic) + "#" + std::to_string(i);
        EXPECT_EQ(client->pub(topic, payload.data(), payload.size()), 200);
      }
    });
    // Taken before the join, since a joined std::thread no longer reports the id of its thread.
    publisher_threads.insert(publishers.back().get_id());
  }
  for (std::thread& publisher : publishers) publisher.join();
  ASSERT_TRUE(vttest::wait_until([&] { return keeper.size() >= 2 * kPerPublisher; }))
      << keeper.size() << "\n"
      << log.text();

  // The transport is gone; the records must still be ours, intact.
  client.reset();
  // The wait above ends at 300 or more. The exact count is taken after the client is gone, so a
  // surplus delivery would show up here.
  EXPECT_EQ(keeper.records.size(), 2u * kPerPublisher);
  EXPECT_EQ(keeper.most_inside, 1);
  ASSERT_EQ(keeper.threads.size(), 1u);
  // The network thread ran alongside the publishers, so its id cannot be a reused one of theirs.
  EXPECT_EQ(publisher_threads.count(*keeper.threads.begin()), 0u);
  EXPECT_NE(*keeper.threads.begin(), std::this_thread::get_id());
  std::set<std::string> payloads;
  for (size_t i = 0; i < keeper.records.size(); ++i) {
    zeb::Msg* record = keeper.records[i];
    const std::string payload(record->data, record->len);
    // A payload such as "owned/a#17" names its topic before the '#', which shows that topic and
    // data were not mixed up between messages.
    EXPECT_EQ(payload.substr(0, payload.find('#')), keeper.topics[i]);
    payloads.insert(payload);
    // Matches how make_record() allocates: malloc for the data, new for the record.
    std::free(record->data);
    delete record;
  }
  // 300 different payloads rule out that a duplicate made up for a lost message in the count.
  EXPECT_EQ(payloads.size(), 2u * kPerPublisher);
}

// Four threads record ten topics each while a feeder keeps messages coming, so the subscription
// table is changed and searched at the same time.
TEST(MqttCallbackThreadTest, SubscribingFromSeveralThreadsWhileMessagesFlow) {
  vttest::MosquittoBroker broker;
  zebtest::LogCapture log;
  constexpr int kThreads = 4;
  constexpr int kTopicsEach = 10;
  std::vector<Inbox> inboxes(kThreads);
  Inbox flowing;
  PlaneClient client(plane_config(broker.address()), log);
  ASSERT_EQ(client->sub("flow/t", Inbox::callback, &flowing), 200);
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    char data[] = "tick";
    while (!done) {
      client->pub("flow/t", data, 4);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });

  std::vector<std::thread> subscribers;
  for (int t = 0; t < kThreads; ++t) {
    subscribers.emplace_back([&, t] {
      for (int i = 0; i < kTopicsEach; ++i) {
        const std::string topic = "sub/" + std::to_string(t) + "/" + std::to_string(i);
        EXPECT_EQ(client->sub(topic.c_str(), Inbox::callback, &inboxes[t]), 200);
        // The topic is already recorded by the line above, so the second attempt must fail with -8
        // even under load.
        EXPECT_EQ(client->sub(topic.c_str(), Inbox::callback, &inboxes[t]), -8);
      }
    });
  }
  for (std::thread& subscriber : subscribers) subscriber.join();
  // Set only after the subscribers have finished, so that messages flow during all of their calls.
  done = true;
  feeder.join();

  for (int t = 0; t < kThreads; ++t) {
    // Topic 9 is the last one each thread recorded. Every thread has its own inbox, so a message
    // handed to the wrong subscriber would be noticed.
    const std::string topic = "sub/" + std::to_string(t) + "/9";
    std::string payload = "to-" + std::to_string(t);
    ASSERT_EQ(client->pub(topic.c_str(), payload.data(), payload.size()), 200);
    ASSERT_TRUE(inboxes[t].wait_for(1)) << log.text();
    EXPECT_EQ(inboxes[t].payloads()[0], payload);
  }
  EXPECT_GT(flowing.size(), 0u);
  EXPECT_TRUE(broker.wait_for_log_count("New client connected", 1)) << broker.log();
  // One connect in the broker's log means that the concurrent calls neither broke the connection
  // nor opened another.
  EXPECT_EQ(broker.count_log_lines("New client connected"), 1u) << broker.log();
}

// An MQTT broker drops the older connection when a client id connects again, so two clients with
// one id keep pushing each other out. The growing back-off has to keep that slow.
TEST(MqttCallbackThreadTest, TwoTransportsTakingOverOneSessionDoNotStorm) {
  vttest::MosquittoBroker broker;
  zebtest::LogCapture log;
  const std::string config = plane_config(broker.address(), R"("qos":1,"clientid":"twin")");
  Inbox inbox;
  PlaneClient first(config, log);
  PlaneClient second(config, log);
  ASSERT_EQ(first->sub("twin/t", Inbox::callback, &inbox), 200);
  // The result is not checked, because the other client may take the session back while this call
  // is waiting.
  second->sub("twin/t", Inbox::callback, &inbox);  // takes the session over

  // Each takeover drops the other client, which backs off 1, 2, 4 ... s.
  std::this_thread::sleep_for(std::chrono::seconds(4));  // the window being measured
  const size_t connects = broker.count_log_lines("New client connected");
  // Three means both first connects and at least one reconnect. With waits of 1 and then 2 s, each
  // client fits about two retries into the 4 s, some six connects in all. That stays below 10 only
  // if a short-lived accept does not reset the delay.
  EXPECT_GE(connects, 3u) << broker.log();
  EXPECT_LE(connects, 10u) << broker.log();
}

}  // namespace
