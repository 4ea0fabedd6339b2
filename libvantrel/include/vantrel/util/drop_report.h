#pragma once
// vtr::DropReport: counts dropped items and tells when a line about them is
// due: the first drop at once, then at most one line every `interval`, each
// carrying the number dropped since the last line and the reason of the
// latest drop. A flood of bad input thus costs a few lines, never one per
// item. Cheap while nothing is dropped; safe from several threads.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vtr {

class DropReport {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::seconds kDefaultInterval{10};

  struct Due {
    std::uint64_t dropped;  // since the last line, this drop included
    std::string last_reason;

    // What a line about the drops adds to its own text: nothing for one drop
    // without a reason; else " (<reason>)" for one drop, or " (<n> since the
    // last report[; last: <reason>])" for more.
    std::string summary() const {
      if (dropped <= 1) return last_reason.empty() ? std::string() : " (" + last_reason + ")";
      std::string text = " (" + std::to_string(dropped) + " since the last report";
      if (!last_reason.empty()) text += "; last: " + last_reason;
      return text + ")";
    }
  };

  explicit DropReport(Clock::duration interval = kDefaultInterval) : interval_(interval) {}

  // Records one drop; a line is due when this returns a value.
  std::optional<Due> record(std::string_view reason = {}, Clock::time_point now = Clock::now()) {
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

}  // namespace vtr
