#include "util/DiskBackedQueue/disk_backed_queue.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "util/DiskBackedQueue/queue_failures.h"
#include "util/DiskBackedQueue/record_format.h"
#include "util/DiskBackedQueue/record_scan.h"

using namespace nimbrel::record;
namespace failures = nimbrel::queue_failures;

DiskBackedQueue::DiskBackedQueue(std::string directory, size_t max)
    : directory_name(std::move(directory)), max(max) {
  open_directory();
  recover();
}

DiskBackedQueue::~DiskBackedQueue() = default;

// ---------------------------------------------------------------------------
// Reader and deleter

DiskBackedQueue::ReadLimit DiskBackedQueue::limit_of(const PendingSwitch& pending, uint64_t file,
                                                     uint64_t position) {
  std::lock_guard<std::mutex> lock(boundary_mutex);
  ReadLimit limit = pending.pending ? ReadLimit{pending.end, true, position}
                                    : ReadLimit{committed_end, false, position};
  // Spans may follow one another, or overlap: the one found when a record
  // was dropped ends where one found by recovery begins.
  const DamageMap& spans = damaged[file];
  while (true) {
    const auto after = spans.upper_bound(limit.go_on_at);
    if (after == spans.begin() || std::prev(after)->second <= limit.go_on_at) break;
    limit.go_on_at = std::prev(after)->second;
  }
  return limit;
}

// Reads the header at the cursor, which has room for one within `limit`.
// Returns false on an I/O error.
bool DiskBackedQueue::read_header(const Cursor& cursor, uint64_t limit, Header* header) {
  if (!cursor.file.read_all_at(header->bytes, kHeaderSize, cursor.position)) return false;
  const HeaderKind kind = classify_header(header->bytes, limit - cursor.position - kHeaderSize);
  header->length = decode_length(header->bytes);
  if (kind == HeaderKind::kBad) {
    header->slot = Slot::kDamaged;
  } else {
    header->slot = decode_type(header->bytes) == kTypeDeleted ? Slot::kDeleted : Slot::kLive;
  }
  return true;
}

bool DiskBackedQueue::find_live_record(Cursor& cursor, const uint64_t& file,
                                       const PendingSwitch& pending,
                                       bool (DiskBackedQueue::*switch_file)(), Header* header,
                                       ReadLimit* limit) {
  while (true) {
    *limit = limit_of(pending, file, cursor.position);
    cursor.position = limit->go_on_at;
    header->slot = Slot::kEnd;
    if (has_header_room(cursor.position, limit->end) && !read_header(cursor, limit->end, header)) {
      return false;
    }
    switch (header->slot) {
      case Slot::kLive:
        return true;
      case Slot::kDeleted:
        cursor.position += kHeaderSize + header->length;
        continue;
      case Slot::kDamaged:
        if (!skip_damaged_span(cursor, file, limit->end)) return false;
        continue;
      case Slot::kEnd:
        break;
    }
    // At the end of a file the writer has left, go on in its new file.
    if (!limit->file_was_left || !(this->*switch_file)()) return false;
  }
}

// Everything below a read limit was written whole and synced, so a header
// there that does not hold is damage done since: skip to the next intact
// record. The span was counted as stored; no longer.
bool DiskBackedQueue::skip_damaged_span(Cursor& cursor, uint64_t file, uint64_t end) {
  uint64_t next = end;
  if (!find_intact_record(cursor.file, cursor.position + 1, end, &next)) return false;
  if (note_damage(file, cursor.position, next)) {
    damaged_span_count.fetch_add(1, std::memory_order_relaxed);
    vtlog::log_error(
        failures::log(), "Disk queue file \"%s\": skipped %llu damaged bytes at offset %llu",
        data_path(file).c_str(), static_cast<unsigned long long>(next - cursor.position),
        static_cast<unsigned long long>(cursor.position));
    subtract_from_total(next - cursor.position);
    subtract_record();
  }
  cursor.position = next;
  return true;
}

// Records a damaged span; false when it was known already.
bool DiskBackedQueue::note_damage(uint64_t file, uint64_t start, uint64_t end) {
  std::lock_guard<std::mutex> lock(boundary_mutex);
  return damaged[file].emplace(start, end).second;
}

