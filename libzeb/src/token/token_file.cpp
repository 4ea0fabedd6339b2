#include <zeb/token_file.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace zeb {

namespace {

using Outcome = TokenFileRead::Outcome;

// Closes a file descriptor when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a plain file";
}

TokenFileRead failed(Outcome outcome, int error) {
  TokenFileRead result;
  result.outcome = outcome;
  result.error = error;
  return result;
}

TokenFileRead failed_stat(int error) {
  return failed(error == ENOENT || error == ENOTDIR ? Outcome::kMissing : Outcome::kUnreadable,
                error);
}

// What the file's status says, when it rules the file out.
bool refuses(const struct stat& status, TokenFileRead* result) {
  if (!S_ISREG(status.st_mode)) {
    result->outcome = Outcome::kNotRegular;
    result->kind = kind_of(status.st_mode);
    return true;
  }
  if (static_cast<std::uint64_t>(status.st_size) > kMaxTokenFileBytes) {
    result->outcome = Outcome::kTooLarge;
    result->size = static_cast<std::uint64_t>(status.st_size);
    return true;
  }
  return false;
}

// Reads at most kMaxTokenFileBytes + 1 bytes: one more shows that the file
// grew past the limit after its status was taken.
TokenFileRead read_open_file(int fd) {
  TokenFileRead result;
  result.content.resize(kMaxTokenFileBytes + 1);
  std::size_t filled = 0;
  while (filled < result.content.size()) {
    const ssize_t got = ::read(fd, &result.content[filled], result.content.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed(Outcome::kUnreadable, errno);
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > kMaxTokenFileBytes) {
    result.outcome = Outcome::kTooLarge;
    result.size = 0;
    result.content.clear();
    return result;
  }
  result.content.resize(filled);
  result.outcome = Outcome::kRead;
  return result;
}

TokenFileRead read_bounded(const std::string& path) {
  // The kind is checked before opening, so that no device is ever opened,
  // and again on the open file, which may have been swapped in between.
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return failed_stat(errno);
  TokenFileRead result;
  if (refuses(status, &result)) return result;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failed_stat(errno);
  const Descriptor file(fd);
  if (::fstat(file.get(), &status) != 0) return failed(Outcome::kUnreadable, errno);
  if (refuses(status, &result)) return result;
  return read_open_file(file.get());
}

}  // namespace

std::string TokenFileRead::describe() const {
  switch (outcome) {
    case Outcome::kRead:
      return std::string();
    case Outcome::kMissing:
      return "does not exist";
    case Outcome::kNotRegular:
      return std::string("is ") + kind + ", not a regular file";
    case Outcome::kTooLarge:
      // A file that grew while it was read has no size to tell.
      if (size == 0) {
        return "holds more than the " + std::to_string(kMaxTokenFileBytes) +
               " bytes a token file may hold";
      }
      return "holds " + std::to_string(size) + " bytes, more than the " +
             std::to_string(kMaxTokenFileBytes) + " a token file may hold";
    case Outcome::kUnreadable:
      return std::string("could not be read: ") + std::strerror(error);
  }
  return std::string();
}

TokenFileRead read_token_file(const std::string& path) noexcept {
  try {
    return read_bounded(path);
  } catch (const std::bad_alloc&) {
    return failed(Outcome::kUnreadable, ENOMEM);
  } catch (...) {
    return failed(Outcome::kUnreadable, EIO);
  }
}

}  // namespace zeb
