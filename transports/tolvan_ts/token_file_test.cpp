// Reading and waiting for the access-token file.
#include "token_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "test_helpers.h"
#include "tolvan_ts_test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tolvan_ts::get_access_token;
using tolvan_ts::wait_for_valid_access_token;

// Each test gets its own temporary directory, a token path where nothing exists until the test
// writes it, and a log captured under the test's name. A test either calls get_access_token for a
// single read, or schedules a change with later() and then blocks in wait().
class TokenFile : public ::testing::Test {
 protected:
  // The limit becomes an absolute deadline at the moment of the call. The default of 5 s leaves
  // room for two of the 2 s periodic re-reads.
  std::string wait(const std::string& path, std::chrono::milliseconds limit = 5000ms) {
    return wait_for_valid_access_token(log_.handle(), path, Clock::now() + limit);
  }

  // Runs `change` on a thread of its own after a short pause.
  void later(std::function<void()> change) {
    // At most one call per test: assigning to a thread that is still joinable ends the process.
    // The pause lets the wait do its first read before the change, so the token has to be found by
    // waiting.
    writer_ = std::thread([change = std::move(change)] {
      std::this_thread::sleep_for(200ms);
      change();
    });
  }

  ~TokenFile() override {
    // Destroying a joinable thread ends the process, and the change may use dir_ and path_, which
    // are destroyed only after this body.
    if (writer_.joinable()) writer_.join();
  }

  vttest::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  std::string path_ = dir_.file("token");
  tolvan_ts_test::CapturedLog log_{::testing::UnitTest::GetInstance()->current_test_info()->name()};
  std::thread writer_;
};

TEST_F(TokenFile, ReportsAMissingFileAndOneWithoutAToken) {
  EXPECT_EQ(get_access_token(log_.handle(), path_), "");
  EXPECT_TRUE(log_.contains("TOLVAN TIMESERIES: token file " + path_ + " does not exist"));

  // Trimming leaves nothing of a blank and a newline, which counts as no token rather than as an
  // empty one.
  vttest::write_file(path_, " \n");
  EXPECT_EQ(get_access_token(log_.handle(), path_), "");
  EXPECT_TRUE(log_.contains("TOLVAN TIMESERIES: " + path_ + " did not contain a token"));

  EXPECT_EQ(get_access_token(log_.handle(), dir_.path()), "");
  EXPECT_TRUE(log_.contains("TOLVAN TIMESERIES: token file " + dir_.path() +
                            " is a directory, not a regular file"));
}

TEST_F(TokenFile, ReadsUpTo64KiB) {
  // Exactly the limit, 65536 bytes. One byte more is refused as a whole, not cut down to the
  // limit.
  const std::string largest(64 * 1024, 't');
  vttest::write_file(path_, largest);
  EXPECT_EQ(get_access_token(log_.handle(), path_), largest);
  vttest::write_file(path_, largest + "t");
  EXPECT_EQ(get_access_token(log_.handle(), path_), "");
  EXPECT_TRUE(log_.contains("TOLVAN TIMESERIES: token file " + path_ +
                            " holds 65537 bytes, more than the 65536 a token file may hold"));
}

TEST_F(TokenFile, KeepsLeadingAndInnerBlanks) {
  // Only the end is trimmed: the last blank and the newline go, the two leading blanks and the
  // inner one stay.
  vttest::write_file(path_, "  to ken \n");
  EXPECT_EQ(get_access_token(log_.handle(), path_), "  to ken");
}

TEST_F(TokenFile, ReturnsAPresentTokenWithoutWaiting) {
  vttest::write_file(path_, "tok\n");
  EXPECT_EQ(wait(path_), "tok");
  EXPECT_FALSE(log_.contains("waiting for a valid token file"));
}

TEST_F(TokenFile, WaitsForAFileCreatedEmptyAndThenWritten) {
  // The first write can wake the wait while the file is still empty, so a wake without a token
  // must lead back to waiting, not to an empty result.
  later([&] {
    vttest::write_file(path_, "");
    std::this_thread::sleep_for(100ms);
    vttest::write_file(path_, "tok");
  });
  EXPECT_EQ(wait(path_), "tok");
  EXPECT_TRUE(log_.contains("TOLVAN TIMESERIES: waiting for a valid token file"));
  EXPECT_TRUE(log_.contains("TOLVAN TIMESERIES: token file changed"));
}

