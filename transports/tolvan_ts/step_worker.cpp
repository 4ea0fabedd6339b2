/*
 * Passes steps to a thread through a single slot in State, with one mutex and one condition
 * variable serving both directions. run() fills the slot and waits, while loop() executes the step
 * unlocked and posts its result. retire() lets the loop fall through to the clean-up and then to
 * finished, which join_until() and the destructor test before joining.
 */
#include "step_worker.h"

#include <pthread.h>

#include <utility>

namespace tolvan_ts {

StepWorker::StepWorker() : state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_] { loop(state); });
}

StepWorker::~StepWorker() {
  retire();
  if (!thread_.joinable()) return;
  bool finished;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    finished = state_->finished;
  }
  // The thread holds the state it needs, so letting a busy one go is safe.
  if (finished) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void StepWorker::loop(const std::shared_ptr<State>& state) {
  pthread_setname_np(pthread_self(), "vt-step");
  std::unique_lock<std::mutex> lock(state->mutex);
  for (;;) {
    state->changed.wait(lock, [&] { return state->has_step || state->retired; });
    // A pending step wins over retirement: if both flags are set, the step still runs and the loop
    // ends on the next pass.
    if (!state->has_step) break;
    Step step = std::move(state->step);
    const int failure_status = state->failure_status;
    lock.unlock();
    StepResult result;
    try {
      result = step();
    } catch (...) {
      result = StepResult{failure_status, std::nullopt};
    }
    // Frees whatever the step captured before the result is published, and without holding the
    // mutex.
    step = nullptr;
    lock.lock();
    state->has_step = false;
    state->result = std::move(result);
    state->changed.notify_all();
  }
  CleanUp clean_up = std::move(state->clean_up);
  lock.unlock();
  if (clean_up) {
    try {
      clean_up();
    } catch (...) {
    }
    clean_up = nullptr;
  }
  lock.lock();
  state->finished = true;
  state->changed.notify_all();
}

std::optional<StepResult> StepWorker::run(Step step, Clock::time_point deadline, int failure_status,
                                          const InterruptSignal& interrupt) {
  // Declared before the lock, so it is destroyed after the unlock, as Wake requires.
  const InterruptSignal::Wake wake(interrupt, state_->mutex, state_->changed);
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->step = std::move(step);
  state_->failure_status = failure_status;
  state_->has_step = true;
  state_->result.reset();
  state_->changed.notify_all();
  state_->changed.wait_until(lock, deadline,
                             [&] { return state_->result.has_value() || interrupt.raised(); });
  // Tests the result, not the interrupt, so a step that finished just as the signal was raised
  // still counts.
  if (!state_->result) return std::nullopt;
  std::optional<StepResult> result = std::move(state_->result);
  state_->result.reset();
  return result;
}

void StepWorker::retire(CleanUp clean_up) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // The first call wins: the destructor's retire() cannot replace a clean-up given earlier.
  if (state_->retired) return;
  state_->retired = true;
  state_->clean_up = std::move(clean_up);
  state_->changed.notify_all();
}

bool StepWorker::join_until(Clock::time_point deadline) {
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!state_->changed.wait_until(lock, deadline, [&] { return state_->finished; })) {
      return false;
    }
  }
  if (thread_.joinable()) thread_.join();
  return true;
}

}  // namespace tolvan_ts
