#pragma once
// nimbrel::Forwarder: the store-and-forward engine of the cloud blocks. One
// thread drains one or more lanes. A lane is a disk queue, the block's way of
// sending its records, and a window of its own in which it is not tried.
// TIMESERIES has one lane; OSTRANE has one per topic.
//
// A pass offers each lane's oldest record to the lane's send() and acts on
// the outcome (send_outcome.h):
//   kDone   pop the record; the lane's window and the stall back-off reset;
//   kSplit  the same, once the lane's split() has sent the parts (a split cut
//           short by the stop keeps the record);
//   kDrop   pop the record;
//   kRetry  keep the record; on_retry(), then the lane's window opens.
// Pops that fail are tried again `pop_retries` times, with a warning each.
// A lane whose window is open is skipped. After the pass:
//   - every queue empty: the stall back-off resets, `drained` runs and the
//     thread waits for wake();
//   - records were sent and none got through, and `stalled` agrees: the
//     thread sleeps the stall back-off, then tries every lane, windows or not;
//   - otherwise it goes on at once after any progress, or else waits until
//     the first window closes.
// Health: the last pass had no lane failing or waiting in its window.
//
// The stall back-off is a ConnBackoff owned by the caller: its delays come
// from vtr::BackoffPolicy, and its sleep ends at once on interrupt().
// The lanes' windows are vtr::BackoffPolicy windows; a lane without one
// (zero limits) relies on the stall back-off.
//
// Wake-ups: wake() after a push; try_now() cuts the stall back-off short (the
// sleep in progress, or else the next one) and wakes the thread; interrupt()
// ends every wait at once, for an owner whose `quitting` has turned true;
// stop() stops on its own account and joins the thread.
//
// No exception leaves the thread: one that ends a pass goes to `failed`,
// lowers health, and the stall back-off is slept before the next pass.
//
// Metrics: a forwarder given labels (block_labels of vantrel/metrics, e.g.
// {block, type}) exposes each lane's metrics under them, with the lane's
// own labels added (OSTRANE: topic), and tells its block's health page
// (vtr::metrics::HealthReasons, under the "block" label) why it holds the
// block back: a queue that refused a push, a back-off in force. Without
// labels nothing is exposed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <vantrel/metrics/health_reasons.h>
#include <vantrel/metrics/metrics.h>
#include <vantrel/util/backoff_policy.h>
#include <vantrel/util/log_helpers.h>

#include "util/ConnBackoff/conn_backoff.h"
#include "util/DiskBackedQueue/disk_backed_queue.h"
#include "util/forwarder/forwarder_metrics.h"
#include "util/forwarder/send_outcome.h"

namespace nimbrel {

class ForwarderLane {
 public:
  // `window` spaces the lane's attempts after kRetry; zero limits never hold
  // it back. `pop_retries`: pops tried again when a pop fails.
  ForwarderLane(DiskBackedQueue& queue, vtr::BackoffPolicy::Limits window, int pop_retries = 0);
  virtual ~ForwarderLane();

  ForwarderLane(const ForwarderLane&) = delete;
  ForwarderLane& operator=(const ForwarderLane&) = delete;

  // One attempt at the queue's oldest record. `again`: the last attempt was
  // at this same record and gave kRetry. Runs on the forwarder's thread.
  virtual SendOutcome send(char* record, size_t length, bool again) = 0;
  // After kSplit: sends `record` in parts. True when done with it, false to
  // keep it (the stop came first).
  virtual bool split(char* record, size_t length);
  // The queue was found empty. True when the lane has queued something since,
  // so that the thread goes on at once.
  virtual bool on_empty();
  // After a kRetry, before the window opens (not when stopping).
  virtual void on_retry();
  // After a record's pop: the bytes it gave back, 0 when every pop failed.
  virtual void on_popped(size_t bytes);

  DiskBackedQueue& queue() { return queue_; }

 private:
  friend class Forwarder;

