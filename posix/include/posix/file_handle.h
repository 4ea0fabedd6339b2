#pragma once
// nimbrel::FileHandle: owns one POSIX file descriptor and closes it when it
// goes. Its I/O calls retry when a signal interrupts them (EINTR) and report
// any other failure with errno set, so callers never see a short transfer as
// success.
//
// Also the few path operations the disk-backed queue needs, with the same
// conventions.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace nimbrel {

class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // open(2) with O_CLOEXEC added; a handle that is not open on failure.
  static FileHandle open(const std::string& path, int flags, mode_t mode = 0666);

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Gives up ownership: returns the descriptor, and the handle is empty.
  int release();
  // Closes the descriptor held (if any) and takes `fd` instead.
  void reset(int fd = -1);

  // Positioned I/O. write_all_at writes every byte; read_at reads up to
  // `size` bytes and returns how many (fewer only at the end of the file),
  // or -1; read_all_at wants exactly `size` bytes.
  bool write_all_at(const void* data, size_t size, uint64_t offset) const;
  ssize_t read_at(void* data, size_t size, uint64_t offset) const;
  bool read_all_at(void* data, size_t size, uint64_t offset) const;

  // Stream I/O, for pipes and sockets. write_all writes every byte (a pipe
  // whose reader has gone fails with EPIPE); read_some reads once: the
  // number of bytes, 0 at the end, -1 on an error.
  bool write_all(const void* data, size_t size) const;
  ssize_t read_some(void* data, size_t size) const;

  bool sync_data() const;  // fdatasync
  bool sync() const;       // fsync
  bool truncate(uint64_t size) const;

 private:
  int fd_ = -1;
};

// Both ends of a new pipe, close-on-exec; not open on failure.
struct PipeEnds {
  FileHandle read_end;
  FileHandle write_end;
};
PipeEnds make_pipe();

bool path_exists(const std::string& path);
// Removes the file; true also when there was none.
bool remove_file(const std::string& path);
// Creates the file empty, or empties it.
bool create_empty_file(const std::string& path);
// Makes the entries of the directory at `path` durable.
bool sync_directory(const std::string& path);

}  // namespace nimbrel
