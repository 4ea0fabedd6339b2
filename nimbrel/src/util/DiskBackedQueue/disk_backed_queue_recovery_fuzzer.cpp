// Recovery over arbitrary file contents: the queue must come up, return only
// records that lie within its files, account for exactly what it returns,
// and go on working.
//
// Input: one byte of flags (bit 0/1: marker of "0"/"1" present, bit 2/3:
// file "0"/"1" present), one byte choosing where the rest is split between
// the two files, one byte choosing the limit, then the file contents.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/DiskBackedQueue/disk_backed_queue.h"
#include "util/DiskBackedQueue/queue_test_support.h"

namespace {

// Shared memory when there is some: every run syncs the directory.
const std::string& scratch_dir() {
  static queue_test::TempDir* dir = new queue_test::TempDir(
      queue_test::fs::is_directory("/dev/shm") ? "/dev/shm"
                                               : queue_test::fs::temp_directory_path().string());
  return dir->path();
}

void place(const std::string& path, bool present, const std::string& content) {
  std::remove(path.c_str());
  if (present) queue_test::write_file(path, content);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t flags = data[0];
  const std::string rest(reinterpret_cast<const char*>(data + 3), size - 3);
  const size_t split = rest.size() * data[1] / 255;
  const size_t max = 64 + static_cast<size_t>(data[2]) * 64;
  const std::string dir = scratch_dir() + "/queue";
  queue_test::fs::create_directories(dir);
  place(dir + "/0.new", flags & 1, "");
  place(dir + "/1.new", flags & 2, "");
  place(dir + "/0", flags & 4, rest.substr(0, split));
  place(dir + "/1", flags & 8, rest.substr(split));

  DiskBackedQueue queue(dir, max);
  const size_t stored = queue.get_size();
  size_t drained = 0;
  char* out = nullptr;
  size_t length;
  while ((length = queue.peek(&out)) != 0) {
    // Whatever is returned lies within the files.
    if (length > rest.size()) std::abort();
    std::free(out);
    if (queue.pop() != length + 16) std::abort();
    drained += length + 16;
  }
  if (drained != stored || queue.get_size() != 0) std::abort();

  const char record[] = "after recovery";
  if (queue.push(record, sizeof record) != 0) {
    if (queue.peek(&out) != sizeof record || std::memcmp(out, record, sizeof record) != 0) {
      std::abort();
    }
    std::free(out);
  }
  return 0;
}
