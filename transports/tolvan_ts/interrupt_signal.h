#pragma once
// The transport's stop signal. Once raised it stays raised: every wait of an
// upload (its turn on a connection, the token file, connect, send, receive)
// ends at once, and later uploads do not start.
//
// Waiters on a condition variable register a Wake for its mutex and
// condition variable before they lock the mutex; raise() then locks that
// mutex and notifies, so no wake-up is lost. Waiters on file descriptors
// poll wake_fd(), which is readable from the moment the signal is raised.

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>

namespace tolvan_ts {

class InterruptSignal {
 public:
  // Throws std::system_error when no event descriptor can be made.
  InterruptSignal();
  ~InterruptSignal();
  InterruptSignal(const InterruptSignal&) = delete;
  InterruptSignal& operator=(const InterruptSignal&) = delete;

  // Raises the signal and wakes every registered waiter. Never throws; does
  // not wait for anything but the waiters' mutexes, which are held briefly.
  void raise() noexcept;
  bool raised() const noexcept;
  // Readable once raised; never read, so it stays readable.
  int wake_fd() const noexcept { return wake_fd_; }

  // Keeps a waiter registered for its lifetime. Create it before locking
  // `mutex`, and let it go only after unlocking it.
  class Wake {
   public:
    Wake(const InterruptSignal& signal, std::mutex& mutex, std::condition_variable& changed);
    ~Wake();
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;

   private:
    struct Waiter {
      std::mutex* mutex;
      std::condition_variable* changed;
    };
    friend class InterruptSignal;
    const InterruptSignal& signal_;
    std::list<Waiter>::iterator entry_;
  };

 private:
  mutable std::mutex mutex_;
  mutable std::list<Wake::Waiter> waiters_;  // guarded by mutex_
  std::atomic<bool> raised_{false};          // set under mutex_
  int wake_fd_ = -1;
};

}  // namespace tolvan_ts
