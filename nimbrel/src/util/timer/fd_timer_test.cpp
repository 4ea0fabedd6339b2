/*
 * Tests the timer with real descriptors, threads and one-second periods. Callbacks report through
 * a counter the test can wait on, and stops that might deadlock run under std::async, so that a
 * hang shows as a missed deadline. Descriptor tests predict the number the timer will get and
 * check whether it is open, so no other thread may open descriptors meanwhile. The counter is
 * declared before the timer, so the timer's thread has ended before the counter goes.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <vantrel/util/log_helpers.h>

#include "util/timer/ITimer.h"

namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::HasSubstr;

constexpr auto kDeadline = seconds(20);

// F_GETFD only reads the descriptor's flags and fails for a number that is not open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The lowest descriptor number that is free, which the next one opened gets.
int lowest_free_descriptor() {
  const int fd = ::dup(0);
  ::close(fd);
  return fd;
}

// Counts callbacks and lets the test wait for a number of them.
class Ticks {
 public:
  void tick() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool wait_for(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The count is in the predicate, so a tick that came before the wait is not missed.
    return changed_.wait_for(lock, kDeadline, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

TEST(FDTimerTest, CallsTheCallbackOncePerPeriod) {
  Ticks ticks;
  qel::FDTimer timer(seconds(1));
  timer.set_callback([&] { ticks.tick(); });
  // Taken before start(): two periods should last 2000 ms, and the check below allows 100 ms less.
  const auto started = steady_clock::now();
  timer.start();
  ASSERT_TRUE(ticks.wait_for(2));
  // The first call comes after one period, not at once.
  EXPECT_GE(steady_clock::now() - started, std::chrono::milliseconds(1900));
  timer.stop();
  const int after_stop = ticks.count();
  EXPECT_GE(after_stop, 2);
}

// Signals interrupt the wait of the timer's thread; it must wait again.
TEST(FDTimerTest, SignalsDoNotEndTheTicking) {
  struct sigaction action {};
  // An empty handler makes the waiting call fail with EINTR; the default action of SIGUSR1 would
  // end the process.
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &saved), 0);

  Ticks ticks;
  qel::FDTimer timer(seconds(1));
  timer.set_callback([&] { ticks.tick(); });
  // A new thread inherits its creator's signal mask, so this must come before SIGUSR1 is blocked
  // here.
  timer.start();  // the timer's thread takes SIGUSR1 ...
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, nullptr);  // ... this one does not

  const auto deadline = steady_clock::now() + kDeadline;
  while (ticks.count() < 2 && steady_clock::now() < deadline) {
    ::kill(::getpid(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // signal pacing
  }
  EXPECT_GE(ticks.count(), 2);
  // The clean-up order matters: a SIGUSR1 still pending when it is unblocked must meet the empty
  // handler, so the old action is restored last.
  timer.stop();
  ::pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
  ::sigaction(SIGUSR1, &saved, nullptr);
}

TEST(FDTimerTest, StopAndDestructionCloseEachDescriptorOnce) {
  // The constructor opens the timer descriptor first, so that one gets this number.
  const int first = lowest_free_descriptor();
  int reused = -1;
  {
    qel::FDTimer timer(seconds(1));
    ASSERT_TRUE(is_open(first));
    timer.set_callback([] {});
    timer.start();
    timer.stop();
    EXPECT_FALSE(is_open(first));
    EXPECT_NO_THROW(timer.stop());
    // A descriptor that takes a freed number must survive the destructor.
    reused = ::dup(0);
    ASSERT_EQ(reused, first);
  }
  EXPECT_TRUE(is_open(reused));
  ::close(reused);
}

TEST(FDTimerTest, NeverStartedTimerOnlyClosesItsDescriptors) {
  const int first = lowest_free_descriptor();
  qel::FDTimer timer(seconds(1));
  // With no thread started, stop() skips the signal and the join and goes straight to closing.
  EXPECT_NO_THROW(timer.stop());
  EXPECT_FALSE(is_open(first));
  EXPECT_THROW(timer.start(), std::logic_error);
}

TEST(FDTimerTest, StartingTwiceIsRefused) {
  qel::FDTimer timer(seconds(1));
  timer.start();
  // Refused before `handler_thread` is touched: assigning over a running std::thread would
  // terminate the program.
  EXPECT_THROW(timer.start(), std::logic_error);
  timer.stop();
}

TEST(FDTimerTest, FailedArmingThrowsAndStopStillEndsTheThread) {
  // timerfd_settime refuses negative seconds with EINVAL. By then the thread runs and `started` is
  // set, which is what lets stop() join it.
  qel::FDTimer timer(seconds(-1));
  try {
    timer.start();
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EINVAL);
  }
  auto stopping = std::async(std::launch::async, [&] { timer.stop(); });
  EXPECT_EQ(stopping.wait_for(kDeadline), std::future_status::ready);
}

TEST(FDTimerTest, ConstructorFailingHalfWayLeaksNoDescriptor) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need descriptors of their own while the table is full";
#endif
  const int first = lowest_free_descriptor();
  rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Room for the timer descriptor only: the event descriptor cannot be made.
  rlimit tight = saved;
  // With `first` at 5 the limit is 6: the timer descriptor gets 5, and the event descriptor, which
  // would need 6, fails with EMFILE.
  tight.rlim_cur = static_cast<rlim_t>(first + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  int error = 0;
  try {
    qel::FDTimer timer(seconds(1));
  } catch (const std::system_error& e) {
    error = e.code().value();
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(error, EMFILE);
  // No destructor runs for a constructor that throws, so the constructor itself must have closed
  // this.
  EXPECT_FALSE(is_open(first));
}

TEST(FDTimerTest, StopFromTheCallbackDoesNotDeadlock) {
  Ticks ticks;
  qel::FDTimer timer(seconds(1));
  timer.set_callback([&] {
    // The tick after this call shows that stop() returned inside the callback. The later stop() on
    // another thread does the join and closes the descriptors.
    timer.stop();
    ticks.tick();
  });
  timer.start();
  ASSERT_TRUE(ticks.wait_for(1));
  auto stopping = std::async(std::launch::async, [&] { timer.stop(); });
  ASSERT_EQ(stopping.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(ticks.count(), 1);
}

struct Thrower {
  friend void PrintTo(const Thrower& thrower, std::ostream* out) { *out << thrower.name; }
  const char* name;
  std::function<void()> body;
  const char* logged;
};

class ThrowingCallbackTest : public testing::TestWithParam<Thrower> {};

TEST_P(ThrowingCallbackTest, ExceptionIsLoggedAndStopStillReturns) {
  // Must come before the timer, whose constructor looks up this log.
  vtlog::create_stdout_log("vantrel");
  Ticks ticks;
  testing::internal::CaptureStdout();
  {
    qel::FDTimer timer(seconds(1));
    timer.set_callback([&] {
      ticks.tick();
      GetParam().body();
    });
    timer.start();
    ASSERT_TRUE(ticks.wait_for(1));
    // The tick precedes the throw, so the error may not be logged yet; stop() joins the thread,
    // which puts the line in the capture before it is read.
    auto stopping = std::async(std::launch::async, [&] { timer.stop(); });
    ASSERT_EQ(stopping.wait_for(kDeadline), std::future_status::ready);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("[vantrel] [error] Timer callback failed, the timer stops: " +
                             std::string(GetParam().logged)));
}

// One case for each catch branch of run_callback: the runtime_error is logged with its what(), the
// int with a fixed text.
INSTANTIATE_TEST_SUITE_P(
    Throwers, ThrowingCallbackTest,
    testing::Values(Thrower{"StdException", [] { throw std::runtime_error("boom"); }, "boom"},
                    Thrower{"OtherException", [] { throw 42; }, "unknown exception"}),
    [](const testing::TestParamInfo<Thrower>& info) { return info.param.name; });

}  // namespace
