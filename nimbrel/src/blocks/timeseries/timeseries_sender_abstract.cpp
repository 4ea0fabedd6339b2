/*
 * Merges received Time Series messages into one open batch and passes closed batches through a
 * disk queue to the upload service. A message is first tried with the one-pass reader and, if
 * left, parsed and validated in full; both routes add to the batch under batch_mutex_. A batch
 * that is full is closed and pushed to disk, and the forwarder's lane uploads the records,
 * retrying, splitting or dropping by status. A batch the queue refuses can wait in a single held
 * slot, guarded by refusal_mutex_, until the lane has tried a record. make_forwarder has to run
 * before start_disk_queue_thread.
 */
#include "timeseries_sender_abstract.h"

#include <cstdlib>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/filesystem.hpp>

#include "util/ConnBackoff/conn_backoff.h"
#include "util/DiskBackedQueue/disk_backed_queue.h"
#include "util/timer/ITimer.h"

using nimbrel::SendOutcome;
using nlohmann::json;

namespace {

constexpr int kMaxPopRetries = 5;
// The one lane needs no window of its own: its retries are spaced by the
// forwarder's stall back-off.
constexpr vtr::BackoffPolicy::Limits kNoWindow{std::chrono::milliseconds(0),
                                               std::chrono::milliseconds(0)};
// A disk queue record takes its payload and a header of this size.
constexpr size_t kDiskRecordHeaderSize = 16;

constexpr const char* kRetrying = "Couldn't send data. Retrying with backoff.";
constexpr const char* kResponseFailure = "Failure in response. Retrying with backoff.";

// Pairs a ZEB status with what to do about it: the send class, the line to log, and whether to add
// the bad-connection message.
struct StatusRule {
  int status;
  TimeSeriesSenderAbstract::StatusClass status_class;
};

// Every status not listed can never succeed on retry.
constexpr int kSuccess = TimeSeriesSenderAbstract::kSendSuccess;
constexpr int kRetry = TimeSeriesSenderAbstract::kSendFailureRetry;
constexpr int kNoRetry = TimeSeriesSenderAbstract::kSendFailureNoRetry;
// classify_status walks this table from the top and the first match wins. A timeout, for example,
// gives a retry and also logs the connection hint, while a bad request gives no retry, which makes
// a batch split and a single tag drop.
constexpr StatusRule kStatusRules[] = {
    {zeb::kOk, {kSuccess, "Successfully sent data", false}},
    // The service refuses the text.
    {zeb::kBadRequest, {kNoRetry, "Bad request.", false}},
    {zeb::kPayloadTooLarge, {kNoRetry, "Bad request.", false}},
    // Transient: the token, the connection, the service or the machine.
    {zeb::kUnauthorized, {kRetry, kRetrying, false}},
    {zeb::kConnectionFailed, {kRetry, kRetrying, true}},
    {zeb::kUnableToDeliver, {kRetry, kRetrying, true}},
    {zeb::kConnectionError, {kRetry, kRetrying, true}},
    {zeb::kTimedOut, {kRetry, kRetrying, true}},
    {zeb::kInternalError, {kRetry, kRetrying, false}},
    {zeb::kTransportError, {kRetry, kRetrying, false}},
    {zeb::kAllocationError, {kRetry, kRetrying, false}},
    {zeb::kRemoteError, {kRetry, kResponseFailure, true}},
    {zeb::kInvalidResponse, {kRetry, kResponseFailure, true}},
};
// The fallback for unlisted statuses is final, so a new transient status has to be added to the
// table, or its batches are split and their tags dropped.
constexpr TimeSeriesSenderAbstract::StatusClass kNeverSucceeds{kNoRetry,
                                                               "Unexpected ZEB Response:", false};

// Owns a received record until the payload has been copied out.
struct MsgRelease {
  // The two parts are released differently: the payload with free, the record with delete. A
  // record without a payload needs no check, since free accepts null.
  void operator()(zeb::_Msg* msg) const {
    std::free(msg->data);
    delete msg;
  }
};

// Succeeds when the path already exists or could be made; otherwise it logs the path and throws,
// which makes the sender's constructor fail.
void create_directory(const std::string& dir, vtlog::LogHandle log) {
  try {
    boost::system::error_code exists_error;
    if (boost::filesystem::exists(dir, exists_error)) return;
    // create_directories also returns false when it had nothing to create, for instance because
    // another process made the directory after the check above. Only a path that is still no
    // directory counts as a failure.
    if (!boost::filesystem::create_directories(dir) && !boost::filesystem::is_directory(dir)) {
      throw std::runtime_error("Unable to open or create " + dir);
    }
  } catch (const std::exception&) {
    vtlog::log_error(log, "Unable to open or create disk-backed queue directory %s", dir.c_str());
    // The cause is not passed on: callers get a bare std::exception, and the path appears only in
    // the log.
    throw std::exception();
  }
}

}  // namespace

