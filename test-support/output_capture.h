// The test's side of a process's standard output and standard error in the
// whole-process harness: a reader thread splits each stream into lines as it
// arrives, and tests look at the lines or wait for one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_helpers.h"
#include <posix/file_handle.h>

namespace vttest {

enum class Stream { kStdout, kStderr };

class OutputCapture {
 public:
  OutputCapture() = default;
  // Stops the reader thread.
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Starts reading the two read ends, which it then owns. One that is not
  // open counts as a stream that has already ended. Call once. Throws
  // std::runtime_error when the reader cannot be set up.
  void start(nimbrel::FileHandle stdout_read, nimbrel::FileHandle stderr_read);
  // Ends the reader thread at once; what was read so far stays.
  void stop();

  // Closes the test's end of `stream` at once, as a reader that goes away
  // would: the writer's next write fails (EPIPE, or SIGPIPE). Returns once
  // it is closed; the stream counts as ended.
  void close_stream(Stream stream);

  std::vector<std::string> lines(Stream stream) const;
  size_t count_lines(const std::string& text, Stream stream) const;
  std::optional<std::string> wait_for_line(const std::string& text, Stream stream,
                                           Duration timeout) const;
  bool wait_for_line_count(const std::string& text, size_t count, Stream stream,
                           Duration timeout) const;
  // Waits until both streams have ended (all of their lines are in).
  void wait_until_ended(Duration timeout);
  // Both streams, each under a heading, at most the last lines of each.
  void append_transcript(std::ostringstream& out) const;

 private:
  struct Captured {
    std::vector<std::string> lines;
    std::string partial;
    bool closed = false;
  };

  void read_output(nimbrel::FileHandle (&streams)[2]);
  // Appends what `read` got to the stream's lines; 0 bytes end the stream.
  void take(Stream stream, const char* bytes, ssize_t count);
  // Hands each line of `stream` to `take`, in order and as it arrives (under
  // mutex_), until `take` returns true: true. False once the stream has ended
  // or the deadline has passed first.
  bool scan_lines(Stream stream, Duration timeout,
                  const std::function<bool(const std::string&)>& take) const;
  void wake_reader() const;
  Captured& captured(Stream stream);
  const Captured& captured(Stream stream) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable output_changed_;
  Captured stdout_;               // guarded by mutex_
  Captured stderr_;               // guarded by mutex_
  bool stop_requested_ = false;   // guarded by mutex_
  bool close_requested_[2] = {};  // guarded by mutex_, by stream
  nimbrel::FileHandle wake_fd_;   // eventfd that wakes the reader thread
  std::thread reader_;
};

}  // namespace vttest
