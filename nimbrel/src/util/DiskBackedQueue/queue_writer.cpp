// Pushing: records are appended by one thread at a time, in groups that share
// one fdatasync.
//
// Group commit: a push puts its records on the waiting list. When no group is
// being written, the pushing thread becomes the group's writer: it takes every
// request waiting (its own among them), appends their records in order, syncs
// once, and wakes their threads with the results. Pushes arriving meanwhile
// wait for the next group, so the slower the disk, the larger the groups.
//
// A record is written whole, checks included, and becomes visible to the
// reader and the deleter only once the sync has made it durable. A crash
// before the sync leaves either an intact record, which was never
// acknowledged, or a damaged tail that recovery cuts off.

#include <fcntl.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "util/DiskBackedQueue/disk_backed_queue.h"
#include "util/DiskBackedQueue/record_format.h"

using namespace nimbrel::record;
using nimbrel::create_empty_file;
using nimbrel::remove_file;

namespace {

constexpr uint64_t kLargestFile = std::numeric_limits<off_t>::max();

bool is_out_of_space(int error) { return error == ENOSPC || error == EFBIG || error == EDQUOT; }

DiskBackedQueue::PushRefusal refusal_for(int error) {
  return is_out_of_space(error) ? DiskBackedQueue::PushRefusal::kOutOfSpace
                                : DiskBackedQueue::PushRefusal::kWriteFailed;
}

// True when `need` more bytes fit under `max` beside `stored` and `unsynced`.
bool fits(uint64_t stored, uint64_t unsynced, uint64_t need, uint64_t max) {
  if (need > max) return false;
  const uint64_t room = max - need;
  return stored <= room && unsynced <= room - stored;
}

}  // namespace

size_t DiskBackedQueue::push(const char* data, size_t len) {
  PushRefusal refusal = PushRefusal::kNone;
  return push(data, len, &refusal);
}

size_t DiskBackedQueue::push(const char* data, size_t len, PushRefusal* refusal) {
  const Record record{data, len};
  commit_in_group(&record, 1, refusal);
  return *refusal == PushRefusal::kNone ? len + kHeaderSize : 0;
}

std::vector<DiskBackedQueue::PushRefusal> DiskBackedQueue::push_all(
    const std::vector<Record>& records) {
  std::vector<PushRefusal> results(records.size(), PushRefusal::kWriteFailed);
  if (!records.empty()) commit_in_group(records.data(), records.size(), results.data());
  return results;
}

void DiskBackedQueue::commit_in_group(const Record* records, size_t count, PushRefusal* results) {
  for (size_t i = 0; i < count; ++i) results[i] = PushRefusal::kWriteFailed;
  PushRequest request{records, count, results};
  std::unique_lock<std::mutex> lock(group_mutex);
  waiting_pushes.push_back(&request);
  group_written.wait(lock, [&] { return request.done || !group_leader; });
  if (request.done) return;

  group_leader = true;
  std::vector<PushRequest*> group;
  group.swap(waiting_pushes);
  lock.unlock();
  // Whatever happens, the waiting threads are released; a record whose
  // result was not set stays refused as kWriteFailed.
  try {
    write_group(group);
  } catch (...) {
  }
  lock.lock();
  for (PushRequest* member : group) member->done = true;
  group_leader = false;
  group_written.notify_all();
}

void DiskBackedQueue::write_group(const std::vector<PushRequest*>& group) {
  std::lock_guard<std::mutex> lock(write_mutex);
  Unsynced unsynced;
  try {
    for (PushRequest* request : group) {
      for (size_t i = 0; i < request->count; ++i) {
        append(request->records[i], &request->results[i], unsynced);
      }
    }
  } catch (...) {
    // Out of memory: what was written since the last sync is refused.
    abandon_unsynced(unsynced, PushRefusal::kWriteFailed);
    throw;
  }
  sync_unsynced(unsynced);
  // Requests hold one record or more.
  const PushRequest* final_request = group.back();
  last_push_refusal.store(final_request->results[final_request->count - 1],
                          std::memory_order_relaxed);
}

