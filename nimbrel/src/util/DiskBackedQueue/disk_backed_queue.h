#pragma once
// Store-and-forward queue of byte records kept in one directory, bounded by a
// byte limit, that survives restarts and crashes of the process.
//
// Directory layout: two data files "0" and "1" that take turns, and an empty
// marker "<n>.new" beside the newest of them. A data file is a sequence of
// records, each a 16-byte header followed by its payload:
//   offset 0, 2 bytes: type (0 being written / end of data, 1 live, 3 popped)
//   offset 2, 6 bytes: reserved, written as zero
//   offset 8, 8 bytes: payload length
// Integers are little-endian.
//
// One producer may push while one consumer peeks and pops; several producers
// serialise on the writer. A push returns only once its record is on stable
// storage; pops are not synced, so a crash may repeat a popped record but
// never loses a pushed one. A data file is removed as soon as its last record
// is popped.
//
// Implemented in the host program and bound by the plug-ins at load time:
// the record format in record_format.h, the file I/O in posix/file_handle.h,
// recovery in queue_recovery.cpp and the queue itself in
// disk_backed_queue.cpp.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include <posix/file_handle.h>

class DiskBackedQueue {
 public:
  // Opens or creates the queue in `directory` (one level is created when
  // missing) and recovers it from its files. Throws std::runtime_error.
  DiskBackedQueue(std::string directory, size_t max);
  // Closes the files; the queue stays on disk.
  ~DiskBackedQueue();

  DiskBackedQueue(const DiskBackedQueue&) = delete;
  DiskBackedQueue& operator=(const DiskBackedQueue&) = delete;

  // Why a push was refused.
  enum class PushRefusal {
    kNone,         // taken
    kEmpty,        // no data
    kOverLimit,    // the record does not fit under the limit (the queue is full)
    kOutOfSpace,   // under the limit, but the device (or a file size or quota
                   // limit) refused the write
    kWriteFailed,  // under the limit, but the write failed otherwise
  };

  // Appends one record durably. Returns len + 16, or 0 when the record is
  // empty, does not fit under the limit, or cannot be written; a refused
  // push leaves nothing behind. The second form also says why, in *refusal
  // (kNone when taken).
  size_t push(const char* data, size_t len);
  size_t push(const char* data, size_t len, PushRefusal* refusal);
  // Copies the oldest live record into a buffer from malloc, stores it in
  // *out and returns its length; the caller frees it. Returns 0 (and leaves
  // *out alone) when there is nothing to read. The record stays queued.
  size_t peek(char** out);
  // Marks the oldest live record popped; returns the bytes it occupied, or 0.
  size_t pop();
  // Bytes of live records, headers included.
  size_t get_size();
  size_t get_max();
  // Live records; safe from any thread.
  size_t get_record_count() const { return record_count.load(std::memory_order_relaxed); }
  // Why the last push was refused; kNone since the last push was taken (or
  // before any push). Safe from any thread.
  PushRefusal last_refusal() const { return last_push_refusal.load(std::memory_order_relaxed); }

 private:
  using FileHandle = nimbrel::FileHandle;

  // A cursor: an open data file and an offset in it.
  struct Cursor {
    FileHandle file;
    uint64_t position = 0;
  };

  // The file a cursor is on has been left by the writer: it holds data up to
  // `end`, after which the cursor moves to the writer's file. Kept apart from
  // the offset so that a left file whose data ends at 0 is still a switch.
  struct PendingSwitch {
    bool pending = false;
    uint64_t end = 0;
  };

  // Where a cursor may read up to, and whether it must then switch files.
  struct ReadLimit {
    uint64_t end;
    bool file_was_left;
  };

  enum class Slot { kEnd, kDeleted, kLive };
  struct Header {
    Slot slot;
    uint64_t length;
  };

  struct FileScan;
  enum class WriteResult { kDone, kNoSpace, kFailed };

  void open_directory();
  void recover();
  FileScan scan_file(uint64_t index);
  void make_writer_file(uint64_t index);
  void settle_markers(uint64_t newest, uint64_t older);

  // The writer leaves its file for the other one, created empty, in a
  // crash-safe order. Returns false (and stays) when that is not possible.
  bool create_writer();
  // The reader (deleter) moves to the writer's file. Return false when that
  // file cannot be opened; the switch then stays pending.
  bool create_reader();
  bool create_deleter();

  WriteResult write_record(const char* data, size_t len, int* error);
  PushRefusal append(const char* data, size_t len);
  bool discard_tail();
  bool can_switch_writer();
  ReadLimit limit_of(const PendingSwitch& pending);
  static bool read_header(const Cursor& cursor, uint64_t limit, Header* header);
  // Moves `cursor` past popped records, and at the end of a file the writer
  // has left on to the writer's file (`switch_file`), until it stands on a
  // live record: true, with its header and the limit it was read within.
  // False when there is none yet, or on an I/O error.
  bool find_live_record(Cursor& cursor, const PendingSwitch& pending,
                        bool (DiskBackedQueue::*switch_file)(), Header* header, ReadLimit* limit);
  void subtract_from_total(uint64_t bytes);

  std::string data_path(uint64_t index) const;
  std::string marker_path(uint64_t index) const;
  bool sync_directory() const;

  std::string directory_name;
  Cursor reader;
  Cursor writer;
  Cursor deleter;
  uint64_t read_file = 0;
  uint64_t write_file = 0;
  uint64_t delete_file = 0;
  uint64_t max;
  std::atomic<uint64_t> total_count{0};
  std::atomic<uint64_t> record_count{0};
  std::atomic<PushRefusal> last_push_refusal{PushRefusal::kNone};

  // Guarded by boundary_mutex: what the writer tells the two readers.
  PendingSwitch final_read_position;
  PendingSwitch final_delete_position;
  uint64_t committed_end = 0;  // end of the committed data of the writer's file

  // Guarded by write_mutex: the writer's file may hold bytes past its
  // committed end that could not be cut off yet.
  bool writer_tail_dirty = false;

  std::mutex read_mutex;
  std::mutex write_mutex;
  std::mutex delete_mutex;
  // Held only briefly, never while taking another lock.
  std::mutex boundary_mutex;
};
