// Crash tests: a forked child pushes (one record at a time, or several at
// once), pops, or pushes and pops on two threads, and is killed with SIGKILL
// at a random moment, over and over on the same queue
// directory. After every kill the parent recovers a copy of the directory and
// checks that
//   - every push the child saw succeed is there, in order, unless popped;
//   - nothing popped comes back and no damaged record is returned;
//   - peek finds every record that is there (the size drains to zero).

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/DiskBackedQueue/disk_backed_queue.h"
#include "util/DiskBackedQueue/queue_test_support.h"

#ifndef VT_CRASH_ITERATIONS
#define VT_CRASH_ITERATIONS 1000
#endif

namespace {

namespace fs = queue_test::fs;
using queue_test::make_record;
using queue_test::parse_record;
using queue_test::size_for;
using queue_test::TempDir;

constexpr uint64_t kHeader = 16;
// Records in one push_all, at most.
constexpr uint64_t kMostInOneGroup = 4;

// Kills per test: VT_CRASH_ITERATIONS from the environment, else the build's
// default (fewer under the sanitizers). VT_CRASH_VERBOSE=1 prints each run.
int iterations() {
  if (const char* text = std::getenv("VT_CRASH_ITERATIONS")) return std::max(1, std::atoi(text));
  return VT_CRASH_ITERATIONS;
}

enum class Work { kPush, kPop, kPushAndPop, kPushAll };

const char* name_of(Work work) {
  switch (work) {
    case Work::kPush:
      return "push";
    case Work::kPop:
      return "pop";
    case Work::kPushAndPop:
      return "push and pop";
    case Work::kPushAll:
      return "push all";
  }
  return "?";
}

// What the child tells the parent, one fixed-size message per event (small
// enough for the pipe to write it whole).
struct Event {
  enum Kind : uint64_t {
    kPushed = 1,
    kPopped = 2,
    kDamaged = 3,
    kOutOfOrder = 4,
    kThrew = 5,
    kStarted = 6
  };
  uint64_t kind;
  uint64_t value;
};

struct Profile {
  friend void PrintTo(const Profile& profile, std::ostream* out) { *out << profile.name; }
  const char* name;
  size_t max;
  size_t min_record;
  size_t max_record;
};

class Child {
 public:
  Child(int fd, const Profile& profile) : fd_(fd), profile_(profile) {}

  [[noreturn]] void run(const std::string& dir, Work work, uint64_t next_seq) {
    send(Event::kStarted, 0);
    try {
      DiskBackedQueue queue(dir, profile_.max);
      if (work == Work::kPush) push_forever(queue, next_seq);
      if (work == Work::kPushAll) push_all_forever(queue, next_seq);
      if (work == Work::kPop) pop_forever(queue);
      std::thread producer([&] { push_forever(queue, next_seq); });
      pop_forever(queue);
    } catch (...) {
      send(Event::kThrew, 0);
    }
    ::_exit(1);
  }

 private:
  [[noreturn]] void push_forever(DiskBackedQueue& queue, uint64_t seq) {
    while (true) {
      const std::string record =
          make_record(seq, size_for(seq, profile_.min_record, profile_.max_record));
      if (queue.push(record.data(), record.size()) == record.size() + kHeader) {
        send(Event::kPushed, seq);
        ++seq;
      } else {
        std::this_thread::yield();  // full: wait for the consumer, or the kill
      }
    }
  }

  // Groups of one to four records of one size. With nothing popping, a record
  // refused for lack of room is followed by refusals only, so what is taken
  // is always a run from the group's start.
  [[noreturn]] void push_all_forever(DiskBackedQueue& queue, uint64_t seq) {
    while (true) {
      const size_t size = size_for(seq, profile_.min_record, profile_.max_record);
      std::vector<std::string> records;
      std::vector<DiskBackedQueue::Record> group;
      for (uint64_t i = 0; i < 1 + seq % kMostInOneGroup; ++i) {
        records.push_back(make_record(seq + i, size));
      }
      for (const auto& record : records) group.push_back({record.data(), record.size()});
      const auto results = queue.push_all(group);
      size_t taken = 0;
      while (taken < results.size() && results[taken] == DiskBackedQueue::PushRefusal::kNone) {
        send(Event::kPushed, seq++);
        ++taken;
      }
      for (size_t i = taken; i < results.size(); ++i) {
        if (results[i] == DiskBackedQueue::PushRefusal::kNone) fail(Event::kOutOfOrder, seq + i);
      }
      if (taken == 0) std::this_thread::yield();  // full: wait for the kill
    }
  }

