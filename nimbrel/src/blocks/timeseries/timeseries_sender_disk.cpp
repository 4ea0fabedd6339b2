#include "timeseries_sender_disk.h"

#include <utility>

TimeSeriesSenderDisk::TimeSeriesSenderDisk(const char* name, zeb::IClient* client,
                                           const std::atomic<bool>& quit_flag,
                                           const vtlog::LogHandle& log, const int& log_level,
                                           const char* node_ref, bool validate_data,
                                           std::string sf_dir, nlohmann::json sf_config)
    : TimeSeriesSenderAbstract(name, client, quit_flag, log, log_level, node_ref, validate_data,
                               std::move(sf_dir), std::move(sf_config)) {}

void TimeSeriesSenderDisk::start() {
  start_batching_timer([this] { timer_callback(); });
  start_disk_queue_thread();
}

TimeSeriesSenderDisk::~TimeSeriesSenderDisk() {
  try {
    stop();
  } catch (...) {
  }
}

bool TimeSeriesSenderDisk::handle_batch_too_large(const std::string& /*batch*/) { return true; }

void TimeSeriesSenderDisk::timer_callback() {
  const std::string batch = take_curr_batch();
  if (batch.empty()) return;
  vtlog::log_debug(log_, "Batch timeout reached. Ending batch and pushing to disk-backed queue");
  // A failed hand-over keeps timer health down until one works again.
  timer_healthy_ = push_batch_to_disk_queue(batch);
}
