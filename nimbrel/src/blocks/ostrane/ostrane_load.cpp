// Load tool: 131-byte MQTT messages into the real gateway with an OSTRANE
// block, out to the stand-in Ostrane service. Prints the delivered rate, the
// gateway's CPU time per 1000 messages (from /proc/<pid>/stat) and its resident
// memory, beside the rate at which the broker alone delivers the same stream
// to a plain subscriber in the same run.
//
//   ostrane_load [--messages N] [--rate R] [--topics T]
//     N  messages to publish (default 500000)
//     R  publish rate in messages/s, 0 for as fast as possible (default 150000)
//     T  MQTT topics, one Ostrane topic each, the messages spread evenly (default 1)
//
// Needs root (the gateway runs in a private mount namespace).

#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway_process.h"
#include "mosquitto_broker.h"
#include "ostrane_service.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Length of each load message, reached by padding in payload_for(); the warm-up message has one
// byte.
constexpr size_t kPayloadSize = 131;

struct Options {
  long messages = 500000;
  long rate = 150000;
  int topics = 1;
};

// Takes flags and values in pairs. A last argument with no value after it is not looked at, and an
// unknown flag is passed over. Text that is no number reads as 0, which for --rate means
// unlimited. --topics is raised to at least 1 because publish_paced() divides by the number of
// topics.
Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--messages")
      options.messages = std::atol(argv[++i]);
    else if (flag == "--rate")
      options.rate = std::atol(argv[++i]);
    else if (flag == "--topics")
      options.topics = std::max(1, std::atoi(argv[++i]));
  }
  return options;
}

// CPU seconds (user + system) the process (or one of its threads) has used so far.
double cpu_seconds(pid_t pid, pid_t tid = 0) {
  // A tid of 0 reads the whole process, another value that one thread. If the file cannot be read,
  // the string stays empty, no ')' is found and the result is 0.
  std::ifstream in("/proc/" + std::to_string(pid) +
                   (tid != 0 ? "/task/" + std::to_string(tid) : std::string()) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the command name in parentheses, which may itself hold blanks or a ')', so
  // the fields are counted from the last ')' on.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Past ") " the text starts at field 3, the state; user and system time are fields 14 and 15, in
  // clock ticks. At 100 ticks per second, 250 and 50 ticks give 3.0 s.
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds per thread name of the process (threads of one name summed).
std::map<std::string, double> cpu_by_thread(pid_t pid) {
  std::map<std::string, double> result;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(tasks)) {
    std::ifstream comm_file(entry.path() / "comm");
    std::string comm;
    std::getline(comm_file, comm);
    const pid_t tid = static_cast<pid_t>(std::atol(entry.path().filename().c_str()));
    result[comm] += cpu_seconds(pid, tid);
  }
  return result;
}

// Resident memory in KiB.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // For "VmRSS:  5120 kB" the number after the six-character label is 5120; atol skips the
    // blanks and stops at the unit. Without such a line the result is 0.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// A plain subscriber: what the broker alone delivers.
class CountingSubscriber {
 public:
  // The third argument comes back to the callback as `self`, since a C callback cannot capture the
  // object. The callback runs on the thread that mosquitto_loop_start() creates, not on the
  // caller's.
  CountingSubscriber(int port, const std::string& filter) {
    mosq_ = mosquitto_new(nullptr, true, this);
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message*) {
      auto* me = static_cast<CountingSubscriber*>(self);
      const auto now = Clock::now();
      if (me->count_.fetch_add(1) == 0) me->first_ = now;
      me->last_ = now;
    });
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_subscribe(mosq_, nullptr, filter.c_str(), 0) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
      throw std::runtime_error("subscriber cannot connect");
    }
  }
  ~CountingSubscriber() {
    // The disconnect lets the loop thread end, the stop without force waits for it, and only then
    // may the client it works on be destroyed.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }
  long count() const { return count_; }
  // Measured from the first to the last arrival, so waiting around the stream does not lower it.
  // No message or a single one gives 0. Example: 500000 messages over 2.5 s give 200000 per
  // second.
  double rate() const {
    const double seconds = std::chrono::duration<double>(last_ - first_).count();
    return seconds > 0 ? static_cast<double>(count_) / seconds : 0;
  }

 private:
  mosquitto* mosq_;
  std::atomic<long> count_{0};
  Clock::time_point first_{};
  Clock::time_point last_{};
};

// One instance serves the warm-up and both measured runs; its network loop runs in a thread of its
// own.
class Publisher {
 public:
  explicit Publisher(int port) {
    mosq_ = mosquitto_new(nullptr, true, nullptr);
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
      throw std::runtime_error("publisher cannot connect");
    }
  }
  ~Publisher() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }
  void publish(const std::string& topic, const std::string& payload) {
    // Out of memory is the one result that is tried again, after 1 ms, which slows the caller
    // down. Every other result ends the loop.
    while (mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 0, false) == MOSQ_ERR_NOMEM) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  mosquitto* mosq_;
};

