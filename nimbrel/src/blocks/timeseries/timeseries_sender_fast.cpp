#include "timeseries_sender_fast.h"

#include <thread>
#include <utility>

void TimeSeriesSenderFast::start() {
  make_forwarder();
  init_queueing();
  start_batching_timer([this] { timer_callback(); });
  start_disk_queue_thread();
}

TimeSeriesSenderFast::~TimeSeriesSenderFast() {
  try {
    stop();
  } catch (...) {
  }
}

void TimeSeriesSenderFast::init_queueing() {
  const unsigned hardware_threads = std::thread::hardware_concurrency();
  vtlog::log_debug(log_, "%u concurrent threads are supported on this device", hardware_threads);
  queueing_senders_ = std::make_unique<QueueingSenderPool>(
      quit_flag_, log_, QueueingSenderPool::thread_count_for(hardware_threads),
      QueueingSenderPool::kMaxMemQueueSizeDefault,
      [this](const std::string& batch) { return send_data(batch); },
      [this](const std::string& batch) { timer_healthy_ = push_batch_to_disk_queue(batch); });
}

void TimeSeriesSenderFast::stop() {
  if (queueing_senders_) queueing_senders_->stop();
  TimeSeriesSenderAbstract::stop();
}

void TimeSeriesSenderFast::flush_to_disk() {
  if (queueing_senders_) {
    for (const std::string& batch : queueing_senders_->take_queued()) {
      push_batch_to_disk_queue(batch);
    }
  }
  TimeSeriesSenderAbstract::flush_to_disk();
}

bool TimeSeriesSenderFast::handle_batch_too_large(const std::string& batch) {
  return !queueing_senders_ || !queueing_senders_->enq_data_to_send(batch);
}

bool TimeSeriesSenderFast::send_data(const std::string& batch) {
  // Once the block is quitting nothing is uploaded from here: the caller
  // puts the batch in the disk queue.
  if (quitting()) return false;
  std::string payload = batch;
  // An upload cut short by the stop goes to the disk queue.
  return upload(payload.data(), payload.size()) == kSendSuccess;
}

void TimeSeriesSenderFast::timer_callback() {
  std::string batch = take_curr_batch();
  if (!batch.empty() && log_level_ <= vtlog::kLevelDebug) {
    vtlog::log_debug(log_, "Batch timeout reached. Sending current batch:\n%s", batch.c_str());
  }
  if (batch.empty()) {
    note_idle_tick();
    return;
  }
  if (send_data(batch)) {
    timer_healthy_ = true;
    return;
  }
  vtlog::log_debug(log_, "Pushing failed batch to disk-backed failure queue");
  // A failed hand-over keeps timer health down until one works again.
  timer_healthy_ = push_batch_to_disk_queue(batch);
}
