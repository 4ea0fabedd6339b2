#pragma once
// Fixed-capacity first-in first-out queue shared by producer threads and one
// consumer. A full queue makes push wait (back-pressure) and try_push fail
// (load shedding); nothing is ever overwritten.
//
// close() ends the queue for good: waiting producers and consumers wake at
// once, push and try_push fail from then on, and wait_and_pop still hands out
// what is left before it fails. Stopping a chain closes every sink's queue, so
// no producer can stay blocked on a consumer that has stopped.

#include <boost/circular_buffer.hpp>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

template <typename T>
class bounded_blocking_queue {
 public:
  // A capacity of 0 would make every push wait forever; it is taken as 1.
  explicit bounded_blocking_queue(size_t capacity)
      : capacity(capacity > 0 ? capacity : 1), cbuf(this->capacity) {}

  bounded_blocking_queue(const bounded_blocking_queue&) = delete;
  bounded_blocking_queue& operator=(const bounded_blocking_queue&) = delete;

  // Waits for room, then appends. False, without appending, once closed.
  bool push(const T& item) { return push_value(item); }
  bool push(T&& item) { return push_value(std::move(item)); }

  // Appends when there is room; false when full or closed.
  bool try_push(const T& item) { return try_push_value(item); }
  bool try_push(T&& item) { return try_push_value(std::move(item)); }

  // Waits for an item and moves the oldest into `out`. False, leaving `out`
  // alone, when the queue is closed and empty.
  bool wait_and_pop(T& out) {
    {
      std::unique_lock<std::mutex> lock(the_mutex);
      data_available.wait(lock, [this] { return !cbuf.empty() || closed; });
      if (cbuf.empty()) return false;
      out = std::move(cbuf.front());
      cbuf.pop_front();
    }
    space_available.notify_one();
    return true;
  }

  bool has_data() const {
    std::lock_guard<std::mutex> lock(the_mutex);
    return !cbuf.empty();
  }

  size_t get_item_count() const {
    std::lock_guard<std::mutex> lock(the_mutex);
    return cbuf.size();
  }

  size_t get_capacity() const { return capacity; }

  void close() {
    std::lock_guard<std::mutex> lock(the_mutex);
    closed = true;
    // Wake-ups that end a wait are sent under the waiters' mutex.
    data_available.notify_all();
    space_available.notify_all();
  }

  bool is_closed() const {
    std::lock_guard<std::mutex> lock(the_mutex);
    return closed;
  }

 private:
  template <typename U>
  bool push_value(U&& item) {
    {
      std::unique_lock<std::mutex> lock(the_mutex);
      space_available.wait(lock, [this] { return !cbuf.full() || closed; });
      if (closed) return false;
      cbuf.push_back(std::forward<U>(item));
    }
    data_available.notify_one();
    return true;
  }

  template <typename U>
  bool try_push_value(U&& item) {
    {
      std::lock_guard<std::mutex> lock(the_mutex);
      if (closed || cbuf.full()) return false;
      cbuf.push_back(std::forward<U>(item));
    }
    data_available.notify_one();
    return true;
  }

  const size_t capacity;
  boost::circular_buffer<T> cbuf;
  mutable std::mutex the_mutex;
  std::condition_variable data_available;
  std::condition_variable space_available;
  bool closed = false;
};
