// Receive cost of one subscription through the MQTT transport (client,
// plug-in, network thread, a record per message), next to a bare libmosquitto
// subscriber on the same broker: how much the transport costs on top of the
// library and the broker. 131-byte payloads at QoS 0, one publisher, at full
// speed and at fixed offered rates.
//
// Each iteration publishes a burst and waits until the subscriber has counted
// all of it; the time is from the first publish to the last message. Besides
// the time, each run reports what the subscriber's network thread spent:
//   cpu_ms_per_1000  its CPU time per 1000 messages
//   wakes_per_1000   its voluntary context switches (sleeps) per 1000 messages
//   reads_per_msg    its read-type system calls per message
//   allocs_per_msg   its heap allocations (malloc, calloc, realloc, new) per message
// and, for an idle subscription, the network thread's share of a core and
// its wake-ups per second.
#include <mosquitto.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zeb/client.h>
#include <zeb/registry.h>
#include <zeb/zeb.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "mosquitto_broker.h"
#include "testing/counted_allocations.h"

namespace {

constexpr int kFullSpeedBurst = 50000;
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

// The thread that runs the subscriber's callbacks, made known by its first
// message.
struct SubscriberThread {
  std::atomic<bool> known{false};
  clockid_t cpu_clock{};
  pid_t tid = 0;
};
SubscriberThread subscriber_thread;

void note_subscriber_thread() {
  if (counted_allocations::counting_on_this_thread()) {
    return;
  }
  counted_allocations::count_on_this_thread(true);
  pthread_getcpuclockid(pthread_self(), &subscriber_thread.cpu_clock);
  subscriber_thread.tid = static_cast<pid_t>(syscall(SYS_gettid));
  subscriber_thread.known.store(true, std::memory_order_release);
}

void count_message() {
  note_subscriber_thread();
  received.fetch_add(1, std::memory_order_release);
}

// What the subscriber's network thread has spent so far.
struct ThreadUsage {
  double cpu_seconds = 0;
  long voluntary_switches = 0;
  long read_calls = 0;
  long allocations = 0;

  static long field(const std::string& path, const std::string& name) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.compare(0, name.size(), name) == 0) {
        return std::strtol(line.c_str() + name.size(), nullptr, 10);
      }
    }
    return 0;
  }

  static ThreadUsage now() {
    ThreadUsage usage;
    timespec cpu{};
    clock_gettime(subscriber_thread.cpu_clock, &cpu);
    usage.cpu_seconds = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) * 1e-9;
    const std::string task = "/proc/self/task/" + std::to_string(subscriber_thread.tid);
    usage.voluntary_switches = field(task + "/status", "voluntary_ctxt_switches:");
    usage.read_calls = field(task + "/io", "syscr:");
    usage.allocations = counted_allocations::total();
    return usage;
  }
};

