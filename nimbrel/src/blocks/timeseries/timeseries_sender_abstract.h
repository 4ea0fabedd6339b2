#pragma once
// The batching sender of the time-series block: validates every received
// message, merges it into the open batch, closes the batch when the next
// message would take it past the batch limit or when the batching timer
// fires, keeps closed batches in a DiskBackedQueue and uploads them through
// the client's `set` from the disk-queue thread of a nimbrel::Forwarder (one
// lane), with back-off and a per-tag fallback (the lane's split path) for
// batches the service rejects.
//
// Two policies derive from it: TimeSeriesSenderDisk ("store_always": every
// closed batch goes through the disk queue) and TimeSeriesSenderFast
// ("store_on_failure": batches are sent at once, the disk queue takes the
// failures).
//
// start() starts the threads, once the sender is fully constructed (so no
// thread ever sees a half-built object). Shut-down, driven by the block, in
// this order:
//   1. the block sets its quit flag (read here through a reference);
//   2. stop(): ends the disk-queue thread (a back-off in progress is cut
//      short), the batching timer and any sender threads of the policy;
//   3. flush_to_disk(): batches held in memory go to the disk queue, to be
//      sent after the next start, before the client's own stop can take
//      its time;
//   4. the block frees the client, which ends the MQTT thread and so the
//      callbacks;
//   5. flush_to_disk() again, for what arrived in between;
//   6. the sender is deleted.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <vantrel/metrics/gateway_metrics.h>
#include <vantrel/util/failure_streak.h>
#include <vantrel/util/log_helpers.h>
#include <zeb/client.h>

#include "subscription_handler.h"
#include "timeseries_batch.h"
#include "timeseries_config.h"
#include "timeseries_helpers.h"
#include "timeseries_parse.h"
#include "timeseries_reader.h"
#include "util/DiskBackedQueue/disk_backed_queue.h"
#include "util/drop_report/drop_report.h"
#include "util/forwarder/forwarder.h"

namespace qel {
class FDTimer;
}

class TimeSeriesSenderAbstract : public SubscriptionHandler {
 public:
  // Send classes of a status; a batch's record takes the forwarder's
  // SendOutcome from its class (see outcome_of).
  static constexpr int kSendSuccess = 8;
  static constexpr int kSendFailureRetry = 9;
  static constexpr int kSendFailureNoRetry = 10;

  // What a status of the client's `set` means for the text sent.
  struct StatusClass {
    int send_class;            // kSendSuccess, kSendFailureRetry or kSendFailureNoRetry
    const char* summary;       // the first log line (debug for a success, else error)
    bool bad_connection_hint;  // followed by kBadConnectionMessage
  };
  // Transient failures are retried; a failure that can never succeed on
  // retry (the service or the client refuses the text) is not.
  static StatusClass classify_status(int status);

  // The disk-queue thread is made to try its oldest record at once at most
  // this often while the queue refuses batches.
  static constexpr std::chrono::seconds kFullQueueAttemptInterval{2};

  static constexpr const char* kBadConnectionMessage =
      "Potential causes include the following:\n\tConnection to Time Series could be down.\n\t"
      "Proxy settings for system and container might not match up.\n\tIf device is not enrolled "
      "with Corvane, the token might have expired.";

  // Creates the store-and-forward directory and the disk queue from
  // `settings`; throws on an unusable directory. Starts no thread (see
  // start).
  TimeSeriesSenderAbstract(const char* name, zeb::IClient* client,
                           const std::atomic<bool>& quit_flag, const vtlog::LogHandle& log,
                           const int& log_level, tsblock::SenderSettings settings);
  ~TimeSeriesSenderAbstract() override;

  TimeSeriesSenderAbstract(const TimeSeriesSenderAbstract&) = delete;
  TimeSeriesSenderAbstract& operator=(const TimeSeriesSenderAbstract&) = delete;

  // Makes the forwarder, then starts the batching timer, the disk-queue
  // thread and the policy's own threads. Call once, right after construction.
  virtual void start() = 0;

  void sub_callback(const char* source, const char* topic, zeb::_Msg* msg) override;
  bool healthy() override;

  // Called as soon as the block's quit flag is set: cuts a back-off short
  // and wakes the disk-queue thread. Never blocks.
  void interrupt();

  // Shut-down steps 2, 3 and 5 (see the top of this file). The quit flag
  // must be set before stop(), which runs once; later calls do nothing.
  // flush_to_disk() hands over whatever is held at the time of each call.
  virtual void stop();
  virtual void flush_to_disk();

  size_t get_max_cache_size() const { return max_cache_size_; }
  size_t get_max_batch_size() const { return max_batch_size_; }

 protected:
  // 8, 9 or 10, with the log lines of the status.
  virtual int process_zeb_result(int status);
  // One `set` of `data`, with the log lines of its status: its send class,
  // or kSendFailureRetry without a line once the sender is stopping.
  int upload(char* data, size_t len);
  // The split path: the batch's tags, each sent on its own until the
  // service takes or refuses it. True when done with the batch (pop it),
  // false when it must stay (the sender is stopping).
  virtual bool send_individual_data(const std::string& batch);
  virtual bool push_batch_to_disk_queue(const std::string& batch);
  // A batch closed because it was full: true when the caller is to push it
  // to the disk queue. Called with batch_mutex_ held.
  virtual bool handle_batch_too_large(const std::string& batch) = 0;

  // Timer health for a tick with nothing to hand over: down only while the
  // last refused batch still would not fit.
  void note_idle_tick();

