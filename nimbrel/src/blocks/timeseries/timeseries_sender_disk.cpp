/*
 * Hands closed batches to the disk queue: the timer pushes the open one itself, a full one goes
 * back to its caller to push, and start() makes the forwarder before any thread.
 */
#include "timeseries_sender_disk.h"

#include <utility>

void TimeSeriesSenderDisk::start() {
  make_forwarder();
  start_batching_timer([this] { timer_callback(); });
  start_disk_queue_thread();
}

TimeSeriesSenderDisk::~TimeSeriesSenderDisk() {
  try {
    // Later calls of stop() do nothing, so a block that has stopped already loses nothing here.
    stop();
  } catch (...) {
  }
}

bool TimeSeriesSenderDisk::handle_batch_too_large(const std::string& /*batch*/) { return true; }

void TimeSeriesSenderDisk::timer_callback() {
  const std::string batch = take_curr_batch();
  if (batch.empty()) {
    note_idle_tick();
    return;
  }
  vtlog::log_debug(log_, "Batch timeout reached. Ending batch and pushing to disk-backed queue");
  // A failed hand-over keeps timer health down until one works again.
  timer_healthy_ = push_batch_to_disk_queue(batch);
}
