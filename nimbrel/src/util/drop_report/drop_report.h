#pragma once
// Counts dropped items and tells when a warning about them is due: the first
// drop at once, then at most one warning every `interval`, each carrying the
// number dropped since the last warning and the reason of the latest drop.
// Cheap while nothing is dropped; safe from several threads.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class DropReport {
 public:
  using Clock = std::chrono::steady_clock;

  struct Due {
    std::uint64_t dropped;  // since the last warning, this drop included
    std::string last_reason;
  };

  explicit DropReport(Clock::duration interval = std::chrono::seconds(10)) : interval_(interval) {}

  // Records one drop; a warning is due when this returns a value.
  std::optional<Due> record(std::string_view reason, Clock::time_point now = Clock::now()) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++dropped_;
    last_reason_.assign(reason.data(), reason.size());
    if (warned_ && now - last_warning_ < interval_) return std::nullopt;
    warned_ = true;
    last_warning_ = now;
    Due due{dropped_, last_reason_};
    dropped_ = 0;
    return due;
  }

 private:
  const Clock::duration interval_;
  std::mutex mutex_;
  std::uint64_t dropped_ = 0;
  std::string last_reason_;
  bool warned_ = false;
  Clock::time_point last_warning_;
};
