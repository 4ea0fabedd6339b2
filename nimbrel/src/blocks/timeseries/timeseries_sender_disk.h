#pragma once
// The sender of the policy "store_always": every closed batch, full or
// timed out, goes through the disk queue before it is uploaded.

#include "timeseries_sender_abstract.h"

class TimeSeriesSenderDisk : public TimeSeriesSenderAbstract {
 public:
  TimeSeriesSenderDisk(const char* name, zeb::IClient* client, const std::atomic<bool>& quit_flag,
                       const vtlog::LogHandle& log, const int& log_level, const char* node_ref,
                       bool validate_data, std::string sf_dir, nlohmann::json sf_config);
  ~TimeSeriesSenderDisk() override;

  // The batching timer and the disk-queue thread.
  void start() override;

  // Closes the open batch, when it holds anything, into the disk queue.
  void timer_callback();

 protected:
  bool handle_batch_too_large(const std::string& batch) override;
};
