// Opening a queue whose directory holds something it cannot use: an entry
// that is not a regular file is moved aside and the queue goes on; what
// cannot be put right fails with a text naming the path and the error.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/DiskBackedQueue/disk_backed_queue.h"
#include "util/DiskBackedQueue/queue_test_support.h"

namespace {

namespace fs = queue_test::fs;
using queue_test::drain;
using queue_test::LogCapture;
using queue_test::push_string;
using queue_test::run_in_child;
using queue_test::TempDir;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// What the constructor throws, or "" when it does not.
std::string open_failure(const std::string& directory) {
  try {
    // The queue is built and closed at once, so the text comes from opening alone. An exception of
    // another type would pass through and fail the calling test.
    DiskBackedQueue queue(directory, 1000);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// The entries of `dir` moved aside from `name`.
std::vector<std::string> moved_aside(const std::string& dir, const std::string& name) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string file = entry.path().filename().string();
    // rfind with position 0 tests for a prefix. The full ".damaged-" part keeps names apart:
    // asking for "0" does not count "0.new.damaged-...", which belongs to the marker.
    if (file.rfind(name + ".damaged-", 0) == 0) found.push_back(file);
  }
  return found;
}

// One way to spoil a closed queue. GoogleTest finds PrintTo through the argument type and shows
// the row's name in messages instead of the raw bytes of the struct.
struct Unusable {
  friend void PrintTo(const Unusable& u, std::ostream* out) { *out << u.name; }
  // Becomes part of the test's name, so it must be unique among the rows and hold only letters,
  // digits and underscores.
  const char* name;
  const char* entry;
  std::function<void(const std::string& path)> make;
  bool records_kept;  // the records of "0" are still there
};

// Replaces whatever stands at the path, so using it on "0" takes the records away with the file.
// The file put inside makes the directory non-empty and lets the test see later that its content
// survived the move.
void make_directory(const std::string& path) {
  fs::remove(path);
  fs::create_directory(path);
  queue_test::write_file(path + "/inside", "kept");
}

void make_fifo(const std::string& path) {
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
}

// The two records pushed beforehand take 19 bytes each and share "0", so "1" and "1.new" do not
// exist until a row creates them. That is why only the row that replaces "0" loses records.
const Unusable kUnusable[] = {
    {"DirectoryNamedOneBesideAGoodZero", "1", make_directory, true},
    {"DirectoryNamedZero", "0", make_directory, false},
    {"MarkerIsADirectory", "0.new", make_directory, true},
    {"OtherMarkerIsADirectory", "1.new", make_directory, true},
    // Opening a pipe for reading would wait for a writer for ever.
    {"DataFileIsAPipe", "1", make_fifo, true},
    {"MarkerIsAPipe", "0.new", make_fifo, true},
};

class UnusableEntryTest : public testing::TestWithParam<Unusable> {
 protected:
  std::string dir() const { return scratch.file("queue"); }
  TempDir scratch;
};

TEST_P(UnusableEntryTest, IsMovedAsideAndTheQueueGoesOn) {
  const Unusable& unusable = GetParam();
  {
    // Closed before the entry is replaced, so the second queue meets the damage while opening, as
    // after a restart.
    DiskBackedQueue queue(dir(), 1000);
    push_string(queue, "one");
    push_string(queue, "two");
  }
  unusable.make(dir() + "/" + unusable.entry);

  LogCapture log;
  vttest::must_finish([&] {
    DiskBackedQueue queue(dir(), 1000);
    push_string(queue, "three");
    if (unusable.records_kept) {
      EXPECT_THAT(drain(queue), ElementsAre("one", "two", "three"));
    } else {
      EXPECT_THAT(drain(queue), ElementsAre("three"));
    }
  });
  const auto aside = moved_aside(dir(), unusable.entry);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_THAT(aside[0],
              testing::MatchesRegex(std::string(unusable.entry) + "\\.damaged-[0-9]{8}T[0-9]{6}Z"));
  EXPECT_THAT(log.text(), HasSubstr("Disk queue entry \"" + dir() + "/" + unusable.entry +
                                    "\" is not a regular file: moved it aside to \"" + dir() + "/" +
                                    aside[0] + "\""));
  // Never deleted: what it held is still there.
  const std::string moved = dir() + "/" + aside[0];
  if (fs::is_directory(moved)) {
    EXPECT_TRUE(fs::exists(moved + "/inside"));
  }
}

INSTANTIATE_TEST_SUITE_P(Entries, UnusableEntryTest, testing::ValuesIn(kUnusable),
                         [](const testing::TestParamInfo<Unusable>& info) {
                           return info.param.name;
                         });

TEST(OpenFailureTest, UnusableDirectoryIsNamedWithTheError) {
  TempDir scratch;
  queue_test::write_file(scratch.file("plain-file"), "x");
  EXPECT_EQ(open_failure(scratch.file("missing-parent/queue")),
            "Unable to open, or create directory \"" + scratch.file("missing-parent/queue") +
                "\": No such file or directory");
  EXPECT_EQ(open_failure(scratch.file("plain-file")), "Unable to open, or create directory \"" +
                                                          scratch.file("plain-file") +
                                                          "\": Not a directory");
  // The expected text has no trailing slash: the queue reports the path with it cut off.
  EXPECT_EQ(open_failure(scratch.file("plain-file") + "/"),
            "Unable to open, or create directory \"" + scratch.file("plain-file") +
                "\": Not a directory");
  EXPECT_THAT(open_failure(""), StartsWith("Unable to open, or create directory \"\": "));
}

// Root reads any file: the check drops to nobody's user first.
TEST(OpenFailureTest, UnreadableDataFileIsNamedWithTheError) {
  TempDir scratch;
  const std::string dir = scratch.file("queue");
  {
    DiskBackedQueue queue(dir, 1000);
    push_string(queue, "kept");
  }
  // The child may run as another user, who must be able to enter and write both directories. File
  // "0" is then the one obstacle left.
  for (const std::string& path : {scratch.path(), dir}) ::chmod(path.c_str(), 0777);
  ::chmod((dir + "/0").c_str(), 0);
  // Giving up the user id cannot be undone in the process, so it happens in a child that hands its
  // result back as text. Without root the mode bits already apply and the switch is skipped.
  const std::string report = run_in_child([&]() -> std::string {
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) return "setresuid failed";
    return open_failure(dir);
  });
  EXPECT_EQ(report, "Could not open, or create file \"" + dir + "/0\": Permission denied");
  // Nothing was moved or removed.
  ::chmod((dir + "/0").c_str(), 0600);
  DiskBackedQueue queue(dir, 1000);
  EXPECT_THAT(drain(queue), ElementsAre("kept"));
}

