// End-to-end receive benchmark: what the gateway costs per message taken from
// the local broker, beside what a bare libmosquitto subscriber that only
// counts (the floor) costs for the same stream, in the same run.
//
//   bench_e2e [--reps N] [--messages N] [--idle-seconds S] [--threads] [--metrics]
//     --reps          repetitions of every configuration (default 3)
//     --messages      messages per run (default 200000)
//     --idle-seconds  idle spell measured once per block and repetition (default 10)
//     --threads       also prints each gateway run's CPU per 1000 by thread name
//     --metrics       adds a full-speed run of each block with the metrics
//                     endpoint on and scraped every second ("+metrics")
//   Arguments starting with --benchmark (from scripts/bench) are ignored.
//
// One broker, one websocket service (TLS, answering 202) and one Ostrane
// service (TLS) serve the whole invocation. The configurations run
// interleaved, repetition 1 of each, then repetition 2 ...:
//   floor            a libmosquitto subscriber on a thread of this process,
//                    counting only; its CPU is that thread's; full speed; run
//                    before each block's runs, so twice per repetition
//   TIMESERIES, OSTRANE at 5000 msg/s, 20000 msg/s and full speed: a fresh
//                    gateway (the real vantrel, private tmpfs on /data) per run
// Each run publishes 131-byte time-series messages at QoS 0. Paced rates are
// written in bursts on a 1 ms schedule; full speed writes as fast as the broker
// takes them.
//
// Figures per run:
//   delivered msg/s  messages that reached the service (the floor: received)
//                    / time from the first publish to the last delivery
//   lost             messages published but not delivered
//   cpu ms/1000      utime + stime of the gateway over the run (the floor: its
//                    subscriber thread) per 1000 messages published
//   peak RSS         VmHWM of the gateway process
//   tail             last publish to last delivery, in ms (the batching
//                    interval shows here)
// and once per block and repetition, before its first run, the gateway's idle
// CPU (% of one core, from the scheduler's nanosecond counts) and how often
// its threads go to sleep (each sleep ends in a wake-up).
//
// Loss is exact: the websocket service counts bytes, and every datapoint of
// the workload dumps to the same length (see timeseries_load.cpp); the Ostrane
// service counts the messages of every batch it takes.
//
// Runs as root (the gateway gets a private mount namespace).

#include <mosquitto.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway_process.h"
#include "http_get.h"
#include "load_common.h"
#include "mosquitto_broker.h"
#include "ostrane_service.h"
#include "test_certificates.h"
#include "ts_service.h"

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using vtload::Clock;

constexpr const char* kFloorTopic = "load/floor";
constexpr const char* kTimeseriesTopic = "load/ts";
constexpr const char* kOstraneTopic = "load/ost";
constexpr const char* kOstraneWarmupTopic = "load/warmup";
constexpr const char* kOstraneServiceTopic = "load";
constexpr const char* kOstraneWarmupServiceTopic = "warmup";
constexpr milliseconds kPollEvery{20};
constexpr seconds kNoProgressLimit{10};
constexpr seconds kSettle{2};  // longer than the blocks' batching interval of 1 s

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// ---- command line --------------------------------------------------------------

struct Options {
  int reps = 3;
  long long messages = 200000;
  double idle_seconds = 10;
  bool threads = false;
  bool metrics = false;
};

long long number_in_range(const std::string& flag, const char* text, long long low,
                          long long high) {
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
    throw std::invalid_argument(flag + " takes a whole number from " + std::to_string(low) +
                                " to " + std::to_string(high));
  }
  return value;
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag.rfind("--benchmark", 0) == 0) continue;
    if (flag == "--metrics") {
      options.metrics = true;
      continue;
    }
    if (flag == "--threads") {
      options.threads = true;
      continue;
    }
    if (i + 1 >= argc) throw std::invalid_argument("unknown or incomplete argument: " + flag);
    const char* value = argv[++i];
    if (flag == "--reps") {
      options.reps = static_cast<int>(number_in_range(flag, value, 1, 100));
    } else if (flag == "--messages") {
      options.messages = number_in_range(flag, value, 1000, 100000000);
    } else if (flag == "--idle-seconds") {
      options.idle_seconds = static_cast<double>(number_in_range(flag, value, 0, 3600));
    } else {
      throw std::invalid_argument("unknown argument: " + flag);
    }
  }
  return options;
}

