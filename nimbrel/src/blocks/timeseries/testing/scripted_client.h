#pragma once
// A data-plane client for sender tests: records every `set` and answers
// with scripted statuses (then a default one). It can also hold every `set`
// until it is interrupted, as a transport does with a service that does not
// answer. Thread-safe.

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <zeb/client.h>

#include "test_helpers.h"

namespace tstest {

class ScriptedClient : public zeb::IClient {
 public:
  // A scripted status of kThrow makes that `set` throw.
  static constexpr int kThrow = 1000000;
  // What a `set` gives once the client is interrupted: a retryable status.
  static constexpr int kInterrupted = -12;

  zeb::Status set(const char* node_ref, char* data, std::size_t len) override {
    std::unique_lock<std::mutex> lock(mutex_);
    sets_.emplace_back(data, len);
    refs_.emplace_back(node_ref);
    if (holding_ || interrupted_) {
      ++held_;
      interrupt_cond_.wait(lock, [this] { return interrupted_; });
      --held_;
      return kInterrupted;
    }
    int status = default_status_;
    if (!script_.empty()) {
      status = script_.front();
      script_.pop_front();
    }
    if (status == kThrow) throw std::runtime_error("scripted failure");
    return status;
  }
  zeb::Status get(const char*, zeb::Msg**) override { return -3; }
  zeb::Status pub(const char*, char*, std::size_t) override { return -3; }
  zeb::Status sub(const char*, zeb::sub_callback_t, void*) override { return -3; }
  int free_msg(zeb::Msg*) override { return 1; }
  void interrupt() override {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted_ = true;
    interrupt_cond_.notify_all();
  }

  // Every later `set` waits until the client is interrupted.
  void hold_sets() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = true;
  }
  // As a new client: no longer interrupted, and sets answer at once.
  void resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted_ = false;
    holding_ = false;
  }
  // `set` calls waiting now.
  size_t held_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }

  // Statuses for the next `set` calls, in order.
  void script(std::initializer_list<int> statuses) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.insert(script_.end(), statuses);
  }
  void set_default_status(int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    default_status_ = status;
  }
  std::vector<std::string> sets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sets_;
  }
  std::vector<std::string> refs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refs_;
  }
  size_t set_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sets_.size();
  }
  bool wait_for_sets(size_t count, vttest::Duration timeout = vttest::kDefaultTimeout) const {
    return vttest::wait_until([&] { return set_count() >= count; }, timeout);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sets_;
  std::vector<std::string> refs_;
  std::deque<int> script_;
  int default_status_ = 200;
  std::condition_variable interrupt_cond_;
  bool holding_ = false;
  bool interrupted_ = false;
  size_t held_ = 0;
};

// A record as the MQTT transport delivers it: payload from malloc with a
// terminating NUL, record from new.
inline zeb::_Msg* make_record(const std::string& payload) {
  auto* record = new zeb::_Msg{nullptr, nullptr, nullptr, payload.size()};
  record->data = static_cast<char*>(std::malloc(payload.size() + 1));
  std::memcpy(record->data, payload.c_str(), payload.size() + 1);
  return record;
}

}  // namespace tstest