  [[noreturn]] void pop_forever(DiskBackedQueue& queue) {
    uint64_t last = 0;
    while (true) {
      const auto head = queue_test::peek_record(queue);
      if (head.length == 0) {
        std::this_thread::yield();
        continue;
      }
      if (!head.seq) fail(Event::kDamaged, head.length);
      const uint64_t seq = *head.seq;
      if (last != 0 && seq != last + 1) fail(Event::kOutOfOrder, seq);
      if (queue.pop() != head.length + kHeader) fail(Event::kOutOfOrder, seq);
      send(Event::kPopped, seq);
      last = seq;
    }
  }

  [[noreturn]] void fail(uint64_t kind, uint64_t value) {
    send(kind, value);
    ::_exit(1);
  }

  void send(uint64_t kind, uint64_t value) {
    const Event event{kind, value};
    while (::write(fd_, &event, sizeof event) < 0 && errno == EINTR) {
    }
  }

  int fd_;
  Profile profile_;
};

// What the parent knows of the queue between kills.
struct Model {
  uint64_t pushed_through = 0;  // every record up to this one was pushed
  uint64_t popped_through = 0;  // every record up to this one was popped
};

class CrashTest : public testing::TestWithParam<Profile> {
 protected:
  std::string queue_dir() const { return scratch.file("queue"); }
  std::string copy_dir() const { return scratch.file("copy"); }

  // Runs the child until the kill; returns its events.
  std::vector<Event> run_child(Work work, std::chrono::microseconds delay) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      Child(fds[1], GetParam()).run(queue_dir(), work, model.pushed_through + 1);
    }
    ::close(fds[1]);
    // The moment of the kill counts from the child's start, not from the
    // fork: on a loaded machine a forked child may wait long to be scheduled.
    wait_for_start(fds[0]);
    std::this_thread::sleep_for(delay);  // the random moment of the kill
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::vector<Event> events;
    Event event;
    while (::read(fds[0], &event, sizeof event) == static_cast<ssize_t>(sizeof event)) {
      events.push_back(event);
    }
    ::close(fds[0]);
    if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
      ADD_FAILURE() << "child ended by itself, status " << status;
    }
    return events;
  }

  static void wait_for_start(int fd) {
    pollfd ready{fd, POLLIN, 0};
    Event event{};
    int polled = 0;
    while ((polled = ::poll(&ready, 1, 30000)) < 0 && errno == EINTR) {
    }
    if (polled != 1 || ::read(fd, &event, sizeof event) != static_cast<ssize_t>(sizeof event) ||
        event.kind != Event::kStarted) {
      ADD_FAILURE() << "child did not report its start";
    }
  }

  void take_in(const std::vector<Event>& events) {
    for (const Event& event : events) {
      switch (event.kind) {
        case Event::kPushed:
          ASSERT_EQ(event.value, model.pushed_through + 1) << "pushes out of order";
          model.pushed_through = event.value;
          break;
        case Event::kPopped:
          ASSERT_EQ(event.value, model.popped_through + 1) << "popped out of order";
          model.popped_through = event.value;
          break;
        default:
          FAIL() << "child found a fault: event " << event.kind << " value " << event.value;
      }
    }
  }

  // Recovers a copy of the directory as the child left it and drains it.
  void check_recovered(Work work) {
    fs::remove_all(copy_dir());
    // A child killed very early may not have created the directory yet.
    if (fs::exists(queue_dir())) fs::copy(queue_dir(), copy_dir());
    DiskBackedQueue queue(copy_dir(), GetParam().max);
    const size_t size = queue.get_size();

    std::vector<uint64_t> seqs;
    size_t drained_bytes = 0;
    for (const std::string& record : queue_test::drain(queue)) {
      const auto seq = parse_record(record.data(), record.size());
      ASSERT_TRUE(seq) << "damaged record of " << record.size() << " bytes";
      if (!seqs.empty()) {
        ASSERT_EQ(*seq, seqs.back() + 1) << "gap or reordering";
      }
      seqs.push_back(*seq);
      drained_bytes += record.size() + kHeader;
    }
    ASSERT_EQ(drained_bytes, size) << "peek stopped while records were left";
    ASSERT_EQ(queue.get_size(), 0u);

    // Besides what the child reported, one push and one pop may have been
    // under way, each either done or not.
    const uint64_t pushed = std::max(model.pushed_through, model.popped_through);
    if (seqs.empty()) {
      ASSERT_LE(pushed, model.popped_through + 1) << "pushed records lost";
      model.pushed_through = pushed;
      model.popped_through = pushed;
      return;
    }
    const uint64_t first = seqs.front();
    const uint64_t last = seqs.back();
    ASSERT_GE(first, model.popped_through + 1) << "popped record came back";
    const uint64_t in_flight_pop = work == Work::kPush ? 0 : 1;
    ASSERT_LE(first, model.popped_through + 1 + in_flight_pop) << "records lost at the head";
    ASSERT_GE(last, pushed) << "pushed records lost at the tail";
    const uint64_t in_flight_pushes = work == Work::kPushAll ? kMostInOneGroup : 1;
    ASSERT_LE(last, pushed + in_flight_pushes) << "record that was never pushed";
    model.pushed_through = last;
    model.popped_through = first - 1;
  }

  TempDir scratch;
  Model model;
};

