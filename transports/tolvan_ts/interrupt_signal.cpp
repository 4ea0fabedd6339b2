/*
 * Latches a stop flag and passes it on two ways: a write to an eventfd for pollers and a notify
 * for each registered condition variable. The list mutex is taken before a waiter's mutex, so
 * creating or destroying a Wake with its waiter's mutex held could deadlock against raise().
 */
#include "interrupt_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace tolvan_ts {

InterruptSignal::InterruptSignal() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

InterruptSignal::~InterruptSignal() { ::close(wake_fd_); }

void InterruptSignal::raise() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (raised_.exchange(true)) return;
  const std::uint64_t one = 1;
  // The counter cannot overflow from a single write; EAGAIN cannot happen.
  [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
  for (const Wake::Waiter& waiter : waiters_) {
    // With this mutex held, the waiter is either asleep and gets the notify, or has yet to test
    // raised().
    std::lock_guard<std::mutex> waiter_lock(*waiter.mutex);
    waiter.changed->notify_all();
  }
}

bool InterruptSignal::raised() const noexcept { return raised_.load(); }

InterruptSignal::Wake::Wake(const InterruptSignal& signal, std::mutex& mutex,
                            std::condition_variable& changed)
    : signal_(signal) {
  std::lock_guard<std::mutex> lock(signal_.mutex_);
  entry_ = signal_.waiters_.insert(signal_.waiters_.end(), Waiter{&mutex, &changed});
}

InterruptSignal::Wake::~Wake() {
  std::lock_guard<std::mutex> lock(signal_.mutex_);
  signal_.waiters_.erase(entry_);
}

}  // namespace tolvan_ts
