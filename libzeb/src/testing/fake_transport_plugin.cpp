// A transport plug-in for tests, built several times with compile definitions:
//   FAKE_TRANSPORT_NAME     name of the transport
//   FAKE_TRANSPORT_SCHEMES  its schemes, a list of string literals
//   FAKE_TRANSPORT_METHODS  its method mask
//   FAKE_OMIT_GET_VERSION   leaves get_version out
//   FAKE_INIT_RETURNS_NULL  init_transport makes no transport
//   FAKE_INIT_THROWS        init_transport throws
//
// It records every call in its probe, reading the entry only through the
// zeb_get_* accessors. Requests answer 200, or the number after "status/" in
// the reference; the reference "throw" makes them throw. `get` returns a
// record whose payload is the reference. `sub` starts a thread that delivers
// kFakeDeliveriesPerSub messages; the destructor joins those threads.
#include <zeb/client_funcs.h>
#include <zeb/log_helpers.h>
#include <zeb/zeb.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_transport_probe.h"

namespace {

zebtest::FakeProbe& probe() {
  static zebtest::FakeProbe instance;
  return instance;
}

const char* fake_schemes[] = {FAKE_TRANSPORT_SCHEMES, nullptr};

zeb::Msg* new_record(zeb::Transport* owner, const std::string& payload) {
  auto* record = new zeb::Msg{owner, nullptr, nullptr, payload.size()};
  record->data = static_cast<char*>(std::malloc(payload.size() + 1));
  std::memcpy(record->data, payload.c_str(), payload.size() + 1);
  return record;
}

class FakeTransport : public zeb::BaseTransport {
 public:
  FakeTransport(int id, void* log) : BaseTransport(id), log_(log) {
    std::lock_guard<std::mutex> lock(probe().mutex);
    ++probe().created;
  }
  ~FakeTransport() override {
    std::vector<std::thread> deliveries;
    {
      std::lock_guard<std::mutex> lock(deliveries_mutex_);
      deliveries.swap(deliveries_);
    }
    for (std::thread& delivery : deliveries) delivery.join();
    std::lock_guard<std::mutex> lock(probe().mutex);
    ++probe().destroyed;
  }

  const char* get_transport_name() override { return FAKE_TRANSPORT_NAME; }
  const char** get_schemes() override { return fake_schemes; }
  int get_supported_methods() override { return FAKE_TRANSPORT_METHODS; }

  zeb::Status get(const char* ref, void* entry, zeb::Msg** msg) override {
    const zeb::Status status = answer("get", ref, entry, std::string());
    if (msg != nullptr) *msg = new_record(nullptr, ref);
    return status;
  }
  zeb::Status set(const char* ref, void* entry, char* data, std::size_t len) override {
    return answer("set", ref, entry, std::string(data != nullptr ? data : "", len));
  }
  zeb::Status pub(const char* ref, void* entry, char* data, std::size_t len) override {
    return answer("pub", ref, entry, std::string(data != nullptr ? data : "", len));
  }
  zeb::Status sub(const char* ref, void* entry, zeb::sub_callback_t callback,
                  void* user_data) override {
    const zeb::Status status = answer("sub", ref, entry, std::string());
    std::lock_guard<std::mutex> lock(deliveries_mutex_);
    deliveries_.emplace_back([this, topic = std::string(ref), callback, user_data] {
      {
        std::lock_guard<std::mutex> lock(probe().mutex);
        probe().delivery_threads.push_back(std::this_thread::get_id());
      }
      for (int i = 0; i < zebtest::kFakeDeliveriesPerSub; ++i) {
        callback(nullptr, topic.c_str(), new_record(this, topic + " #" + std::to_string(i)),
                 user_data);
      }
    });
    return status;
  }
  zeb::ConnectionMetadata connection_metadata(const char* ref, void* entry) override {
    answer("metadata", ref, entry, std::string());
    zeb::ConnectionMetadata metadata = BaseTransport::connection_metadata(ref, entry);
    if (std::strcmp(ref, "unhealthy") == 0) metadata.healthy(false);
    return metadata;
  }
  int free_msg(zeb::Msg* msg) override {
    probe().record({"free_msg", get_id(), "", "", "", "", "", "", std::this_thread::get_id()});
    return BaseTransport::free_msg(msg);
  }

 private:
  zeb::Status answer(const char* operation, const char* ref, void* entry, std::string data) {
    probe().record({operation, get_id(), ref, std::move(data), zeb_get_plane_id(entry),
                    zeb_get_transport_addr(entry), zeb_get_transport_scheme(entry),
                    zeb_get_options(entry), std::this_thread::get_id()});
    zeb::log_debug(log_, "%s %s", operation, ref);
    if (std::strcmp(ref, "throw") == 0) throw std::runtime_error("fake transport failure");
    if (std::strncmp(ref, "status/", 7) == 0) return std::atoi(ref + 7);
    return zeb::kOk;
  }

  void* log_;
  std::mutex deliveries_mutex_;
  std::vector<std::thread> deliveries_;
};

}  // namespace

extern "C" {

zebtest::FakeProbe* fake_transport_probe() { return &probe(); }

zeb::Transport* init_transport(int id, void* log) {
#if defined(FAKE_INIT_THROWS)
  (void)id;
  (void)log;
  throw std::runtime_error("fake init refuses");
#elif defined(FAKE_INIT_RETURNS_NULL)
  (void)id;
  (void)log;
  return nullptr;
#else
  return new FakeTransport(id, log);
#endif
}

#ifndef FAKE_OMIT_GET_VERSION
const char* get_version() {
  return " { \"ext_name\":\"fake\", \"zeb_int_ver\":1, \"ext_ver\":[1,0,0,0] }";
}
#endif

int cleanup_transport(zeb::Transport* transport) {
  delete transport;
  return 1;
}

}  // extern "C"
