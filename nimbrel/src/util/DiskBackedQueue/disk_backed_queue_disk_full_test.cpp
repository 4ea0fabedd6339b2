// A disk that fills up, and a file size limit: pushes are refused without
// leaving anything behind, nothing stored is lost, and pushes are taken again
// once pops have given space back. Each case runs in a child process, since
// it changes the mount namespace or the process's limits.

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "util/DiskBackedQueue/disk_backed_queue.h"
#include "util/DiskBackedQueue/queue_test_support.h"

namespace {

using queue_test::make_record;
using queue_test::parse_record;
using queue_test::peek_string;
using queue_test::push_string;
using queue_test::run_in_child;
using queue_test::TempDir;

constexpr size_t kRecordSize = 10000;
constexpr size_t kStored = kRecordSize + 16;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Fills the queue until the disk refuses, then checks what is stored, pops
// until a push is taken again and drains the rest. Returns a fault, or "".
std::string fill_refuse_and_recover(const std::string& dir, size_t max) {
  std::vector<uint64_t> stored;
  uint64_t next = 1;
  {
    DiskBackedQueue queue(dir, max);
    while (true) {
      const size_t before = queue.get_size();
      const std::string record = make_record(next, kRecordSize);
      DiskBackedQueue::PushRefusal refusal = DiskBackedQueue::PushRefusal::kNone;
      if (queue.push(record.data(), record.size(), &refusal) == 0) {
        if (queue.get_size() != before) return "a refused push was counted";
        // Under the limit: the device refused, and says so.
        if (refusal != DiskBackedQueue::PushRefusal::kOutOfSpace)
          return "refused, not as out of space";
        break;
      }
      stored.push_back(next++);
      if (queue.get_size() >= max) return "the disk never filled up";
    }
    if (stored.size() < 4) return "refused after " + std::to_string(stored.size()) + " records";
    if (push_string(queue, make_record(next, kRecordSize)) != 0) return "second push taken";
  }

  // Reopened: every stored record is there, and nothing of the refused pushes.
  DiskBackedQueue queue(dir, max);
  if (queue.get_size() != stored.size() * kStored) {
    return "size after reopening " + std::to_string(queue.get_size()) + ", expected " +
           std::to_string(stored.size() * kStored);
  }
  size_t popped = 0;
  auto pop_one = [&]() -> std::string {
    const auto head = peek_string(queue);
    if (!head) return "peek found nothing with " + std::to_string(stored.size() - popped) + " left";
    const auto seq = parse_record(head->data(), head->size());
    if (!seq || *seq != stored[popped])
      return "wrong or damaged record at " + std::to_string(popped);
    if (queue.pop() != kStored) return "pop failed";
    ++popped;
    return "";
  };

  const size_t stored_before_pops = stored.size();
  bool taken_again = false;
  while (!taken_again) {
    if (popped == stored_before_pops) return "no push taken after every record was popped";
    if (auto fault = pop_one(); !fault.empty()) return fault;
    if (push_string(queue, make_record(next, kRecordSize)) != 0) {
      stored.push_back(next++);
      taken_again = true;
    }
  }
  // Keep pushing while there is room, then drain everything in order.
  while (push_string(queue, make_record(next, kRecordSize)) != 0 && next < 1000) {
    stored.push_back(next++);
  }
  while (popped < stored.size()) {
    if (auto fault = pop_one(); !fault.empty()) return fault;
  }
  if (peek_string(queue)) return "record left after draining";
  if (queue.get_size() != 0) return "size after draining " + std::to_string(queue.get_size());
  return "";
}

TEST(DiskFullTest, FullFilesystemRefusesPushesAndRecoversAfterPops) {
  TempDir scratch;
  const std::string mount_point = scratch.file("small-disk");
  ASSERT_EQ(::mkdir(mount_point.c_str(), 0755), 0);
  const std::string report = run_in_child([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return "skip: " + errno_text("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return errno_text("making mounts private");
    }
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=512k") != 0) {
      return errno_text("mounting tmpfs");
    }
    // The limit is above what the disk holds: the disk fills first.
    return fill_refuse_and_recover(mount_point + "/queue", 1024 * 1024);
  });
  if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report << " (needs root)";
  EXPECT_EQ(report, "");
}

TEST(DiskFullTest, FileSizeLimitRefusesPushesAndRecoversAfterPops) {
  TempDir scratch;
  const std::string report = run_in_child([&]() -> std::string {
    // Writing past the limit then fails with EFBIG instead of killing us.
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{256 * 1024, 256 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return errno_text("setrlimit");
    return fill_refuse_and_recover(scratch.file("queue"), 1024 * 1024);
  });
  EXPECT_EQ(report, "");
}

}  // namespace
