/*
 * Keeps one process-wide count of pending work behind a mutex, so that a caller can wait for zero
 * with a deadline.
 */
#include "task_wait.h"

namespace tolvan_ts {

namespace {

struct Pending {
  std::mutex mutex;
  std::condition_variable changed;
  long count = 0;
};

Pending& pending() {
  // Never destroyed: continuations may still end while the process exits.
  static Pending* const instance = new Pending;
  return *instance;
}

}  // namespace

// Call this before handing the work over; otherwise finished() could run first and take the count
// to -1.
void ContinuationCount::started() {
  Pending& state = pending();
  std::lock_guard<std::mutex> lock(state.mutex);
  ++state.count;
}

void ContinuationCount::finished() {
  Pending& state = pending();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (--state.count == 0) state.changed.notify_all();
}

bool ContinuationCount::wait_idle_until(std::chrono::steady_clock::time_point deadline) {
  Pending& state = pending();
  std::unique_lock<std::mutex> lock(state.mutex);
  // Yields the predicate's final value, so reaching zero right at the deadline still returns true.
  return state.changed.wait_until(lock, deadline, [&] { return state.count == 0; });
}

}  // namespace tolvan_ts
