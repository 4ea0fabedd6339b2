#include "shutdown_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>

namespace vthost {

namespace {

std::system_error last_error(const char* what) {
  return std::system_error(errno, std::generic_category(), what);
}

std::int64_t monotonic_ns() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The first signal, for telling its repeat from a later request. Written by
// the watching thread before it lets signals reach the handler below, and
// read only by that handler, which runs on the same thread: the only one
// that does not block the signals.
int first_signal_number = 0;
std::int64_t first_signal_at_ns = 0;

bool is_repeat_of_first(int signal_number) {
  const std::int64_t window_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(ShutdownSignals::kRepeatWindow).count();
  return signal_number == first_signal_number && monotonic_ns() - first_signal_at_ns < window_ns;
}

// Ends the process by `signal_number` with its default action, as if the
// signal had never been handled. Async-signal-safe.
[[noreturn]] void die_by(int signal_number) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  raise(signal_number);                          // pending while blocked ...
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);  // ... and delivered here
  _exit(128 + signal_number);
}

void on_later_signal(int signal_number) {
  if (is_repeat_of_first(signal_number)) return;
  die_by(signal_number);
}

}  // namespace

// From now on a signal is delivered, to on_later_signal, on this thread, the
// only one that does not block it: a later one ends the process even while
// the handling of the first one is stuck (on a full standard output, say)
// and this thread never reads the descriptor again.
void ShutdownSignals::let_later_signals_end_the_process(int first_signal) {
  first_signal_number = first_signal;
  first_signal_at_ns = monotonic_ns();
  struct sigaction action = {};
  action.sa_handler = on_later_signal;
  action.sa_mask = signals_;  // one handler at a time
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  pthread_sigmask(SIG_UNBLOCK, &signals_, nullptr);
}

ShutdownSignals::ShutdownSignals() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGTERM);
  sigaddset(&signals_, SIGINT);
  if (int error = pthread_sigmask(SIG_BLOCK, &signals_, nullptr); error != 0) {
    throw std::system_error(error, std::generic_category(), "block SIGTERM and SIGINT");
  }
  signal_fd_ = signalfd(-1, &signals_, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd_ < 0) throw last_error("signalfd");
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    const auto error = last_error("eventfd");
    close(signal_fd_);
    throw error;
  }
}

ShutdownSignals::~ShutdownSignals() {
  if (watcher_.joinable()) {
    const std::uint64_t one = 1;
    ssize_t written = write(wake_fd_, &one, sizeof one);
    (void)written;  // an eventfd write of 1 cannot fail short of overflow
    watcher_.join();
  }
  close(wake_fd_);
  close(signal_fd_);
}

void ShutdownSignals::watch(std::function<void(int)> on_first_signal) {
  on_first_signal_ = std::move(on_first_signal);
  watcher_ = std::thread([this] { run(); });
}

void ShutdownSignals::run() {
  pthread_setname_np(pthread_self(), "vt-signals");
  bool stopping = false;
  for (;;) {
    pollfd fds[] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    // Non-blocking: once the signals reach the handler instead, one that
    // poll saw pending may be gone by the time it is read.
    signalfd_siginfo info = {};
    if (read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    const int signal_number = static_cast<int>(info.ssi_signo);
    if (stopping) {
      on_later_signal(signal_number);
      continue;
    }
    stopping = true;
    let_later_signals_end_the_process(signal_number);
    on_first_signal_(signal_number);
  }
}

}  // namespace vthost
