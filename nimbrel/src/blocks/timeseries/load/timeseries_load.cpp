// Load tool for the TIMESERIES block: the real gateway between a real
// mosquitto broker and the websocket service on loopback (TLS), fed at
// rising rates. Prints, per workload and rate, whether every datapoint
// arrived, how far the disk queue grew, the gateway's CPU per 1000 messages
// and its RSS; then its CPU when idle; and beside it the broker's own rate to
// a single subscriber, measured in the same run.
//
//   timeseries_load [seconds per step (default 4)]
//
// MALLOC_ARENA_MAX, when set, is passed on to the gateway: glibc's arena per
// thread is most of the gateway's RSS under load.
//
// Runs as root (the gateway gets a private /data). Loss is counted from the
// bytes the service received: every datapoint of a workload dumps to the
// same length and every batch holds the same tags, so the bytes of U uploads
// holding D datapoints are U * overhead + D * (datapoint + 1).

#include <mosquitto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway_process.h"
#include "load_common.h"
#include "mosquitto_broker.h"
#include "test_certificates.h"
#include "ts_service.h"

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using vtload::Clock;
using vtload::FastPublisher;
using vtload::one_tag_131;
using vtload::ProcessSample;
using vtload::sample;
using vtload::Workload;

constexpr const char* kTopic = "load/ts";

// An MQTT 3.1.1 subscriber on a plain socket that reads in large chunks and
// only counts PUBLISH packets: the broker's own delivery rate, without a
// client library's cost per packet.
class RawSubscriber {
 public:
  RawSubscriber(int port, const std::string& topic) {
    fd_ = vtload::connect_mqtt(port, "rawsub");
    std::string subscribe = {'\x82', 0, 0, 1};
    subscribe += static_cast<char>(topic.size() >> 8);
    subscribe += static_cast<char>(topic.size() & 0xff);
    subscribe += topic;
    subscribe += '\0';
    subscribe[1] = static_cast<char>(subscribe.size() - 2);
    if (::write(fd_, subscribe.data(), subscribe.size()) !=
        static_cast<ssize_t>(subscribe.size())) {
      throw std::runtime_error("raw subscriber cannot write");
    }
    reader_ = std::thread([this] { read_loop(); });
  }
  ~RawSubscriber() {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }
  long long received() const { return publishes_; }
  double span_seconds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::chrono::duration<double>(last_ - first_).count();
  }

 private:
  void read_loop() {
    std::vector<unsigned char> buffer;
    std::vector<unsigned char> chunk(1 << 20);
    for (;;) {
      const ssize_t n = ::read(fd_, chunk.data(), chunk.size());
      if (n <= 0) return;
      buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + n);
      size_t at = 0;
      long long counted = 0;
      while (true) {
        // Fixed header: type byte, then the remaining length in 1-4 bytes.
        if (buffer.size() - at < 2) break;
        size_t length = 0, shift = 0, i = at + 1;
        bool complete = false;
        while (i < buffer.size() && i < at + 5) {
          length |= static_cast<size_t>(buffer[i] & 0x7f) << shift;
          shift += 7;
          if ((buffer[i++] & 0x80) == 0) {
            complete = true;
            break;
          }
        }
        if (!complete || buffer.size() - i < length) break;
        if ((buffer[at] & 0xf0) == 0x30) ++counted;
        at = i + length;
      }
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(at));
      if (counted > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (publishes_ == 0) first_ = Clock::now();
        last_ = Clock::now();
        publishes_ += counted;
      }
    }
  }

  int fd_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::atomic<long long> publishes_{0};
  Clock::time_point first_, last_;
};

