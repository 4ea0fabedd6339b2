// Recovery: how a queue comes up from whatever its directory holds after a
// restart or a crash.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include <posix/file_handle.h>
#include "util/DiskBackedQueue/disk_backed_queue.h"
#include "util/DiskBackedQueue/queue_failures.h"
#include "util/DiskBackedQueue/record_format.h"
#include "util/DiskBackedQueue/record_scan.h"

using namespace nimbrel::record;
using nimbrel::create_empty_file;
using nimbrel::path_exists;
using nimbrel::remove_file;
namespace failures = nimbrel::queue_failures;
using failures::fail;

namespace {

constexpr mode_t kDirectoryMode = 0775;

std::string without_trailing_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string parent_of(const std::string& directory) {
  const std::string path = without_trailing_slash(directory);
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// "<path>.damaged-<UTC time>", with "-<n>" added when that is taken.
std::string aside_name(const std::string& path) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  char stamp[32] = "unknown-time";
  if (::gmtime_r(&now, &utc) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = path + ".damaged-" + stamp;
  std::string name = base;
  for (int n = 2; path_exists(name); ++n) name = base + "-" + std::to_string(n);
  return name;
}

// Reads a file's headers through a window, rather than header by header.
class HeaderWindow {
 public:
  HeaderWindow(const nimbrel::FileHandle& file, uint64_t size)
      : file_(file), size_(size), bytes_(kScanWindow) {}

  // The header at `position`, which has room for one before the end of the
  // file; null when the file holds less than that after all. Throws on a
  // read error: a file that cannot be read must not be cut short as if it
  // ended here.
  const unsigned char* at(uint64_t position, const std::string& path) {
    if (position < start_ || position + kHeaderSize > start_ + length_) {
      const auto wanted = static_cast<size_t>(std::min<uint64_t>(kScanWindow, size_ - position));
      const ssize_t got = file_.read_at(bytes_.data(), wanted, position);
      if (got < 0) fail(failures::kFileError, path, errno);
      start_ = position;
      length_ = static_cast<size_t>(got);
      if (length_ < kHeaderSize) return nullptr;
    }
    return bytes_.data() + (position - start_);
  }

 private:
  const nimbrel::FileHandle& file_;
  uint64_t size_;
  std::vector<unsigned char> bytes_;
  uint64_t start_ = 0;
  size_t length_ = 0;
};

// The last record a file walk counted, kept until the next one holds.
struct CountedRecord {
  bool present = false;
  uint64_t start = 0;
  unsigned char header[kHeaderSize] = {};
};

}  // namespace

// What recovery learns about one data file.
struct DiskBackedQueue::FileScan {
  bool exists = false;
  bool marked = false;
  uint64_t size = 0;
  uint64_t data_end = 0;  // end of the last intact record
  uint64_t live_bytes = 0;
  uint64_t live_records = 0;
  uint64_t deleted_bytes = 0;
  uint64_t first_record_bytes = 0;  // size of the first record, header included
  DamageMap damaged;

  void count(uint64_t position, const unsigned char* header) {
    const uint64_t occupied = kHeaderSize + decode_length(header);
    if (decode_type(header) == kTypeDeleted) {
      deleted_bytes += occupied;
    } else {
      live_bytes += occupied;
      ++live_records;
    }
    if (position == 0) first_record_bytes = occupied;
  }

  // Takes back what count() added for the same record.
  void uncount(uint64_t position, const unsigned char* header) {
    const uint64_t occupied = kHeaderSize + decode_length(header);
    if (decode_type(header) == kTypeDeleted) {
      deleted_bytes -= occupied;
    } else {
      live_bytes -= occupied;
      --live_records;
    }
    if (position == 0) first_record_bytes = 0;
  }
};

void DiskBackedQueue::open_directory() {
  if (directory_name.empty()) fail(failures::kDirectoryError, directory_name, ENOENT);
  if (directory_name.back() != '/') directory_name += '/';
  const std::string shown = without_trailing_slash(directory_name);
  struct stat st;
  if (::stat(directory_name.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) fail(failures::kDirectoryError, shown, ENOTDIR);
    return;
  }
  if (errno != ENOENT) fail(failures::kDirectoryError, shown, errno);
  if (::mkdir(directory_name.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
    fail(failures::kDirectoryError, shown, errno);
  }
  nimbrel::sync_directory(parent_of(directory_name));
}

// A data file or marker that is not a regular file (a directory, a device, a
// pipe) cannot be used, nor removed safely: it is renamed out of the way.
void DiskBackedQueue::move_aside_unusable_entries() {
  for (const std::string& path : {data_path(0), data_path(1), marker_path(0), marker_path(1)}) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      fail(failures::kFileError, path, errno);
    }
    if (S_ISREG(st.st_mode)) continue;
    const std::string aside = aside_name(path);
    if (::rename(path.c_str(), aside.c_str()) != 0) fail(failures::kMoveAsideError, path, errno);
    sync_directory();
    vtlog::log_error(failures::log(),
                     "Disk queue entry \"%s\" is not a regular file: moved it aside to \"%s\"",
                     path.c_str(), aside.c_str());
  }
}

