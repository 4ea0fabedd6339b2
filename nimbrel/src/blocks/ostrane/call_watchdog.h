#pragma once
// Bounds the blocking calls of the queue thread. Before a call that waits on
// the service (opening a stream, one exchange, closing a stream) the thread
// arms the watchdog with a way to cancel that call; when the call has not
// returned by the deadline, the watchdog's own thread cancels it, so the
// blocked call returns. A stop cancels the armed call at once and, while the
// hold lasts, every call armed later as soon as it is armed.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace ostrane {

class CallWatchdog {
 public:
  using Cancel = std::function<void()>;

  CallWatchdog();
  // Joins the watchdog thread; an armed call is not cancelled.
  ~CallWatchdog();
  CallWatchdog(const CallWatchdog&) = delete;
  CallWatchdog& operator=(const CallWatchdog&) = delete;

  // One call at a time: arming replaces what was armed before.
  void arm(Cancel cancel, std::chrono::milliseconds timeout);
  // Forgets the armed call. True when it was cancelled (time-out or hold)
  // while armed. Once this returns, no cancel of it runs any more.
  bool disarm();
  // Cancels the armed call now, and every later one when it is armed.
  void cancel_and_hold();
  // Calls armed from now on run until their deadline again.
  void release_hold();

 private:
  void run();
  void cancel_locked();

  std::mutex mutex_;
  std::condition_variable changed_;
  Cancel cancel_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool fired_ = false;
  bool holding_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace ostrane
