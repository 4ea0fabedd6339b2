#include "util/forwarder/forwarder.h"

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

bool ForwarderLane::split(char* /*record*/, size_t /*length*/) { return true; }

bool ForwarderLane::on_empty() { return false; }

void ForwarderLane::on_retry() {}

void ForwarderLane::on_popped(size_t /*bytes*/) {}

// ---- control -------------------------------------------------------------------

Forwarder::Forwarder(const vtlog::LogHandle& log, ConnBackoff& backoff, Hooks hooks)
    : log_(log), backoff_(backoff), hooks_(std::move(hooks)) {}

Forwarder::~Forwarder() {
  try {
    stop();
  } catch (...) {
  }
}

void Forwarder::add_lane(ForwarderLane& lane) { lanes_.push_back(&lane); }

void Forwarder::start(bool pass_now) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_ = wake_ || pass_now;
  }
  thread_ = std::thread([this] { drain(); });
}

void Forwarder::wake() {
  std::lock_guard<std::mutex> lock(mutex_);
  wake_ = true;
  cond_.notify_one();
}

void Forwarder::try_now() {
  backoff_.cut_short();
  wake();
}

void Forwarder::interrupt() {
  // The interrupt latches: a sleep that starts later returns at once too.
  backoff_.interrupt_backoff();
  std::lock_guard<std::mutex> lock(mutex_);
  cond_.notify_all();
}

void Forwarder::stop() {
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
    backoff_.do_backoff();
    if (stopping()) return SendOutcome::kRetry;
    const SendOutcome outcome = attempt();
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

void Forwarder::drain() {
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
    const bool retry_all = std::exchange(retry_all_, false);
    lock.unlock();
    next = guarded_cycle(retry_all);
    lock.lock();
    wake_ = wake_ || next.pass_now;
    retry_all_ = retry_all_ || next.retry_all;
  }
}

void Forwarder::wait_for_work(std::unique_lock<std::mutex>& lock,
                              std::optional<Clock::time_point> until) {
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
    if (retry_all) lane->window_.reset();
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
    const std::unique_ptr<char, decltype(&std::free)> record(data, &std::free);
    forward(*lane, record.get(), length, pass);
  }
  return pass;
}

void Forwarder::forward(ForwarderLane& lane, char* record, size_t length, Pass& pass) {
  const bool again = std::exchange(lane.retrying_, false);
  switch (lane.send(record, length, again)) {
    case SendOutcome::kDone:
      got_through(lane, pass);
      pop(lane);
      return;
    case SendOutcome::kSplit:
      got_through(lane, pass);
      if (lane.split(record, length)) pop(lane);
      return;
    case SendOutcome::kDrop:
      pass.progress = true;
      pop(lane);
      return;
    case SendOutcome::kRetry:
      ++pass.attempted;
      pass.one_failed = true;
      if (stopping()) return;
      lane.retrying_ = true;
      lane.on_retry();
      lane.window_.fail();
      return;
  }
}

void Forwarder::got_through(ForwarderLane& lane, Pass& pass) {
  ++pass.attempted;
  ++pass.succeeded;
  pass.progress = true;
  backoff_.reset_backoff();
  lane.window_.reset();
}

void Forwarder::pop(ForwarderLane& lane) {
  size_t popped = lane.queue_.pop();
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
  if (pass.attempted > 0 && pass.succeeded == 0 && (!hooks_.stalled || hooks_.stalled())) {
    Next next = sleep_stall_backoff();
    next.retry_all = true;
    return next;
  }
  // With every lane that has work inside its window, the thread sleeps until
  // the first window closes, or a wake().
  Next next;
  if (!pass.progress) next.pass_at = earliest_window_end();
  next.pass_now = !next.pass_at;
  return next;
}

Forwarder::Next Forwarder::sleep_stall_backoff() {
  backoff_.update_and_do_backoff();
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