// Publishes `count` messages at `rate` per second (0: as fast as possible).
// Calls `tick` about every 100 ms. Returns the seconds it took.
template <typename Tick>
double publish_at(FastPublisher& publisher, const Workload& workload, long long first,
                  long long count, double rate, Tick tick) {
  const auto start = Clock::now();
  auto next_tick = start;
  long long sent = 0;
  std::vector<std::string> cache;
  while (sent < count) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const long long due =
        rate > 0 ? std::min<long long>(count, static_cast<long long>(elapsed * rate) + 1) : count;
    while (sent < due) {
      publisher.publish(kTopic, workload.message(first + sent));
      ++sent;
      if (rate <= 0 && sent % 1000 == 0) break;
    }
    if (Clock::now() >= next_tick) {
      tick();
      next_tick += milliseconds(100);
    }
    publisher.flush();
    if (rate > 0 && sent < count) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  publisher.flush();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The broker's own delivery rate to one subscriber (QoS 0), and the rate a
// libmosquitto subscriber that reads one packet per loop (as the MQTT
// transport does) takes from it.
void broker_rates(int port, const std::string& payload, long long count) {
  {
    RawSubscriber raw(port, "broker/raw");
    std::this_thread::sleep_for(milliseconds(300));
    FastPublisher publisher(port);
    for (long long i = 0; i < count; ++i) publisher.publish("broker/raw", payload);
    publisher.flush();
    vttest::wait_until([&] { return raw.received() >= count; }, milliseconds(10000));
    std::printf("broker alone, raw subscriber: %lld of %lld messages, %.0f msg/s\n", raw.received(),
                count, raw.received() / std::max(1e-9, raw.span_seconds()));
  }
  struct Counter {
    std::atomic<long long> received{0};
    Clock::time_point first, last;
  } counter;
  mosquitto* sub = mosquitto_new(nullptr, true, &counter);
  mosquitto_message_callback_set(sub, [](mosquitto*, void* user, const mosquitto_message*) {
    auto* c = static_cast<Counter*>(user);
    if (c->received++ == 0) c->first = Clock::now();
    c->last = Clock::now();
  });
  mosquitto_connect(sub, "127.0.0.1", port, 30);
  mosquitto_subscribe(sub, nullptr, "broker/rate", 0);
  mosquitto_loop_start(sub);
  std::this_thread::sleep_for(milliseconds(300));
  {
    FastPublisher publisher(port);
    for (long long i = 0; i < count; ++i) publisher.publish("broker/rate", payload);
    publisher.flush();
    vttest::wait_until([&] { return counter.received >= count; }, milliseconds(10000));
  }
  mosquitto_disconnect(sub);
  mosquitto_loop_stop(sub, true);
  mosquitto_destroy(sub);
  const double span = std::chrono::duration<double>(counter.last - counter.first).count();
  std::printf("broker to a libmosquitto subscriber: %lld of %lld messages, %.0f msg/s\n",
              counter.received.load(), count, span > 0 ? counter.received / span : 0.0);
}

struct StepResult {
  bool lossless = false;
  double cpu_ms_per_1000 = 0;
};

class LoadRun {
 public:
  explicit LoadRun(double step_seconds)
      : step_seconds_(step_seconds), service_(service_options(certs_)), broker_(broker_options()) {
    vttest::write_file(token_dir_.file("token"), "load-token");
  }

  void run() {
    const char* arenas = std::getenv("MALLOC_ARENA_MAX");
    std::printf("gateway MALLOC_ARENA_MAX: %s\n", arenas != nullptr ? arenas : "(unset)");
    broker_rates(broker_.port(), one_tag_131().message(0), 400000);
    start_gateway();
    run_workload(one_tag_131(), {20000, 50000, 100000, 150000, 200000, 300000});
    run_workload(Workload{"twenty tags of ten datapoints", 20, 10, ""},
                 {500, 1000, 2000, 4000, 8000});
    measure_idle();
    gateway_->signal(SIGTERM);
    gateway_->wait_exit();
  }

 private:
  static vttest::TsServiceOptions service_options(const vttest::TestCertificates& certs) {
    vttest::TsServiceOptions options = vttest::TsServiceOptions::secure(certs);
    options.keep_bodies = false;
    return options;
  }
  static vttest::BrokerOptions broker_options() {
    vttest::BrokerOptions options;
    options.extra_config = "max_queued_messages 0\nmax_queued_bytes 0\n";
    return options;
  }

  void start_gateway() {
    json block = {
        {"log_level", "warn"},
        {"timeseries",
         {{"transport_addr", service_.address("tltss")},
          {"tolvan_zone_id", "zone"},
          {"token_file", token_dir_.file("token")}}},
        {"mqtt", {{"transport_addr", broker_.address()}, {"topics", {kTopic}}, {"qos", 0}}},
        {"store_forward", {{"max_store_percent", 50}, {"max_batch_interval", 1000}}}};
    vttest::GatewayOptions options;
    options.config_json =
        json{{"blocks", {{"ts", {{"type", "TIMESERIES"}, {"config", block}}}}}}.dump();
    options.env["SSL_CERT_FILE"] = certs_.ca_file();
    options.env["healthcheck_interval"] = "30";
    if (const char* arenas = std::getenv("MALLOC_ARENA_MAX"))
      options.env["MALLOC_ARENA_MAX"] = arenas;
    options.data_size = "4g";
    gateway_ = std::make_unique<vttest::GatewayProcess>(options);
    // Ready once a probe message goes all the way through.
    publisher_ = std::make_unique<FastPublisher>(broker_.port());
    const Workload probe = one_tag_131();
    const bool flowing = vttest::wait_until(
        [&] {
          publisher_->publish(kTopic, probe.message(0));
          publisher_->flush();
          return service_.message_count() > 0;
        },
        seconds(30), milliseconds(200));
    if (!flowing) throw std::runtime_error("gateway does not deliver:\n" + gateway_->transcript());
    std::this_thread::sleep_for(milliseconds(1500));
  }

  void run_workload(const Workload& workload, const std::vector<double>& rates) {
    std::printf("\n%s (%zu bytes each, %zu datapoints)\n", workload.label.c_str(),
                workload.message(0).size(), workload.datapoints_per_message());
    std::printf("%10s %10s %10s %10s %10s %10s %9s\n", "rate/s", "achieved", "delivered", "lost",
                "drain s", "cpu ms/1k", "RSS MiB");
    double best = 0;
    for (const double rate : rates) {
      const long long count = static_cast<long long>(rate * step_seconds_);
      service_.clear_records();
      const ProcessSample before = sample(gateway_->pid());
      const double took = publish_at(*publisher_, workload, next_index_, count, rate, [] {});
      next_index_ += count;
      const auto published_at = Clock::now();
      const size_t expected = static_cast<size_t>(count) * workload.datapoints_per_message();
      size_t delivered = 0;
      // Drained: the service has every datapoint, or nothing more arrives for 3 s.
      size_t last_bytes = 0;
      auto quiet_since = Clock::now();
      while (Clock::now() - quiet_since < seconds(3)) {
        const size_t bytes = service_.byte_count();
        const size_t uploads = service_.message_count();
        const size_t overhead = uploads * workload.batch_overhead();
        delivered = bytes > overhead ? (bytes - overhead) / Workload::datapoint_cost() : 0;
        if (delivered >= expected) break;
        if (bytes != last_bytes) {
          last_bytes = bytes;
          quiet_since = Clock::now();
        }
        std::this_thread::sleep_for(milliseconds(50));
      }
      const double drain = std::chrono::duration<double>(Clock::now() - published_at).count();
      const ProcessSample after = sample(gateway_->pid());
      const double cpu_ms = (after.cpu_seconds - before.cpu_seconds) * 1000.0;
      const double per_1000 = cpu_ms / (static_cast<double>(count) / 1000.0);
      const long long lost = static_cast<long long>(expected) - static_cast<long long>(delivered);
      std::printf("%10.0f %10.0f %10zu %10lld %10.1f %10.3f %9.1f\n", rate, count / took, delivered,
                  lost, drain, per_1000, after.rss_mib);
      std::fflush(stdout);
      if (lost != 0) break;
      best = std::max(best, count / took);
    }
    // The achieved rate: the broker may take messages more slowly than asked.
    std::printf("highest sustained rate without loss: %.0f messages/s\n", best);
  }

  void measure_idle() {
    std::this_thread::sleep_for(seconds(2));
    const ProcessSample before = sample(gateway_->pid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(seconds(20));
    const ProcessSample after = sample(gateway_->pid());
    const double span = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("\nidle: %.3f %% of one core over %.0f s, RSS %.1f MiB\n",
                100.0 * (after.cpu_seconds - before.cpu_seconds) / span, span, after.rss_mib);
  }

  double step_seconds_;
  vttest::TestCertificates certs_;
  vttest::TsService service_;
  vttest::MosquittoBroker broker_;
  vttest::TempDir token_dir_;
  std::unique_ptr<vttest::GatewayProcess> gateway_;
  std::unique_ptr<FastPublisher> publisher_;
  long long next_index_ = 1;
};

}  // namespace

int main(int argc, char** argv) {
  double step_seconds = 4;
  if (argc > 1 && argv[1][0] != '-') step_seconds = std::max(1.0, std::atof(argv[1]));
  try {
    LoadRun(step_seconds).run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "timeseries_load: %s\n", e.what());
    return 1;
  }
  return 0;
}
