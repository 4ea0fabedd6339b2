#pragma once
// SIGTERM and SIGINT as a request to stop in order.
//
// Constructing a ShutdownSignals blocks both signals in the calling thread,
// and so in every thread started from it afterwards (block threads, plug-in
// threads): construct it first thing in main. watch() then starts a thread
// that takes the signals: the first one calls the given function once (the
// process then stops in its own time); a later one during that stop ends
// the process at once, killed by that signal, even while the function is
// still running (stuck on a full standard output, say). Signals that arrived
// before watch() are taken as soon as it runs.
//
// A repeat of the first signal within kRepeatWindow of it counts as the same
// request: a terminal's Ctrl-C or `timeout -s INT` reaches the process once
// through its process group and once more through a wrapper, a few
// milliseconds apart, and that must not cut the orderly stop short. Another
// signal, or the same one after the window, still ends the process at once.

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

namespace vthost {

class ShutdownSignals {
 public:
  static constexpr std::chrono::milliseconds kRepeatWindow{500};

  ShutdownSignals();
  // Ends the watching thread. Without a first signal, signals stay blocked,
  // so one that arrives afterwards, while the process exits, changes nothing.
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // Starts watching; `on_first_signal` runs on the watching thread and gets
  // the signal's number. Call at most once.
  void watch(std::function<void(int)> on_first_signal);

 private:
  void run();
  void let_later_signals_end_the_process(int first_signal);

  sigset_t signals_;
  int signal_fd_ = -1;
  int wake_fd_ = -1;  // eventfd that ends the watching thread
  std::function<void(int)> on_first_signal_;
  std::thread watcher_;
};

}  // namespace vthost
