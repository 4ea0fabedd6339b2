/*
 * Runs the one thread that drains the lanes. drain() waits for work, then guarded_cycle() makes a
 * pass with run_pass() and has after_pass() turn what it found into a Next, which says whether to
 * pass again now, at a given time or on a wake-up. mutex_ guards just the flags wake_ and
 * retry_all_ and is released during a pass, so sends and back-off sleeps never hold up a caller of
 * wake(). Lanes must all be added before start(), because the thread reads the lane list without
 * the lock.
 */
#include "util/forwarder/forwarder.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace nimbrel {

// ---- lanes -------------------------------------------------------------------

ForwarderLane::ForwarderLane(DiskBackedQueue& queue, vtr::BackoffPolicy::Limits window,
                             int pop_retries)
    : queue_(queue), window_(window), pop_retries_(pop_retries) {}

ForwarderLane::~ForwarderLane() = default;

// The default counts the record as finished, so forward() pops it.
bool ForwarderLane::split(char* /*record*/, size_t /*length*/) { return true; }

bool ForwarderLane::on_empty() { return false; }

void ForwarderLane::on_retry() {}

void ForwarderLane::on_popped(size_t /*bytes*/) {}

// ---- control -------------------------------------------------------------------

Forwarder::Forwarder(const vtlog::LogHandle& log, ConnBackoff& backoff, Hooks hooks,
                     vtr::metrics::Labels metric_labels)
    : log_(log),
      backoff_(backoff),
      hooks_(std::move(hooks)),
      metric_labels_(std::move(metric_labels)) {}

Forwarder::~Forwarder() {
  health_reason_.reset();
  // Joining a thread can throw, and an exception leaving a destructor would end the process.
  try {
    stop();
  } catch (...) {
  }
}

void Forwarder::add_lane(ForwarderLane& lane, const vtr::metrics::Labels& lane_labels) {
  vtr::metrics::Labels labels;
  // Lane labels alone must not expose anything: LaneMetrics registers whenever its labels are
  // non-empty, so they are added only to a forwarder that has labels itself.
  if (!metric_labels_.empty()) {
    labels = metric_labels_;
    labels.insert(labels.end(), lane_labels.begin(), lane_labels.end());
  }
  // Held by pointer so that the address survives growth of the vector; the lane and the registered
  // callbacks both keep it.
  lane_metrics_.push_back(std::make_unique<LaneMetrics>(labels, lane.queue_, stall_));
  lane.metrics_ = lane_metrics_.back().get();
  lanes_.push_back(&lane);
}

void Forwarder::start(bool pass_now) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Keeps a wake() that came before the start.
    wake_ = wake_ || pass_now;
  }
  const auto block = std::find_if(metric_labels_.begin(), metric_labels_.end(),
                                  [](const auto& label) { return label.first == "block"; });
  if (block != metric_labels_.end()) {
    health_reason_ = vtr::metrics::HealthReasons::instance().add(
        block->second, [this] { return health_reason(); });
  }
  thread_ = std::thread([this] { drain(); });
}

std::string Forwarder::health_reason() const {
  std::string reason;
  for (const auto& lane : lane_metrics_) {
    const std::string text = lane->health_reason();
    if (text.empty()) continue;
    if (!reason.empty()) reason += "; ";
    reason += text;
  }
  // Used when no lane has words of its own, for instance once a failed lane's window has run out
  // but no later pass has succeeded.
  if (reason.empty() && !healthy_) reason = "uploads failing";
  return reason;
}

void Forwarder::wake() {
  std::lock_guard<std::mutex> lock(mutex_);
  wake_ = true;
  cond_.notify_one();
}

void Forwarder::try_now() {
  // A thread in the back-off sleep is not waiting on cond_, so the notification in wake() alone
  // would not reach it.
  backoff_.cut_short();
  wake();
}

void Forwarder::interrupt() {
  // The interrupt latches: a sleep that starts later returns at once too.
  backoff_.interrupt_backoff();
  // No flag changes here, but a waiter holds the mutex from its check of stopping() until it
  // blocks. Taking the mutex keeps the notification from falling in between and being lost.
  std::lock_guard<std::mutex> lock(mutex_);
  cond_.notify_all();
}

