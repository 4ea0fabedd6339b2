#pragma once
// Waiting for a task of the websocket library without blocking inside it, so
// that the wait ends as soon as the transport is told to stop.
//
// The wake-up is a continuation that the library's own threads run when the
// task ends; it also observes the task's outcome, so that a task given up
// on never reports its failure as unobserved. The continuation is code of
// this plug-in: while one is pending, the plug-in must stay loaded
// (see ContinuationCount).

#include <pplx/pplxtasks.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "interrupt_signal.h"

namespace tolvan_ts {

// The continuations of this plug-in that the websocket library has not run
// yet, and the clients still being released, over every transport of the
// process.
class ContinuationCount {
 public:
  static void started();
  static void finished();
  // Waits until none is pending or until `deadline`; true when none is.
  static bool wait_idle_until(std::chrono::steady_clock::time_point deadline);
};

namespace detail {

struct Completion {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
};

}  // namespace detail

// Waits until `task` has ended or `interrupt` is raised; true when it has
// ended (its outcome is then read with get()).
template <typename Result>
bool wait_for_task(const pplx::task<Result>& task, const InterruptSignal& interrupt) {
  auto completion = std::make_shared<detail::Completion>();
  ContinuationCount::started();
  try {
    task.then([completion](pplx::task<Result> ended) {
      try {
        ended.wait();
      } catch (...) {
        // Observed here; the waiter reads it again with get().
      }
      {
        std::lock_guard<std::mutex> lock(completion->mutex);
        completion->done = true;
        completion->changed.notify_all();
      }
      ContinuationCount::finished();
    });
  } catch (...) {
    ContinuationCount::finished();
    throw;
  }
  const InterruptSignal::Wake wake(interrupt, completion->mutex, completion->changed);
  std::unique_lock<std::mutex> lock(completion->mutex);
  completion->changed.wait(lock, [&] { return completion->done || interrupt.raised(); });
  return completion->done;
}

}  // namespace tolvan_ts