// The disk queue as the forwarder's one lane.
class TimeSeriesSenderAbstract::DiskLane : public nimbrel::ForwarderLane {
 public:
  // The base class is given a reference to the sender's queue, so disk_queue_ must be set before a
  // lane is built.
  explicit DiskLane(TimeSeriesSenderAbstract& sender)
      : ForwarderLane(*sender.disk_queue_, kNoWindow, kMaxPopRetries), sender_(sender) {}

  SendOutcome send(char* record, size_t length, bool again) override {
    return sender_.send_batch(record, length, again);
  }
  // Reached for a batch that send() answered with kSplit. The tags are sent from a copy of the
  // record, and a false result means that a stop came first and the record has to stay.
  bool split(char* record, size_t length) override {
    vtlog::log_debug(sender_.log_, "Sending batch as individual data points");
    return sender_.send_individual_data(std::string(record, length));
  }
  // With nothing left in the queue there is nothing to wait for, so the held batch is pushed now.
  // True tells the forwarder that the queue has just been given a record.
  bool on_empty() override { return sender_.settle_held_batch(true); }
  // The oldest record was tried once and stays: a batch the full queue
  // refused meanwhile is dropped now.
  void on_retry() override { sender_.settle_held_batch(false); }
  // A popped record gives its space back, so this is the moment when a held batch may fit.
  void on_popped(size_t /*bytes*/) override { sender_.settle_held_batch(true); }

 private:
  TimeSeriesSenderAbstract& sender_;
};

// The directory has to exist before the queue is opened in it. Only node_ref is moved out of
// settings, so the other fields can still be read in the body. Without metrics from outside, the
// sender counts into its own. Neither the forwarder nor the timer is started here.
TimeSeriesSenderAbstract::TimeSeriesSenderAbstract(const char* name, zeb::IClient* client,
                                                   const std::atomic<bool>& quit_flag,
                                                   const vtlog::LogHandle& log,
                                                   const int& log_level,
                                                   tsblock::SenderSettings settings)
    : name_(name != nullptr ? name : ""),
      metrics_(settings.metrics != nullptr ? *settings.metrics : own_metrics_),
      zeb_(client),
      quit_flag_(quit_flag),
      log_(log),
      log_level_(log_level),
      node_ref_(std::move(settings.node_ref)),
      backoff_(std::make_unique<ConnBackoff>()),
      ts_help(std::make_unique<TimeSeriesHelpers>(log, settings.validate_data)),
      merge_tags_(settings.validate_data),
      curr_batch_(log, settings.validate_data),
      reader_(settings.validate_data) {
  create_directory(settings.sf_dir, log_);
  max_cache_size_ = settings.max_cache_size;
  disk_queue_ = std::make_shared<DiskBackedQueue>(settings.sf_dir, max_cache_size_);
  max_batch_size_ = settings.max_batch_size;
  reset_curr_batch();
  end_batch_timer_ = std::make_unique<qel::FDTimer>(settings.batch_interval);
}

TimeSeriesSenderAbstract::~TimeSeriesSenderAbstract() {
  // An exception leaving a destructor would end the program, so a failing stop is swallowed.
  try {
    stop();
  } catch (...) {
  }
}

// The lane is built first because the forwarder is handed a reference to it; lane_ keeps
// ownership. This needs the finished disk_queue_ and backoff_.
void TimeSeriesSenderAbstract::make_forwarder() {
  lane_ = std::make_unique<DiskLane>(*this);
  forwarder_ = std::make_unique<nimbrel::Forwarder>(
      log_, *backoff_, forwarder_hooks(), vtr::metrics::block_labels(name_, tsblock::kBlockType));
  forwarder_->add_lane(*lane_);
}

