// Recovery: how a queue comes up from whatever its directory holds after a
// restart or a crash.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

#include <posix/file_handle.h>
#include "util/DiskBackedQueue/disk_backed_queue.h"
#include "util/DiskBackedQueue/record_format.h"

using namespace nimbrel::record;
using nimbrel::create_empty_file;
using nimbrel::path_exists;
using nimbrel::remove_file;

namespace {

constexpr mode_t kDirectoryMode = 0775;

constexpr const char* kDirectoryError = "Unable to open, or create directory";
constexpr const char* kFileError = "Could not open, or create file";
constexpr const char* kMarkerError = "Could not open, or create new file";

// Recovery reads the files in windows of this size rather than header by header.
constexpr size_t kScanWindow = 64 * 1024;

std::string parent_of(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// What recovery learns about one data file.
struct DiskBackedQueue::FileScan {
  bool exists = false;
  bool marked = false;
  uint64_t size = 0;
  uint64_t data_end = 0;  // end of the last well-formed record
  uint64_t live_bytes = 0;
  uint64_t live_records = 0;
  uint64_t deleted_bytes = 0;
  uint64_t first_record_bytes = 0;  // size of the first record, header included
};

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
  nimbrel::sync_directory(parent_of(directory_name));
}

// Walks a data file from its start to the end of its last well-formed
// record. A record ends the data when its header is incomplete, is still
// being written (type 0), or claims a length of 0 or past the end of the file.
DiskBackedQueue::FileScan DiskBackedQueue::scan_file(uint64_t index) {
  FileScan scan;
  scan.marked = path_exists(marker_path(index));
  FileHandle file = FileHandle::open(data_path(index), O_RDONLY);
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
      const ssize_t got = file.read_at(window.data(), wanted, position);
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
      ++scan.live_records;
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
    writer_tail_dirty = !writer.file.truncate(scans[newest].data_end) || !writer.file.sync_data();
  }
  writer.position = scans[newest].data_end;
  committed_end = writer.position;
  settle_markers(newest, older);

  const FileScan& first = scans[older].exists ? scans[older] : scans[newest];
  read_file = delete_file = scans[older].exists ? older : newest;
  reader.file = FileHandle::open(data_path(read_file), O_RDONLY);
  deleter.file = FileHandle::open(data_path(delete_file), O_RDWR);
  if (!reader.file.is_open() || !deleter.file.is_open()) throw std::runtime_error(kFileError);
  if (scans[older].exists) {
    if (first.size > first.data_end && deleter.file.truncate(first.data_end)) {
      deleter.file.sync_data();
    }
    final_read_position = PendingSwitch{true, first.data_end};
    final_delete_position = PendingSwitch{true, first.data_end};
  }
  total_count = scans[0].live_bytes + scans[1].live_bytes;
  record_count = scans[0].live_records + scans[1].live_records;
}

void DiskBackedQueue::make_writer_file(uint64_t index) {
  writer.file = FileHandle::open(data_path(index), O_RDWR);
  if (writer.file.is_open()) return;
  if (errno != ENOENT) throw std::runtime_error(kFileError);
  writer.file = FileHandle::open(data_path(index), O_RDWR | O_CREAT | O_TRUNC);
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
