#pragma once
// vtr::BackoffPolicy: the one rule by which the gateway spaces attempts
// after failures. It never sleeps and holds no lock: a caller asks how long
// to wait (delay) or whether the window after the last failure is still open
// (waiting, ends_at), and waits in its own way, so that its stop can end the
// wait at once.
//
// After a reset there is no delay. The first failure sets it to `first`;
// each further failure doubles it while it is at most `last_doubling`, and
// never past `cap`. Every failure opens a window of the new delay, counted
// from that failure. The clock is a steady one, injected for tests.

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

namespace vtr {

class BackoffPolicy {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = std::chrono::milliseconds;
  using TimeSource = std::function<Clock::time_point()>;

  struct Limits {
    Duration first;
    Duration last_doubling;
    Duration cap = Duration::max();
  };

  explicit BackoffPolicy(Limits limits, TimeSource now = &Clock::now)
      : limits_(sane(limits)), now_(std::move(now)) {}

  // Forgets the failures: no delay, no open window.
  void reset() {
    delay_ = Duration::zero();
    window_open_ = false;
  }

  // A failure now: the delay grows and its window starts now. Returns the
  // new delay.
  Duration fail() {
    delay_ = next_delay();
    failed_at_ = now_();
    window_open_ = true;
    return delay_;
  }

  // The delay of the last failure; zero after a reset.
  Duration delay() const { return delay_; }
  // True while the window of the last failure is open.
  bool waiting() const { return window_open_ && now_() < ends_at(); }
  // When the window of the last failure closes.
  Clock::time_point ends_at() const { return failed_at_ + delay_; }

 private:
  static Limits sane(Limits limits) {
    limits.first = std::max(limits.first, Duration::zero());
    limits.cap = std::max(limits.cap, limits.first);
    return limits;
  }

  Duration next_delay() const {
    if (delay_ == Duration::zero()) return limits_.first;
    if (delay_ > limits_.last_doubling) return delay_;
    if (delay_ > limits_.cap / 2) return limits_.cap;
    return std::min(limits_.cap, delay_ * 2);
  }

  Limits limits_;
  TimeSource now_;
  Duration delay_{0};
  Clock::time_point failed_at_{};
  bool window_open_ = false;
};

}  // namespace vtr
