// A transport plug-in for the TIMESERIES block tests: serves "tltss" (SET)
// and "mqtt-tcp" (SUB), records the requests in its probe and answers with
// the probe's scripted statuses. Subscriptions are kept so that a test can
// deliver messages through the block's callback.

#include <zeb/client_funcs.h>
#include <zeb/zeb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "block_test_transport.h"

namespace {

// A function-local static, so the transports of this plug-in and the test that calls the exported
// accessor share one probe, built on first use.
tstest::TransportProbe& probe() {
  static tstest::TransportProbe instance;
  return instance;
}

const char* test_schemes[] = {"tltss", "mqtt-tcp", nullptr};

// The payload comes from malloc with one byte more for the NUL, and the record from new. The
// length leaves the NUL out. Whoever receives the record owns both parts.
zeb::Msg* new_record(zeb::Transport* owner, const std::string& payload) {
  auto* record = new zeb::Msg{owner, nullptr, nullptr, payload.size()};
  record->data = static_cast<char*>(std::malloc(payload.size() + 1));
  std::memcpy(record->data, payload.c_str(), payload.size() + 1);
  return record;
}

// The caller must hold the probe's mutex, as the script is changed here. A script of {503, 200}
// answers 503, then 200, then 200 for good.
int next_status(std::deque<int>& script) {
  if (script.empty()) return 200;
  const int status = script.front();
  script.pop_front();
  return status;
}

class TestTransport : public zeb::BaseTransport {
 public:
  explicit TestTransport(int id) : BaseTransport(id) {
    std::lock_guard<std::mutex> lock(probe().mutex);
    ++probe().transports_alive;
  }
  // The join comes before the lock: a callback on the delivery thread that leads to set() needs
  // the same mutex and would otherwise deadlock. Once `transports_alive` drops, this transport
  // delivers nothing more.
  ~TestTransport() override {
    stop_ = true;
    if (delivery_.joinable()) delivery_.join();
    std::lock_guard<std::mutex> lock(probe().mutex);
    --probe().transports_alive;
  }

  const char* get_transport_name() override { return "BLOCK_TEST"; }
  const char** get_schemes() override { return test_schemes; }
  int get_supported_methods() override { return 4 | 1; }

  // The payload is recorded whatever status the script gives, so refused sends and their retries
  // show up in `sets` too. For the options, the last request of a scheme wins.
  zeb::Status set(const char*, void* entry, char* data, std::size_t len) override {
    std::lock_guard<std::mutex> lock(probe().mutex);
    probe().options[zeb_get_transport_scheme(entry)] = zeb_get_options(entry);
    probe().sets.emplace_back(data, len);
    return next_status(probe().set_script);
  }

  // A scripted refusal returns before the subscription is recorded, so a test cannot deliver
  // through a refused one. The lock is released before the thread starts.
  zeb::Status sub(const char* ref, void* entry, zeb::sub_callback_t callback, void* user) override {
    int forever = 0;
    {
      std::lock_guard<std::mutex> lock(probe().mutex);
      probe().options[zeb_get_transport_scheme(entry)] = zeb_get_options(entry);
      const int status = next_status(probe().sub_script);
      if (status != 200) return status;
      probe().subscriptions.push_back({ref, callback, user});
      forever = probe().deliver_forever;
    }
    // One delivery thread per transport: a later subscription finds `delivery_` joinable and
    // starts none. `deliver_forever` acts as a switch here, not as a number of messages.
    if (forever > 0 && !delivery_.joinable()) {
      delivery_ = std::thread([this, topic = std::string(ref), callback, user] {
        for (long i = 0; !stop_; ++i) {
          const std::string payload =
              "{\"messageId\":1,\"body\":[{\"name\":\"flood\",\"datapoints\":[[" +
              std::to_string(i) + ",1]]}]}";
          callback(nullptr, topic.c_str(), new_record(this, payload), user);
        }
      });
    }
    return 200;
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread delivery_;
};

}  // namespace

extern "C" {

// C linkage keeps the name unmangled, so a test can look it up in the loaded plug-in and call it
// as a `transport_probe_fcn`.
tstest::TransportProbe* block_test_transport_probe() { return &probe(); }

zeb::Transport* init_transport(int id, void*) { return new TestTransport(id); }

const char* get_version() {
  return " { \"ext_name\":\"blocktest\", \"zeb_int_ver\":1, \"ext_ver\":[1,0,0,0] }";
}

// Blocks until the delivery thread has finished its current callback, because the destructor joins
// it.
int cleanup_transport(zeb::Transport* transport) {
  delete transport;
  return 1;
}
}
