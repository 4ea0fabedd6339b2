// Probe plug-in: uses each utility of the host program through its header
// only, as the cloud block plug-ins do. Its code is bound from the host when
// the probe is loaded and called.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "util/ConnBackoff/conn_backoff.h"
#include "util/DiskBackedQueue/disk_backed_queue.h"
#include "util/timer/ITimer.h"

namespace {

// A back-off of the plug-in's own: needs the class's type information and
// virtual table from the host.
class CountingBackoff : public ConnBackoff {
 public:
  void do_backoff() override {
    ++sleeps;
    ConnBackoff::do_backoff();
  }
  int sleeps = 0;
};

std::string check_queue(const std::string& directory) {
  DiskBackedQueue queue(directory, 4096);
  const char payload[] = "probe record";
  const size_t length = sizeof payload - 1;
  if (queue.push(payload, length) != length + 16) return "push failed";
  if (queue.get_size() != length + 16 || queue.get_max() != 4096) return "wrong size";
  char* out = nullptr;
  if (queue.peek(&out) != length || std::memcmp(out, payload, length) != 0) return "peek failed";
  std::free(out);
  if (queue.pop() != length + 16 || queue.get_size() != 0) return "pop failed";
  return "";
}

std::string check_backoff() {
  CountingBackoff backoff;
  backoff.update_backoff();
  backoff.reset_backoff();
  backoff.do_backoff();  // 0: returns at once
  backoff.update_backoff();
  backoff.interrupt_backoff();
  backoff.update_and_do_backoff();  // interrupted: returns at once
  if (backoff.sleeps != 2) return "back-off did not dispatch to the plug-in's override";
  return "";
}

std::string check_timer() {
  std::mutex mutex;
  std::condition_variable ticked;
  bool fired = false;
  qel::FDTimer timer(std::chrono::seconds(1));
  qel::ITimer& as_interface = timer;
  as_interface.set_callback([&] {
    std::lock_guard<std::mutex> lock(mutex);
    fired = true;
    ticked.notify_all();
  });
  as_interface.start();
  {
    std::unique_lock<std::mutex> lock(mutex);
    if (!ticked.wait_for(lock, std::chrono::seconds(20), [&] { return fired; })) {
      return "timer never fired";
    }
  }
  timer.stop();
  return "";
}

}  // namespace

// Runs every check; writes "ok" or the first fault into `report`. Returns 1
// when all passed.
extern "C" int utils_probe_run(const char* directory, char* report, size_t report_size) {
  std::string fault;
  try {
    fault = check_queue(directory);
    if (fault.empty()) fault = check_backoff();
    if (fault.empty()) fault = check_timer();
  } catch (const std::exception& e) {
    fault = std::string("exception: ") + e.what();
  }
  const std::string text = fault.empty() ? "ok" : fault;
  std::strncpy(report, text.c_str(), report_size - 1);
  report[report_size - 1] = '\0';
  return fault.empty() ? 1 : 0;
}
