/*
 * Turns a maximum in whole seconds into the policy's limits and reads its delay back in seconds;
 * the policy member holds all the state.
 */
#include "backoff.h"

#include <algorithm>
#include <utility>

namespace {

constexpr time_t kFirstWindowSeconds = 2;

}  // namespace

vtr::BackoffPolicy::Limits Backoff::limits(time_t max_backoff) {
  // As many seconds as the policy's milliseconds can hold, at most.
  const auto most =
      std::chrono::duration_cast<std::chrono::seconds>(vtr::BackoffPolicy::Duration::max());
  const std::chrono::seconds cap(std::clamp<time_t>(max_backoff, 1, most.count()));
  // With a maximum of 1 the first window is 1 s, not 2.
  const std::chrono::seconds first = std::min(std::chrono::seconds(kFirstWindowSeconds), cap);
  return {first, vtr::BackoffPolicy::Duration::max(), cap};
}

Backoff::Backoff(time_t max_backoff, TimeSource now)
    : policy_(limits(max_backoff), std::move(now)) {}

time_t Backoff::current() const {
  const auto delay = std::chrono::duration_cast<std::chrono::seconds>(policy_.delay());
  // A delay under one second also reads as 1.
  return delay.count() == 0 ? 1 : static_cast<time_t>(delay.count());
}
