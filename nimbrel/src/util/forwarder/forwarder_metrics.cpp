/*
 * Keeps the figures of each lane and turns them into metrics and health text. The forwarder's
 * thread writes through sent() and through begin() and end() of the back-offs; readers load
 * atomics and compare the stored end with the clock, so a back-off that has run out reads as zero
 * even before end() is called. A lane is held by its own window and by the stall back-off shared
 * between lanes, and the longer of the two is reported. The registered callbacks capture the
 * LaneMetrics object, so it must stay at its address while they are registered.
 */
#include "util/forwarder/forwarder_metrics.h"

#include <algorithm>

namespace nimbrel {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
namespace metrics = vtr::metrics;

int64_t ticks(BackoffInForce::Clock::time_point at) {
  return duration_cast<nanoseconds>(at.time_since_epoch()).count();
}

// The labels past "block" and "type", as words: topic "t": .
std::string lane_prefix(const metrics::Labels& labels) {
  std::string prefix;
  for (const auto& [name, value] : labels) {
    if (name == "block" || name == "type") continue;
    prefix += name + " \"" + value + "\": ";
  }
  return prefix;
}

// For example, 1000 ms gives 1 and 1001 ms gives 2.
std::string seconds_left_text(milliseconds left) {
  // Rounded up: "1 s left" until the window closes.
  const auto seconds = (left.count() + 999) / 1000;
  return "back-off in force, " + std::to_string(seconds) + " s left";
}

}  // namespace

// The two stores are separate, so a reader between them may pair an old value with a new one for a
// single reading.
void BackoffInForce::begin(milliseconds delay) noexcept {
  delay_ms_.store(delay.count(), std::memory_order_relaxed);
  ends_at_ns_.store(ticks(Clock::now() + delay), std::memory_order_relaxed);
}

void BackoffInForce::end() noexcept {
  // An end of 0 reads as already past, which makes left() return zero.
  ends_at_ns_.store(0, std::memory_order_relaxed);
  delay_ms_.store(0, std::memory_order_relaxed);
}

// Gives the whole delay, not the rest of it: 3 s before the end of an 8 s back-off this is 8 s,
// while left() is 3 s.
milliseconds BackoffInForce::delay_now(Clock::time_point now) const noexcept {
  if (left(now) == milliseconds::zero()) return milliseconds::zero();
  return milliseconds(delay_ms_.load(std::memory_order_relaxed));
}

// One nanosecond left gives 1 ms, and 2000001 ns gives 3 ms.
milliseconds BackoffInForce::left(Clock::time_point now) const noexcept {
  const int64_t ends_at = ends_at_ns_.load(std::memory_order_relaxed);
  const int64_t current = ticks(now);
  if (ends_at <= current) return milliseconds::zero();
  // Rounded up, so that a window still open never reads as closed.
  return milliseconds((ends_at - current + 999999) / 1000000);
}

LaneMetrics::LaneMetrics(const metrics::Labels& labels, DiskBackedQueue& queue,
                         const BackoffInForce& stall)
    : queue_(queue), stall_(stall), prefix_(lane_prefix(labels)) {
  // The handles stay default-constructed, and sent() still calls them without a check.
  if (labels.empty()) return;
  metrics::Registry& registry = metrics::Registry::instance();
  uploaded_ = registry.counter(metrics::kBatchesUploaded, labels);
  retried_ = registry.counter(metrics::kBatchesRetried, labels);
  split_ = registry.counter(metrics::kBatchesSplit, labels);
  dropped_ = registry.counter(metrics::kBatchesDropped, labels);
  bytes_ = registry.counter(metrics::kUploadedBytes, labels);
  duration_ = registry.histogram(metrics::kUploadDuration, labels);
  queue_bytes_ = registry.callback(metrics::kQueueBytes, labels,
                                   [this] { return static_cast<double>(queue_.get_size()); });
  queue_records_ = registry.callback(metrics::kQueueRecords, labels, [this] {
    return static_cast<double>(queue_.get_record_count());
  });
  queue_limit_ = registry.callback(metrics::kQueueLimit, labels,
                                   [this] { return static_cast<double>(queue_.get_max()); });
  queue_damaged_spans_ = registry.callback(metrics::kQueueDamagedSpans, labels, [this] {
    return static_cast<double>(queue_.damaged_spans());
  });
  queue_damaged_records_ = registry.callback(metrics::kQueueDamagedRecords, labels, [this] {
    return static_cast<double>(queue_.damaged_records());
  });
  backoff_ = registry.callback(metrics::kBackoff, labels, [this] { return backoff_seconds(); });
}

void LaneMetrics::sent(SendOutcome outcome, size_t bytes,
                       std::chrono::duration<double> took) const noexcept {
  // Timed for every outcome, failed attempts included, whereas bytes count only for kDone and
  // kSplit. A split record adds its full size here, before its parts are sent.
  duration_.observe(took.count());
  switch (outcome) {
    case SendOutcome::kDone:
      uploaded_.add();
      bytes_.add(bytes);
      return;
    case SendOutcome::kSplit:
      split_.add();
      bytes_.add(bytes);
      return;
    case SendOutcome::kDrop:
      dropped_.add();
      return;
    case SendOutcome::kRetry:
      retried_.add();
      return;
  }
}

double LaneMetrics::backoff_seconds() const noexcept {
  const auto now = BackoffInForce::Clock::now();
  // With a 4 s window and a 10 s stall back-off the result is 10.
  const milliseconds delay = std::max(window_.delay_now(now), stall_.delay_now(now));
  return std::chrono::duration<double>(delay).count();
}

std::string LaneMetrics::health_reason() const {
  std::string reason = refusal_reason(queue_.last_refusal());
  const milliseconds left = std::max(window_.left(), stall_.left());
  if (left > milliseconds::zero()) {
    if (!reason.empty()) reason += ", ";
    reason += seconds_left_text(left);
  }
  // The prefix is added only to a real reason, since callers take an empty string to mean that
  // nothing holds the lane back. A full result reads: topic "t": disk queue full, back-off in
  // force, 3 s left.
  return reason.empty() ? reason : prefix_ + reason;
}

const char* refusal_reason(DiskBackedQueue::PushRefusal refusal) {
  switch (refusal) {
    case DiskBackedQueue::PushRefusal::kOverLimit:
      return "disk queue full";
    case DiskBackedQueue::PushRefusal::kOutOfSpace:
      return "out of disk space";
    case DiskBackedQueue::PushRefusal::kWriteFailed:
      return "disk queue write failed";
    case DiskBackedQueue::PushRefusal::kNone:
    case DiskBackedQueue::PushRefusal::kEmpty:
      return "";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

}  // namespace nimbrel
