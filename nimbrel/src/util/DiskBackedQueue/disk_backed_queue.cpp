#include "util/DiskBackedQueue/disk_backed_queue.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "util/DiskBackedQueue/record_format.h"

using namespace nimbrel::record;
using nimbrel::create_empty_file;
using nimbrel::remove_file;

namespace {

bool is_out_of_space(int error) { return error == ENOSPC || error == EFBIG || error == EDQUOT; }

DiskBackedQueue::PushRefusal refusal_for(int error) {
  return is_out_of_space(error) ? DiskBackedQueue::PushRefusal::kOutOfSpace
                                : DiskBackedQueue::PushRefusal::kWriteFailed;
}

}  // namespace

DiskBackedQueue::DiskBackedQueue(std::string directory, size_t max)
    : directory_name(std::move(directory)), max(max) {
  open_directory();
  recover();
}

DiskBackedQueue::~DiskBackedQueue() = default;

// ---------------------------------------------------------------------------
// Writer

size_t DiskBackedQueue::push(const char* data, size_t len) {
  PushRefusal refusal = PushRefusal::kNone;
  return push(data, len, &refusal);
}

size_t DiskBackedQueue::push(const char* data, size_t len, PushRefusal* refusal) {
  std::lock_guard<std::mutex> lock(write_mutex);
  *refusal = append(data, len);
  last_push_refusal.store(*refusal, std::memory_order_relaxed);
  return *refusal == PushRefusal::kNone ? len + kHeaderSize : 0;
}

// Called with write_mutex held.
DiskBackedQueue::PushRefusal DiskBackedQueue::append(const char* data, size_t len) {
  if (data == nullptr || len == 0) return PushRefusal::kEmpty;
  if (max < kHeaderSize || len > max - kHeaderSize) return PushRefusal::kOverLimit;
  const uint64_t need = len + kHeaderSize;
  if (total_count.load() > max - need) return PushRefusal::kOverLimit;
  if (writer_tail_dirty && !discard_tail()) return refusal_for(errno);
  if (writer.position > max - need) {
    // The other file still holds unread records: both files are in use,
    // which is as full as the layout allows.
    if (!can_switch_writer()) return PushRefusal::kOverLimit;
    if (!create_writer()) return refusal_for(errno);
  }

  int error = 0;
  WriteResult result = write_record(data, len, &error);
  // The file cannot grow (disk full, file size limit): carry on in the other
  // file when it is free, so that space given back by pops is used again.
  if (result == WriteResult::kNoSpace && writer.position > 0 && create_writer()) {
    result = write_record(data, len, &error);
  }
  if (result != WriteResult::kDone) return refusal_for(error);

  // Counted before it becomes visible, so a pop can never subtract it first.
  total_count += need;
  record_count.fetch_add(1, std::memory_order_relaxed);
  writer.position += need;
  std::lock_guard<std::mutex> boundary(boundary_mutex);
  committed_end = writer.position;
  return PushRefusal::kNone;
}

// Writes the record as "being written", makes it durable, then commits it by
// rewriting its type and makes that durable too. On any failure the file is
// cut back to where the record started.
DiskBackedQueue::WriteResult DiskBackedQueue::write_record(const char* data, size_t len,
                                                           int* error) {
  const uint64_t start = writer.position;
  unsigned char header[kHeaderSize];
  encode_header(header, kTypeWriting, len);
  unsigned char committed[kTypeSize];
  encode_type(committed, kTypeLive);
  const FileHandle& file = writer.file;
  const bool written = file.write_all_at(header, kHeaderSize, start) &&
                       file.write_all_at(data, len, start + kHeaderSize) && file.sync_data() &&
                       file.write_all_at(committed, kTypeSize, start) && file.sync_data();
  if (written) return WriteResult::kDone;
  *error = errno;
  discard_tail();
  return is_out_of_space(*error) ? WriteResult::kNoSpace : WriteResult::kFailed;
}

bool DiskBackedQueue::discard_tail() {
  writer_tail_dirty = !writer.file.truncate(writer.position);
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
  FileHandle file = FileHandle::open(data_path(next), O_RDWR | O_CREAT | O_TRUNC);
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
  if (!cursor.file.read_all_at(bytes, kHeaderSize, cursor.position)) return false;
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
  if (!reader.file.read_all_at(buffer, header.length, reader.position + kHeaderSize)) {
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
  if (!deleter.file.write_all_at(deleted, kTypeSize, deleter.position)) return 0;
  deleter.position += occupied;
  subtract_from_total(occupied);
  uint64_t records = record_count.load(std::memory_order_relaxed);
  while (records > 0 &&
         !record_count.compare_exchange_weak(records, records - 1, std::memory_order_relaxed)) {
  }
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

bool DiskBackedQueue::sync_directory() const { return nimbrel::sync_directory(directory_name); }