// The hooks capture this, so the sender must outlive whatever the forwarder runs; the destructor's
// stop() comes before the members are destroyed.
nimbrel::Forwarder::Hooks TimeSeriesSenderAbstract::forwarder_hooks() {
  nimbrel::Forwarder::Hooks hooks;
  hooks.quitting = [this] { return quitting(); };
  hooks.started = [this] { vtlog::log_info(log_, "Disk Queue Muncher: Start munching"); };
  hooks.drained = [this] {
    vtlog::log_debug(log_, "Disk Queue Muncher: No data in disk queue. Waiting for new batch");
  };
  hooks.failed = [this](const char* what) {
    vtlog::log_error(log_, "Disk Queue Muncher: %s", what);
  };
  return hooks;
}

// Wraps the callback so that nothing it throws reaches the timer. A failure is turned into
// timer_failed_, which makes healthy() false, and none of these methods clears that flag again.
void TimeSeriesSenderAbstract::start_batching_timer(std::function<void()> callback) {
  end_batch_timer_->set_callback([this, callback = std::move(callback)] {
    try {
      callback();
    } catch (const std::exception& e) {
      timer_failed_ = true;
      vtlog::log_error(log_, "Batching timer failed: %s", e.what());
    } catch (...) {
      timer_failed_ = true;
      vtlog::log_error(log_, "Batching timer failed");
    }
  });
  // A timer that cannot start does not throw at the caller either; it shows up in healthy() like a
  // failed callback.
  try {
    end_batch_timer_->start();
  } catch (const std::system_error& e) {
    vtlog::log_error(log_, "Unable to start batching timer: %s", e.what());
    timer_failed_ = true;
  }
}

// Uses forwarder_ without a null check, unlike the other methods that touch it, so make_forwarder
// must have been called.
void TimeSeriesSenderAbstract::start_disk_queue_thread() {
  vtlog::log_info(log_, "Time Series Sender: Max disk-backed queue size in bytes: %lu",
                  static_cast<unsigned long>(max_cache_size_));
  vtlog::log_info(log_, "Time Series Sender: Starting Queue Muncher thread");
  // A backlog left on disk by an earlier run is sent at once.
  forwarder_->start(disk_queue_->get_size() > 0);
}

// Can be called repeatedly, also from several threads: the first call does the work and the others
// wait for it. If the forwarder's stop throws, call_once does not count the call as done, and a
// later one tries again. Neither the open batch nor a held one is saved here; flush_to_disk does
// that.
void TimeSeriesSenderAbstract::stop() {
  std::call_once(stopped_, [this] {
    // The flag goes up before the forwarder is stopped, so code that reads it while the forwarder
    // winds down already sees the stop.
    stopping_ = true;
    if (forwarder_) forwarder_->stop();
    try {
      end_batch_timer_->stop();
    } catch (const std::exception& e) {
      vtlog::log_error(log_, "Unable to stop batching timer: %s", e.what());
    }
  });
}

// Before make_forwarder there is only the back-off to wake.
void TimeSeriesSenderAbstract::interrupt() {
  if (forwarder_) {
    forwarder_->interrupt();
  } else {
    backoff_->interrupt_backoff();
  }
}

// The held batch is older than the open one, so it goes to disk first, which keeps their order and
// frees the slot. When the sender is quitting, a refused open batch is not held but reported as
// thrown out.
void TimeSeriesSenderAbstract::flush_to_disk() {
  settle_held_batch(true);
  std::string batch = take_curr_batch();
  if (batch.empty()) return;
  if (push_batch_to_disk_queue(batch)) {
    vtlog::log_info(log_, "Open batch of %lu bytes kept in the disk queue",
                    static_cast<unsigned long>(batch.size()));
  }
}

// timer_failed_ stands for a broken timer, while timer_healthy_ follows whether batches can get
// into the disk queue and may recover. The forwarder counts only once it exists.
bool TimeSeriesSenderAbstract::healthy() {
  return !timer_failed_ && timer_healthy_ && (!forwarder_ || forwarder_->healthy());
}

// Lets health recover, or drop, without a push: it is worked out again from the space in the
// queue.
void TimeSeriesSenderAbstract::note_idle_tick() { timer_healthy_ = queue_has_room(); }

// The check lets a batch be pushed before the forwarder exists; a backlog is then picked up when
// the forwarder starts.
void TimeSeriesSenderAbstract::wake_disk_queue_thread() {
  if (forwarder_) forwarder_->wake();
}

// ---- receiving and batching ----------------------------------------------

