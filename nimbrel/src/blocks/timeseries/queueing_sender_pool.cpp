#include "queueing_sender_pool.h"

#include <pthread.h>

#include <utility>

size_t QueueingSenderPool::thread_count_for(unsigned hardware_threads) {
  if (hardware_threads >= 5) return hardware_threads - 3;
  return kMinNumQueueingSenders;
}

QueueingSenderPool::QueueingSenderPool(const std::atomic<bool>& quit_flag,
                                       const vtlog::LogHandle& log, size_t num_threads,
                                       size_t max_queue_size, SendFunction send,
                                       FailFunction on_failure)
    : quit_flag_(quit_flag),
      log_(log),
      num_threads_(num_threads),
      max_queue_size_(max_queue_size),
      send_(std::move(send)),
      on_failure_(std::move(on_failure)) {
  for (size_t i = 0; i < num_threads_; ++i) {
    vtlog::log_debug(log_, "Queueing Senders: Initializing sender context for thread %d",
                     static_cast<int>(i));
    contexts_.push_back(std::make_unique<QueueingSenderContext>());
  }
  try {
    for (size_t i = 0; i < num_threads_; ++i) {
      vtlog::log_info(log_, "Queueing Senders: Starting sender thread %d", static_cast<int>(i));
      threads_.push_back(
          std::make_unique<std::thread>([this, i] { queue_muncher(static_cast<int>(i)); }));
    }
  } catch (...) {
    stop();
    throw;
  }
  vtlog::log_info(log_, "Queueing Senders: All threads created");
}

QueueingSenderPool::~QueueingSenderPool() { stop(); }

bool QueueingSenderPool::enq_data_to_send(const std::string& batch) {
  if (quitting()) return false;
  for (size_t i = 0; i < contexts_.size(); ++i) {
    QueueingSenderContext& context = *contexts_[i];
    {
      std::lock_guard<std::mutex> lock(context.q_mutex);
      if (context.queue.size() >= max_queue_size_) continue;
      context.queue.push_back(batch);
      context.cond_var.notify_one();
    }
    vtlog::log_debug(log_, "Queueing Sender: Data added to memory queue %d: %s",
                     static_cast<int>(i), batch.c_str());
    return true;
  }
  return false;
}

void QueueingSenderPool::stop() {
  std::call_once(stopped_, [this] {
    stopping_ = true;
    for (size_t i = 0; i < threads_.size(); ++i) {
      {
        std::lock_guard<std::mutex> lock(contexts_[i]->q_mutex);
        contexts_[i]->cond_var.notify_all();
      }
      if (threads_[i]->joinable()) threads_[i]->join();
    }
  });
}

std::vector<std::string> QueueingSenderPool::take_queued() {
  std::vector<std::string> batches;
  for (auto& context : contexts_) {
    std::lock_guard<std::mutex> lock(context->q_mutex);
    for (auto& batch : context->queue) batches.push_back(std::move(batch));
    context->queue.clear();
  }
  return batches;
}

void QueueingSenderPool::queue_muncher(int thread_id) {
  pthread_setname_np(pthread_self(), "vt-sender");
  vtlog::log_info(log_, "Queueing Sender Thread %d: Start munching", thread_id);
  QueueingSenderContext& context = *contexts_[static_cast<size_t>(thread_id)];
  std::unique_lock<std::mutex> lock(context.q_mutex);
  while (!quitting()) {
    context.cond_var.wait(lock, [&] { return !context.queue.empty() || quitting(); });
    if (quitting()) break;
    std::string batch = std::move(context.queue.front());
    context.queue.pop_front();
    lock.unlock();
    vtlog::log_debug(log_, "Queuing Sender Thread %d: Attempting to send data: %s", thread_id,
                     batch.c_str());
    if (!send_(batch)) on_failure_(batch);
    lock.lock();
  }
}