TEST_P(CrashTest, EveryPushSurvivesKillsAtRandomPoints) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // A third of the kills land early (while recovering, or in the first
  // operations), the rest anywhere in a few dozen operations.
  std::uniform_int_distribution<int> early(0, 600);
  std::uniform_int_distribution<int> later(0, 15000);
  std::uniform_int_distribution<int> pick(0, 2);
  const Work works[] = {Work::kPush, Work::kPop, Work::kPushAndPop, Work::kPushAll};

  const int count = iterations();
  uint64_t most_stored = 0;
  const auto run_once = [&](int i, std::chrono::microseconds delay) {
    const Work work = works[i % 4];
    SCOPED_TRACE(std::string("iteration ") + std::to_string(i) + ", " + name_of(work) +
                 ", kill after " + std::to_string(delay.count()) + " us");
    const auto events = run_child(work, delay);
    if (std::getenv("VT_CRASH_VERBOSE") != nullptr) {
      std::cout << name_of(work) << ", kill after " << delay.count() << " us: " << events.size()
                << " events\n";
    }
    ASSERT_NO_FATAL_FAILURE(take_in(events));
    ASSERT_NO_FATAL_FAILURE(check_recovered(work));
    most_stored = std::max(most_stored, model.pushed_through - model.popped_through);
  };
  for (int i = 0; i < count; ++i) {
    const auto delay = std::chrono::microseconds(pick(random) == 0 ? early(random) : later(random));
    ASSERT_NO_FATAL_FAILURE(run_once(i, delay));
  }
  // On a loaded machine (a sanitizer build beside other work) a child may do
  // little before its kill: later kills give it time, within a bound.
  const auto did_real_work = [&] { return model.popped_through > 0 && most_stored > 2; };
  for (int i = count; i < 2 * count && !did_real_work(); ++i) {
    ASSERT_NO_FATAL_FAILURE(run_once(i, std::chrono::microseconds(4 * later(random))));
  }
  // The runs did real work: records were pushed and popped, and the queue
  // held several records at some point.
  EXPECT_GT(model.popped_through, 0u);
  EXPECT_GT(most_stored, 2u);
  std::cout << "pushed " << model.pushed_through << " records, popped " << model.popped_through
            << " over " << count << " kills\n";
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, CrashTest,
    testing::Values(
        // Many small records per file.
        Profile{"SmallRecords", 16 * 1024, 16, 2000},
        // A few large records per file: the writer switches files every few pushes.
        Profile{"LargeRecords", 64 * 1024, 8 * 1024, 30 * 1024}),
    [](const testing::TestParamInfo<Profile>& info) { return info.param.name; });

}  // namespace
