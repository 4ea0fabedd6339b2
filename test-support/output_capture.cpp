/*
 * Collects two output streams on one background thread and lets other threads query the lines or
 * wait for them. The reader polls both streams and an eventfd; stop and close_stream set a flag
 * under the mutex and then write to the eventfd, so that the reader notices at once. Only the
 * reader closes the stream descriptors, so none is closed while it is polling. Whatever it reads
 * goes through take, which updates the lines and wakes the waiting threads.
 */
#include "output_capture.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace vttest {

namespace {

constexpr size_t kTranscriptLines = 200;
constexpr Stream kStreams[2] = {Stream::kStdout, Stream::kStderr};

size_t index_of(Stream stream) { return stream == Stream::kStdout ? 0 : 1; }

// Keeps the end of a long output: of 250 lines it reports 50 as omitted and prints the last 200.
void append_lines(std::ostringstream& out, const std::vector<std::string>& lines) {
  const size_t skipped = lines.size() > kTranscriptLines ? lines.size() - kTranscriptLines : 0;
  if (skipped > 0) {
    out << "(" << skipped << " earlier lines omitted)\n";
  }
  for (size_t i = skipped; i < lines.size(); ++i) {
    out << lines[i] << "\n";
  }
}

}  // namespace

OutputCapture::~OutputCapture() { stop(); }

void OutputCapture::start(nimbrel::FileHandle stdout_read, nimbrel::FileHandle stderr_read) {
  // The eventfd must be open before the thread starts, because the reader polls it from its first
  // round.
  wake_fd_.reset(eventfd(0, EFD_CLOEXEC));
  if (!wake_fd_.is_open()) {
    throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
  }
  reader_ =
      std::thread([this, out = std::move(stdout_read), err = std::move(stderr_read)]() mutable {
        nimbrel::FileHandle streams[2] = {std::move(out), std::move(err)};
        read_output(streams);
      });
}

// Does nothing if the reader was never started or has already been joined, so the destructor can
// call it after an explicit stop. The join happens outside the lock because the reader needs the
// mutex to finish.
void OutputCapture::stop() {
  if (reader_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_requested_ = true;
    }
    wake_reader();
    reader_.join();
  }
}

void OutputCapture::close_stream(Stream stream) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!reader_.joinable()) return;
  close_requested_[index_of(stream)] = true;
  wake_reader();
  const Captured& target = captured(stream);
  // Waiting releases the mutex, which the reader needs to act on the request. If the reader has
  // already finished, the stream is marked closed and this returns at once.
  output_changed_.wait(lock, [&] { return target.closed; });
}

void OutputCapture::wake_reader() const {
  const uint64_t one = 1;
  wake_fd_.write_all(&one, sizeof one);
}

void OutputCapture::read_output(nimbrel::FileHandle (&streams)[2]) {
  char buffer[4096];
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_requested_) break;
      for (size_t i = 0; i < 2; ++i) {
        if (close_requested_[i]) streams[i].reset();
      }
    }
    // A stream that was never open, was closed on request or has just ended is marked here; take
    // ignores the repeats in later rounds.
    for (size_t i = 0; i < 2; ++i) {
      if (!streams[i].is_open()) take(kStreams[i], nullptr, 0);  // ends it, once
    }
    if (!streams[0].is_open() && !streams[1].is_open()) break;

    pollfd fds[3] = {{streams[0].get(), POLLIN, 0},  // poll skips a negative fd
                     {streams[1].get(), POLLIN, 0},
                     {wake_fd_.get(), POLLIN, 0}};
    // There is no timeout, so apart from the streams only the eventfd can wake this.
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) {
      uint64_t count;
      // Reading resets the eventfd's counter; otherwise every later poll would return immediately.
      wake_fd_.read_some(&count, sizeof count);
    }
    for (size_t i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN, because a writer that closes its end may be reported by
      // POLLHUP alone. The read then returns 0 and ends the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = streams[i].read_some(buffer, sizeof buffer);
      take(kStreams[i], buffer, n);
      if (n <= 0) streams[i].reset();
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // After a stop or a failed poll the streams may not be marked yet, and threads waiting for more
  // lines would go on waiting.
  stdout_.closed = stderr_.closed = true;
  output_changed_.notify_all();
}

void OutputCapture::take(Stream stream, const char* bytes, ssize_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  Captured& target = captured(stream);
  if (target.closed) return;
  if (count > 0) {
    // Lines can be split across reads: "ab\ncd" stores "ab" and keeps "cd", and a following "e\n"
    // completes it to "cde".
    target.partial.append(bytes, static_cast<size_t>(count));
    size_t newline;
    while ((newline = target.partial.find('\n')) != std::string::npos) {
      target.lines.push_back(target.partial.substr(0, newline));
      target.partial.erase(0, newline + 1);
    }
  } else {
    // A last line without a newline is still kept as a line when the stream ends.
    if (!target.partial.empty()) {
      target.lines.push_back(std::move(target.partial));
      target.partial.clear();
    }
    target.closed = true;
  }
  output_changed_.notify_all();
}

// The callback runs with the mutex held, so it must not call back into this object's locking
// methods.
bool OutputCapture::scan_lines(Stream stream, Duration timeout,
                               const std::function<bool(const std::string&)>& take) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  const Captured& source = captured(stream);
  // An index stays valid when the vector grows during a wait, and it hands each line over only
  // once.
  size_t checked = 0;
  for (;;) {
    for (; checked < source.lines.size(); ++checked) {
      if (take(source.lines[checked])) {
        return true;
      }
    }
    // When the stream closes along with new lines, the wait succeeds and the loop checks them
    // before it gives up in the next round.
    const bool more = !source.closed && output_changed_.wait_until(lock, deadline, [&] {
      return source.closed || source.lines.size() > checked;
    });
    if (!more) {
      return false;
    }
  }
}

OutputCapture::Captured& OutputCapture::captured(Stream stream) {
  return stream == Stream::kStdout ? stdout_ : stderr_;
}

const OutputCapture::Captured& OutputCapture::captured(Stream stream) const {
  return stream == Stream::kStdout ? stdout_ : stderr_;
}

std::vector<std::string> OutputCapture::lines(Stream stream) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return captured(stream).lines;
}

size_t OutputCapture::count_lines(const std::string& text, Stream stream) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto& all = captured(stream).lines;
  return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& line) {
    return line.find(text) != std::string::npos;
  }));
}

std::optional<std::string> OutputCapture::wait_for_line(const std::string& text, Stream stream,
                                                        Duration timeout) const {
  std::optional<std::string> found;
  scan_lines(stream, timeout, [&](const std::string& line) {
    if (line.find(text) == std::string::npos) {
      return false;
    }
    found = line;
    return true;
  });
  return found;
}

bool OutputCapture::wait_for_line_count(const std::string& text, size_t count, Stream stream,
                                        Duration timeout) const {
  // Zero matches are there from the start, so this does not wait for a line to arrive.
  if (count == 0) {
    return true;
  }
  size_t found = 0;
  return scan_lines(stream, timeout, [&](const std::string& line) {
    if (line.find(text) != std::string::npos) {
      ++found;
    }
    return found >= count;
  });
}

void OutputCapture::wait_until_ended(Duration timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A timeout is not reported; the caller simply goes on with the lines read so far.
  output_changed_.wait_for(lock, timeout, [this] { return stdout_.closed && stderr_.closed; });
}

void OutputCapture::append_transcript(std::ostringstream& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  out << "--- stdout ---\n";
  append_lines(out, stdout_.lines);
  out << "--- stderr ---\n";
  append_lines(out, stderr_.lines);
}

}  // namespace vttest
