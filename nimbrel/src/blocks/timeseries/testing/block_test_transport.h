#pragma once
// The probe of the block tests' transport plug-in (block_test_transport.cpp):
// what the block asked of its transports, and the scripts that answer it.

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <zeb/zeb.h>

namespace tstest {

struct TransportProbe {
  struct Subscription {
    std::string topic;
    zeb::sub_callback_t callback;
    void* user;
  };

  std::mutex mutex;
  // Plane options (compact JSON) by scheme, as the requests carried them.
  std::map<std::string, std::string> options;
  std::vector<std::string> sets;
  std::vector<Subscription> subscriptions;
  // Statuses for the next `sub` and `set` calls; then 200.
  std::deque<int> sub_script;
  std::deque<int> set_script;
  // Messages a delivery thread of each transport sends to every subscription
  // until the transport is destroyed (0: no delivery thread).
  int deliver_forever = 0;
  int transports_alive = 0;

  void reset() {
    std::lock_guard<std::mutex> lock(mutex);
    options.clear();
    sets.clear();
    subscriptions.clear();
    sub_script.clear();
    set_script.clear();
    deliver_forever = 0;
  }
};

using transport_probe_fcn = TransportProbe* (*)();

}  // namespace tstest