// Message 42 becomes "0000000042:" (11 characters) and 120 times 'x', 131 bytes in all. A number
// of more than ten digits makes the prefix longer but not the payload.
std::string payload_for(long i) {
  char prefix[32];
  const int n = std::snprintf(prefix, sizeof prefix, "%010ld:", i);
  std::string payload(prefix, static_cast<size_t>(n));
  payload.resize(kPayloadSize, 'x');
  return payload;
}

// Publishes options.messages payloads spread over `topics`, paced at
// options.rate; `every_100k` runs after each 100000 messages.
void publish_paced(
    Publisher& publisher, const std::vector<std::string>& topics, const Options& options,
    const std::function<void()>& every_100k = [] {}) {
  const auto start = Clock::now();
  for (long i = 0; i < options.messages; ++i) {
    // Round robin: with 3 topics, messages 0, 1, 2, 3 go to topics 0, 1, 2, 0.
    publisher.publish(topics[static_cast<size_t>(i % static_cast<long>(topics.size()))],
                      payload_for(i));
    // Paced once per 1000 messages, against a time counted from the start and not from the last
    // sleep, so a late block is made up by the next ones. At 150000/s the first wait ends 6666 us
    // after the start, the second at 13333 us.
    if (options.rate > 0 && i % 1000 == 999) {
      std::this_thread::sleep_until(start +
                                    std::chrono::microseconds((i + 1) * 1000000 / options.rate));
    }
    if (i % 100000 == 99999) every_100k();
  }
}

}  // namespace

