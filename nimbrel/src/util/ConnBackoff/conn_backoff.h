#pragma once
// Reconnect back-off in milliseconds: 0, then 1000 after the first failure,
// doubling after each further one up to 512000. The delays come from the
// gateway's one back-off policy (vtr::BackoffPolicy); this class adds the
// sleep, which the caller takes on its own thread and the owner can cut short
// when that thread must stop.
//
// The constructor is compiled into each user; the host program implements
// the rest and exports it, together with the virtual table.

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <vantrel/util/backoff_policy.h>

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
  // The current delay, for the thread that sleeps it: the sleep the next
  // do_backoff takes.
  int32_t delay_ms() const { return backoff_ms; }

  ConnBackoff(const ConnBackoff&) = delete;
  ConnBackoff& operator=(const ConnBackoff&) = delete;

 protected:
  // The current delay: what do_backoff sleeps. A derived class may set it;
  // the policy goes on from its own count, or from the start once it is 0.
  int32_t backoff_ms;

 private:
  static vtr::BackoffPolicy::Limits limits() {
    return {std::chrono::milliseconds(1000), std::chrono::milliseconds(511999)};
  }

  vtr::BackoffPolicy policy{limits()};
  std::mutex interrupt_mutex;
  std::condition_variable interrupt_cond;
  bool interrupted = false;
  bool cut = false;
};
