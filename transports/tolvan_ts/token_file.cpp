#include "token_file.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <zeb/log_helpers.h>
#include <zeb/token_file.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tolvan_ts {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kWatchMask = IN_MODIFY | IN_MOVED_TO | IN_CREATE;
constexpr size_t kEventBufferBytes = 3200;
// Longest sleep between two reads of the file while waiting: changes that the
// directory watch cannot see (the target of a symbolic link elsewhere) are
// still found.
constexpr std::chrono::milliseconds kRecheckInterval{2000};
// Shortest time between two log lines about a file without a token within
// one wait.
constexpr std::chrono::seconds kProblemLogInterval{10};
// Pause after a failed read of the inotify instance, so that a lasting
// error does not spin.
constexpr std::chrono::milliseconds kReadErrorPause{100};

bool is_trailing_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool has_control_character(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// Closes a file descriptor when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string file_name_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// True when the records in `buffer` hold one that concerns `name` or a lost
// queue of records.
bool has_relevant_record(const char* buffer, size_t length, const std::string& name) {
  size_t at = 0;
  while (at + sizeof(inotify_event) <= length) {
    inotify_event header;
    std::memcpy(&header, buffer + at, sizeof header);
    const size_t record_end = at + sizeof header + header.len;
    if (record_end > length) break;
    if (header.mask == IN_Q_OVERFLOW) return true;
    if ((header.mask & kWatchMask) != 0) {
      const char* entry = buffer + at + sizeof header;
      const size_t entry_length = strnlen(entry, header.len);
      if (name.compare(0, std::string::npos, entry, entry_length) == 0) return true;
    }
    at = record_end;
  }
  return false;
}

// The inotify instance and its watch on one directory.
class DirectoryWatch {
 public:
  explicit DirectoryWatch(const std::string& directory)
      : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_.get() < 0) throw std::runtime_error("Could not initialize inotify");
    watch_ = inotify_add_watch(fd_.get(), directory.c_str(), kWatchMask);
    if (watch_ < 0) throw std::runtime_error("Could not watch directory: " + directory);
  }
  ~DirectoryWatch() { inotify_rm_watch(fd_.get(), watch_); }
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  enum class Wake { kRelevant, kOther, kTimeout, kInterrupted, kError };

  // Sleeps until records arrive, `timeout` passes or `interrupt_fd` (when
  // not negative) becomes readable; tells whether a record concerns `name`.
  Wake wait(const std::string& name, std::chrono::milliseconds timeout, int interrupt_fd) {
    pollfd poll_fds[2] = {{fd_.get(), POLLIN, 0}, {interrupt_fd, POLLIN, 0}};
    const int ready = ::poll(poll_fds, interrupt_fd < 0 ? 1 : 2, static_cast<int>(timeout.count()));
    if (ready < 0) return errno == EINTR ? Wake::kOther : Wake::kError;
    if (ready == 0) return Wake::kTimeout;
    if (interrupt_fd >= 0 && poll_fds[1].revents != 0) return Wake::kInterrupted;
    return drain(name);
  }

 private:
  // Reads every queued record.
  Wake drain(const std::string& name) {
    alignas(inotify_event) char buffer[kEventBufferBytes];
    bool relevant = false;
    bool read_any = false;
    for (;;) {
      const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) break;
      if (got <= 0) return relevant ? Wake::kRelevant : Wake::kError;
      read_any = true;
      relevant = has_relevant_record(buffer, static_cast<size_t>(got), name) || relevant;
    }
    // Woken with nothing to read: count it as an error, so that it cannot spin.
    if (!read_any) return Wake::kError;
    return relevant ? Wake::kRelevant : Wake::kOther;
  }

  FileDescriptor fd_;
  int watch_ = -1;
};

std::chrono::milliseconds until(Clock::time_point deadline, std::chrono::milliseconds cap) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::clamp(left, std::chrono::milliseconds(0), cap);
}

// The token in `path`; when there is none, `problem` tells why (a log line
// naming the path, never the token).
std::string read_token(const std::string& path, std::string* problem) {
  const zeb::TokenFileRead file = zeb::read_token_file(path);
  if (!file.ok()) {
    *problem = "TOLVAN TIMESERIES: token file " + path + " " + file.describe();
    return std::string();
  }
  std::string token = file.content;
  while (!token.empty() && is_trailing_space(token.back())) token.pop_back();
  if (token.empty()) {
    *problem = "TOLVAN TIMESERIES: " + path + " did not contain a token";
    return std::string();
  }
  if (has_control_character(token)) {
    *problem = "TOLVAN TIMESERIES: token in " + path + " holds a control character; not used";
    return std::string();
  }
  return token;
}

// Reads the token file for one wait, logging why it holds no token at the
// first read and then at most every kProblemLogInterval.
class ThrottledReader {
 public:
  ThrottledReader(void* log, const std::string& path) : log_(log), path_(path) {}

  std::string read() {
    std::string problem;
    std::string token = read_token(path_, &problem);
    const Clock::time_point now = Clock::now();
    if (token.empty() && now >= next_log_at_) {
      zeb::log_error(log_, "%s", problem.c_str());
      next_log_at_ = now + kProblemLogInterval;
    }
    return token;
  }

 private:
  void* log_;
  const std::string& path_;
  Clock::time_point next_log_at_{};  // the first read may always log
};

// Sleeps for `duration`, or less when `interrupt_fd` becomes readable.
void pause(int interrupt_fd, std::chrono::milliseconds duration) {
  pollfd poll_fd{interrupt_fd, POLLIN, 0};
  ::poll(&poll_fd, interrupt_fd < 0 ? 0 : 1, static_cast<int>(duration.count()));
}

}  // namespace

std::string get_access_token(void* log, const std::string& path) {
  try {
    std::string problem;
    std::string token = read_token(path, &problem);
    if (token.empty()) zeb::log_error(log, "%s", problem.c_str());
    return token;
  } catch (...) {
    return std::string();
  }
}

std::string wait_for_valid_access_token(void* log, const std::string& path,
                                        Clock::time_point deadline,
                                        const InterruptSignal* interrupt) {
  const int interrupt_fd = interrupt != nullptr ? interrupt->wake_fd() : -1;
  // The watch is set up before the first read, so a token written in
  // between is not missed.
  DirectoryWatch watch(directory_of(path));
  const std::string name = file_name_of(path);
  ThrottledReader reader(log, path);
  std::string token = reader.read();
  if (token.empty()) zeb::log_debug(log, "TOLVAN TIMESERIES: waiting for a valid token file");
  Clock::time_point next_recheck = Clock::now() + kRecheckInterval;
  while (token.empty() && Clock::now() < deadline) {
    const Clock::time_point wake_at = std::min(deadline, next_recheck);
    const DirectoryWatch::Wake wake =
        watch.wait(name, until(wake_at, kRecheckInterval), interrupt_fd);
    if (wake == DirectoryWatch::Wake::kInterrupted) break;
    if (wake == DirectoryWatch::Wake::kError) pause(interrupt_fd, until(deadline, kReadErrorPause));
    if (wake == DirectoryWatch::Wake::kRelevant) {
      zeb::log_debug(log, "TOLVAN TIMESERIES: token file changed");
    } else if (Clock::now() < next_recheck) {
      continue;  // records of other files only
    }
    token = reader.read();
    next_recheck = Clock::now() + kRecheckInterval;
  }
  return token;
}

}  // namespace tolvan_ts