// Called with write_mutex held. Sets *result now when the record is refused,
// else when its group is synced.
void DiskBackedQueue::append(const Record& record, PushRefusal* result, Unsynced& unsynced) {
  const char* data = record.data;
  const size_t len = record.len;
  if (data == nullptr || len == 0) {
    *result = PushRefusal::kEmpty;
    return;
  }
  if (max < kHeaderSize || len > max - kHeaderSize ||
      !fits(total_count.load(), unsynced.bytes, len + kHeaderSize, max)) {
    *result = PushRefusal::kOverLimit;
    return;
  }
  const uint64_t need = len + kHeaderSize;
  // Past what any file can hold: refused before its bytes are read.
  if (need > kLargestFile) {
    *result = refusal_for(EFBIG);
    return;
  }
  if (writer_tail_dirty && !discard_tail()) {
    *result = refusal_for(errno);
    return;
  }
  if (writer.position > max - need) {
    // The other file still holds unread records: both files are in use,
    // which is as full as the layout allows.
    if (!can_switch_writer()) {
      *result = PushRefusal::kOverLimit;
      return;
    }
    // What the readers find up to the end of the file being left is durable.
    sync_unsynced(unsynced);
    if (!create_writer()) {
      *result = refusal_for(errno);
      return;
    }
  }

  int error = 0;
  WriteResult written = write_record(data, len, &error);
  // The file cannot grow (disk full, file size limit): carry on in the other
  // file when it is free, so that space given back by pops is used again.
  if (written == WriteResult::kNoSpace && writer.position > 0 && can_switch_writer()) {
    sync_unsynced(unsynced);
    if (create_writer()) written = write_record(data, len, &error);
  }
  if (written != WriteResult::kDone) {
    *result = refusal_for(error);
    return;
  }
  writer.position += need;
  unsynced.results.push_back(result);
  unsynced.bytes += need;
}

// Makes the records written since the last sync durable and visible, or, when
// the sync fails, refuses them all and cuts them off.
void DiskBackedQueue::sync_unsynced(Unsynced& unsynced) {
  if (unsynced.results.empty()) return;
  if (!writer.file.sync_data()) {
    abandon_unsynced(unsynced, refusal_for(errno));
    return;
  }
  // Counted before they become visible, so a pop can never subtract first.
  total_count += unsynced.bytes;
  record_count.fetch_add(unsynced.results.size(), std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> boundary(boundary_mutex);
    committed_end = writer.position;
  }
  for (PushRefusal* result : unsynced.results) *result = PushRefusal::kNone;
  unsynced = Unsynced{};
}

// Refuses the records written since the last sync and cuts them off.
void DiskBackedQueue::abandon_unsynced(Unsynced& unsynced, PushRefusal refusal) {
  for (PushRefusal* result : unsynced.results) *result = refusal;
  unsynced = Unsynced{};
  {
    std::lock_guard<std::mutex> boundary(boundary_mutex);
    writer.position = committed_end;
  }
  discard_tail();
}

// Writes the record, header first, at the writer's position. On failure the
// file is cut back to where the record started.
DiskBackedQueue::WriteResult DiskBackedQueue::write_record(const char* data, size_t len,
                                                           int* error) {
  const uint64_t start = writer.position;
  unsigned char header[kHeaderSize];
  encode_checked_header(header, kTypeLive, data, len);
  const FileHandle& file = writer.file;
  if (file.write_all_at(header, kHeaderSize, start) &&
      file.write_all_at(data, len, start + kHeaderSize)) {
    return WriteResult::kDone;
  }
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
// file and its marker are made durable before the old marker goes. Called
// with every record of the file being left synced.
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
    damaged[next].clear();
  }
  writer.file = std::move(file);
  writer.position = 0;
  write_file = next;
  writer_tail_dirty = false;
  return true;
}
