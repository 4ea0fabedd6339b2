#pragma once
// The sender of the policy "store_always": every closed batch, full or
// timed out, goes through the disk queue before it is uploaded.

#include "timeseries_sender_abstract.h"

class TimeSeriesSenderDisk : public TimeSeriesSenderAbstract {
 public:
  using TimeSeriesSenderAbstract::TimeSeriesSenderAbstract;
  ~TimeSeriesSenderDisk() override;

  // The batching timer and the disk-queue thread.
  void start() override;

  // Closes the open batch, when it holds anything, into the disk queue.
  void timer_callback();

 protected:
  bool handle_batch_too_large(const std::string& batch) override;
};