  DiskBackedQueue& queue_;
  vtr::BackoffPolicy window_;
  int pop_retries_;
  // The last attempt gave kRetry. The forwarder's thread only.
  bool retrying_ = false;
  // Owned by the forwarder that drains the lane; set by add_lane.
  LaneMetrics* metrics_ = nullptr;
};

class Forwarder {
 public:
  // The owner's part. Each may be empty; every one runs on the thread.
  struct Hooks {
    // The owner's stop, besides stop(): read before and after every attempt.
    std::function<bool()> quitting;
    // First thing on the thread.
    std::function<void()> started;
    // A pass found every queue empty.
    std::function<void()> drained;
    // Nothing got through: whether to sleep the stall back-off. Empty: yes.
    std::function<bool()> stalled;
    // An exception ended a pass; its text.
    std::function<void(const char*)> failed;
  };

  // `metric_labels`: see the top of this file; empty exposes nothing.
  Forwarder(const vtlog::LogHandle& log, ConnBackoff& backoff, Hooks hooks,
            vtr::metrics::Labels metric_labels = {});
  // Stops the thread (see stop).
  ~Forwarder();

  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Before start only; lanes are passed in this order. `lane_labels` are
  // added to the forwarder's metric labels for this lane's metrics.
  void add_lane(ForwarderLane& lane, const vtr::metrics::Labels& lane_labels = {});
  // Starts the thread; `pass_now` makes a first pass without waiting for a
  // wake(). Once.
  void start(bool pass_now);

  void wake();
  void try_now();
  void interrupt();
  // Ends the thread and joins it; a send in progress finishes first. Later
  // calls do nothing.
  void stop();

  bool healthy() const { return healthy_; }
  bool stopping() const;
  // Why the forwarder holds its block back ("disk queue full", "back-off in
  // force, 12 s left"); "" when it knows of nothing. Safe from any thread.
  std::string health_reason() const;

  // For a split path, on the thread: repeats `attempt`, each after the stall
  // back-off's sleep, until it gives anything but kRetry, which then resets
  // the back-off. Gives kRetry only when stopping. Health follows every
  // attempt; lane.on_retry() runs after each kRetry.
  SendOutcome retry(ForwarderLane& lane, const std::function<SendOutcome()>& attempt);

 private:
  using Clock = vtr::BackoffPolicy::Clock;

  // What one pass found.
  struct Pass {
    bool all_empty = true;
    bool one_failed = false;  // a lane failed or waited in its window
    int attempted = 0;        // records offered to a lane's send
    int succeeded = 0;        // of those, kDone or kSplit
    bool progress = false;    // a record left its queue, or one was queued
  };

  // When to pass again without a wake().
  struct Next {
    bool pass_now = false;
    bool retry_all = false;  // with every window closed first
    std::optional<Clock::time_point> pass_at;
  };

  void drain();
  void wait_for_work(std::unique_lock<std::mutex>& lock, std::optional<Clock::time_point> until);
  // A pass and what follows it, exceptions caught. Without the lock.
  Next guarded_cycle(bool retry_all);
  Pass run_pass(bool retry_all);
  void forward(ForwarderLane& lane, char* record, size_t length, Pass& pass);
  void got_through(ForwarderLane& lane, Pass& pass);
  void pop(ForwarderLane& lane);
  Next after_pass(const Pass& pass);
  Next sleep_stall_backoff();
  std::optional<Clock::time_point> earliest_window_end() const;
  template <typename Hook>
  static void call_hook(const Hook& hook) noexcept;
  // Sends and records the attempt in the lane's metrics.
  SendOutcome timed_send(ForwarderLane& lane, char* record, size_t length, bool again);
  void open_window(ForwarderLane& lane);
  void close_window(ForwarderLane& lane);
  // The stall back-off's sleep at its current delay, shown while it lasts.
  void sleep_backoff();

  const vtlog::LogHandle& log_;
  ConnBackoff& backoff_;
  const Hooks hooks_;
  const vtr::metrics::Labels metric_labels_;
  std::vector<ForwarderLane*> lanes_;
  // The stall back-off's sleep, for the lanes' metrics and the health page.
  BackoffInForce stall_;
  std::vector<std::unique_ptr<LaneMetrics>> lane_metrics_;
  // Made by start(), once every lane is in; removed first thing by the
  // destructor.
  vtr::metrics::Registration health_reason_;
  std::atomic<bool> healthy_{true};
  std::atomic<bool> stop_requested_{false};
  // Guarded by mutex_.
  bool wake_ = false;
  bool retry_all_ = false;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::once_flag stopped_;
  std::thread thread_;
};

}  // namespace nimbrel
