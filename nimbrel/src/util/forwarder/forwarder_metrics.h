#pragma once
// What a forwarder shows of its lanes: the metrics of each lane (uploads by
// outcome, bytes, upload time, the queue's fill and limit, the damage found in
// its files, the back-off in force) and the words for its block's health page
// (queue full, out of space, back-off in force).
//
// The forwarder's thread records; a scrape or the translator's health loop
// reads. Everything shared between them is atomic, and the scrape-time
// readings of the queue use only its atomic accessors.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <vantrel/metrics/gateway_metrics.h>
#include <vantrel/metrics/metrics.h>

#include "util/DiskBackedQueue/disk_backed_queue.h"
#include "util/forwarder/send_outcome.h"

namespace nimbrel {

// A back-off being waited out: its delay and when it ends.
class BackoffInForce {
 public:
  using Clock = std::chrono::steady_clock;

  void begin(std::chrono::milliseconds delay) noexcept;
  void end() noexcept;
  // The delay while its window is open, else zero.
  std::chrono::milliseconds delay_now(Clock::time_point now = Clock::now()) const noexcept;
  // What is left of the window, zero when closed.
  std::chrono::milliseconds left(Clock::time_point now = Clock::now()) const noexcept;

 private:
  std::atomic<int64_t> ends_at_ns_{0};
  std::atomic<int64_t> delay_ms_{0};
};

class LaneMetrics {
 public:
  // Exposed under `labels`; nothing is exposed when `labels` is empty.
  // `stall` is the forwarder's stall back-off, which holds this lane too.
  LaneMetrics(const vtr::metrics::Labels& labels, DiskBackedQueue& queue,
              const BackoffInForce& stall);

  // One attempt: its outcome, the record's size and how long send() took.
  void sent(SendOutcome outcome, size_t bytes, std::chrono::duration<double> took) const noexcept;

  // The lane's own window.
  BackoffInForce& window() { return window_; }
  // The back-off in force for this lane, in seconds.
  double backoff_seconds() const noexcept;
  // Why the lane holds its block back; "" when it does not.
  std::string health_reason() const;

 private:
  DiskBackedQueue& queue_;
  const BackoffInForce& stall_;
  BackoffInForce window_;
  // The lane's labels past block and type ("topic \"t\": "), for the health
  // page; empty for a block's only lane.
  std::string prefix_;
  vtr::metrics::CounterHandle uploaded_;
  vtr::metrics::CounterHandle retried_;
  vtr::metrics::CounterHandle split_;
  vtr::metrics::CounterHandle dropped_;
  vtr::metrics::CounterHandle bytes_;
  vtr::metrics::HistogramHandle duration_;
  vtr::metrics::Registration queue_bytes_;
  vtr::metrics::Registration queue_records_;
  vtr::metrics::Registration queue_limit_;
  vtr::metrics::Registration queue_damaged_spans_;
  vtr::metrics::Registration queue_damaged_records_;
  vtr::metrics::Registration backoff_;
};

// The words for a refused push; "" for kNone and kEmpty.
const char* refusal_reason(DiskBackedQueue::PushRefusal refusal);

}  // namespace nimbrel
