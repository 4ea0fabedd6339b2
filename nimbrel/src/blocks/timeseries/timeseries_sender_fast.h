#pragma once
// The sender of the policy "store_on_failure": closed batches are uploaded
// at once (full ones by a pool of sender threads, timed-out ones on the
// timer's thread) and reach the disk queue only when that upload fails or
// every pool queue is full.

#include <memory>

#include "queueing_sender_pool.h"
#include "timeseries_sender_abstract.h"

class TimeSeriesSenderFast : public TimeSeriesSenderAbstract {
 public:
  using TimeSeriesSenderAbstract::TimeSeriesSenderAbstract;
  ~TimeSeriesSenderFast() override;

  // The pool, the batching timer and the disk-queue thread.
  void start() override;

  // Pool threads first, then the disk-queue thread and the timer.
  void stop() override;
  // The batches left in the pool's queues, then the open batch.
  void flush_to_disk() override;

  // One upload attempt without retry; true on success.
  bool send_data(const std::string& batch);
  // Sends the open batch, when it holds anything; a failed send goes to the
  // disk queue.
  void timer_callback();

 protected:
  bool handle_batch_too_large(const std::string& batch) override;

 private:
  void init_queueing();

  std::unique_ptr<QueueingSenderPool> queueing_senders_;
};