// A libmosquitto client on its own network thread: publishes, or subscribes
// and counts.
class BareClient {
 public:
  explicit BareClient(bool subscribe) {
    mosq_ = mosquitto_new(nullptr, true, nullptr);
    if (subscribe) {
      mosquitto_message_callback_set(
          mosq_, [](mosquitto*, void*, const mosquitto_message*) { count_message(); });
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
  // `rate`: messages per second, 0 for as fast as possible.
  void publish_burst(int count, int rate) {
    const std::string payload(kPayloadBytes, 'p');
    const auto started = Clock::now();
    for (int i = 0; i < count; ++i) {
      if (rate > 0) {
        std::this_thread::sleep_until(started + std::chrono::nanoseconds(1000000000LL * i / rate));
      }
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
  count_message();
}

// Publishes `count` messages at `rate` and waits for all of them; false when
// they stalled.
bool publish_and_wait(BareClient& publisher, int count, int rate) {
  const long target = received.load() + count;
  publisher.publish_burst(count, rate);
  auto last_progress = Clock::now();
  long seen = received.load(std::memory_order_acquire);
  while (seen < target) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    const long now_seen = received.load(std::memory_order_acquire);
    if (now_seen != seen) {
      seen = now_seen;
      last_progress = Clock::now();
    } else if (Clock::now() - last_progress > std::chrono::seconds(5)) {
      return false;
    }
  }
  return true;
}

// The benchmark's argument is the offered rate (messages per second, 0 for
// full speed); a paced burst lasts about two seconds.
int burst_size(int rate) { return rate > 0 ? 2 * rate : kFullSpeedBurst; }

void run_bursts(benchmark::State& state, BareClient& publisher) {
  const int rate = static_cast<int>(state.range(0));
  const int burst = burst_size(rate);
  // The first messages make the subscriber's thread known and warm it up.
  if (!publish_and_wait(publisher, 1000, 0) || !subscriber_thread.known.load()) {
    state.SkipWithError("no message arrived");
    return;
  }
  const ThreadUsage before = ThreadUsage::now();
  long messages = 0;
  for (auto _ : state) {
    const auto started = Clock::now();
    if (!publish_and_wait(publisher, burst, rate)) {
      state.SkipWithError("messages were lost");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    messages += burst;
  }
  const ThreadUsage after = ThreadUsage::now();
  const double per_message = 1.0 / static_cast<double>(messages);
  state.counters["cpu_ms_per_1000"] = (after.cpu_seconds - before.cpu_seconds) * 1e6 * per_message;
  state.counters["wakes_per_1000"] =
      static_cast<double>(after.voluntary_switches - before.voluntary_switches) * 1000 *
      per_message;
  state.counters["reads_per_msg"] =
      static_cast<double>(after.read_calls - before.read_calls) * per_message;
  state.counters["allocs_per_msg"] =
      static_cast<double>(after.allocations - before.allocations) * per_message;
  state.SetItemsProcessed(messages);
}

void forget_subscriber_thread() {
  subscriber_thread.known.store(false);
  // The next subscriber's thread counts; the old one has ended.
}

void BM_BareLibmosquittoSubscriber(benchmark::State& state) {
  mosquitto_lib_init();
  {
    BareClient subscriber(true);
    BareClient publisher(false);
    run_bursts(state, publisher);
  }
  forget_subscriber_thread();
  mosquitto_lib_cleanup();
}

// An idle subscription: what the network thread costs while nothing arrives.
void measure_idle(benchmark::State& state, BareClient& publisher) {
  if (!publish_and_wait(publisher, 1000, 0) || !subscriber_thread.known.load()) {
    state.SkipWithError("no message arrived");
    return;
  }
  constexpr auto kIdle = std::chrono::seconds(10);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the last round ends
  const ThreadUsage before = ThreadUsage::now();
  for (auto _ : state) {
    std::this_thread::sleep_for(kIdle);
    state.SetIterationTime(std::chrono::duration<double>(kIdle).count());
  }
  const ThreadUsage after = ThreadUsage::now();
  const double seconds =
      std::chrono::duration<double>(kIdle).count() * static_cast<double>(state.iterations());
  state.counters["cpu_percent"] = (after.cpu_seconds - before.cpu_seconds) / seconds * 100;
  state.counters["wakes_per_s"] =
      static_cast<double>(after.voluntary_switches - before.voluntary_switches) / seconds;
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
    if (state.range(0) < 0) {
      measure_idle(state, publisher);
    } else {
      run_bursts(state, publisher);
    }
  }
  forget_subscriber_thread();
  mosquitto_lib_cleanup();
}

// Full speed, then 20k and 5k messages per second offered.
void rates(benchmark::internal::Benchmark* benchmark) {
  benchmark->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark->Arg(0)->Arg(20000)->Arg(5000);
}

BENCHMARK(BM_BareLibmosquittoSubscriber)->Apply(rates);
BENCHMARK(BM_TransportSubscription)->Apply(rates);
// -1: idle.
BENCHMARK(BM_TransportSubscription)->UseManualTime()->Iterations(1)->Arg(-1);

}  // namespace

int main(int argc, char** argv) {
  // The plug-in is loaded from the tests' directory, which holds only it.
  setenv("ZEB_EXT_LIB_PATH", ZEBT_MQTT_TEST_DIR, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
