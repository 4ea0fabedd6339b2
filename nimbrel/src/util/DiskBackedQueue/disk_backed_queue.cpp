#include "util/DiskBackedQueue/disk_backed_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

constexpr uint64_t kHeaderSize = 16;
constexpr uint16_t kTypeWriting = 0;
constexpr uint16_t kTypeLive = 1;
constexpr uint16_t kTypeDeleted = 3;
constexpr size_t kTypeSize = 2;
constexpr size_t kLengthOffset = 8;
constexpr mode_t kDirectoryMode = 0775;
constexpr mode_t kFileMode = 0666;
// Recovery reads the files in windows of this size rather than header by header.
constexpr size_t kScanWindow = 64 * 1024;

constexpr const char* kDirectoryError = "Unable to open, or create directory";
constexpr const char* kFileError = "Could not open, or create file";
constexpr const char* kMarkerError = "Could not open, or create new file";

void encode_type(unsigned char* out, uint16_t type) {
  out[0] = static_cast<unsigned char>(type & 0xff);
  out[1] = static_cast<unsigned char>(type >> 8);
}

void encode_header(unsigned char* out, uint16_t type, uint64_t length) {
  std::fill(out, out + kHeaderSize, 0);
  encode_type(out, type);
  for (size_t i = 0; i < 8; ++i)
    out[kLengthOffset + i] = static_cast<unsigned char>(length >> (8 * i));
}

uint16_t decode_type(const unsigned char* in) {
  return static_cast<uint16_t>(in[0] | (static_cast<uint16_t>(in[1]) << 8));
}

uint64_t decode_length(const unsigned char* in) {
  uint64_t length = 0;
  for (size_t i = 0; i < 8; ++i) length |= static_cast<uint64_t>(in[kLengthOffset + i]) << (8 * i);
  return length;
}

// True when a full header fits between `position` and `end`.
bool has_header_room(uint64_t position, uint64_t end) {
  return position <= end && end - position >= kHeaderSize;
}

// A header ends the data when its record is still being written (type 0),
// or when it claims a length of 0 or more than the `room` behind it.
bool ends_data(uint16_t type, uint64_t length, uint64_t room) {
  return type == kTypeWriting || length == 0 || length > room;
}

int open_file(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, kFileMode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool write_all_at(int fd, const void* data, size_t size, uint64_t offset) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      errno = EIO;
      return false;
    }
    bytes += written;
    size -= static_cast<size_t>(written);
    offset += static_cast<uint64_t>(written);
  }
  return true;
}