  // The forwarder and its lane, on the back-off in use then. First thing in
  // start(), before any thread that may push.
  void make_forwarder();
  // Starts the batching timer with `callback`; a failure is logged and
  // lowers timer health.
  void start_batching_timer(std::function<void()> callback);
  void start_disk_queue_thread();
  // Takes the open batch's text and opens a new one (counted as a closed
  // batch); empty when the open batch holds nothing.
  std::string take_curr_batch();
  void reset_curr_batch();
  void log_thrown_out(std::string_view text);
  // The block is stopping, or stop() has run.
  bool quitting() const { return quit_flag_ || stopping_; }

  std::string name_;
  // The sender's own counters, used when the settings name none.
  vtr::metrics::BlockMetrics own_metrics_;
  // What the sender does with each received message.
  const vtr::metrics::BlockMetrics& metrics_;
  zeb::IClient* zeb_;
  const std::atomic<bool>& quit_flag_;
  const vtlog::LogHandle& log_;
  const int& log_level_;
  std::string node_ref_;
  // The forwarder's stall back-off; it may be replaced before start().
  std::unique_ptr<ConnBackoff> backoff_;
  std::shared_ptr<DiskBackedQueue> disk_queue_;
  std::unique_ptr<TimeSeriesHelpers> ts_help;
  std::unique_ptr<qel::FDTimer> end_batch_timer_;
  // The last hand-over of a closed batch to the disk queue worked.
  std::atomic<bool> timer_healthy_{true};
  // The batching timer could not start, or its callback failed: batches
  // close only when full.
  std::atomic<bool> timer_failed_{false};
  size_t max_cache_size_ = 0;
  bool merge_tags_;
  // Guarded by batch_mutex_.
  TimeSeriesBatch curr_batch_;
  size_t max_batch_size_ = 0;
  std::mutex batch_mutex_;

 private:
  class DiskLane;

  void handle_message(std::string_view text);
  // The full path for a message the reader did not take in: parse, judge
  // and log, then batch.
  void handle_message_in_full(std::string_view text);
  // Merges a message (of the received `text`) into the open batch, closing
  // the batch first when the message would not fit. `try_add(batch, limit)`
  // adds the message to `batch` (TimeSeriesBatch::try_add or try_add_tags).
  template <typename TryAdd>
  void add_message_to_batch(const TryAdd& try_add, std::string_view text);
  nimbrel::Forwarder::Hooks forwarder_hooks();
  // The lane's attempt at a batch from the disk queue; `again` when the
  // last attempt was at the same batch.
  nimbrel::SendOutcome send_batch(char* data, size_t len, bool again);
  // The outcome of a send class; `refused` for a text refused for good.
  static nimbrel::SendOutcome outcome_of(int send_class, nimbrel::SendOutcome refused);
  void wake_disk_queue_thread();
  // Records a payload that is not valid time-series data; warns when due.
  void report_invalid(const char* reason);
  // Records a dropped message in `report`; when a line is due, logs `text`
  // at `level` with the count since the last line and `reason`.
  void report_drop(DropReport& report, int level, const char* text, const char* reason = nullptr);
  void report_refused_push(DiskBackedQueue::PushRefusal refusal, size_t batch_size);
  void note_refusal(size_t batch_size);
  // The queue refused a batch: the disk-queue thread tries its oldest
  // record now (cutting its back-off short), so that the queue drains as
  // soon as the service takes uploads again. False when it was hurried
  // less than kFullQueueAttemptInterval ago.
  bool hurry_disk_queue_thread();
  // Keeps a refused batch while the disk-queue thread tries its oldest
  // record once; false (nothing kept) when a batch is kept already, the
  // sender is stopping or the thread was hurried too recently.
  bool hold_refused_batch(const std::string& batch, DiskBackedQueue::PushRefusal refusal);
  // After that try: pushes the kept batch when `room_given_back`, and
  // drops it with the refusal's line when the push is refused again or the
  // try failed. True when it was pushed.
  bool settle_held_batch(bool room_given_back);
  bool queue_has_room();

  std::atomic<bool> stopping_{false};
  // The service has accepted an upload of this sender (said once, at info).
  std::atomic<bool> first_upload_accepted_{false};
  // Uploads failed for a reason that may pass, since the last that worked.
  vtr::FailureStreak upload_failures_;
  // Reads received messages of the plain shape in one pass; guarded by
  // reader_mutex_, taken before batch_mutex_.
  TimeSeriesMessageReader reader_;
  std::mutex reader_mutex_;
  // Received messages dropped, one report per line that tells of them: no
  // line per message.
  DropReport invalid_drops_;      // not valid Time Series data
  DropReport too_big_drops_;      // larger than any upload
  DropReport unbatchable_drops_;  // larger than a batch
  DropReport unaddable_drops_;    // no body to add (validation off)
  DropReport failed_drops_;       // their handling failed
  // The last refused push, and the queue's fill then. Guarded by
  // refusal_mutex_.
  struct Refusal {
    bool active = false;
    size_t record_bytes = 0;
    size_t queued_then = 0;
  };
  Refusal refusal_;
  // A refused batch waiting for the disk-queue thread's try, and why it
  // was refused.
  std::optional<std::string> held_batch_;
  DiskBackedQueue::PushRefusal held_refusal_ = DiskBackedQueue::PushRefusal::kNone;
  std::mutex refusal_mutex_;
  // steady_clock ticks of the last forced attempt; min() when none yet.
  std::atomic<int64_t> last_forced_attempt_{std::numeric_limits<int64_t>::min()};
  // Made by start(); then read by every thread.
  std::unique_ptr<DiskLane> lane_;
  std::unique_ptr<nimbrel::Forwarder> forwarder_;
  std::once_flag stopped_;
};