void TimeSeriesSenderAbstract::sub_callback(const char* /*source*/, const char* topic,
                                            zeb::_Msg* msg) {
  // A null message is not counted as received. Any other is owned from here on and released on
  // every way out, exceptions included.
  if (msg == nullptr) return;
  metrics_.received.add();
  try {
    // The record is released when this returns; the text is read in place.
    std::unique_ptr<zeb::_Msg, MsgRelease> record(msg);
    // A record without data is handled as an empty text, which the reader leaves to the full path.
    const std::string_view text =
        record->data != nullptr ? std::string_view(record->data, record->len) : std::string_view();
    if (log_level_ <= vtlog::kLevelDebug) {
      vtlog::log_debug(log_, "Subscription received data on topic '%s':\n%.*s",
                       topic != nullptr ? topic : "", static_cast<int>(text.size()), text.data());
    }
    handle_message(text);
  } catch (const std::exception& e) {
    // Whatever goes wrong with a message ends here as a reported drop, so the caller of the
    // callback never sees an exception and the next message is handled as usual.
    report_drop(failed_drops_, vtlog::kLevelError, "Unable to handle a received message", e.what());
  } catch (...) {
    report_drop(failed_drops_, vtlog::kLevelError, "Unable to handle a received message");
  }
}

// The content of a dropped message is written at debug level only; the reports at higher levels
// carry just the reason. The length is passed along because a string_view need not end in a NUL.
void TimeSeriesSenderAbstract::log_thrown_out(std::string_view text) {
  if (log_level_ <= vtlog::kLevelDebug) {
    vtlog::log_debug(log_, "Thrown out data:\n%.*s", static_cast<int>(text.size()), text.data());
  }
}

// reader_mutex_ stays locked while the tags are added, because they live in the reader and the
// next read would replace them. This fixes the lock order as reader_mutex_ before batch_mutex_;
// taking them the other way round elsewhere could deadlock.
void TimeSeriesSenderAbstract::handle_message(std::string_view text) {
  {
    std::lock_guard<std::mutex> lock(reader_mutex_);
    if (reader_.read(text)) {
      add_message_to_batch(
          [this](TimeSeriesBatch& batch, size_t limit) {
            return batch.try_add_tags(reader_.tags(), limit);
          },
          text);
      return;
    }
  }
  // The full path works from the text alone, so it runs without the reader's lock.
  handle_message_in_full(text);
}

// Each refusal counts one rejection, reports it and returns, so only a message that parsed and
// passed the check reaches the batch. A text that is too long and one that is not JSON are counted
// under their own reasons; too deep and wrongly formed ones share kInvalidTimeseries.
void TimeSeriesSenderAbstract::handle_message_in_full(std::string_view text) {
  TSParseResult parsed = parse_ts_message(text);
  switch (parsed.status) {
    case TSParseStatus::kOk:
      break;
    case TSParseStatus::kTooLong:
      metrics_.rejected(vtr::metrics::Rejection::kTooBig);
      report_drop(too_big_drops_, vtlog::kLevelError,
                  "Data is too big to send to Time Series. Throwing out");
      log_thrown_out(text);
      return;
    case TSParseStatus::kNotJson:
      metrics_.rejected(vtr::metrics::Rejection::kNotJson);
      vtlog::log_debug(log_, "Data is not valid JSON");
      report_invalid("not valid JSON");
      return;
    case TSParseStatus::kTooDeep:
      metrics_.rejected(vtr::metrics::Rejection::kInvalidTimeseries);
      report_invalid("nested too deeply");
      log_thrown_out(text);
      return;
  }
  if (!ts_help->is_valid_ts_data(parsed.message)) {
    metrics_.rejected(vtr::metrics::Rejection::kInvalidTimeseries);
    report_invalid("not in the Time Series format");
    log_thrown_out(text);
    return;
  }
  // Capturing parsed by reference is enough, as the lambda is used only before
  // add_message_to_batch returns.
  add_message_to_batch([&parsed](TimeSeriesBatch& batch,
                                 size_t limit) { return batch.try_add(parsed.message, limit); },
                       text);
}

// The different reasons share one DropReport, so they are counted and reported together.
void TimeSeriesSenderAbstract::report_invalid(const char* reason) {
  report_drop(invalid_drops_, vtlog::kLevelWarn,
              "Data is not valid Time Series format. Throwing out", reason);
}