void Forwarder::stop() {
  // A second caller blocks until the first has joined. Not for use on the forwarder's own thread,
  // which cannot join itself.
  std::call_once(stopped_, [this] {
    stop_requested_ = true;
    interrupt();
    if (thread_.joinable()) thread_.join();
  });
}

bool Forwarder::stopping() const {
  return stop_requested_ || (hooks_.quitting && hooks_.quitting());
}

SendOutcome Forwarder::retry(ForwarderLane& lane, const std::function<SendOutcome()>& attempt) {
  for (;;) {
    sleep_backoff();
    if (stopping()) return SendOutcome::kRetry;
    const SendOutcome outcome = attempt();
    // Once stopping, even a successful attempt is reported as kRetry, and health and the back-off
    // stay as they were.
    if (stopping()) return SendOutcome::kRetry;
    healthy_ = outcome != SendOutcome::kRetry;
    if (outcome != SendOutcome::kRetry) {
      backoff_.reset_backoff();
      return outcome;
    }
    lane.on_retry();
    backoff_.update_backoff();
  }
}

// ---- the thread -------------------------------------------------------------------

// A lane owner's started hook may give the thread a name of its own.
void Forwarder::drain() {
  pthread_setname_np(pthread_self(), "vt-fwd");
  call_hook([this] {
    if (hooks_.started) hooks_.started();
  });
  Next next;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping()) {
    wait_for_work(lock, next.pass_at);
    if (stopping()) break;
    // A wake() from now on asks for another pass.
    wake_ = false;
    // Read and cleared in one step, so the request to close the windows holds for one pass.
    const bool retry_all = std::exchange(retry_all_, false);
    lock.unlock();
    next = guarded_cycle(retry_all);
    lock.lock();
    // Combined rather than assigned: a wake() during the unlocked pass has already set the flag,
    // and overwriting it could leave a new record waiting.
    wake_ = wake_ || next.pass_now;
    retry_all_ = retry_all_ || next.retry_all;
  }
}

void Forwarder::wait_for_work(std::unique_lock<std::mutex>& lock,
                              std::optional<Clock::time_point> until) {
  // stopping() runs the `quitting` hook with mutex_ held, so that hook must not call wake(),
  // try_now() or interrupt(), which lock the same mutex.
  const auto ready = [this] { return wake_ || stopping(); };
  if (until) {
    cond_.wait_until(lock, *until, ready);
  } else {
    cond_.wait(lock, ready);
  }
}

