#pragma once
// Store-and-forward queue of byte records kept in one directory, bounded by a
// byte limit, that survives restarts and crashes of the process.
//
// Directory layout: two data files "0" and "1" that take turns, and an empty
// marker "<n>.new" beside the newest of them. A data file is a sequence of
// records, each a 16-byte header followed by its payload:
//   offset 0, 2 bytes: type (0 being written / end of data, 1 live, 3 popped)
//   offset 2, 6 bytes: the record's checks: a format byte, a CRC-8 of the
//                      header and a CRC-32C of the payload (record_format.h);
//                      all zero in records written before records had checks
//   offset 8, 8 bytes: payload length
// Integers are little-endian.
//
// Damage: recovery skips a damaged span of a file (a header whose check fails,
// or a record that does not fit) and goes on at the next intact record, so
// every intact record comes back in order; bytes after the last intact record
// of a file are cut off. A record whose payload fails its checksum when it is
// read is dropped, never handed out. Each damaged span and each dropped
// record is logged (logger "vantrel", with the file and the offset) and
// counted (damaged_spans, damaged_records). Records written before records had
// checks cannot be told from damage: after a damaged span, only records with
// checks are found again.
//
// Durability: a push returns only once its record is on stable storage. Pushes
// that wait together are written as one group and share one fdatasync (group
// commit); push_all hands over several records at once. Pops are not synced,
// so a crash may repeat a popped record but never loses a pushed one. A data
// file is removed as soon as its last record is popped.
//
// Threads: any number of threads may push while one consumer peeks and pops.
//
// Opening: a data file or marker that is not a regular file is moved aside
// (renamed "<name>.damaged-<UTC time>", never deleted) and the queue goes on
// without it. What cannot be put right throws std::runtime_error whose text
// names the path and the system's error.
//
// Implemented in the host program and bound by the plug-ins at load time:
// the record format in record_format.h, finding intact records in
// record_scan.h, the file I/O in posix/file_handle.h, recovery in
// queue_recovery.cpp, pushing in queue_writer.cpp and the rest in
// disk_backed_queue.cpp.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <posix/file_handle.h>

class DiskBackedQueue {
 public:
  // Opens or creates the queue in `directory` (one level is created when
  // missing) and recovers it from its files. Throws std::runtime_error:
  //   "Unable to open, or create directory \"<dir>\": <error>"
  //   "Could not open, or create file \"<path>\": <error>"
  //   "Could not open, or create new file \"<path>\": <error>"  (a marker)
  //   "Could not move aside \"<path>\": <error>"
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

  // One record of push_all: `len` bytes at `data`.
  struct Record {
    const char* data;
    size_t len;
  };
  // Appends the records in their order, each taken or refused as its own push
  // would be, with one fdatasync for all of them. Returns once every record
  // taken is on stable storage, with one result per record.
  std::vector<PushRefusal> push_all(const std::vector<Record>& records);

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
  // before any push). After push_all, the result of its last record. Safe
  // from any thread.
  PushRefusal last_refusal() const { return last_push_refusal.load(std::memory_order_relaxed); }
  // Since the queue was opened: damaged spans skipped (at recovery, or met
  // when reading), and records dropped because their payload failed its
  // checksum. Safe from any thread.
  uint64_t damaged_spans() const { return damaged_span_count.load(std::memory_order_relaxed); }
  uint64_t damaged_records() const { return damaged_record_count.load(std::memory_order_relaxed); }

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

  // Where a cursor may read up to, whether it must then switch files, and
  // where it goes on when it stands in a known damaged span (else its own
  // position).
  struct ReadLimit {
    uint64_t end;
    bool file_was_left;
    uint64_t go_on_at;
  };

  enum class Slot { kEnd, kDamaged, kDeleted, kLive };
  struct Header {
    Slot slot;
    uint64_t length;
    unsigned char bytes[16];
  };

  // Damaged spans of one data file: start -> end.
  using DamageMap = std::map<uint64_t, uint64_t>;

  // One thread's push_all (or push) waiting to be written in a group.
  struct PushRequest {
    const Record* records;
    size_t count;
    PushRefusal* results;
    bool done = false;
  };
  // Records written to the writer's file but not yet synced.
  struct Unsynced {
    std::vector<PushRefusal*> results;
    uint64_t bytes = 0;
  };

  struct FileScan;
  enum class WriteResult { kDone, kNoSpace, kFailed };

  // Recovery (queue_recovery.cpp).
  void open_directory();
  void move_aside_unusable_entries();
  void recover();
  FileScan scan_file(uint64_t index);
  void make_writer_file(uint64_t index);
  void settle_markers(uint64_t newest, uint64_t older);

  // Writing (queue_writer.cpp).
  void commit_in_group(const Record* records, size_t count, PushRefusal* results);
  void write_group(const std::vector<PushRequest*>& group);
  void append(const Record& record, PushRefusal* result, Unsynced& unsynced);
  void sync_unsynced(Unsynced& unsynced);
  void abandon_unsynced(Unsynced& unsynced, PushRefusal refusal);
  WriteResult write_record(const char* data, size_t len, int* error);
  bool discard_tail();
  bool can_switch_writer();
  // The writer leaves its file for the other one, created empty, in a
  // crash-safe order. Returns false (and stays) when that is not possible.
  bool create_writer();

  // Reading (disk_backed_queue.cpp).
  // The reader (deleter) moves to the writer's file. Return false when that
  // file cannot be opened; the switch then stays pending.
  bool create_reader();
  bool create_deleter();
  ReadLimit limit_of(const PendingSwitch& pending, uint64_t file, uint64_t position);
  static bool read_header(const Cursor& cursor, uint64_t limit, Header* header);
  // Moves `cursor` past popped records and damaged spans, and at the end of a
  // file the writer has left on to the writer's file (`switch_file`), until
  // it stands on a live record: true, with its header and the limit it was
  // read within. False when there is none yet, or on an I/O error.
  bool find_live_record(Cursor& cursor, const uint64_t& file, const PendingSwitch& pending,
                        bool (DiskBackedQueue::*switch_file)(), Header* header, ReadLimit* limit);
  bool skip_damaged_span(Cursor& cursor, uint64_t file, uint64_t end);
  bool drop_damaged_record(const Header& header, const ReadLimit& limit);
  bool note_damage(uint64_t file, uint64_t start, uint64_t end);
  void subtract_from_total(uint64_t bytes);
  void subtract_record();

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
  std::atomic<uint64_t> damaged_span_count{0};
  std::atomic<uint64_t> damaged_record_count{0};

  // Guarded by boundary_mutex: what the writer tells the two readers, and the
  // damaged spans known in each data file.
  PendingSwitch final_read_position;
  PendingSwitch final_delete_position;
  uint64_t committed_end = 0;  // end of the synced data of the writer's file
  DamageMap damaged[2];

  // Guarded by write_mutex: the writer's file may hold bytes past its
  // position that could not be cut off yet.
  bool writer_tail_dirty = false;

  // Guarded by group_mutex: the pushes waiting for the next group, and
  // whether a thread is writing a group now.
  std::vector<PushRequest*> waiting_pushes;
  bool group_leader = false;
  std::condition_variable group_written;

  std::mutex read_mutex;
  std::mutex write_mutex;
  std::mutex delete_mutex;
  std::mutex group_mutex;
  // Held only briefly, never while taking another lock.
  std::mutex boundary_mutex;
};