// Every drop is recorded, but a line is written only when the report says one is due. That line
// carries the summary, so a flood of bad messages does not flood the log.
void TimeSeriesSenderAbstract::report_drop(DropReport& report, int level, const char* text,
                                           const char* reason) {
  const std::optional<DropReport::Due> due = report.record(reason != nullptr ? reason : "");
  if (!due) return;
  vtlog::log(log_, level, "%s%s", text, due->summary().c_str());
}

// Adds through try_add, which may run twice: when the open batch has no room, that batch is closed
// and the message starts the next one. With a limit of 100 bytes, a batch of 90 and a message
// needing 30 more, the 90 bytes are closed and the message goes into the emptied batch.
template <typename TryAdd>
void TimeSeriesSenderAbstract::add_message_to_batch(const TryAdd& try_add, std::string_view text) {
  std::string closed;
  // The push waits until batch_mutex_ is released, so a slow disk does not hold up other users of
  // the batch.
  bool to_disk = false;
  {
    std::lock_guard<std::mutex> lock(batch_mutex_);
    if (log_level_ <= vtlog::kLevelDebug) {
      vtlog::log_debug(log_, "Batch size: %lu", static_cast<unsigned long>(curr_batch_.size()));
    }
    TimeSeriesBatch::AddResult result = try_add(curr_batch_, max_batch_size_);
    if (result == TimeSeriesBatch::AddResult::kFull) {
      vtlog::log_debug(log_, "Batch size limit reached. Queueing batch");
      closed = curr_batch_.take().dump();
      metrics_.batches_closed.add();
      // This runs under batch_mutex_, which is not recursive, so an implementation must not call
      // take_curr_batch or lock the mutex itself. Its result decides whether the closed batch is
      // pushed below.
      to_disk = handle_batch_too_large(closed);
      // The batch is empty now, so a second refusal is about the message itself and is final.
      result = try_add(curr_batch_, max_batch_size_);
    }
    switch (result) {
      case TimeSeriesBatch::AddResult::kAdded:
        metrics_.accepted.add();
        if (log_level_ <= vtlog::kLevelDebug) vtlog::log_debug(log_, "Data added to batch");
        break;
      case TimeSeriesBatch::AddResult::kTooBig:
        metrics_.rejected(vtr::metrics::Rejection::kTooBig);
        report_drop(unbatchable_drops_, vtlog::kLevelError,
                    "Data is too big to batch. Throwing out");
        log_thrown_out(text);
        break;
      default:
        // No "body" array (a message taken in without validation).
        metrics_.rejected(vtr::metrics::Rejection::kInvalidTimeseries);
        report_drop(unaddable_drops_, vtlog::kLevelError,
                    "Couldn't add data to batch. Throwing out");
        if (log_level_ <= vtlog::kLevelDebug) {
          vtlog::log_debug(log_, "Thrown out data: %.*s", static_cast<int>(text.size()),
                           text.data());
        }
        break;
    }
  }
  // A failed hand-over keeps timer health down until one works again.
  if (to_disk) timer_healthy_ = push_batch_to_disk_queue(closed);
}

// Takes no lock, so a caller running beside the receiving side has to hold batch_mutex_.
void TimeSeriesSenderAbstract::reset_curr_batch() { curr_batch_.clear(); }

// Moves the open batch out under the lock and writes it as text afterwards, so receiving is not
// blocked by the dump. An empty string means that there was nothing to take, and no closed batch
// is counted.
std::string TimeSeriesSenderAbstract::take_curr_batch() {
  TimeSeriesBatch taken(log_, merge_tags_);
  {
    std::lock_guard<std::mutex> lock(batch_mutex_);
    if (curr_batch_.empty()) return std::string();
    taken = curr_batch_.take();
  }
  metrics_.batches_closed.add();
  return taken.dump();
}

// ---- disk queue ------------------------------------------------------------