// ---- publishing ----------------------------------------------------------------

struct Published {
  Clock::time_point first;
  Clock::time_point last;
};

// Publishes messages 1..count on `topic` at `rate` per second (0: as fast as
// the broker takes them). Paced rates go out in bursts on a 1 ms schedule.
Published publish_run(int port, const std::string& topic, long long count, double rate) {
  vtload::FastPublisher publisher(port, "bench-e2e-pub");
  vtload::StampedMessages messages(vtload::one_tag_131());
  Published published;
  published.first = Clock::now();
  long long sent = 0;
  if (rate <= 0) {
    while (sent < count) publisher.publish(topic, messages.at(++sent));
  } else {
    for (long long tick = 1; sent < count; ++tick) {
      const long long due = std::min<long long>(
          count, static_cast<long long>(std::ceil(rate * static_cast<double>(tick) / 1000.0)));
      while (sent < due) publisher.publish(topic, messages.at(++sent));
      publisher.flush();
      std::this_thread::sleep_until(published.first + milliseconds(tick));
    }
  }
  publisher.flush();
  published.last = Clock::now();
  return published;
}

// ---- the floor -------------------------------------------------------------------

// A libmosquitto subscriber that only counts, its network loop on a thread of
// its own so that its CPU time can be read apart from everything else here.
class FloorSubscriber {
 public:
  FloorSubscriber(int port, const std::string& topic) : mosq_(mosquitto_new(nullptr, true, this)) {
    if (mosq_ == nullptr) throw std::runtime_error("cannot make a libmosquitto client");
    mosquitto_threaded_set(mosq_, true);
    mosquitto_message_callback_set(mosq_, on_message);
    mosquitto_subscribe_callback_set(mosq_, on_subscribe);
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_subscribe(mosq_, nullptr, topic.c_str(), 0) != MOSQ_ERR_SUCCESS) {
      mosquitto_destroy(mosq_);
      throw std::runtime_error("the floor subscriber cannot connect");
    }
    loop_ = std::thread([this] { mosquitto_loop_forever(mosq_, -1, 1); });
    std::unique_lock<std::mutex> lock(mutex_);
    if (!subscribed_cv_.wait_for(lock, seconds(10), [this] { return subscribed_; })) {
      lock.unlock();
      stop();
      throw std::runtime_error("the floor subscriber got no SUBACK");
    }
  }
  ~FloorSubscriber() { stop(); }
  FloorSubscriber(const FloorSubscriber&) = delete;
  FloorSubscriber& operator=(const FloorSubscriber&) = delete;

  long long received() const { return received_.load(std::memory_order_relaxed); }
  Clock::time_point last_received() const {
    return Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed)));
  }
  // CPU time of the network thread so far.
  double cpu_seconds() {
    clockid_t clock;
    timespec now{};
    if (pthread_getcpuclockid(loop_.native_handle(), &clock) != 0 ||
        clock_gettime(clock, &now) != 0) {
      throw std::runtime_error("cannot read the floor subscriber's CPU time");
    }
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  }

 private:
  static void on_message(mosquitto*, void* self, const mosquitto_message*) {
    auto* me = static_cast<FloorSubscriber*>(self);
    me->received_.fetch_add(1, std::memory_order_relaxed);
    me->last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  static void on_subscribe(mosquitto*, void* self, int, int, const int*) {
    auto* me = static_cast<FloorSubscriber*>(self);
    std::lock_guard<std::mutex> lock(me->mutex_);
    me->subscribed_ = true;
    me->subscribed_cv_.notify_all();
  }
  void stop() {
    if (mosq_ == nullptr) return;
    mosquitto_disconnect(mosq_);
    if (loop_.joinable()) loop_.join();
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
  }

  mosquitto* mosq_;
  std::thread loop_;
  std::mutex mutex_;
  std::condition_variable subscribed_cv_;
  bool subscribed_ = false;
  std::atomic<long long> received_{0};
  std::atomic<Clock::rep> last_{0};
};

// ---- results ---------------------------------------------------------------------

enum class Target { kFloor, kTimeseries, kOstrane };

struct Configuration {
  Target target;
  double rate;  // messages/s, 0 for full speed
  std::string name;
  bool metrics = false;  // the endpoint on, and scraped every second
};

