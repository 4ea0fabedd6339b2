// Receive throughput of one subscription through the MQTT transport (client,
// plug-in, network thread, a record per message), next to a bare libmosquitto
// subscriber on the same broker: how much the transport costs on top of the
// library and the broker. 131-byte payloads at QoS 0, one publisher.
//
// Each iteration publishes a burst and waits until the subscriber has counted
// all of it; the time is from the first publish to the last message.
#include <mosquitto.h>
#include <zeb/client.h>
#include <zeb/registry.h>
#include <zeb/zeb.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "mosquitto_broker.h"

namespace {

constexpr int kBurst = 50000;
constexpr int kPayloadBytes = 131;
constexpr const char* kTopic = "bench/receive";
using Clock = std::chrono::steady_clock;

vttest::MosquittoBroker& broker() {
  static vttest::MosquittoBroker instance([] {
    vttest::BrokerOptions options;
    // A subscriber that falls behind must not lose QoS 0 messages here.
    options.extra_config = "max_queued_messages 0\nmax_queued_bytes 0\n";
    return options;
  }());
  return instance;
}

std::atomic<long> received{0};

// A libmosquitto client on its own network thread: publishes, or subscribes
// and counts.
class BareClient {
 public:
  explicit BareClient(bool subscribe) {
    mosq_ = mosquitto_new(nullptr, true, nullptr);
    if (subscribe) {
      mosquitto_message_callback_set(mosq_, [](mosquitto*, void*, const mosquitto_message*) {
        received.fetch_add(1, std::memory_order_relaxed);
      });
      mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
        static_cast<BareClient*>(self)->subscribed_ = true;
      });
      mosquitto_user_data_set(mosq_, this);
    }
    if (mosquitto_connect(mosq_, "127.0.0.1", broker().port(), 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
      throw std::runtime_error("bench client cannot connect");
    }
    if (subscribe) {
      mosquitto_subscribe(mosq_, nullptr, kTopic, 0);
      while (!subscribed_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~BareClient() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }
  void publish_burst() {
    const std::string payload(kPayloadBytes, 'p');
    for (int i = 0; i < kBurst; ++i) {
      while (mosquitto_publish(mosq_, nullptr, kTopic, kPayloadBytes, payload.data(), 0, false) ==
             MOSQ_ERR_NOMEM) {
        std::this_thread::yield();
      }
    }
  }

 private:
  mosquitto* mosq_ = nullptr;
  std::atomic<bool> subscribed_{false};
};

void count_and_free(const char*, const char*, zeb::Msg* msg, void*) {
  benchmark::DoNotOptimize(msg->data[0]);
  std::free(msg->data);
  delete msg;
  received.fetch_add(1, std::memory_order_relaxed);
}

// Publishes one burst and waits for all of it; false when it stalled.
bool run_burst(benchmark::State& state, BareClient& publisher) {
  const long target = received.load() + kBurst;
  const auto started = Clock::now();
  publisher.publish_burst();
  auto last_progress = Clock::now();
  long seen = received.load();
  while (seen < target) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    const long now_seen = received.load();
    if (now_seen != seen) {
      seen = now_seen;
      last_progress = Clock::now();
    } else if (Clock::now() - last_progress > std::chrono::seconds(5)) {
      state.SkipWithError("messages were lost");
      return false;
    }
  }
  state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
  return true;
}

void BM_BareLibmosquittoSubscriber(benchmark::State& state) {
  mosquitto_lib_init();
  {
    BareClient subscriber(true);
    BareClient publisher(false);
    for (auto _ : state) {
      if (!run_burst(state, publisher)) break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  mosquitto_lib_cleanup();
}

void BM_TransportSubscription(benchmark::State& state) {
  mosquitto_lib_init();
  {
    zeb::RegistryFile registry;
    const std::string plane =
        R"({"transport_addr":"mqtt-tcp://127.0.0.1:)" + std::to_string(broker().port()) + "\"}";
    registry.add_plane("mqtt", plane.c_str());
    registry.append_rule("mqtt", 3, ".*", nullptr);
    std::unique_ptr<zeb::IClient, void (*)(zeb::IClient*)> client(zeb::makeClient(&registry),
                                                                  zeb::freeClient);
    if (client->sub(kTopic, count_and_free, nullptr) != 200) {
      state.SkipWithError("subscription failed");
      return;
    }
    BareClient publisher(false);
    for (auto _ : state) {
      if (!run_burst(state, publisher)) break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  mosquitto_lib_cleanup();
}

BENCHMARK(BM_BareLibmosquittoSubscriber)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TransportSubscription)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The plug-in is loaded from the tests' directory, which holds only it.
  setenv("ZEB_EXT_LIB_PATH", ZEBT_MQTT_TEST_DIR, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
