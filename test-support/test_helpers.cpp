/*
 * Provides polling with a deadline, scratch directories, free ports and simple file access. The
 * path waits are built on wait_until, which uses the steady clock so that setting the system time
 * cannot move a deadline. Setup that fails throws, while cleanup errors are dropped and an
 * unreadable path comes back as a plain value.
 */
#include "test_helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "child_process.h"

namespace fs = std::filesystem;

namespace vttest {

bool wait_until(const std::function<bool()>& condition, Duration timeout, Duration poll_interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // The thread may have been held up since the last check, so one more look decides. Even a
      // zero timeout evaluates the condition.
      return condition();
    }
    std::this_thread::sleep_for(poll_interval);
  }
  return true;
}

void must_finish(const std::function<void()>& work, Duration timeout) {
  // The task stores an exception of work in its future, and done.get() throws it again on the
  // caller's thread.
  std::packaged_task<void()> task(work);
  auto done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(timeout) != std::future_status::ready) {
    std::fprintf(stderr, "work did not finish within the deadline\n");
    // Throwing is no way out: destroying a joinable thread terminates the program anyway, and the
    // work may still use the caller's variables.
    std::abort();
  }
  // Joined before get(), so that a rethrown exception does not meet a joinable thread.
  runner.join();
  done.get();
}

TempDir::TempDir() : TempDir(fs::temp_directory_path().string()) {}

TempDir::TempDir(const std::string& base) {
  std::string pattern = (fs::path(base) / "vt-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so it needs a writable buffer ending in a null byte.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    throw system_error("cannot create a temp directory from " + pattern);
  }
  path_ = buffer.data();
}

TempDir::~TempDir() {
  // An empty path marks an object that was moved from and owns no directory.
  if (!path_.empty()) {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
}

// A moved-from string has an unspecified value; without the clear, both objects could remove the
// same directory.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // Takes over the present directory and removes it at the end of this block.
    TempDir old(std::move(*this));
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

std::string TempDir::file(const std::string& relative) const { return path_ + "/" + relative; }

int pick_free_tcp_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw system_error("socket");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the choice back.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  // close can change errno, which system_error reports further down.
  const int saved_errno = errno;
  close(fd);
  if (!ok) {
    errno = saved_errno;
    throw system_error("cannot bind a free port on 127.0.0.1");
  }
  return ntohs(address.sin_port);
}

void write_file(const std::string& path, const std::string& content) {
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    // A failure here shows up when the file cannot be opened below.
    std::error_code ignored;
    fs::create_directories(parent, ignored);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing flushes the buffer, so a full disk is noticed by the check that follows.
  out.close();
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool path_exists(const std::string& path) {
  std::error_code error;
  // Looks at a link itself, so a dangling link counts as existing.
  return fs::exists(fs::symlink_status(path, error));
}

bool wait_for_path(const std::string& path, Duration timeout) {
  return wait_until([&] { return path_exists(path); }, timeout);
}

bool wait_for_path_gone(const std::string& path, Duration timeout) {
  return wait_until([&] { return !path_exists(path); }, timeout);
}

}  // namespace vttest
