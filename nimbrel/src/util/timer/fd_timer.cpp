#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <vantrel/util/log_helpers.h>

#include "util/timer/ITimer.h"

namespace qel {

namespace {

constexpr const char* kLogName = "vantrel";
// The thread wakes up by itself to look at the stop flag. Stopping relies on
// the event descriptor; this only bounds a stop should signalling it ever
// fail. A ticking timer looks every two periods, so that its thread wakes no
// more often than it ticks; one that never fires looks every second.
constexpr int kStopCheckIntervalMs = 1000;

int stop_check_interval_ms(std::chrono::seconds period) {
  if (period.count() <= 0) return kStopCheckIntervalMs;
  constexpr auto kLongest = std::numeric_limits<int>::max();
  if (period.count() > kLongest / 2000) return kLongest;
  return static_cast<int>(period.count() * 2000);
}

// The timer whose callback the current thread runs, if any.
thread_local const FDTimer* running_timer = nullptr;

[[noreturn]] void throw_errno(int error) { throw std::system_error(error, std::system_category()); }

}  // namespace

ITimer::~ITimer() = default;

FDTimer::FDTimer(std::chrono::seconds period)
    : timer_spec{},
      timer_fd(-1),
      stop_fd(-1),
      stop_check_ms(stop_check_interval_ms(period)),
      log(vtlog::get_log_safe(kLogName)) {
  timer_spec.it_interval.tv_sec = static_cast<time_t>(period.count());
  timer_spec.it_value.tv_sec = static_cast<time_t>(period.count());
  timer_fd = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer_fd < 0) throw_errno(errno);
  stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop_fd < 0) {
    const int error = errno;
    ::close(timer_fd);
    throw_errno(error);
  }
}

FDTimer::~FDTimer() {
  try {
    stop();
  } catch (...) {
  }
}

void FDTimer::set_callback(const std::function<void()>& fn) { callback = fn; }

void FDTimer::start() {
  if (on_handler_thread()) throw std::logic_error("Timer already started");
  std::lock_guard<std::mutex> lock(lifecycle_mutex);
  if (started || released) throw std::logic_error("Timer already started or stopped");
  std::packaged_task<void()> loop([this] { run_handler_loop(); });
  handler_future = loop.get_future();
  handler_thread = std::thread(std::move(loop));
  started = true;
  if (::timerfd_settime(timer_fd, 0, &timer_spec, nullptr) != 0) throw_errno(errno);
}

void FDTimer::stop() {
  // From the callback: ask the loop to end once the callback returns. Waiting
  // here would wait for ourselves.
  if (on_handler_thread()) {
    request_stop();
    return;
  }
  std::lock_guard<std::mutex> lock(lifecycle_mutex);
  if (released) return;
  int signal_error = 0;
  if (started) {
    signal_error = request_stop();
    handler_thread.join();
  }
  released = true;
  int close_error = 0;
  if (::close(stop_fd) != 0) close_error = errno;
  if (::close(timer_fd) != 0 && close_error == 0) close_error = errno;
  stop_fd = -1;
  timer_fd = -1;
  if (signal_error != 0) throw_errno(signal_error);
  if (close_error != 0) throw_errno(close_error);
}

int FDTimer::request_stop() {
  stop_requested = true;
  const uint64_t one = 1;
  ssize_t written;
  do {
    written = ::write(stop_fd, &one, sizeof one);
  } while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(sizeof one)) return 0;
  return written < 0 ? errno : EIO;
}

bool FDTimer::on_handler_thread() const { return running_timer == this; }

// Body of the timer's thread: waits for an expiry or a stop request and runs
// the callback once per wake-up with expiries. A failure ends the loop; it is
// logged and kept in handler_future.
void FDTimer::run_handler_loop() {
  running_timer = this;
  pthread_setname_np(pthread_self(), "vt-timer");
  pollfd fds[2] = {{timer_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  while (!stop_requested) {
    const int ready = ::poll(fds, 2, stop_check_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      vtlog::log_error(log, "Timer stopped: waiting failed: %s",
                       std::system_category().message(error).c_str());
      throw_errno(error);
    }
    if (((fds[0].revents | fds[1].revents) & (POLLERR | POLLNVAL)) != 0) {
      vtlog::log_error(log, "Timer stopped: descriptor failed");
      throw_errno(EBADF);
    }
    if ((fds[0].revents & POLLIN) != 0) {
      uint64_t expiries = 0;
      const ssize_t got = ::read(timer_fd, &expiries, sizeof expiries);
      if (got == static_cast<ssize_t>(sizeof expiries)) {
        run_callback();
      } else if (got >= 0 || (errno != EAGAIN && errno != EINTR)) {
        const int error = got < 0 ? errno : EIO;
        vtlog::log_error(log, "Timer stopped: reading the timer failed: %s",
                         std::system_category().message(error).c_str());
        throw_errno(error);
      }
    }
    if ((fds[1].revents & POLLIN) != 0) return;
  }
}

void FDTimer::run_callback() {
  if (!callback) return;
  try {
    callback();
  } catch (const std::exception& e) {
    vtlog::log_error(log, "Timer callback failed, the timer stops: %s", e.what());
    throw;
  } catch (...) {
    vtlog::log_error(log, "Timer callback failed, the timer stops: unknown exception");
    throw;
  }
}

}  // namespace qel
