/*
 * Owns a file descriptor and wraps the system calls made on it, so that ownership moves between
 * objects and the holder closes the descriptor when it is destroyed or given another. Transfers of
 * a whole buffer loop over short results, and calls that a signal interrupts are repeated.
 * Failures are reported by return value (false, -1 or a handle that is not open) instead of
 * exceptions, so callers read errno straight afterwards. The free functions at the end create
 * pipes and act on paths in the same style.
 */
#include <posix/file_handle.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace nimbrel {

namespace {

// Writes the whole buffer through `step` (one write call for the bytes left,
// given how many are done), going on after short writes and EINTR. A write of
// nothing counts as an I/O error, so a full device cannot loop for ever.
template <typename Step>
bool write_whole(const void* data, size_t size, Step step) {
  const auto* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t written = step(bytes + done, size - done, done);
    if (written < 0) {
      // `done` is unchanged here, so the same bytes are offered again.
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

FileHandle::~FileHandle() { reset(); }

FileHandle::FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // release() empties the source before reset() closes this object's old descriptor, so the two
  // never own the same one.
  if (this != &other) reset(other.release());
  return *this;
}

FileHandle FileHandle::open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    // Close-on-exec is added whatever the caller passes, so the descriptor does not leak into a
    // program started by exec.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return FileHandle(fd);
}

int FileHandle::release() { return std::exchange(fd_, -1); }

void FileHandle::reset(int fd) {
  // Not retried on EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool FileHandle::write_all_at(const void* data, size_t size, uint64_t offset) const {
  return write_whole(data, size, [&](const char* bytes, size_t left, size_t done) {
    // pwrite() leaves the file position alone. With offset 100 and 30 of 50 bytes written, the
    // next call writes 20 bytes at 130.
    return ::pwrite(fd_, bytes, left, static_cast<off_t>(offset + done));
  });
}

ssize_t FileHandle::read_at(void* data, size_t size, uint64_t offset) const {
  auto* bytes = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd_, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // End of file is no error: 100 bytes asked for at offset 950 of a 1000-byte file give 50.
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

bool FileHandle::read_all_at(void* data, size_t size, uint64_t offset) const {
  // A short read at end of file and a failed read both give false; only the failure sets errno.
  return read_at(data, size, offset) == static_cast<ssize_t>(size);
}

bool FileHandle::write_all(const void* data, size_t size) const {
  return write_whole(data, size, [&](const char* bytes, size_t left, size_t) {
    return ::write(fd_, bytes, left);
  });
}

ssize_t FileHandle::read_some(void* data, size_t size) const {
  ssize_t got;
  do {
    // One successful read is enough, so fewer than `size` bytes may arrive; 0 means end of input.
    got = ::read(fd_, data, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

bool FileHandle::sync_data() const {
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool FileHandle::sync() const {
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool FileHandle::truncate(uint64_t size) const {
  while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

PipeEnds make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  return {FileHandle(fds[0]), FileHandle(fds[1])};
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A file that is already absent counts as removed, so repeating the call succeeds.
bool remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

bool create_empty_file(const std::string& path) {
  return FileHandle::open(path, O_WRONLY | O_CREAT | O_TRUNC).is_open();
}

bool sync_directory(const std::string& path) {
  const FileHandle directory = FileHandle::open(path, O_RDONLY | O_DIRECTORY);
  // Syncing the directory makes its entries durable, such as a file just created or renamed in it.
  return directory.is_open() && directory.sync();
}

}  // namespace nimbrel