bool TimeSeriesSenderAbstract::push_batch_to_disk_queue(const std::string& batch) {
  // This value stands if push throws before giving a reason, so an exception is treated as a
  // failed write.
  DiskBackedQueue::PushRefusal refusal = DiskBackedQueue::PushRefusal::kWriteFailed;
  size_t pushed = 0;
  try {
    pushed = disk_queue_->push(batch.data(), batch.size(), &refusal);
  } catch (const std::exception& e) {
    vtlog::log_error(log_, "Disk queue failed: %s", e.what());
  }
  if (pushed == 0) {
    // A refused batch is held if possible and reported as lost only if not. Both ways return
    // false, because the batch is not on disk yet and health has to show it.
    if (!hold_refused_batch(batch, refusal)) report_refused_push(refusal, batch.size());
    return false;
  }
  {
    // A push that worked ends the refusal, so queue_has_room answers true again.
    std::lock_guard<std::mutex> lock(refusal_mutex_);
    refusal_.active = false;
  }
  wake_disk_queue_thread();
  vtlog::log_debug(log_, "Pushed %lu bytes to disk queue",
                   static_cast<unsigned long>(batch.size()));
  vtlog::log_debug(log_, "Bytes of unpopped data in disk queue: %lu",
                   static_cast<unsigned long>(disk_queue_->get_size()));
  return true;
}

// Remembers what room the refused batch needs and how full the queue was. A batch of 1000 bytes
// needs 1016 with its header. The queue is asked for its size before refusal_mutex_ is taken, so
// the lock is not held during that call.
void TimeSeriesSenderAbstract::note_refusal(size_t batch_size) {
  const size_t queued = disk_queue_->get_size();
  std::lock_guard<std::mutex> lock(refusal_mutex_);
  refusal_ = Refusal{true, batch_size + kDiskRecordHeaderSize, queued};
}

// The final loss of a batch: it is noted for the health check and logged, and an upload attempt is
// requested so that later batches may find room.
void TimeSeriesSenderAbstract::report_refused_push(DiskBackedQueue::PushRefusal refusal,
                                                   size_t batch_size) {
  note_refusal(batch_size);
  const size_t queued = disk_queue_->get_size();
  if (refusal == DiskBackedQueue::PushRefusal::kOverLimit) {
    vtlog::log_error(log_, "Disk queue is full, unable to push data. Throwing out new data");
  } else {
    vtlog::log_error(log_,
                     "Device is out of space, unable to push data. Throwing out new data. Disk "
                     "queue holds %lu bytes of its %lu byte limit",
                     static_cast<unsigned long>(queued),
                     static_cast<unsigned long>(max_cache_size_));
  }
  // Draining the queue gives space back, in both cases.
  hurry_disk_queue_thread();
}

// Forces an early upload attempt at most once per kFullQueueAttemptInterval, however many batches
// are refused. Returns true only to the caller that caused the attempt, which hold_refused_batch
// relies on.
bool TimeSeriesSenderAbstract::hurry_disk_queue_thread() {
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  const int64_t interval =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFullQueueAttemptInterval)
          .count();
  int64_t last = last_forced_attempt_.load();
  // The smallest value marks that no attempt was made yet. It is tested first because subtracting
  // it from the current time would overflow.
  if (last != std::numeric_limits<int64_t>::min() && now - last < interval) return false;
  // If several threads get this far, only the one that replaces the value it read goes on.
  if (!last_forced_attempt_.compare_exchange_strong(last, now)) return false;
  vtlog::log_debug(log_, "Disk Queue Muncher: trying the oldest batch now");
  if (forwarder_) {
    forwarder_->try_now();
  } else {
    backoff_->cut_short();
  }
  return true;
}

// Keeps one refused batch until the forwarder has tried a record. Returning false leaves the batch
// with the caller, which then reports it.
bool TimeSeriesSenderAbstract::hold_refused_batch(const std::string& batch,
                                                  DiskBackedQueue::PushRefusal refusal) {
  // During a stop no attempt can be counted on to make room, and an empty batch holds nothing
  // worth keeping.
  if (quitting() || refusal == DiskBackedQueue::PushRefusal::kEmpty) return false;
  {
    std::lock_guard<std::mutex> lock(refusal_mutex_);
    // There is one slot; a second batch refused meanwhile does not push out the first.
    if (held_batch_) return false;
    held_batch_ = batch;
    held_refusal_ = refusal;
  }
  note_refusal(batch.size());
  // The batch is in the slot before the attempt is forced, since the forwarder may finish that
  // attempt, and look for a held batch, before this call returns.
  if (hurry_disk_queue_thread()) {
    vtlog::log_debug(log_, "Disk queue refused a batch: keeping it until the oldest is tried");
    return true;
  }
  std::lock_guard<std::mutex> lock(refusal_mutex_);
  // No attempt was forced, so nothing would settle the batch soon; the slot is cleared.
  held_batch_.reset();
  return false;
}

