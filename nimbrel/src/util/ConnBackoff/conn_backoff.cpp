/*
 * Keeps the current reconnect delay and sleeps it on a condition variable, so that another thread
 * can end the sleep by setting a flag under the mutex.
 */
#include "util/ConnBackoff/conn_backoff.h"

#include <chrono>

ConnBackoff::~ConnBackoff() = default;

void ConnBackoff::do_backoff() {
  // Returns before `cut` is cleared, so a pending cut stays for the next real sleep.
  if (backoff_ms == 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(backoff_ms);
  std::unique_lock<std::mutex> lock(interrupt_mutex);
  // The predicate catches a flag set before the wait began and ignores spurious wakeups.
  interrupt_cond.wait_until(lock, deadline, [this] { return interrupted || cut; });
  cut = false;
}

void ConnBackoff::reset_backoff() {
  policy.reset();
  backoff_ms = 0;
}

void ConnBackoff::update_backoff() {
  if (backoff_ms == 0) policy.reset();
  backoff_ms = static_cast<int32_t>(policy.fail().count());
}

void ConnBackoff::update_and_do_backoff() {
  update_backoff();
  do_backoff();
}

void ConnBackoff::interrupt_backoff() {
  std::lock_guard<std::mutex> lock(interrupt_mutex);
  interrupted = true;
  interrupt_cond.notify_all();
}

void ConnBackoff::cut_short() {
  std::lock_guard<std::mutex> lock(interrupt_mutex);
  cut = true;
  interrupt_cond.notify_all();
}