// Reads up to `size` bytes; returns how many were read, or -1 on an error.
ssize_t read_at(int fd, void* data, size_t size, uint64_t offset) {
  auto* bytes = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

bool read_all_at(int fd, void* data, size_t size, uint64_t offset) {
  return read_at(fd, data, size, offset) == static_cast<ssize_t>(size);
}

bool sync_data(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool truncate_file(int fd, uint64_t size) {
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool sync_directory_at(const std::string& path) {
  const int fd = open_file(path, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

bool create_empty_file(const std::string& path) {
  const int fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string parent_of(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool is_out_of_space(int error) { return error == ENOSPC || error == EFBIG || error == EDQUOT; }

}  // namespace

// ---------------------------------------------------------------------------
// FileHandle

DiskBackedQueue::FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

DiskBackedQueue::FileHandle::FileHandle(FileHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

DiskBackedQueue::FileHandle& DiskBackedQueue::FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// ---------------------------------------------------------------------------
// Construction and recovery

// What recovery learns about one data file.
struct DiskBackedQueue::FileScan {
  bool exists = false;
  bool marked = false;
  uint64_t size = 0;
  uint64_t data_end = 0;  // end of the last well-formed record
  uint64_t live_bytes = 0;
  uint64_t deleted_bytes = 0;
  uint64_t first_record_bytes = 0;  // size of the first record, header included
};

DiskBackedQueue::DiskBackedQueue(std::string directory, size_t max)
    : directory_name(std::move(directory)), max(max) {
  open_directory();
  recover();
}

DiskBackedQueue::~DiskBackedQueue() = default;

void DiskBackedQueue::open_directory() {
  if (directory_name.empty()) throw std::runtime_error(kDirectoryError);
  if (directory_name.back() != '/') directory_name += '/';
  struct stat st;
  if (::stat(directory_name.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw std::runtime_error(kDirectoryError);
    return;
  }
  if (errno != ENOENT) throw std::runtime_error(kDirectoryError);
  if (::mkdir(directory_name.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
    throw std::runtime_error(kDirectoryError);
  }
  sync_directory_at(parent_of(directory_name));
}

// Walks a data file from its start to the end of its last well-formed
// record. A record ends the data when its header is incomplete, is still
// being written (type 0), or claims a length of 0 or past the end of the file.
DiskBackedQueue::FileScan DiskBackedQueue::scan_file(uint64_t index) {
  FileScan scan;
  scan.marked = path_exists(marker_path(index));
  FileHandle file(open_file(data_path(index), O_RDONLY));
  if (!file.is_open()) {
    if (errno == ENOENT) return scan;
    throw std::runtime_error(kFileError);
  }
  scan.exists = true;
  struct stat st;
  if (::fstat(file.get(), &st) != 0) throw std::runtime_error(kFileError);
  scan.size = static_cast<uint64_t>(st.st_size);

  std::vector<unsigned char> window(kScanWindow);
  uint64_t window_start = 0;
  size_t window_length = 0;
  uint64_t position = 0;
  while (has_header_room(position, scan.size)) {
    if (position < window_start || position + kHeaderSize > window_start + window_length) {
      const auto wanted =
          static_cast<size_t>(std::min<uint64_t>(kScanWindow, scan.size - position));
      const ssize_t got = read_at(file.get(), window.data(), wanted, position);
      // A file that cannot be read must not be cut short as if it ended here.
      if (got < 0) throw std::runtime_error(kFileError);
      window_start = position;
      window_length = static_cast<size_t>(got);
      if (window_length < kHeaderSize) break;
    }
    const unsigned char* bytes = window.data() + (position - window_start);
    const uint16_t type = decode_type(bytes);
    const uint64_t length = decode_length(bytes);
    if (ends_data(type, length, scan.size - position - kHeaderSize)) break;
    const uint64_t occupied = length + kHeaderSize;
    if (type == kTypeDeleted) {
      scan.deleted_bytes += occupied;
    } else {
      scan.live_bytes += occupied;
    }
    if (position == 0) scan.first_record_bytes = occupied;
    position += occupied;
  }
  scan.data_end = position;
  return scan;
}

namespace {

// True when the writer must have left `file` for `other`: the first record
// of `other` would not have fitted behind the data of `file`.
template <typename Scan>
bool was_full_before(const Scan& file, const Scan& other, uint64_t max) {
  return other.first_record_bytes > 0 && file.data_end + other.first_record_bytes > max;
}

// The newest data file is the one the writer appends to; the other one, when
// it exists, holds older records and is read first.
//
// A file without live records can always be taken as the newest without
// changing the order of what is queued; this settles the states that an
// interrupted file switch leaves behind (two markers, or none with two
// files). When both files hold live records, the single marker tells. Should
// the markers be lost or doubled by damage, the older file is the one the
// deleter has been working in, else the one that was full when the other was
// started.
template <typename Scan>
uint64_t choose_newest(const Scan& zero, const Scan& one, uint64_t max) {
  if (zero.exists != one.exists) return one.exists ? 1 : 0;
  if (!zero.exists) return 0;
  const bool live_zero = zero.live_bytes > 0;
  const bool live_one = one.live_bytes > 0;
  if (live_zero != live_one) return live_zero ? 1 : 0;
  if (zero.marked != one.marked || !live_zero) return one.marked ? 1 : 0;
  const bool popped_zero = zero.deleted_bytes > 0;
  const bool popped_one = one.deleted_bytes > 0;
  if (popped_zero != popped_one) return popped_zero ? 1 : 0;
  const bool zero_full = was_full_before(zero, one, max);
  const bool one_full = was_full_before(one, zero, max);
  if (zero_full != one_full) return zero_full ? 1 : 0;
  return one.marked ? 1 : 0;
}

}  // namespace

void DiskBackedQueue::recover() {
  FileScan scans[2] = {scan_file(0), scan_file(1)};
  const uint64_t newest = choose_newest(scans[0], scans[1], max);
  const uint64_t older = 1 - newest;
  // The newest file holds nothing to deliver: start it afresh.
  if (scans[newest].live_bytes == 0) scans[newest].data_end = 0;

  write_file = newest;
  make_writer_file(newest);
  if (scans[newest].exists && scans[newest].size > scans[newest].data_end) {
    // Cut off what an interrupted push (or damage) left past the last record.
    writer_tail_dirty =
        !truncate_file(writer.file.get(), scans[newest].data_end) || !sync_data(writer.file.get());
  }
  writer.position = scans[newest].data_end;
  committed_end = writer.position;
  settle_markers(newest, older);

  const FileScan& first = scans[older].exists ? scans[older] : scans[newest];
  read_file = delete_file = scans[older].exists ? older : newest;
  reader.file = FileHandle(open_file(data_path(read_file), O_RDONLY));
  deleter.file = FileHandle(open_file(data_path(delete_file), O_RDWR));
  if (!reader.file.is_open() || !deleter.file.is_open()) throw std::runtime_error(kFileError);
  if (scans[older].exists) {
    if (first.size > first.data_end && truncate_file(deleter.file.get(), first.data_end)) {
      sync_data(deleter.file.get());
    }
    final_read_position = PendingSwitch{true, first.data_end};
    final_delete_position = PendingSwitch{true, first.data_end};
  }
  total_count = scans[0].live_bytes + scans[1].live_bytes;
}

void DiskBackedQueue::make_writer_file(uint64_t index) {
  writer.file = FileHandle(open_file(data_path(index), O_RDWR));
  if (writer.file.is_open()) return;
  if (errno != ENOENT) throw std::runtime_error(kFileError);
  writer.file = FileHandle(open_file(data_path(index), O_RDWR | O_CREAT | O_TRUNC));
  if (!writer.file.is_open()) throw std::runtime_error(kFileError);
}

// Leaves exactly one marker, beside the newest file: the new marker is made
// durable before the old one goes, so that a crash in between leaves two
// markers (settled again by the next recovery) and never a wrong one.
void DiskBackedQueue::settle_markers(uint64_t newest, uint64_t older) {
  if (!path_exists(marker_path(newest)) && !create_empty_file(marker_path(newest))) {
    throw std::runtime_error(kMarkerError);
  }
  sync_directory();
  if (path_exists(marker_path(older))) {
    remove_file(marker_path(older));
    sync_directory();
  }
}

// ---------------------------------------------------------------------------
// Writer

size_t DiskBackedQueue::push(const char* data, size_t len) {
  std::lock_guard<std::mutex> lock(write_mutex);
  if (data == nullptr || len == 0) return 0;
  if (max < kHeaderSize || len > max - kHeaderSize) return 0;
  const uint64_t need = len + kHeaderSize;
  if (total_count.load() > max - need) return 0;
  if (writer_tail_dirty && !discard_tail()) return 0;
  if (writer.position > max - need && !create_writer()) return 0;

  WriteResult result = write_record(data, len);
  // The file cannot grow (disk full, file size limit): carry on in the other
  // file when it is free, so that space given back by pops is used again.
  if (result == WriteResult::kNoSpace && writer.position > 0 && create_writer()) {
    result = write_record(data, len);
  }
  if (result != WriteResult::kDone) return 0;

  // Counted before it becomes visible, so a pop can never subtract it first.
  total_count += need;
  writer.position += need;
  std::lock_guard<std::mutex> boundary(boundary_mutex);
  committed_end = writer.position;
  return need;
}

// Writes the record as "being written", makes it durable, then commits it by
// rewriting its type and makes that durable too. On any failure the file is
// cut back to where the record started.
DiskBackedQueue::WriteResult DiskBackedQueue::write_record(const char* data, size_t len) {
  const int fd = writer.file.get();
  const uint64_t start = writer.position;
  unsigned char header[kHeaderSize];
  encode_header(header, kTypeWriting, len);
  unsigned char committed[kTypeSize];
  encode_type(committed, kTypeLive);
  const bool written = write_all_at(fd, header, kHeaderSize, start) &&
                       write_all_at(fd, data, len, start + kHeaderSize) && sync_data(fd) &&
                       write_all_at(fd, committed, kTypeSize, start) && sync_data(fd);
  if (written) return WriteResult::kDone;
  const int error = errno;
  discard_tail();
  return is_out_of_space(error) ? WriteResult::kNoSpace : WriteResult::kFailed;
}

bool DiskBackedQueue::discard_tail() {
  writer_tail_dirty = !truncate_file(writer.file.get(), writer.position);
  return !writer_tail_dirty;
}

bool DiskBackedQueue::can_switch_writer() {
  std::lock_guard<std::mutex> lock(boundary_mutex);
  return !final_read_position.pending && !final_delete_position.pending;
}

// The other file may be (re)created only once the reader and the deleter have
// both left it, that is when it holds nothing unread or unpopped. The new
// file and its marker are made durable before the old marker goes.
bool DiskBackedQueue::create_writer() {
  if (!can_switch_writer()) return false;
  const uint64_t next = 1 - write_file;
  FileHandle file(open_file(data_path(next), O_RDWR | O_CREAT | O_TRUNC));
  if (!file.is_open()) return false;
  if (!create_empty_file(marker_path(next)) || !sync_directory()) return false;
  if (!remove_file(marker_path(write_file)) || !sync_directory()) return false;
  {
    std::lock_guard<std::mutex> lock(boundary_mutex);
    final_read_position = PendingSwitch{true, writer.position};
    final_delete_position = PendingSwitch{true, writer.position};
    committed_end = 0;
  }
  writer.file = std::move(file);
  writer.position = 0;
  write_file = next;
  writer_tail_dirty = false;
  return true;
}

// ---------------------------------------------------------------------------
// Reader and deleter

DiskBackedQueue::ReadLimit DiskBackedQueue::limit_of(const PendingSwitch& pending) {
  std::lock_guard<std::mutex> lock(boundary_mutex);
  if (pending.pending) return ReadLimit{pending.end, true};
  return ReadLimit{committed_end, false};
}

// Reads the header at the cursor. A header that is not a well-formed record
// within `limit` reads as the end of the data. Returns false on an I/O error.
bool DiskBackedQueue::read_header(const Cursor& cursor, uint64_t limit, Header* header) {
  unsigned char bytes[kHeaderSize];
  if (!read_all_at(cursor.file.get(), bytes, kHeaderSize, cursor.position)) return false;
  const uint16_t type = decode_type(bytes);
  const uint64_t length = decode_length(bytes);
  if (ends_data(type, length, limit - cursor.position - kHeaderSize)) {
    *header = Header{Slot::kEnd, 0};
  } else {
    *header = Header{type == kTypeDeleted ? Slot::kDeleted : Slot::kLive, length};
  }
  return true;
}

bool DiskBackedQueue::find_live_record(Cursor& cursor, const PendingSwitch& pending,
                                       bool (DiskBackedQueue::*switch_file)(), Header* header,
                                       ReadLimit* limit) {
  while (true) {
    *limit = limit_of(pending);
    *header = Header{Slot::kEnd, 0};
    if (has_header_room(cursor.position, limit->end) && !read_header(cursor, limit->end, header)) {
      return false;
    }
    if (header->slot == Slot::kLive) return true;
    if (header->slot == Slot::kDeleted) {
      cursor.position += kHeaderSize + header->length;
      continue;
    }
    // At the end of a file the writer has left, go on in its new file.
    if (!limit->file_was_left || !(this->*switch_file)()) return false;
  }
}

size_t DiskBackedQueue::peek(char** out) {
  std::lock_guard<std::mutex> lock(read_mutex);
  Header header{Slot::kEnd, 0};
  ReadLimit limit{0, false};
  if (!find_live_record(reader, final_read_position, &DiskBackedQueue::create_reader, &header,
                        &limit)) {
    return 0;
  }
  auto* buffer = static_cast<char*>(std::malloc(header.length));
  if (buffer == nullptr) return 0;
  if (!read_all_at(reader.file.get(), buffer, header.length, reader.position + kHeaderSize)) {
    std::free(buffer);
    return 0;
  }
  *out = buffer;
  return header.length;
}

size_t DiskBackedQueue::pop() {
  std::lock_guard<std::mutex> lock(delete_mutex);
  Header header{Slot::kEnd, 0};
  ReadLimit limit{0, false};
  if (!find_live_record(deleter, final_delete_position, &DiskBackedQueue::create_deleter, &header,
                        &limit)) {
    return 0;
  }
  const uint64_t occupied = kHeaderSize + header.length;
  unsigned char deleted[kTypeSize];
  encode_type(deleted, kTypeDeleted);
  if (!write_all_at(deleter.file.get(), deleted, kTypeSize, deleter.position)) return 0;
  deleter.position += occupied;
  subtract_from_total(occupied);
  // A left file drained by this pop is removed at once, giving its space back.
  if (limit.file_was_left && !has_header_room(deleter.position, limit.end)) create_deleter();
  return occupied;
}

bool DiskBackedQueue::create_reader() {
  const uint64_t target = 1 - read_file;
  FileHandle file(open_file(data_path(target), O_RDONLY));
  if (!file.is_open()) return false;
  reader.file = std::move(file);
  reader.position = 0;
  read_file = target;
  std::lock_guard<std::mutex> lock(boundary_mutex);
  final_read_position = PendingSwitch{};
  return true;
}

// Moves to the writer's file and removes the drained one. The switch is
// published only after the removal, so the writer cannot recreate the file
// before it is gone.
bool DiskBackedQueue::create_deleter() {
  const uint64_t target = 1 - delete_file;
  FileHandle file(open_file(data_path(target), O_RDWR));
  if (!file.is_open()) return false;
  const uint64_t drained = delete_file;
  deleter.file = std::move(file);
  deleter.position = 0;
  delete_file = target;
  // A file that cannot be removed holds only popped records; the writer
  // truncates it when it moves there.
  if (::unlink(data_path(drained).c_str()) == 0) sync_directory();
  {
    std::lock_guard<std::mutex> lock(boundary_mutex);
    final_delete_position = PendingSwitch{};
  }
  // The reader has nothing left in the drained file either (it is usually
  // still on the head record that was just popped). Moving it along frees
  // the file for the writer at once. Peek and pop normally run on the one
  // consumer thread; should a peek be running right now, the reader moves on
  // by itself.
  std::unique_lock<std::mutex> reading(read_mutex, std::try_to_lock);
  if (reading.owns_lock() && read_file == drained && limit_of(final_read_position).file_was_left) {
    create_reader();
  }
  return true;
}

void DiskBackedQueue::subtract_from_total(uint64_t bytes) {
  uint64_t current = total_count.load();
  while (!total_count.compare_exchange_weak(current, current > bytes ? current - bytes : 0)) {
  }
}

size_t DiskBackedQueue::get_size() { return total_count.load(); }

size_t DiskBackedQueue::get_max() { return max; }

// ---------------------------------------------------------------------------
// Paths

std::string DiskBackedQueue::data_path(uint64_t index) const {
  return directory_name + std::to_string(index);
}

std::string DiskBackedQueue::marker_path(uint64_t index) const { return data_path(index) + ".new"; }

bool DiskBackedQueue::sync_directory() const { return sync_directory_at(directory_name); }
