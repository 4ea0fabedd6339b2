#pragma once
// A fixed set of sender threads, each with a small in-memory queue of
// batches. A batch that a thread fails to send goes to `on_failure`.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vantrel/util/log_helpers.h>

struct QueueingSenderContext {
  std::deque<std::string> queue;
  std::condition_variable cond_var;
  std::mutex q_mutex;
};

class QueueingSenderPool {
 public:
  using SendFunction = std::function<bool(const std::string&)>;
  using FailFunction = std::function<void(const std::string&)>;

  static constexpr size_t kMinNumQueueingSenders = 1;
  static constexpr size_t kMaxMemQueueSizeDefault = 5;

  // Threads for a machine reporting `hardware_threads`: all but three from
  // five up, else one.
  static size_t thread_count_for(unsigned hardware_threads);

  // Creates the contexts, then starts the threads. `send` and `on_failure`
  // must not throw.
  QueueingSenderPool(const std::atomic<bool>& quit_flag, const vtlog::LogHandle& log,
                     size_t num_threads, size_t max_queue_size, SendFunction send,
                     FailFunction on_failure);
  // Stops the threads (see stop).
  ~QueueingSenderPool();

  QueueingSenderPool(const QueueingSenderPool&) = delete;
  QueueingSenderPool& operator=(const QueueingSenderPool&) = delete;

  // Queues a copy of `batch` in the first queue with room. False when the
  // quit flag is set, when the pool has stopped, or when every queue is full.
  bool enq_data_to_send(const std::string& batch);

  // Wakes every thread and joins it, in index order; the quit flag must be
  // set first. A thread finishes the batch it is sending. Later calls do
  // nothing.
  void stop();
  // The batches still queued, oldest first queue by queue, removed from the
  // pool. For after stop.
  std::vector<std::string> take_queued();

  size_t get_num_threads() const { return num_threads_; }

 private:
  void queue_muncher(int thread_id);
  bool quitting() const { return quit_flag_ || stopping_; }

  const std::atomic<bool>& quit_flag_;
  const vtlog::LogHandle& log_;
  size_t num_threads_;
  size_t max_queue_size_;
  std::vector<std::unique_ptr<std::thread>> threads_;
  std::vector<std::unique_ptr<QueueingSenderContext>> contexts_;
  SendFunction send_;
  FailFunction on_failure_;
  std::atomic<bool> stopping_{false};
  std::once_flag stopped_;
};
