// Small helpers shared by tests: scratch directories, free ports, files and
// waiting on conditions or work with a deadline.
//
// Include as "test_helpers.h" after linking the CMake target vt_test_support.
// Nothing here depends on GoogleTest; failures to set up are thrown as
// std::runtime_error, which GoogleTest reports as a failed test.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace vttest {

using Duration = std::chrono::milliseconds;

// The deadline every wait helper uses unless told otherwise. Generous, because
// the suite also runs under sanitizers on a loaded machine; a passing test never
// waits this long.
inline constexpr Duration kDefaultTimeout{15000};
inline constexpr Duration kDefaultPollInterval{5};

// Polls `condition` every `poll_interval` until it returns true or `timeout`
// has passed. Returns the last value of `condition` (true = met in time).
// Use this instead of fixed sleeps. A test that must act while another
// thread is still at work polls more tightly.
bool wait_until(const std::function<bool()>& condition, Duration timeout = kDefaultTimeout,
                Duration poll_interval = kDefaultPollInterval);

// Runs `work` on a thread of its own and waits up to `timeout` for it to
// return; an exception of `work` passes out. Work that hangs (a stop that
// never returns) aborts the whole test program, since nothing sensible is
// left to tear down.
void must_finish(const std::function<void()>& work, Duration timeout = kDefaultTimeout);

// A fresh directory under the system temp directory ("vt-test-XXXXXX"),
// removed with all its contents when the object is destroyed. Move-only.
class TempDir {
 public:
  TempDir();
  // The same under `base` (an existing directory) instead, e.g. "/dev/shm"
  // for tests that sync many small writes.
  explicit TempDir(const std::string& base);
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Absolute path of the directory.
  const std::string& path() const { return path_; }
  // path() + "/" + relative.
  std::string file(const std::string& relative) const;

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, read
// back, closed). Another process may still take it before the caller binds,
// so peers that fail with "address in use" should pick again and retry.
int pick_free_tcp_port();

// Writes `content` to `path`, replacing the file and creating missing parent
// directories. Throws std::runtime_error when the file cannot be written.
void write_file(const std::string& path, const std::string& content);

// The whole content of `path`, or nullopt when it cannot be opened.
std::optional<std::string> read_file(const std::string& path);

// True when anything (file, directory, link) exists at `path`.
bool path_exists(const std::string& path);

// Waits until something exists at `path` / until nothing does.
bool wait_for_path(const std::string& path, Duration timeout = kDefaultTimeout);
bool wait_for_path_gone(const std::string& path, Duration timeout = kDefaultTimeout);

}  // namespace vttest
