#pragma once
// Periodic timer whose callback runs on a thread of the timer's own.
//
// Declared for the plug-ins; implemented and exported by the host program.

#include <sys/timerfd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace qel {

class ITimer {
 public:
  virtual ~ITimer() = 0;
  virtual void set_callback(const std::function<void()>& fn) = 0;
  virtual void start() = 0;
};

// A timer descriptor on the real-time clock, armed with a period of whole
// seconds (a period of 0 never fires), and an event descriptor that asks the
// timer's thread to stop.
//
// The callback runs once per expiry; expiries that pile up while it runs are
// folded into one call. An exception that escapes the callback is logged
// under "vantrel" and ends the ticking. `stop` may be called from the
// callback itself: the thread then ends once the callback returns, and a
// later `stop` (or the destructor) on another thread releases the timer.
class FDTimer : public ITimer {
 public:
  // Throws std::system_error when a descriptor cannot be created.
  explicit FDTimer(std::chrono::seconds period);
  // Stops the timer; swallows what stop throws.
  ~FDTimer() override;

  // Call before start.
  void set_callback(const std::function<void()>& fn) override;
  // Starts the thread, then arms the timer. Throws std::system_error when
  // arming fails (the thread is then ended by stop), and std::logic_error
  // when the timer was started or stopped before.
  void start() override;
  // Ends the thread and closes the descriptors. Throws std::system_error
  // when signalling the thread or closing a descriptor failed. Later calls
  // do nothing.
  void stop();

  FDTimer(const FDTimer&) = delete;
  FDTimer& operator=(const FDTimer&) = delete;

 private:
  void run_handler_loop();
  void run_callback();
  // Sets the stop flag and signals the event descriptor; 0, or the error
  // number of a failed signal.
  int request_stop();
  bool on_handler_thread() const;

  itimerspec timer_spec;
  int timer_fd;
  int stop_fd;
  // How long the thread waits before it looks at the stop flag by itself.
  int stop_check_ms;
  std::future<void> handler_future;
  std::function<void()> callback;

  std::thread handler_thread;
  std::atomic<bool> stop_requested{false};
  // Serialises start and stop on the owner's side; never taken by the
  // timer's thread. `released`: the descriptors are closed.
  std::mutex lifecycle_mutex;
  bool started = false;
  bool released = false;
  void* log;  // logging handle of "vantrel"
};

}  // namespace qel