// Ends the wait of a held batch: pushed if room was given back, otherwise reported as lost.
// Returns true only if the batch reached the queue, and false also when none was held.
bool TimeSeriesSenderAbstract::settle_held_batch(bool room_given_back) {
  std::optional<std::string> batch;
  DiskBackedQueue::PushRefusal refusal = DiskBackedQueue::PushRefusal::kNone;
  {
    std::lock_guard<std::mutex> lock(refusal_mutex_);
    if (!held_batch_) return false;
    // The batch leaves the slot under the lock, so two callers cannot both settle it, and the push
    // can then run unlocked.
    batch.swap(held_batch_);
    refusal = held_refusal_;
  }
  if (room_given_back) {
    size_t pushed = 0;
    try {
      pushed = disk_queue_->push(batch->data(), batch->size(), &refusal);
    } catch (const std::exception& e) {
      vtlog::log_error(log_, "Disk queue failed: %s", e.what());
    }
    if (pushed != 0) {
      {
        std::lock_guard<std::mutex> lock(refusal_mutex_);
        refusal_.active = false;
      }
      // The refusal had taken timer health down; now that the batch is on disk, nothing is lost
      // and health is restored.
      timer_healthy_ = true;
      wake_disk_queue_thread();
      vtlog::log_debug(log_, "Kept batch of %lu bytes pushed to disk queue",
                       static_cast<unsigned long>(batch->size()));
      return true;
    }
  }
  // Reports the reason of the second push if it gave one, otherwise that of the first refusal.
  report_refused_push(refusal, batch->size());
  return false;
}

// After a refusal, room means that the queue has shrunk since and the refused record would fit.
// With a limit of 10000, 9500 queued then and a record of 1016, a queue of 9000 is still too full
// (1000 free), while 8900 is enough (1100 free). The shrinking is required because a full device
// can refuse a push far below the limit. Checking queued against the limit first keeps the
// unsigned subtraction from wrapping.
bool TimeSeriesSenderAbstract::queue_has_room() {
  const size_t queued = disk_queue_->get_size();
  std::lock_guard<std::mutex> lock(refusal_mutex_);
  if (!refusal_.active) return true;
  // Space given back since the refusal, enough for the refused batch.
  return queued < refusal_.queued_then && queued <= max_cache_size_ &&
         refusal_.record_bytes <= max_cache_size_ - queued;
}

// ---- uploads ---------------------------------------------------------------

TimeSeriesSenderAbstract::StatusClass TimeSeriesSenderAbstract::classify_status(int status) {
  for (const StatusRule& rule : kStatusRules) {
    if (rule.status == status) return rule.status_class;
  }
  return kNeverSucceeds;
}

// Logs the result of one upload at a level that depends on how long uploads have been failing, and
// returns its send class.
int TimeSeriesSenderAbstract::process_zeb_result(int status) {
  const StatusClass status_class = classify_status(status);
  if (status_class.send_class == kSendSuccess) {
    vtlog::log_debug(log_, "%s", status_class.summary);
    // There is a value only when this success ends a run of failures, so ordinary successes stay
    // at debug level.
    if (const auto ended = upload_failures_.succeeded()) {
      vtlog::log_info(log_, "Uploads to the Time Series service succeed again, after %s in %s",
                      vtr::count_of(ended->failures, "failed upload").c_str(),
                      vtr::describe_duration(ended->lasted).c_str());
    }
    return kSendSuccess;
  }
  // A service away fails every retry: the first failure is told in full,
  // then one line a minute, each failure still at debug.
  int level = vtlog::kLevelError;
  // Only retryable failures are throttled. A refusal that is final does not enter upload_failures_
  // and is logged as an error every time.
  if (status_class.send_class == kSendFailureRetry) {
    const auto due = upload_failures_.failed();
    if (due && !due->first) {
      vtlog::log_error(log_, "%s (%s, code %d; %s since the last report, failing for %s)",
                       status_class.summary, zeb::status_to_str(status), status,
                       vtr::count_of(due->since_last, "failed upload").c_str(),
                       vtr::describe_duration(due->lasted).c_str());
    }
    // The first failure of a run keeps the error level for the lines below. Later ones drop to
    // debug, even when the summary line above was just written.
    if (!due || !due->first) level = vtlog::kLevelDebug;
  }
  vtlog::log(log_, level, "%s", status_class.summary);
  if (status_class.bad_connection_hint) vtlog::log(log_, level, "%s", kBadConnectionMessage);
  vtlog::log(log_, level, "\tZEB Error: %s", zeb::status_to_str(status));
  vtlog::log(log_, level, "\tZEB Code:  %d", status);
  return status_class.send_class;
}

