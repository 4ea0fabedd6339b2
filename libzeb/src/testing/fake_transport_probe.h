#pragma once
// What a fake transport plug-in records, shared between the plug-in and the
// tests. The plug-in exports `fake_transport_probe()`; a test reaches it by
// opening the already loaded library (see zeb_test_support.h).

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zebtest {

// One call into a transport, with what the transport read from the entry
// through the accessors.
struct FakeCall {
  std::string operation;  // "get", "set", "pub", "sub", "metadata", "free_msg"
  int transport_id = -1;
  std::string ref;
  std::string data;
  std::string plane_id;
  std::string transport_addr;
  std::string scheme;
  std::string options;
  std::thread::id thread;
};

struct FakeProbe {
  std::mutex mutex;
  std::vector<FakeCall> calls;
  // Threads that delivered subscription messages.
  std::vector<std::thread::id> delivery_threads;
  int created = 0;
  int destroyed = 0;

  void record(FakeCall call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<FakeCall> calls_of(const std::string& operation) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<FakeCall> found;
    for (const FakeCall& call : calls) {
      if (call.operation == operation) found.push_back(call);
    }
    return found;
  }
};

using fake_probe_fcn = FakeProbe* (*)();

// Messages a subscription delivers, each on the transport's delivery thread.
constexpr int kFakeDeliveriesPerSub = 3;

}  // namespace zebtest