struct RunResult {
  double offered = 0;    // publish rate achieved, messages/s
  double delivered = 0;  // messages/s, see the top of the file
  long long lost = 0;
  double cpu_ms_per_1000 = 0;
  std::optional<double> peak_rss_mib;  // gateways only
  double tail_ms = 0;
};

struct IdleResult {
  double cpu_percent = 0;
  double sleeps_per_second = 0;
  double rss_mib = 0;
};

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread spread_of(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {values.front(), median, values.back()};
}

template <typename T, typename Field>
Spread spread_of(const std::vector<T>& results, Field field) {
  std::vector<double> values;
  for (const T& result : results) values.push_back(field(result));
  return spread_of(values);
}

std::string cell(const Spread& s, const char* format) {
  char text[96];
  const std::string f = std::string(format) + "/" + format + "/" + format;
  std::snprintf(text, sizeof text, f.c_str(), s.min, s.median, s.max);
  return text;
}

std::string cores_of_this_process() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "?";
  std::string list;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    int last = cpu;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    if (!list.empty()) list += ",";
    list += std::to_string(cpu) + (last > cpu ? "-" + std::to_string(last) : "");
    cpu = last;
  }
  return list + " (" + std::to_string(CPU_COUNT(&set)) + " cores)";
}

// Scrapes the gateway's /metrics once a second while it lives, as a harsh
// Prometheus would; does nothing for port 0.
class Scraper {
 public:
  explicit Scraper(int port) {
    if (port == 0) return;
    thread_ = std::thread([this, port] {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!stop_) {
        lock.unlock();
        const auto reply = vttest::http_get(port, "/metrics", seconds(5));
        if (reply && reply->status == 200) answered_.fetch_add(1);
        lock.lock();
        wake_.wait_for(lock, seconds(1), [this] { return stop_; });
      }
    });
  }
  ~Scraper() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Scraper(const Scraper&) = delete;
  Scraper& operator=(const Scraper&) = delete;

  int answered() const { return answered_.load(); }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// ---- the bench -------------------------------------------------------------------

class Bench {
 public:
  explicit Bench(Options options)
      : options_(options),
        ts_service_(ts_service_options(certs_)),
        ostrane_service_(ostrane_service_options()),
        broker_(broker_options()),
        configurations_{{Target::kFloor, 0, "floor full"},
                        {Target::kTimeseries, 5000, "TIMESERIES 5k"},
                        {Target::kTimeseries, 20000, "TIMESERIES 20k"},
                        {Target::kTimeseries, 0, "TIMESERIES full"},
                        {Target::kOstrane, 5000, "OSTRANE 5k"},
                        {Target::kOstrane, 20000, "OSTRANE 20k"},
                        {Target::kOstrane, 0, "OSTRANE full"}},
        // Indexes into configurations_. The floor, the figure everything is
        // held against, runs next to each block's runs, for twice the samples.
        schedule_{0, 1, 2, 3, 0, 4, 5, 6} {
    if (options_.metrics) {
      configurations_.push_back({Target::kTimeseries, 0, "TIMESERIES +metrics", true});
      configurations_.push_back({Target::kOstrane, 0, "OSTRANE +metrics", true});
      schedule_ = {0, 1, 2, 3, 7, 0, 4, 5, 6, 8};
    }
    results_.resize(configurations_.size());
    vttest::write_file(token_dir_.file("token"), "load-token");
  }

  void run() {
    std::printf(
        "bench-e2e: %lld messages of %zu bytes at QoS 0 per run, %d repetitions, "
        "interleaved; CPUs %s\n",
        options_.messages, workload_.message(0).size(), options_.reps,
        cores_of_this_process().c_str());
    std::fflush(stdout);
    for (int rep = 1; rep <= options_.reps; ++rep) {
      for (const size_t c : schedule_) {
        const Configuration& configuration = configurations_[c];
        RunResult result = run_one(configuration, rep);
        print_run(rep, configuration, result);
        results_[c].push_back(result);
      }
    }
    print_table();
  }

 private:
  static vttest::TsServiceOptions ts_service_options(const vttest::TestCertificates& certs) {
    vttest::TsServiceOptions options = vttest::TsServiceOptions::secure(certs);
    options.keep_bodies = false;
    return options;
  }
  static vttest::OstraneServiceOptions ostrane_service_options() {
    vttest::OstraneServiceOptions options;
    options.recording = vttest::OstraneRecording::kCounts;
    return options;
  }
  static vttest::BrokerOptions broker_options() {
    vttest::BrokerOptions options;
    // No queue limit: at full speed the broker holds what a subscriber has not read yet.
    options.extra_config = "max_queued_messages 0\nmax_queued_bytes 0\n";
    return options;
  }

