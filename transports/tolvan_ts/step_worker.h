#pragma once
// The worker thread of one connection. It runs the connection's steps
// (connect, send, receive) one at a time while the caller waits for each
// result until a deadline. A step that outlives its deadline is abandoned:
// the caller retires the worker, which ends after that step and a last
// clean-up step, and is joined later by its owner. Nothing the worker uses
// belongs to the caller, so a late end touches no freed memory.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <cpprest/ws_msg.h>

#include "interrupt_signal.h"

namespace tolvan_ts {

using Clock = std::chrono::steady_clock;

struct StepResult {
  int status = 0;
  // The message a receive step got.
  std::optional<web::websockets::client::websocket_incoming_message> message;
};

class StepWorker {
 public:
  using Step = std::function<StepResult()>;
  using CleanUp = std::function<void()>;

  // Starts the thread; throws std::system_error when it cannot.
  StepWorker();
  // Retires the worker and joins it if it has ended; a worker still busy
  // is left to end on its own.
  ~StepWorker();
  StepWorker(const StepWorker&) = delete;
  StepWorker& operator=(const StepWorker&) = delete;

  // Runs `step` on the worker and waits for its result until `deadline` or
  // until `interrupt` is raised; nullopt when one of them came first (the
  // step goes on). An exception of the step is a result with
  // `failure_status`. Call only while no other step runs and before retire.
  std::optional<StepResult> run(Step step, Clock::time_point deadline, int failure_status,
                                const InterruptSignal& interrupt);

  // Ends the worker once its current step (if any) and then `clean_up`
  // have run. Exceptions of `clean_up` are dropped.
  void retire(CleanUp clean_up = nullptr);

  // Waits until the thread has ended, or until `deadline`, and joins it
  // when it has. True when joined.
  bool join_until(Clock::time_point deadline);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    Step step;
    bool has_step = false;
    int failure_status = 0;
    std::optional<StepResult> result;
    bool retired = false;
    CleanUp clean_up;
    bool finished = false;
  };

  static void loop(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace tolvan_ts
