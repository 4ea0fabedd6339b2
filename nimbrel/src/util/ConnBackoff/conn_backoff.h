#pragma once
// Reconnect back-off in milliseconds: 0, then 1000 after the first failure,
// doubling after each further one up to 512000. The caller sleeps it on its
// own thread; the owner can cut a sleep short when that thread must stop.
//
// The constructor is compiled into each user; the host program implements
// the rest and exports it, together with the virtual table.

#include <condition_variable>
#include <cstdint>
#include <mutex>

class ConnBackoff {
 public:
  ConnBackoff() : backoff_ms(0) {}
  virtual ~ConnBackoff();

  // Sleeps for the current delay (not at all when it is 0). Returns early
  // once interrupt_backoff has been called.
  virtual void do_backoff();
  virtual void reset_backoff();
  virtual void update_backoff();
  virtual void update_and_do_backoff();

  // Ends a sleep in progress on another thread and makes every later
  // do_backoff return at once; for a thread that is being stopped.
  void interrupt_backoff();
  // Ends the sleep in progress on another thread, or the next one when none
  // is in progress, once; later sleeps are as usual. For an owner that
  // wants one attempt now.
  void cut_short();

  ConnBackoff(const ConnBackoff&) = delete;
  ConnBackoff& operator=(const ConnBackoff&) = delete;

 protected:
  int32_t backoff_ms;

 private:
  std::mutex interrupt_mutex;
  std::condition_variable interrupt_cond;
  bool interrupted = false;
  bool cut = false;
};