  RunResult run_one(const Configuration& configuration, int rep) {
    if (configuration.target == Target::kFloor) return run_floor();
    const int metrics_port = configuration.metrics ? vttest::pick_free_tcp_port() : 0;
    auto gateway = start_gateway(configuration.target, metrics_port);
    const bool first_of_block = configuration.rate == first_rate_of(configuration.target);
    if (first_of_block && options_.idle_seconds > 0) {
      IdleResult idle = measure_idle(*gateway);
      std::printf("rep %d %-19s idle: %.4f %% of a core, %.1f sleeps/s, RSS %.1f MiB\n", rep,
                  block_name(configuration.target), idle.cpu_percent, idle.sleeps_per_second,
                  idle.rss_mib);
      idle_[configuration.target == Target::kTimeseries ? 0 : 1].push_back(idle);
    }
    RunResult result;
    {
      const Scraper scraper(metrics_port);
      result = run_gateway(configuration, *gateway);
      if (configuration.metrics && scraper.answered() == 0) {
        std::printf("  (the metrics endpoint never answered)\n");
      }
    }
    gateway->signal(SIGTERM);
    if (!gateway->wait_exit(seconds(30))) std::printf("  (the gateway did not stop within 30 s)\n");
    return result;
  }

  // The first rate a block runs at in a repetition.
  double first_rate_of(Target target) const {
    for (const Configuration& c : configurations_) {
      if (c.target == target) return c.rate;
    }
    return -1;
  }

  static const char* block_name(Target target) {
    return target == Target::kTimeseries ? "TIMESERIES" : "OSTRANE";
  }

  RunResult run_floor() {
    FloorSubscriber subscriber(broker_.port(), kFloorTopic);
    const double cpu_before = subscriber.cpu_seconds();
    const Published published =
        publish_run(broker_.port(), kFloorTopic, options_.messages, /*rate=*/0);
    wait_for_delivery([&] { return subscriber.received(); });
    const double cpu = subscriber.cpu_seconds() - cpu_before;
    return result_of(published, subscriber.received(), subscriber.last_received(), cpu,
                     std::nullopt);
  }

  RunResult run_gateway(const Configuration& configuration, vttest::GatewayProcess& gateway) {
    const bool timeseries = configuration.target == Target::kTimeseries;
    // The Ostrane service keeps its records over the whole invocation.
    const size_t ostrane_batches_before = ostrane_service_.batches(kOstraneServiceTopic).size();
    const long long ostrane_before =
        static_cast<long long>(ostrane_service_.message_count(kOstraneServiceTopic));
    const auto delivered = [&] {
      return timeseries
                 ? timeseries_delivered()
                 : static_cast<long long>(ostrane_service_.message_count(kOstraneServiceTopic)) -
                       ostrane_before;
    };
    const auto threads_before = vtload::cpu_by_thread_name(gateway.pid());
    const vtload::ProcessSample before = vtload::sample(gateway.pid());
    const Published published =
        publish_run(broker_.port(), timeseries ? kTimeseriesTopic : kOstraneTopic,
                    options_.messages, configuration.rate);
    wait_for_delivery(delivered);
    const vtload::ProcessSample after = vtload::sample(gateway.pid());
    if (options_.threads) print_threads(threads_before, vtload::cpu_by_thread_name(gateway.pid()));
    const Clock::time_point last =
        timeseries ? timeseries_last_delivery() : ostrane_last_delivery(ostrane_batches_before);
    if (timeseries && !timeseries_count_is_exact()) {
      std::printf("  (the uploads hold bytes that are no datapoints: the loss is not exact)\n");
    }
    return result_of(published, delivered(), last, after.cpu_seconds - before.cpu_seconds,
                     after.peak_rss_mib);
  }

