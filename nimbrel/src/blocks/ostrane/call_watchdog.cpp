#include "call_watchdog.h"

#include <pthread.h>

#include <utility>

namespace ostrane {

CallWatchdog::CallWatchdog() {
  thread_ = std::thread([this] { run(); });
}

CallWatchdog::~CallWatchdog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  thread_.join();
}

void CallWatchdog::arm(Cancel cancel, std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(mutex_);
  cancel_ = std::move(cancel);
  fired_ = false;
  deadline_ = std::chrono::steady_clock::now() + timeout;
  if (holding_) cancel_locked();
  changed_.notify_all();
}

bool CallWatchdog::disarm() {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool fired = fired_;
  cancel_ = nullptr;
  deadline_.reset();
  fired_ = false;
  return fired;
}

void CallWatchdog::cancel_and_hold() {
  std::lock_guard<std::mutex> lock(mutex_);
  holding_ = true;
  cancel_locked();
}

void CallWatchdog::release_hold() {
  std::lock_guard<std::mutex> lock(mutex_);
  holding_ = false;
}

// The cancel runs under the lock, so a disarm that returns has seen it
// finish. Cancelling must not wait for the queue thread.
void CallWatchdog::cancel_locked() {
  if (!cancel_) return;
  try {
    cancel_();
  } catch (...) {
    // Nothing may leave the watchdog thread; the call then runs to its end.
  }
  cancel_ = nullptr;
  deadline_.reset();
  fired_ = true;
}

void CallWatchdog::run() {
  pthread_setname_np(pthread_self(), "vt-watchdog");
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (!deadline_) {
      changed_.wait(lock);
      continue;
    }
    const auto deadline = *deadline_;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && deadline_ &&
        *deadline_ <= std::chrono::steady_clock::now()) {
      cancel_locked();
    }
  }
}

}  // namespace ostrane