TEST_F(TokenFile, WatchesTheWorkingDirectoryForABareFileName) {
  const std::string previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  // The name passed to wait() has no directory part, so the change is noticed only if the current
  // directory stands in for it.
  later([&] { vttest::write_file(path_, "tok"); });
  const std::string token = wait("token");
  // The working directory belongs to the whole process, so it is restored before dir_ is removed
  // and before other tests run.
  std::filesystem::current_path(previous);
  EXPECT_EQ(token, "tok");
}

TEST_F(TokenFile, FindsATokenSwappedInBehindASymbolicLink) {
  vttest::TempDir elsewhere;
  const std::string target = elsewhere.file("real-token");
  vttest::write_file(target, "");
  std::filesystem::create_symlink(target, path_);
  // The change happens in a directory that is not watched.
  later([&] { vttest::write_file(target, "tok"); });
  // No event arrives for the link's own directory, so the periodic re-read has to find the token,
  // well within the default 5 s.
  EXPECT_EQ(wait(path_), "tok");
}

TEST_F(TokenFile, GivesUpAtTheDeadline) {
  const auto start = Clock::now();
  EXPECT_EQ(wait(path_, 300ms), "");
  // A wait that checked its deadline only at the 2 s re-read would miss this bound.
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(TokenFile, GivesUpAtOnceWithADeadlineInThePast) {
  const auto start = Clock::now();
  EXPECT_EQ(wait_for_valid_access_token(log_.handle(), path_, Clock::now() - 1s), "");
  EXPECT_LT(Clock::now() - start, 1s);
}

// Counts the opens of one file.
class OpenCounter {
 public:
  // Non-blocking, so that opens() can drain what is queued and stop instead of waiting for another
  // event.
  explicit OpenCounter(const std::string& path) : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ < 0 || inotify_add_watch(fd_, path.c_str(), IN_OPEN) < 0) {
      throw std::runtime_error("cannot watch " + path);
    }
  }
  ~OpenCounter() { close(fd_); }
  // Returns the total since construction: events are consumed by reading, so the count is kept in
  // opens_ across calls.
  size_t opens() {
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_OPEN) != 0) ++opens_;
        // Events vary in size: a fixed header is followed by len bytes of name, and the next event
        // starts after both.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return opens_;
  }

 private:
  int fd_;
  size_t opens_ = 0;
};

// A log file next to the token used to wake the wait for every line, and
// each wake read the file and logged again: the wait fed on itself.
TEST_F(TokenFile, ANeighbourWrittenInATightLoopNeitherMakesItReadNorLog) {
  vttest::write_file(path_, "");  // present and empty: no token
  // Created after the write above, because a watch needs an existing file and the test's own open
  // must not be counted.
  OpenCounter reads(path_);
  std::atomic<bool> stop{false};
  std::atomic<size_t> writes{0};
  std::thread neighbour([&] {
    const int fd = open(dir_.file("gateway.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    while (!stop) {
      if (write(fd, "line\n", 5) == 5) ++writes;
    }
    close(fd);
  });
  // Longer than one periodic re-read (every 2 s), shorter than two.
  const std::string token = wait(path_, 3000ms);
  stop = true;
  neighbour.join();

  EXPECT_EQ(token, "");
  // Shows that the neighbour was really busy, without which the low counts below would prove
  // nothing.
  EXPECT_GT(writes.load(), 1000u);
  EXPECT_LE(reads.opens(), 2u);  // at the start and at the periodic re-read
  // The re-read at 2 s finds the file still empty and must not repeat the line.
  EXPECT_EQ(log_.count("did not contain a token"), 1u) << log_.text();
  EXPECT_EQ(log_.count("token file changed"), 0u);
}

TEST_F(TokenFile, EndsTheWaitWhenInterrupted) {
  tolvan_ts::InterruptSignal interrupt;
  std::thread stopper([&] {
    // Raising only after this line is logged makes the interrupt end a wait in progress, not one
    // yet to start.
    ASSERT_TRUE(
        vttest::wait_until([&] { return log_.contains("waiting for a valid token file"); }));
    interrupt.raise();
  });
  const auto start = Clock::now();
  // With a deadline 60 s away, only the interrupt can bring the return under the 10 s bound.
  EXPECT_EQ(wait_for_valid_access_token(log_.handle(), path_, Clock::now() + 60s, &interrupt), "");
  stopper.join();
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(interrupt.raised());
}

TEST_F(TokenFile, RefusesADirectoryThatCannotBeWatched) {
  try {
    // The missing parent directory is an error at once, unlike a missing file, which is waited
    // for.
    wait("/nonexistent-vt-dir/token");
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Could not watch directory: /nonexistent-vt-dir");
  }
}

}  // namespace