  RunResult result_of(const Published& published, long long delivered, Clock::time_point last,
                      double cpu_seconds, std::optional<double> peak_rss_mib) const {
    const double count = static_cast<double>(options_.messages);
    RunResult result;
    result.offered = count / std::max(1e-9, seconds_between(published.first, published.last));
    result.delivered = delivered > 0 ? static_cast<double>(delivered) /
                                           std::max(1e-9, seconds_between(published.first, last))
                                     : 0;
    result.lost = options_.messages - delivered;
    result.cpu_ms_per_1000 = cpu_seconds * 1000.0 / (count / 1000.0);
    result.peak_rss_mib = peak_rss_mib;
    result.tail_ms = delivered > 0 ? seconds_between(published.last, last) * 1000.0 : 0;
    return result;
  }

  // Returns once every message is delivered, or when nothing more arrived
  // for kNoProgressLimit after the publishing ended.
  void wait_for_delivery(const std::function<long long()>& delivered) const {
    long long seen = -1;
    auto progress_at = Clock::now();
    for (;;) {
      const long long now = delivered();
      if (now >= options_.messages) return;
      if (now != seen) {
        seen = now;
        progress_at = Clock::now();
      } else if (Clock::now() - progress_at > kNoProgressLimit) {
        return;
      }
      std::this_thread::sleep_for(kPollEvery);
    }
  }

  // The bytes and the number of the uploads the service took since its
  // records were cleared, from one snapshot.
  std::pair<size_t, size_t> timeseries_uploads() {
    size_t bytes = 0;
    const std::vector<vttest::TsMessage> uploads = ts_service_.messages();
    for (const vttest::TsMessage& upload : uploads) bytes += upload.size;
    return {bytes, uploads.size()};
  }

  // Datapoints in those uploads: U uploads holding D datapoints have
  // U * overhead + D * datapoint_cost bytes.
  long long timeseries_delivered() {
    const auto [bytes, uploads] = timeseries_uploads();
    const size_t overhead = uploads * workload_.batch_overhead();
    if (bytes <= overhead) return 0;
    return static_cast<long long>((bytes - overhead) / vtload::Workload::datapoint_cost());
  }

  bool timeseries_count_is_exact() {
    const auto [bytes, uploads] = timeseries_uploads();
    const size_t overhead = uploads * workload_.batch_overhead();
    return bytes >= overhead && (bytes - overhead) % vtload::Workload::datapoint_cost() == 0;
  }

  Clock::time_point timeseries_last_delivery() {
    Clock::time_point last{};
    for (const vttest::TsMessage& message : ts_service_.messages()) {
      last = std::max(last, message.received);
    }
    return last;
  }

  Clock::time_point ostrane_last_delivery(size_t batches_before) const {
    Clock::time_point last{};
    const std::vector<vttest::OstraneBatch> batches =
        ostrane_service_.batches(kOstraneServiceTopic);
    for (size_t b = batches_before; b < batches.size(); ++b) {
      last = std::max(last, batches[b].received);
    }
    return last;
  }

  // ---- the gateway ----

  std::unique_ptr<vttest::GatewayProcess> start_gateway(Target target, int metrics_port) {
    vttest::GatewayOptions options;
    options.env.erase("healthcheck_interval");  // the product's default, as deployed
    if (metrics_port != 0) options.env["metrics_address"] = std::to_string(metrics_port);
    if (const char* arenas = std::getenv("MALLOC_ARENA_MAX")) {
      options.env["MALLOC_ARENA_MAX"] = arenas;
    }
    options.data_size = "4g";
    if (target == Target::kTimeseries) {
      options.config_json = timeseries_configuration();
      options.env["SSL_CERT_FILE"] = certs_.ca_file();
    } else {
      options.config_json = ostrane_configuration();
      options.env["GRPC_DEFAULT_SSL_ROOTS_FILE_PATH"] = ostrane_service_.ca_file();
    }
    auto gateway = std::make_unique<vttest::GatewayProcess>(options);
    if (target == Target::kTimeseries) {
      wait_until_flowing(*gateway, kTimeseriesTopic,
                         [this] { return ts_service_.message_count() > 0; });
      settle([this] { return ts_service_.message_count(); });
      ts_service_.clear_records();
    } else {
      const auto warmup_count = [this] {
        return ostrane_service_.message_count(kOstraneWarmupServiceTopic);
      };
      const size_t warmed_before = warmup_count();
      wait_until_flowing(*gateway, kOstraneWarmupTopic,
                         [&] { return warmup_count() > warmed_before; });
      settle(warmup_count);
    }
    return gateway;
  }

