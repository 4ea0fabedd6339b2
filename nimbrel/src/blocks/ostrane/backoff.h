#pragma once
// Spacing of one Ostrane topic's stream attempts: windows of 2, 4, 8 ...
// seconds up to the maximum, each counted from the failure that opened it
// (also at the cap), on a steady clock, so a step of the wall clock cannot
// open or close a window. The delays are vtr::BackoffPolicy's, with limits():
// the publisher gives these limits to each topic's lane of its forwarder,
// whose window then spaces the topic's attempts. Backoff is the same window
// counted in seconds.

#include <chrono>
#include <ctime>
#include <functional>

#include <vantrel/util/backoff_policy.h>

class Backoff {
 public:
  using Clock = vtr::BackoffPolicy::Clock;
  using TimeSource = vtr::BackoffPolicy::TimeSource;

  // The windows of a topic for `max_backoff` seconds, at least 1.
  static vtr::BackoffPolicy::Limits limits(time_t max_backoff);

  // `max_backoff` in seconds, at least 1. `now` is for tests.
  explicit Backoff(time_t max_backoff, TimeSource now = &Clock::now);

  // Closes the window; the next update() opens one of twice the initial
  // length again.
  void reset() { policy_.reset(); }
  // A failure now: the window doubles (up to the maximum) and starts now.
  void update() { policy_.fail(); }
  // True while the window of the last failure is open; false after a reset
  // (also right after construction).
  bool is_on() const { return policy_.waiting(); }
  // When the current window closes.
  Clock::time_point ends_at() const { return policy_.ends_at(); }
  // Current window length in seconds; 1 before the first failure.
  time_t current() const;

 private:
  vtr::BackoffPolicy policy_;
};