// Walks a data file from its start. A header that does not hold, or a record
// that does not fit in the file, starts a damaged span, which ends at the
// next intact record. A record counted just before the damage is checked
// whole first: a length that passed the 8-bit header check by chance would
// have led the walk astray, and such a record joins the span. Past the last
// intact record there is no more data.
DiskBackedQueue::FileScan DiskBackedQueue::scan_file(uint64_t index) {
  FileScan scan;
  const std::string path = data_path(index);
  scan.marked = path_exists(marker_path(index));
  FileHandle file = FileHandle::open(path, O_RDONLY);
  if (!file.is_open()) {
    if (errno == ENOENT) return scan;
    fail(failures::kFileError, path, errno);
  }
  scan.exists = true;
  struct stat st;
  if (::fstat(file.get(), &st) != 0) fail(failures::kFileError, path, errno);
  scan.size = static_cast<uint64_t>(st.st_size);

  HeaderWindow window(file, scan.size);
  CountedRecord previous;
  uint64_t position = 0;
  while (has_header_room(position, scan.size)) {
    const unsigned char* header = window.at(position, path);
    if (header == nullptr) break;
    if (classify_header(header, scan.size - position - kHeaderSize) != HeaderKind::kBad) {
      scan.count(position, header);
      previous.present = true;
      previous.start = position;
      std::copy(header, header + kHeaderSize, previous.header);
      position += kHeaderSize + decode_length(header);
      continue;
    }
    uint64_t start = position;
    if (previous.present && previous.header[kFormatOffset] == kFormatChecked) {
      const Verdict verdict = verify_payload(file, previous.start, previous.header);
      if (verdict == Verdict::kReadError) fail(failures::kFileError, path, errno);
      if (verdict == Verdict::kDamaged) {
        scan.uncount(previous.start, previous.header);
        start = previous.start;
      }
    }
    previous.present = false;
    uint64_t next = scan.size;
    if (!find_intact_record(file, start + 1, scan.size, &next)) {
      fail(failures::kFileError, path, errno);
    }
    position = start;
    if (next == scan.size) break;  // nothing intact follows
    scan.damaged.emplace(start, next);
    damaged_span_count.fetch_add(1, std::memory_order_relaxed);
    vtlog::log_error(failures::log(),
                     "Disk queue file \"%s\": skipped %llu damaged bytes at offset %llu",
                     path.c_str(), static_cast<unsigned long long>(next - start),
                     static_cast<unsigned long long>(start));
    position = next;
  }
  scan.data_end = position;
  if (scan.size > position) {
    vtlog::log_warn(failures::log(),
                    "Disk queue file \"%s\": cut off %llu bytes at offset %llu after its last "
                    "intact record (an interrupted write, or damage)",
                    path.c_str(), static_cast<unsigned long long>(scan.size - position),
                    static_cast<unsigned long long>(position));
  }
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
  move_aside_unusable_entries();
  FileScan scans[2] = {scan_file(0), scan_file(1)};
  const uint64_t newest = choose_newest(scans[0], scans[1], max);
  const uint64_t older = 1 - newest;
  // The newest file holds nothing to deliver: start it afresh.
  if (scans[newest].live_bytes == 0) {
    scans[newest].data_end = 0;
    scans[newest].damaged.clear();
  }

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
  if (!reader.file.is_open()) fail(failures::kFileError, data_path(read_file), errno);
  deleter.file = FileHandle::open(data_path(delete_file), O_RDWR);
  if (!deleter.file.is_open()) fail(failures::kFileError, data_path(delete_file), errno);
  if (scans[older].exists) {
    if (first.size > first.data_end && deleter.file.truncate(first.data_end)) {
      deleter.file.sync_data();
    }
    final_read_position = PendingSwitch{true, first.data_end};
    final_delete_position = PendingSwitch{true, first.data_end};
  }
  damaged[0] = std::move(scans[0].damaged);
  damaged[1] = std::move(scans[1].damaged);
  total_count = scans[0].live_bytes + scans[1].live_bytes;
  record_count = scans[0].live_records + scans[1].live_records;
}

void DiskBackedQueue::make_writer_file(uint64_t index) {
  writer.file = FileHandle::open(data_path(index), O_RDWR);
  if (writer.file.is_open()) return;
  if (errno != ENOENT) fail(failures::kFileError, data_path(index), errno);
  writer.file = FileHandle::open(data_path(index), O_RDWR | O_CREAT | O_TRUNC);
  if (!writer.file.is_open()) fail(failures::kFileError, data_path(index), errno);
}

// Leaves exactly one marker, beside the newest file: the new marker is made
// durable before the old one goes, so that a crash in between leaves two
// markers (settled again by the next recovery) and never a wrong one.
void DiskBackedQueue::settle_markers(uint64_t newest, uint64_t older) {
  if (!path_exists(marker_path(newest)) && !create_empty_file(marker_path(newest))) {
    fail(failures::kMarkerError, marker_path(newest), errno);
  }
  sync_directory();
  if (path_exists(marker_path(older))) {
    remove_file(marker_path(older));
    sync_directory();
  }
}