  std::string timeseries_configuration() const {
    const json block = {
        {"log_level", "warn"},
        {"timeseries",
         {{"transport_addr", ts_service_.address("tltss")},
          {"tolvan_zone_id", "zone"},
          {"token_file", token_dir_.file("token")}}},
        {"mqtt",
         {{"transport_addr", broker_.address()}, {"topics", {kTimeseriesTopic}}, {"qos", 0}}},
        {"store_forward", {{"max_store_percent", 50}, {"max_batch_interval", 1000}}}};
    return json{{"blocks", {{"ts", {{"type", "TIMESERIES"}, {"config", block}}}}}}.dump();
  }

  std::string ostrane_configuration() const {
    const json block = {
        {"log_level", "warn"},
        {"max_batch_interval", 1000},
        {"store_forward", {{"max_store_percent", 50}}},
        {"mqtt",
         {{"transport_addr", broker_.address()},
          {"qos", 0},
          {"topics", {kOstraneTopic, kOstraneWarmupTopic}}}},
        {"ostrane",
         {{"transport_addr", ostrane_service_.address()},
          {"tolvan_zone_id", "zone-load"},
          {"token_file", token_dir_.file("token")},
          {"topic_map",
           {{{"ostrane_topic", kOstraneServiceTopic}, {"mqtt_topics", {kOstraneTopic}}},
            {{"ostrane_topic", kOstraneWarmupServiceTopic},
             {"mqtt_topics", {kOstraneWarmupTopic}}}}}}}};
    return json{{"blocks", {{"ost", {{"type", "OSTRANE"}, {"config", block}}}}}}.dump();
  }

  // Publishes a probe every 200 ms until one has gone all the way through:
  // until the gateway has subscribed, QoS 0 messages are lost.
  void wait_until_flowing(vttest::GatewayProcess& gateway, const char* topic,
                          const std::function<bool()>& arrived) {
    vtload::FastPublisher publisher(broker_.port(), "bench-e2e-probe");
    const std::string probe = workload_.message(0);
    const bool flowing = vttest::wait_until(
        [&] {
          if (arrived()) return true;
          publisher.publish(topic, probe);
          publisher.flush();
          return false;
        },
        seconds(30), milliseconds(200));
    if (!flowing)
      throw std::runtime_error("the gateway does not deliver:\n" + gateway.transcript());
  }

  // Waits until `count` has not changed for kSettle: the probes are all in.
  static void settle(const std::function<size_t()>& count) {
    size_t seen = count();
    auto changed_at = Clock::now();
    while (Clock::now() - changed_at < kSettle) {
      std::this_thread::sleep_for(milliseconds(100));
      const size_t now = count();
      if (now != seen) {
        seen = now;
        changed_at = Clock::now();
      }
    }
  }

  IdleResult measure_idle(vttest::GatewayProcess& gateway) const {
    const vtload::ThreadsSample before = vtload::sample_threads(gateway.pid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(options_.idle_seconds));
    const vtload::ThreadsSample after = vtload::sample_threads(gateway.pid());
    const double span = seconds_between(start, Clock::now());
    IdleResult idle;
    idle.cpu_percent = 100.0 * (after.cpu_seconds - before.cpu_seconds) / span;
    idle.sleeps_per_second = static_cast<double>(after.sleeps - before.sleeps) / span;
    idle.rss_mib = vtload::sample(gateway.pid()).rss_mib;
    return idle;
  }

  // ---- output ----

  static void print_run(int rep, const Configuration& configuration, const RunResult& r) {
    std::printf("rep %d %-19s offered %8.0f/s  delivered %8.0f/s  lost %6lld  cpu %7.3f ms/1000",
                rep, configuration.name.c_str(), r.offered, r.delivered, r.lost, r.cpu_ms_per_1000);
    if (r.peak_rss_mib) std::printf("  peak RSS %5.1f MiB", *r.peak_rss_mib);
    std::printf("  tail %6.0f ms\n", r.tail_ms);
    std::fflush(stdout);
  }

  // CPU per 1000 messages of each thread name that used any; threads that
  // ended during the run are missing.
  void print_threads(const std::map<std::string, double>& before,
                     const std::map<std::string, double>& after) const {
    std::string line = "      threads, ms/1000:";
    for (const auto& [name, seconds] : after) {
      const auto earlier = before.find(name);
      const double used = seconds - (earlier != before.end() ? earlier->second : 0.0);
      if (used <= 0) continue;
      line += " " + name + " " +
              format("%.2f", used * 1000.0 / (static_cast<double>(options_.messages) / 1000.0));
    }
    std::printf("%s\n", line.c_str());
  }

