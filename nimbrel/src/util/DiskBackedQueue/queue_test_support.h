#pragma once
// Helpers shared by the disk-backed queue tests: self-checking records,
// raw file access and running a check in a child.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>
#include <vantrel/util/log_helpers.h>

#include "test_helpers.h"
#include "util/DiskBackedQueue/disk_backed_queue.h"
#include "util/DiskBackedQueue/record_format.h"

namespace queue_test {

namespace fs = std::filesystem;

// Scratch directories are vttest::TempDir; writing a file fails loudly.
using vttest::TempDir;
using vttest::write_file;

// The whole file, or nothing when it cannot be read.
inline std::string read_file(const std::string& path) {
  return vttest::read_file(path).value_or(std::string());
}

inline bool exists(const std::string& path) { return fs::exists(path); }

inline uint64_t file_size(const std::string& path) { return fs::file_size(path); }

// A raw record as the queue stores it: 16-byte header, then the payload.
inline std::string encode_record(uint16_t type, const std::string& payload, uint64_t length_field) {
  std::string bytes(16, '\0');
  bytes[0] = static_cast<char>(type & 0xff);
  bytes[1] = static_cast<char>(type >> 8);
  for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<char>(length_field >> (8 * i));
  return bytes + payload;
}

inline std::string encode_record(uint16_t type, const std::string& payload) {
  return encode_record(type, payload, payload.size());
}

// A record with checks, as the queue writes it.
inline std::string encode_checked_record(uint16_t type, const std::string& payload) {
  unsigned char header[nimbrel::record::kHeaderSize];
  nimbrel::record::encode_checked_header(header, type, payload.data(), payload.size());
  return std::string(reinterpret_cast<const char*>(header), sizeof header) + payload;
}

// What the queue logs (logger "vantrel") while this lives, read back from a
// file.
class LogCapture {
 public:
  LogCapture() : path_(dir_.file("queue.log")) {
    vtlog::create_file_log(kName, path_.c_str(), true);
    if (auto logger = spdlog::get(kName)) logger->flush_on(spdlog::level::trace);
  }
  ~LogCapture() { vtlog::destroy_log(kName); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return vttest::read_file(path_).value_or(std::string()); }

 private:
  static constexpr const char* kName = "vantrel";
  TempDir dir_;
  std::string path_;
};

// Self-checking records: sequence number, size and a check word, followed by
// bytes derived from the sequence number. Any damage or mix-up shows.
constexpr size_t kMinRecordSize = 16;

inline uint32_t check_word(uint64_t seq, uint32_t size) {
  uint64_t x = seq * 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(size) << 17);
  x ^= x >> 31;
  return static_cast<uint32_t>(x ^ (x >> 32));
}

inline char fill_byte(uint64_t seq, size_t index) {
  return static_cast<char>((seq * 131 + index * 7 + (index >> 8)) & 0xff);
}

inline std::string make_record(uint64_t seq, size_t size) {
  if (size < kMinRecordSize) throw std::invalid_argument("record too small");
  std::string bytes(size, '\0');
  const auto size32 = static_cast<uint32_t>(size);
  const uint32_t check = check_word(seq, size32);
  std::memcpy(&bytes[0], &seq, 8);
  std::memcpy(&bytes[8], &size32, 4);
  std::memcpy(&bytes[12], &check, 4);
  for (size_t i = kMinRecordSize; i < size; ++i) bytes[i] = fill_byte(seq, i);
  return bytes;
}

// The sequence number of an intact record, or nothing.
inline std::optional<uint64_t> parse_record(const char* data, size_t size) {
  if (data == nullptr || size < kMinRecordSize) return std::nullopt;
  uint64_t seq;
  uint32_t size32;
  uint32_t check;
  std::memcpy(&seq, data, 8);
  std::memcpy(&size32, data + 8, 4);
  std::memcpy(&check, data + 12, 4);
  if (size32 != size || check != check_word(seq, size32)) return std::nullopt;
  for (size_t i = kMinRecordSize; i < size; ++i) {
    if (data[i] != fill_byte(seq, i)) return std::nullopt;
  }
  return seq;
}

// A record size in [low, high] that depends only on the sequence number.
inline size_t size_for(uint64_t seq, size_t low, size_t high) {
  uint64_t x = seq * 6364136223846793005ull + 1442695040888963407ull;
  x ^= x >> 33;
  return low + static_cast<size_t>(x % (high - low + 1));
}

// The head record as peek finds it: its length (0: none) and, when it is an
// intact self-checking record, its sequence number.
struct PeekedRecord {
  size_t length = 0;
  std::optional<uint64_t> seq;
};
inline PeekedRecord peek_record(DiskBackedQueue& queue) {
  char* data = nullptr;
  PeekedRecord head;
  head.length = queue.peek(&data);
  if (head.length == 0) return head;
  head.seq = parse_record(data, head.length);
  std::free(data);
  return head;
}

inline size_t push_string(DiskBackedQueue& queue, const std::string& bytes) {
  return queue.push(bytes.data(), bytes.size());
}

// The head record, or nothing when peek finds none.
inline std::optional<std::string> peek_string(DiskBackedQueue& queue) {
  char* data = nullptr;
  const size_t length = queue.peek(&data);
  if (length == 0) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> owned(data, &std::free);
  return std::string(data, length);
}

// Peeks and pops every record, in order.
inline std::vector<std::string> drain(DiskBackedQueue& queue) {
  std::vector<std::string> records;
  while (auto record = peek_string(queue)) {
    records.push_back(*record);
    if (queue.pop() != record->size() + 16) break;
  }
  return records;
}

// Runs `body` in a forked child and returns what it reported: empty when it
// returned an empty text, else its text or how the child ended.
inline std::string run_in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string result;
    try {
      result = body();
    } catch (const std::exception& e) {
      result = std::string("exception: ") + e.what();
    }
    size_t done = 0;
    while (done < result.size()) {
      const ssize_t n = ::write(fds[1], result.data() + done, result.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    report.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    report += " (child ended abnormally, status " + std::to_string(status) + ")";
  }
  return report;
}

}  // namespace queue_test
