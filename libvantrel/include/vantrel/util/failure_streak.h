#pragma once
// vtr::FailureStreak: tells when a line about a run of repeated failures (a
// broker that cannot be reached, subscriptions that keep failing) is due.
// The first failure of a run at once; then at most one line every
// `interval`, with the number of failures since the last line; and, at the
// first success after failures, how many there were and how long the run
// lasted. A run may also begin before its first failure (a connection lost:
// the outage starts then, not at the first failed attempt to come back).
// Safe from several threads.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace vtr {

class FailureStreak {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::seconds kDefaultInterval{60};

  struct Due {
    bool first;                // the first line of the run
    std::uint64_t since_last;  // failures since the last line, this one included
    std::uint64_t failures;    // failures of the run
    Clock::duration lasted;    // since the run began
  };
  struct Ended {
    std::uint64_t failures;  // failures of the run
    Clock::duration lasted;  // from its beginning to the success
  };

  explicit FailureStreak(Clock::duration interval = kDefaultInterval) : interval_(interval) {}

  // A run begins now, unless one runs already.
  void begin(Clock::time_point now = Clock::now()) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) start(now);
  }

  // Records one failure; a line is due when this returns a value.
  std::optional<Due> failed(Clock::time_point now = Clock::now()) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) start(now);
    ++failures_;
    ++since_last_;
    if (reported_ && now - last_line_ < interval_) return std::nullopt;
    const Due due{!reported_, since_last_, failures_, now - began_};
    reported_ = true;
    last_line_ = now;
    since_last_ = 0;
    return due;
  }

  // Ends the run; what it was, when one ran.
  std::optional<Ended> succeeded(Clock::time_point now = Clock::now()) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return std::nullopt;
    running_ = false;
    return Ended{failures_, now - began_};
  }

 private:
  void start(Clock::time_point now) {
    running_ = true;
    reported_ = false;
    began_ = now;
    failures_ = 0;
    since_last_ = 0;
  }

  const Clock::duration interval_;
  std::mutex mutex_;
  bool running_ = false;
  bool reported_ = false;
  Clock::time_point began_;
  Clock::time_point last_line_;
  std::uint64_t failures_ = 0;
  std::uint64_t since_last_ = 0;
};

// A duration for a log line, rounded down to its two largest units: "850 ms",
// "12 s", "3 min 4 s", "2 h 5 min", "3 d 4 h".
inline std::string describe_duration(std::chrono::steady_clock::duration duration) {
  using std::chrono::duration_cast;
  const auto ms = duration_cast<std::chrono::milliseconds>(duration).count();
  if (ms < 0) return "0 ms";
  if (ms < 1000) return std::to_string(ms) + " ms";
  const long long s = ms / 1000;
  const auto two = [](long long big, const char* big_unit, long long small,
                      const char* small_unit) {
    std::string text = std::to_string(big) + " " + big_unit;
    if (small > 0) text += " " + std::to_string(small) + " " + small_unit;
    return text;
  };
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return two(s / 60, "min", s % 60, "s");
  if (s < 86400) return two(s / 3600, "h", s % 3600 / 60, "min");
  return two(s / 86400, "d", s % 86400 / 3600, "h");
}

// "1 failed attempt", "3 failed attempts": a count and its noun, for a log
// line.
inline std::string count_of(std::uint64_t count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

}  // namespace vtr