  void print_table() const {
    const std::vector<RunResult>& floor = results_[0];
    const Spread floor_cpu = spread_of(floor, [](const RunResult& r) { return r.cpu_ms_per_1000; });
    const Spread floor_rate = spread_of(floor, [](const RunResult& r) { return r.delivered; });
    std::printf("\n%d repetitions of %lld messages each (the floor %zu), min/median/max\n",
                options_.reps, options_.messages, floor.size());
    std::printf("%-19s %8s %23s %20s %23s %17s %8s %9s %10s\n", "run", "offered", "delivered msg/s",
                "lost", "cpu ms/1000", "peak RSS MiB", "tail ms", "cpu/floor", "rate/floor");
    for (size_t c = 0; c < configurations_.size(); ++c) {
      const std::vector<RunResult>& runs = results_[c];
      const Spread offered = spread_of(runs, [](const RunResult& r) { return r.offered; });
      const Spread rate = spread_of(runs, [](const RunResult& r) { return r.delivered; });
      const Spread lost =
          spread_of(runs, [](const RunResult& r) { return static_cast<double>(r.lost); });
      const Spread cpu = spread_of(runs, [](const RunResult& r) { return r.cpu_ms_per_1000; });
      const Spread tail = spread_of(runs, [](const RunResult& r) { return r.tail_ms; });
      const bool gateway = configurations_[c].target != Target::kFloor;
      const std::string rss =
          gateway
              ? cell(spread_of(runs, [](const RunResult& r) { return *r.peak_rss_mib; }), "%.1f")
              : "-";
      const std::string rate_ratio =
          configurations_[c].rate <= 0 ? format("%.3f", rate.median / floor_rate.median) : "-";
      std::printf("%-19s %8.0f %23s %20s %23s %17s %8.0f %9s %10s\n",
                  configurations_[c].name.c_str(), offered.median, cell(rate, "%.0f").c_str(),
                  cell(lost, "%.0f").c_str(), cell(cpu, "%.2f").c_str(), rss.c_str(), tail.median,
                  format("%.3f", cpu.median / floor_cpu.median).c_str(), rate_ratio.c_str());
    }
    if (options_.idle_seconds > 0) {
      std::printf("\nidle, %.0f s after start (min/median/max)\n", options_.idle_seconds);
      for (int b = 0; b < 2; ++b) {
        const std::vector<IdleResult>& runs = idle_[b];
        std::printf(
            "%-19s %s %% of a core, %s sleeps/s, RSS %s MiB\n", b == 0 ? "TIMESERIES" : "OSTRANE",
            cell(spread_of(runs, [](const IdleResult& r) { return r.cpu_percent; }), "%.4f")
                .c_str(),
            cell(spread_of(runs, [](const IdleResult& r) { return r.sleeps_per_second; }), "%.1f")
                .c_str(),
            cell(spread_of(runs, [](const IdleResult& r) { return r.rss_mib; }), "%.1f").c_str());
      }
    }
    std::fflush(stdout);
  }

  static std::string format(const char* format, double value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
  }

  Options options_;
  const vtload::Workload workload_ = vtload::one_tag_131();
  vttest::TestCertificates certs_;
  vttest::TsService ts_service_;
  vttest::OstraneService ostrane_service_;
  vttest::MosquittoBroker broker_;
  vttest::TempDir token_dir_;
  std::vector<Configuration> configurations_;
  std::vector<size_t> schedule_;                 // the order of a repetition's runs
  std::vector<std::vector<RunResult>> results_;  // per configuration
  std::vector<IdleResult> idle_[2];              // TIMESERIES, OSTRANE
};

// Initialises libmosquitto for the floor subscriber, for the whole run.
class MosquittoLibrary {
 public:
  MosquittoLibrary() { mosquitto_lib_init(); }
  ~MosquittoLibrary() { mosquitto_lib_cleanup(); }
  MosquittoLibrary(const MosquittoLibrary&) = delete;
  MosquittoLibrary& operator=(const MosquittoLibrary&) = delete;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse(argc, argv);
    MosquittoLibrary library;
    Bench(options).run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_e2e: %s\n", e.what());
    return 1;
  }
  return 0;
}