Forwarder::Next Forwarder::guarded_cycle(bool retry_all) {
  std::string failure;
  try {
    const Pass pass = run_pass(retry_all);
    // A pass cut short is not judged. Stopped before its first lane it would still have all_empty
    // set, and after_pass() would run `drained` with records possibly queued.
    if (stopping()) return Next{};
    return after_pass(pass);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  healthy_ = false;
  call_hook([&] {
    if (hooks_.failed) hooks_.failed(failure.c_str());
  });
  return sleep_stall_backoff();
}

// Wraps `started` and `failed`, whose exceptions are swallowed. `drained` and `stalled` are called
// directly, so theirs end up in guarded_cycle() as a failed pass.
template <typename Hook>
void Forwarder::call_hook(const Hook& hook) noexcept {
  try {
    hook();
  } catch (...) {
  }
}

Forwarder::Pass Forwarder::run_pass(bool retry_all) {
  Pass pass;
  for (ForwarderLane* lane : lanes_) {
    if (stopping()) break;
    if (retry_all) close_window(*lane);
    // A waiting lane lowers health but is not counted as attempted, so a pass that finds only open
    // windows does not sleep the stall back-off.
    if (lane->window_.waiting()) {
      pass.all_empty = false;
      pass.one_failed = true;
      continue;
    }
    char* data = nullptr;
    const size_t length = lane->queue_.peek(&data);
    if (length == 0) {
      if (lane->on_empty()) {
        pass.all_empty = false;
        pass.progress = true;
      }
      continue;
    }
    pass.all_empty = false;
    // Takes ownership before the send, so the buffer is freed even if the lane throws.
    const std::unique_ptr<char, decltype(&std::free)> record(data, &std::free);
    forward(*lane, record.get(), length, pass);
  }
  return pass;
}

SendOutcome Forwarder::timed_send(ForwarderLane& lane, char* record, size_t length, bool again) {
  const auto started = std::chrono::steady_clock::now();
  const SendOutcome outcome = lane.send(record, length, again);
  lane.metrics_->sent(outcome, length, std::chrono::steady_clock::now() - started);
  return outcome;
}

void Forwarder::open_window(ForwarderLane& lane) {
  // The policy's window decides when the lane is tried; the copy in the metrics lets other threads
  // read the delay.
  lane.metrics_->window().begin(lane.window_.fail());
}

void Forwarder::close_window(ForwarderLane& lane) {
  lane.window_.reset();
  lane.metrics_->window().end();
}

void Forwarder::sleep_backoff() {
  stall_.begin(std::chrono::milliseconds(backoff_.delay_ms()));
  backoff_.do_backoff();
  stall_.end();
}

void Forwarder::forward(ForwarderLane& lane, char* record, size_t length, Pass& pass) {
  // Cleared before the send and set again only on kRetry, so after a send that throws the next
  // attempt is not marked as a repeat.
  const bool again = std::exchange(lane.retrying_, false);
  switch (timed_send(lane, record, length, again)) {
    case SendOutcome::kDone:
      got_through(lane, pass);
      pop(lane);
      return;
    case SendOutcome::kSplit:
      // Comes before split(), so that a split using retry() starts from a reset back-off.
      got_through(lane, pass);
      if (lane.split(record, length)) pop(lane);
      return;
    case SendOutcome::kDrop:
      // Not counted as attempted: one lane dropping and another giving kRetry leaves 1 attempted
      // and 0 succeeded, which still counts as a stall.
      pass.progress = true;
      pop(lane);
      return;
    case SendOutcome::kRetry:
      ++pass.attempted;
      pass.one_failed = true;
      if (stopping()) return;
      lane.retrying_ = true;
      lane.on_retry();
      open_window(lane);
      return;
  }
}

void Forwarder::got_through(ForwarderLane& lane, Pass& pass) {
  ++pass.attempted;
  ++pass.succeeded;
  pass.progress = true;
  backoff_.reset_backoff();
  close_window(lane);
}

void Forwarder::pop(ForwarderLane& lane) {
  size_t popped = lane.queue_.pop();
  // A pop of 0 bytes is a failure. With pop_retries_ at 2 there are at most three pops.
  for (int attempt = 1; popped == 0 && attempt <= lane.pop_retries_; ++attempt) {
    vtlog::log_warn(log_, "Unable to pop the data, trying again");
    if (attempt == lane.pop_retries_) vtlog::log_error(log_, "Failed to pop disk queue data");
    popped = lane.queue_.pop();
  }
  lane.on_popped(popped);
}

Forwarder::Next Forwarder::after_pass(const Pass& pass) {
  healthy_ = !pass.one_failed;
  if (pass.all_empty) {
    backoff_.reset_backoff();
    if (hooks_.drained) hooks_.drained();
    return Next{};
  }
  // Two lanes both giving kRetry make 2 attempted and 0 succeeded, so the thread sleeps; had one
  // got through, the other would just wait in its window.
  if (pass.attempted > 0 && pass.succeeded == 0 && (!hooks_.stalled || hooks_.stalled())) {
    Next next = sleep_stall_backoff();
    next.retry_all = true;
    return next;
  }
  // With every lane that has work inside its window, the thread sleeps until
  // the first window closes, or a wake().
  Next next;
  if (!pass.progress) next.pass_at = earliest_window_end();
  // With no progress and no window open, as when `stalled` declines for a lane with zero limits,
  // there is no time to wait for and the next pass is immediate.
  next.pass_now = !next.pass_at;
  return next;
}

Forwarder::Next Forwarder::sleep_stall_backoff() {
  // Updated before the sleep, so this failure already counts in the delay; retry() sleeps first
  // and updates after a failed attempt.
  backoff_.update_backoff();
  sleep_backoff();
  Next next;
  next.pass_now = true;
  return next;
}

std::optional<Forwarder::Clock::time_point> Forwarder::earliest_window_end() const {
  std::optional<Clock::time_point> earliest;
  for (const ForwarderLane* lane : lanes_) {
    if (!lane->window_.waiting()) continue;
    const Clock::time_point end = lane->window_.ends_at();
    if (!earliest || end < *earliest) earliest = end;
  }
  return earliest;
}

}  // namespace nimbrel
