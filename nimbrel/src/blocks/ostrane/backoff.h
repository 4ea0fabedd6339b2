#pragma once
// Spacing of one Ostrane topic's stream attempts. It never sleeps: the queue
// thread asks is_on() and skips the topic while its window is open, and asks
// ends_at() to know how long it may wait when no topic can make progress.
//
// Windows grow 2, 4, 8 ... up to the maximum, each counted from the failure
// that opened it (update() stamps the clock every time, also at the cap).
// The clock is a steady one, so a step of the wall clock cannot open or close
// a window.

#include <chrono>
#include <ctime>
#include <functional>

class Backoff {
 public:
  using Clock = std::chrono::steady_clock;
  using TimeSource = std::function<Clock::time_point()>;

  // `max_backoff` in seconds, at least 1. `now` is for tests.
  explicit Backoff(time_t max_backoff, TimeSource now = &Clock::now);

  // Closes the window; the next update() opens one of twice the initial
  // length again.
  void reset();
  // A failure now: the window doubles (up to the maximum) and starts now.
  void update();
  // True while the window of the last failure is open; false after a reset
  // (also right after construction).
  bool is_on() const;
  // When the current window closes.
  Clock::time_point ends_at() const;
  // Current window length in seconds.
  time_t current() const { return m_current_backoff; }

 private:
  TimeSource m_now;
  Clock::time_point m_last_attempt;
  time_t m_max_backoff;
  time_t m_current_backoff;
  time_t m_initial_backoff = 1;
  bool m_window_open = false;
};