// The reader stands on a live record whose payload fails its checksum. Its
// length is believed when an intact header, or the end of the data, follows
// where it says; else the record is dropped up to the next intact record.
// Called with read_mutex held.
bool DiskBackedQueue::drop_damaged_record(const Header& header, const ReadLimit& limit) {
  const uint64_t start = reader.position;
  uint64_t next = start + kHeaderSize + header.length;
  unsigned char following[kHeaderSize];
  const bool length_holds =
      next == limit.end ||
      (has_header_room(next, limit.end) && reader.file.read_all_at(following, kHeaderSize, next) &&
       classify_header(following, limit.end - next - kHeaderSize) != HeaderKind::kBad);
  if (!length_holds && !find_intact_record(reader.file, start + 1, limit.end, &next)) return false;

  // The deleter may be popping this very record: settle it under its lock.
  std::lock_guard<std::mutex> deleting(delete_mutex);
  const bool popped_already = delete_file == read_file && deleter.position > start;
  if (note_damage(read_file, start, next) && !popped_already) {
    damaged_record_count.fetch_add(1, std::memory_order_relaxed);
    vtlog::log_error(failures::log(),
                     "Disk queue file \"%s\": dropped a damaged record at offset %llu (%llu "
                     "bytes): its checksum does not match",
                     data_path(read_file).c_str(), static_cast<unsigned long long>(start),
                     static_cast<unsigned long long>(next - start));
    subtract_from_total(length_holds ? kHeaderSize + header.length : next - start);
    subtract_record();
  }
  reader.position = next;
  return true;
}

size_t DiskBackedQueue::peek(char** out) {
  std::lock_guard<std::mutex> lock(read_mutex);
  while (true) {
    Header header{Slot::kEnd, 0, {}};
    ReadLimit limit{0, false, 0};
    if (!find_live_record(reader, read_file, final_read_position, &DiskBackedQueue::create_reader,
                          &header, &limit)) {
      return 0;
    }
    std::unique_ptr<char, decltype(&std::free)> buffer(
        static_cast<char*>(std::malloc(header.length)), &std::free);
    if (buffer == nullptr) return 0;
    if (!reader.file.read_all_at(buffer.get(), header.length, reader.position + kHeaderSize)) {
      return 0;
    }
    const bool checked = header.bytes[kFormatOffset] == kFormatChecked;
    if (checked && payload_checksum(header.bytes, buffer.get(), header.length) !=
                       decode_checksum(header.bytes)) {
      if (!drop_damaged_record(header, limit)) return 0;
      continue;
    }
    *out = buffer.release();
    return header.length;
  }
}

size_t DiskBackedQueue::pop() {
  std::lock_guard<std::mutex> lock(delete_mutex);
  Header header{Slot::kEnd, 0, {}};
  ReadLimit limit{0, false, 0};
  if (!find_live_record(deleter, delete_file, final_delete_position,
                        &DiskBackedQueue::create_deleter, &header, &limit)) {
    return 0;
  }
  const uint64_t occupied = kHeaderSize + header.length;
  // The type, and for a checked record its header check.
  const bool checked = header.bytes[kFormatOffset] == kFormatChecked;
  set_type(header.bytes, kTypeDeleted);
  if (!deleter.file.write_all_at(header.bytes, checked ? kTypeAndCheckSize : kTypeSize,
                                 deleter.position)) {
    return 0;
  }
  deleter.position += occupied;
  subtract_from_total(occupied);
  subtract_record();
  // A left file drained by this pop is removed at once, giving its space back.
  if (limit.file_was_left && !has_header_room(deleter.position, limit.end)) create_deleter();
  return occupied;
}

bool DiskBackedQueue::create_reader() {
  const uint64_t target = 1 - read_file;
  FileHandle file = FileHandle::open(data_path(target), O_RDONLY);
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
  FileHandle file = FileHandle::open(data_path(target), O_RDWR);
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
  if (reading.owns_lock() && read_file == drained &&
      limit_of(final_read_position, read_file, reader.position).file_was_left) {
    create_reader();
  }
  return true;
}

void DiskBackedQueue::subtract_from_total(uint64_t bytes) {
  uint64_t current = total_count.load();
  while (!total_count.compare_exchange_weak(current, current > bytes ? current - bytes : 0)) {
  }
}

void DiskBackedQueue::subtract_record() {
  uint64_t records = record_count.load(std::memory_order_relaxed);
  while (records > 0 &&
         !record_count.compare_exchange_weak(records, records - 1, std::memory_order_relaxed)) {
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

bool DiskBackedQueue::sync_directory() const { return nimbrel::sync_directory(directory_name); }