// A read-only file system: in a private mount namespace, a small tmpfs is
// made read-only under a queue and beside a queue that does not exist yet.
TEST(OpenFailureTest, ReadOnlyFileSystemIsNamedWithTheError) {
  TempDir scratch;
  const std::string mount_point = scratch.file("disk");
  ASSERT_EQ(::mkdir(mount_point.c_str(), 0755), 0);
  const std::string report = run_in_child([&]() -> std::string {
    // Without the privilege for a new mount namespace the child can only report; the "skip: "
    // prefix tells the parent to skip instead of fail.
    if (::unshare(CLONE_NEWNS) != 0) return "skip: unshare: " + std::string(std::strerror(errno));
    // Mounts are made private first, so that the tmpfs does not spread back to the namespace the
    // child came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=1m") != 0) {
      return std::string("mount: ") + std::strerror(errno);
    }
    const std::string queue_dir = mount_point + "/queue";
    {
      // Written and closed while the disk still takes writes; a file left open for writing would
      // make the read-only remount fail as busy.
      DiskBackedQueue queue(queue_dir, 1000);
      push_string(queue, "kept");
    }
    if (::mount(nullptr, mount_point.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return std::string("remount: ") + std::strerror(errno);
    }
    // The two openings fail at different steps: the existing queue at its data file, the new one
    // at creating its directory.
    std::string texts = open_failure(queue_dir) + "\n" + open_failure(mount_point + "/other");
    return texts;
  });
  if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report << " (needs root)";
  EXPECT_EQ(report, "Could not open, or create file \"" + mount_point +
                        "/queue/0\": Read-only file system\n"
                        "Unable to open, or create directory \"" +
                        mount_point + "/other\": Read-only file system");
}

TEST(OpenFailureTest, EntryThatCannotBeMovedAsideIsNamedWithTheError) {
  TempDir scratch;
  const std::string mount_point = scratch.file("disk");
  ASSERT_EQ(::mkdir(mount_point.c_str(), 0755), 0);
  const std::string report = run_in_child([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return "skip: unshare: " + std::string(std::strerror(errno));
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=1m") != 0) {
      return std::string("mount: ") + std::strerror(errno);
    }
    const std::string queue_dir = mount_point + "/queue";
    { DiskBackedQueue queue(queue_dir, 1000); }
    if (::mkdir((queue_dir + "/1").c_str(), 0755) != 0 ||
        ::mount(nullptr, mount_point.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return std::string("setting up: ") + std::strerror(errno);
    }
    return open_failure(queue_dir);
  });
  if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report << " (needs root)";
  // The text names "1", although opening "0" on a read-only disk fails as well, so the bad entry
  // has to be met before "0" is opened.
  EXPECT_EQ(report, "Could not move aside \"" + mount_point + "/queue/1\": Read-only file system");
}

}  // namespace