int TimeSeriesSenderAbstract::upload(char* data, size_t len) {
  // An exception from the client leaves this status in place, and the table makes it retryable, so
  // the text is kept rather than dropped.
  int status = zeb::kInternalError;
  try {
    status = zeb_->set(node_ref_.c_str(), data, len);
  } catch (const std::exception& e) {
    vtlog::log_error(log_, "Upload failed: %s", e.what());
  } catch (...) {
    vtlog::log_error(log_, "Upload failed");
  }
  // An upload cut short by the stop: the text stays queued. One the service
  // took before the stop came is done, or it would be sent again.
  if (quitting() && classify_status(status).send_class != kSendSuccess) return kSendFailureRetry;
  const int send_class = process_zeb_result(status);
  // The exchange runs only after a success and returns the old value, so the line is logged once
  // even if uploads overlap.
  if (send_class == kSendSuccess && !first_upload_accepted_.exchange(true)) {
    vtlog::log_info(log_, "First upload accepted by the Time Series service: %lu bytes",
                    static_cast<unsigned long>(len));
  }
  return send_class;
}

// The refused argument is what sets the two callers apart: a final refusal means kSplit for a
// whole batch and kDrop for a single tag.
SendOutcome TimeSeriesSenderAbstract::outcome_of(int send_class, SendOutcome refused) {
  if (send_class == kSendSuccess) return SendOutcome::kDone;
  if (send_class == kSendFailureRetry) return SendOutcome::kRetry;
  return refused;
}

// The content is logged on the first attempt only, so retries do not repeat it. The copy supplies
// the ending NUL that %s needs, as the record comes with a length instead.
SendOutcome TimeSeriesSenderAbstract::send_batch(char* data, size_t len, bool again) {
  if (!again && log_level_ <= vtlog::kLevelDebug) {
    const std::string text(data, len);
    vtlog::log_debug(log_, "Attempting to send %lu bytes of batched data:\n%s",
                     static_cast<unsigned long>(len), text.c_str());
  }
  // A batch the service refuses as a whole goes through its tags.
  return outcome_of(upload(data, len), SendOutcome::kSplit);
}

// Sends each tag of a refused batch as a message of its own, so one bad tag does not cost the
// others. True means the record is dealt with. False means a stop came first and the whole record
// stays, so tags already accepted are sent again later.
bool TimeSeriesSenderAbstract::send_individual_data(const std::string& batch) {
  const json body = ts_help->get_ts_body(batch);
  // Text that no longer yields an array cannot be sent in any form. It counts as dealt with, or it
  // would block the records behind it.
  if (!body.is_array()) {
    vtlog::log_error(log_, "Batched data corrupted after being popped off disk queue");
    return true;
  }
  size_t dropped = 0;
  for (const json& tag : body) {
    if (quitting()) return false;
    std::string message = make_single_tag_message(tag);
    if (log_level_ <= vtlog::kLevelDebug) {
      vtlog::log_debug(log_, "Attempting to send %lu bytes of data:\n%s",
                       static_cast<unsigned long>(message.size()), message.c_str());
    }
    // A refused tag is dropped; only a stop leaves the record for later.
    const SendOutcome outcome = forwarder_->retry(*lane_, [&] {
      // The forwarder may run this several times for one tag, so it uploads from message, which
      // lives until the tag is settled.
      return outcome_of(upload(message.data(), message.size()), SendOutcome::kDrop);
    });
    // A retry outcome gets out of the forwarder's loop only on a stop, so the remaining tags are
    // not tried.
    if (outcome == SendOutcome::kRetry) return false;
    if (outcome == SendOutcome::kDrop) ++dropped;
  }
  // One line covers the whole batch: with 2 of 10 tags refused it reports 2 of 10, and the record
  // still counts as done.
  if (dropped > 0) {
    vtlog::log_error(log_, "Throwing out %lu of %lu Time Series tags that can never be sent",
                     static_cast<unsigned long>(dropped), static_cast<unsigned long>(body.size()));
  }
  return true;
}