// Warms up the gateway, measures the broker alone, then the gateway, and prints the report. The
// objects inside the try block are destroyed before mosquitto_lib_cleanup() runs, on success and
// on failure.
int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  mosquitto_lib_init();
  try {
    // Declared before the gateway, so on the way out the gateway is destroyed first and broker and
    // service outlive it.
    vttest::MosquittoBroker broker;
    vttest::OstraneServiceOptions service_options;
    service_options.recording = vttest::OstraneRecording::kCounts;
    vttest::OstraneService service(service_options);
    vttest::TempDir dir;
    vttest::write_file(dir.file("token"), "load-token\n");

    json topic_map = json::array();
    json mqtt_topics = json::array();
    for (int t = 0; t < options.topics; ++t) {
      const std::string topic = "load/" + std::to_string(t);
      mqtt_topics.push_back(topic);
      topic_map.push_back(
          {{"ostrane_topic", "load" + std::to_string(t)}, {"mqtt_topics", {topic}}});
    }
    // A topic pair of its own keeps the warm-up messages out of the delivered count.
    mqtt_topics.push_back("warmup");
    topic_map.push_back({{"ostrane_topic", "warmup"}, {"mqtt_topics", {"warmup"}}});
    const json block{
        {"log_level", "warn"},
        {"store_forward", {{"max_store_percent", 50}}},
        {"mqtt", {{"transport_addr", broker.address()}, {"qos", 0}, {"topics", mqtt_topics}}},
        {"ostrane",
         {{"transport_addr", service.address()},
          {"tolvan_zone_id", "zone-load"},
          {"token_file", dir.file("token")},
          {"topic_map", topic_map}}}};
    vttest::GatewayOptions gateway_options;
    gateway_options.config_json =
        json{{"blocks", {{"ost", {{"type", "OSTRANE"}, {"config", block}}}}}}.dump();
    // The block gives gRPC no roots of its own, so the library's default roots decide whether the
    // service's certificate is accepted; this variable points them to the service's CA file.
    gateway_options.env["GRPC_DEFAULT_SSL_ROOTS_FILE_PATH"] = service.ca_file();
    gateway_options.data_size = "4g";
    vttest::GatewayProcess gateway(gateway_options);

    Publisher publisher(broker.port());
    // Warm-up: until a message has gone all the way through.
    const auto warm_deadline = Clock::now() + std::chrono::seconds(30);
    // Published again every 100 ms, because a QoS 0 message sent before the gateway has subscribed
    // does not reach it. After 30 s without an arrival the run fails.
    while (service.message_count("warmup") == 0) {
      if (Clock::now() > warm_deadline) throw std::runtime_error("no warm-up message arrived");
      publisher.publish("warmup", "w");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const long idle_rss = rss_kib(gateway.pid());

    // The broker alone: the same stream to a plain subscriber, on a topic the
    // gateway does not take.
    double broker_rate = 0;
    long broker_count = 0;
    {
      CountingSubscriber subscriber(broker.port(), "raw/#");
      // Gives the subscription time to take effect; messages published before that would not be
      // counted.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      publish_paced(publisher, {"raw/0"}, options);
      const auto deadline = Clock::now() + std::chrono::seconds(60);
      long seen = -1;
      auto last_change = Clock::now();
      // Ends when all messages are in, when the count has stood still for more than 5 s, or at the
      // 60 s deadline. `seen` starts at -1 so that even a count of 0 sets last_change on the first
      // pass.
      while (subscriber.count() < options.messages && Clock::now() < deadline) {
        if (subscriber.count() != seen) {
          seen = subscriber.count();
          last_change = Clock::now();
        } else if (Clock::now() - last_change > std::chrono::seconds(5)) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      broker_rate = subscriber.rate();
      broker_count = subscriber.count();
    }

    std::vector<std::string> topics;
    for (int t = 0; t < options.topics; ++t) topics.push_back("load/" + std::to_string(t));

    // Baselines taken after the warm-up and the broker-alone run, so that neither they nor the
    // start-up count as load.
    const double cpu_start = cpu_seconds(gateway.pid());
    const auto threads_start = cpu_by_thread(gateway.pid());
    const auto start = Clock::now();
    long peak_rss = 0;
    publish_paced(publisher, topics, options,
                  [&] { peak_rss = std::max(peak_rss, rss_kib(gateway.pid())); });
    const auto published = Clock::now();

    size_t delivered = 0;
    auto last_change = Clock::now();
    auto done = Clock::now();
    // Ends when the service has all messages or nothing new has come for more than 10 s. `done`
    // moves only when the count changes, so that idle wait is not part of the delivery time,
    // though the gateway CPU figure, read after the loop, covers it.
    while (true) {
      size_t now_count = 0;
      for (int t = 0; t < options.topics; ++t)
        now_count += service.message_count("load" + std::to_string(t));
      peak_rss = std::max(peak_rss, rss_kib(gateway.pid()));
      if (now_count != delivered) {
        delivered = now_count;
        last_change = done = Clock::now();
      }
      if (delivered >= static_cast<size_t>(options.messages)) break;
      if (Clock::now() - last_change > std::chrono::seconds(10)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double cpu_used = cpu_seconds(gateway.pid()) - cpu_start;
    auto threads_used = cpu_by_thread(gateway.pid());
    // Turns totals into use during the load. A name not seen at the start keeps its full value.
    for (auto& [name, seconds] : threads_used) {
      auto before = threads_start.find(name);
      if (before != threads_start.end()) seconds -= before->second;
    }
    const long end_rss = rss_kib(gateway.pid());
    const double publish_seconds = std::chrono::duration<double>(published - start).count();
    const double total_seconds = std::chrono::duration<double>(done - start).count();

    std::printf("OSTRANE load: %ld messages of %zu bytes on %d topic(s), publish rate %s\n",
                options.messages, kPayloadSize, options.topics,
                options.rate > 0 ? (std::to_string(options.rate) + "/s").c_str() : "unlimited");
    std::printf("  published in          %8.2f s  (%.0f messages/s)\n", publish_seconds,
                static_cast<double>(options.messages) / publish_seconds);
    std::printf("  broker alone          %8ld messages to a plain subscriber, %.0f messages/s\n",
                broker_count, broker_rate);
    std::printf("  delivered to service  %8zu messages (%ld lost), %.2f s, %.0f messages/s\n",
                delivered, options.messages - static_cast<long>(delivered), total_seconds,
                static_cast<double>(delivered) / total_seconds);
    // Example: 1.5 s of CPU for 500000 delivered messages is 3.000 ms per 1000. The divisor is
    // what arrived, not what was published.
    std::printf("  gateway CPU           %8.2f s, %.3f ms per 1000 messages\n", cpu_used,
                delivered > 0 ? cpu_used * 1000.0 / static_cast<double>(delivered) * 1000.0 : 0.0);
    for (const auto& [name, seconds] : threads_used) {
      if (seconds < 0.005) continue;
      std::printf("    thread %-16s %6.2f s, %.3f ms per 1000 messages\n", name.c_str(), seconds,
                  delivered > 0 ? seconds * 1e6 / static_cast<double>(delivered) : 0.0);
    }
    std::printf("  gateway RSS           idle %.1f MiB, peak %.1f MiB, after %.1f MiB\n",
                static_cast<double>(idle_rss) / 1024, static_cast<double>(peak_rss) / 1024,
                static_cast<double>(end_rss) / 1024);
    gateway.signal(SIGTERM);
    gateway.wait_exit();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ostrane_load: %s\n", e.what());
    mosquitto_lib_cleanup();
    return 1;
  }
  mosquitto_lib_cleanup();
  return 0;
}
