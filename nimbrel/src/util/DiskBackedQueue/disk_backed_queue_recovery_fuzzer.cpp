// Recovery against a model of damage. Each input writes self-checking records
// through the queue (some popped, so that both data files are in use), then
// damages the files, recovers and drains them. It checks that
//   - every record the damage did not touch comes back, in order, unless it
//     was popped;
//   - nothing damaged, nothing popped and untouched, and nothing that was
//     never pushed is handed out;
//   - the size accounts for what was drained, and the queue goes on working.
// Headers whose check bytes are all zero read as records from before records
// had checks, and are believed without checks. When the damage leaves such a
// header on a record, that record may come back damaged, and the records
// after it in its file may be lost.
//
// Input: a plan (record count, pops, limit), two bytes of size per record,
// then damage operations of 8 bytes each:
//   kind, file, offset (3 bytes), argument (3 bytes)
// kind: 0 flip a bit, 1 zero bytes, 2 overwrite with junk, 3 insert junk,
// 4 truncate, 5 make a record's length smaller, 6 insert junk between
// records. Junk comes from a generator seeded by the argument, so that it
// can never hold records with valid checks.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "util/DiskBackedQueue/disk_backed_queue.h"
#include "util/DiskBackedQueue/queue_test_support.h"
#include "util/DiskBackedQueue/record_format.h"

namespace {

namespace record = nimbrel::record;

constexpr size_t kMaxRecords = 32;
constexpr size_t kMaxRecordSize = 40000;

// Shared memory when there is some: every push syncs.
const std::string& scratch_dir() {
  static queue_test::TempDir* dir = new queue_test::TempDir(
      queue_test::fs::is_directory("/dev/shm") ? "/dev/shm"
                                               : queue_test::fs::temp_directory_path().string());
  return dir->path();
}

[[noreturn]] void fault(const char* what, uint64_t seq = 0) {
  std::fprintf(stderr, "model violated: %s (record %llu)\n", what,
               static_cast<unsigned long long>(seq));
  std::abort();
}

bool verbose() {
  static const bool on = std::getenv("VT_FUZZ_LOG") != nullptr;
  return on;
}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t bytes(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) value |= static_cast<uint32_t>(byte()) << (8 * i);
    return value;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Where one record lies in its file.
struct Extent {
  uint64_t start;
  uint64_t end;
  uint64_t seq;
  bool popped;
};

struct DataFile {
  std::string path;
  std::string bytes;
  bool exists = false;
  std::vector<Extent> extents;
};

std::string junk(size_t length, uint32_t seed) {
  uint64_t state = 0x9E3779B97F4A7C15ull ^ seed;
  std::string bytes(length, '\0');
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// The records of an undamaged file, and whether each is popped.
void map_records(DataFile& file) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(file.bytes.data());
  uint64_t position = 0;
  while (record::has_header_room(position, file.bytes.size())) {
    const uint64_t length = record::decode_length(bytes + position);
    const uint64_t end = position + record::kHeaderSize + length;
    if (length == 0 || end > file.bytes.size()) fault("undamaged file does not parse");
    const auto seq =
        queue_test::parse_record(file.bytes.data() + position + record::kHeaderSize, length);
    if (!seq) fault("undamaged record does not parse");
    const bool popped = record::decode_type(bytes + position) == record::kTypeDeleted;
    file.extents.push_back(Extent{position, end, *seq, popped});
    position = end;
  }
  if (position != file.bytes.size()) fault("undamaged file has a tail");
}

// The offset of the first record in `file` whose header the damage left
// without checks (bytes 2 to 7 zero), or the end of the file.
uint64_t unchecked_from(const DataFile& file) {
  for (const Extent& extent : file.extents) {
    if (extent.start + record::kHeaderSize > file.bytes.size()) break;
    const char* header = file.bytes.data() + extent.start;
    if (std::all_of(header + record::kFormatOffset, header + record::kLengthOffset,
                    [](char byte) { return byte == 0; })) {
      return extent.start;
    }
  }
  return file.bytes.size();
}

void show(const DataFile& file, const std::set<uint64_t>& touched) {
  for (const Extent& e : file.extents) {
    std::fprintf(stderr, "%s: %llu..%llu record %llu%s%s\n", file.path.c_str(),
                 static_cast<unsigned long long>(e.start), static_cast<unsigned long long>(e.end),
                 static_cast<unsigned long long>(e.seq), e.popped ? " popped" : "",
                 touched.count(e.seq) != 0 ? " touched" : "");
  }
}

class Damage {
 public:
  explicit Damage(std::set<uint64_t>* touched) : touched_(touched) {}

  void apply(Input& in, DataFile& file) {
    const uint8_t kind = in.byte() % 7;
    const uint32_t offset_field = in.bytes(3);
    const uint32_t argument = in.bytes(3);
    if (!file.exists || file.bytes.empty()) return;
    const uint64_t offset = offset_field % file.bytes.size();
    switch (kind) {
      case 0:
        file.bytes[offset] = static_cast<char>(file.bytes[offset] ^ (1 << (argument & 7)));
        touch(file, offset, offset + 1);
        return;
      case 1:
        overwrite(file, offset, std::string(1 + argument % 32, '\0'));
        return;
      case 2:
        overwrite(file, offset, junk(1 + argument % 4096, argument));
        return;
      case 3:
        insert(file, offset, junk(1 + argument % 300, argument));
        return;
      case 4:
        for (const Extent& extent : file.extents) {
          if (extent.end > offset) touched_->insert(extent.seq);
        }
        file.extents.erase(std::remove_if(file.extents.begin(), file.extents.end(),
                                          [&](const Extent& e) { return e.end > offset; }),
                           file.extents.end());
        file.bytes.resize(offset);
        return;
      case 5:
        shorten(file, offset_field, argument);
        return;
      case 6: {
        if (file.extents.empty()) return;
        const Extent& at = file.extents[offset_field % file.extents.size()];
        insert(file, at.start, junk(1 + argument % 300, argument));
        return;
      }
    }
  }

 private:
  void touch(const DataFile& file, uint64_t start, uint64_t end) {
    for (const Extent& extent : file.extents) {
      if (extent.start < end && start < extent.end) touched_->insert(extent.seq);
    }
  }

  void overwrite(DataFile& file, uint64_t offset, const std::string& bytes) {
    const uint64_t end = std::min<uint64_t>(file.bytes.size(), offset + bytes.size());
    file.bytes.replace(offset, end - offset, bytes.substr(0, end - offset));
    touch(file, offset, end);
  }

  void insert(DataFile& file, uint64_t offset, const std::string& bytes) {
    file.bytes.insert(offset, bytes);
    for (Extent& extent : file.extents) {
      if (extent.start < offset && offset < extent.end) touched_->insert(extent.seq);
      if (extent.start >= offset) extent.start += bytes.size();
      if (extent.end > offset) extent.end += bytes.size();
    }
  }

  void shorten(DataFile& file, uint32_t which, uint32_t argument) {
    if (file.extents.empty()) return;
    const Extent& extent = file.extents[which % file.extents.size()];
    if (extent.start + record::kHeaderSize > file.bytes.size()) return;
    auto* header = reinterpret_cast<unsigned char*>(&file.bytes[extent.start]);
    const uint64_t length = record::decode_length(header);
    const uint64_t shorter = length * (argument & 0xff) / 256;
    for (size_t i = 0; i < 8; ++i) {
      header[record::kLengthOffset + i] = static_cast<unsigned char>(shorter >> (8 * i));
    }
    touched_->insert(extent.seq);
  }

  std::set<uint64_t>* touched_;
};

// Pushes the records in two rounds with pops between them, so that the
// writer moves on to the other file. Returns the sequence numbers taken, in
// order; the first `popped` of them were popped.
std::vector<uint64_t> fill(DiskBackedQueue& queue, const std::vector<std::string>& records,
                           size_t pops, size_t* popped) {
  std::vector<uint64_t> taken;
  auto push_range = [&](size_t from, size_t to) {
    std::vector<DiskBackedQueue::Record> batch;
    for (size_t i = from; i < to; ++i) batch.push_back({records[i].data(), records[i].size()});
    const auto results = queue.push_all(batch);
    for (size_t i = from; i < to; ++i) {
      if (results[i - from] == DiskBackedQueue::PushRefusal::kNone) taken.push_back(i);
    }
  };
  const size_t half = records.size() / 2;
  push_range(0, half);
  *popped = std::min(pops, taken.size());
  for (size_t i = 0; i < *popped; ++i) {
    char* out = nullptr;
    if (queue.peek(&out) == 0) fault("peek failed before the damage");
    std::free(out);
    if (queue.pop() == 0) fault("pop failed before the damage");
  }
  push_range(half, records.size());
  return taken;
}

}  // namespace

// VT_FUZZ_LOG=1 shows where the records were, what the queue logs and what
// it hands out, to study a finding.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (verbose()) vtlog::create_stdout_log("vantrel");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const size_t count = 1 + in.byte() % kMaxRecords;
  const size_t pops = in.byte() % (count + 1);
  const size_t max = (96 + static_cast<size_t>(in.byte()) * 2) * 1024;
  std::vector<std::string> records;
  for (size_t seq = 0; seq < count; ++seq) {
    const size_t length = queue_test::kMinRecordSize + in.bytes(2) * kMaxRecordSize / 65536;
    records.push_back(queue_test::make_record(seq, length));
  }

  const std::string dir = scratch_dir() + "/queue";
  queue_test::fs::remove_all(dir);
  std::vector<uint64_t> taken;
  size_t popped = 0;
  {
    DiskBackedQueue queue(dir, max);
    taken = fill(queue, records, pops, &popped);
  }

  DataFile files[2];
  for (int i = 0; i < 2; ++i) {
    files[i].path = dir + "/" + std::to_string(i);
    files[i].exists = queue_test::exists(files[i].path);
    if (files[i].exists) files[i].bytes = queue_test::read_file(files[i].path);
    map_records(files[i]);
  }
  std::set<uint64_t> touched;
  Damage damage(&touched);
  while (!in.empty()) {
    DataFile& file = files[in.byte() & 1];
    damage.apply(in, file);
  }
  for (const DataFile& file : files) {
    if (file.exists) queue_test::write_file(file.path, file.bytes);
    if (verbose()) show(file, touched);
  }

  const std::set<uint64_t> popped_seqs(taken.begin(), taken.begin() + popped);
  const uint64_t unchecked[2] = {unchecked_from(files[0]), unchecked_from(files[1])};
  const bool any_unchecked =
      unchecked[0] < files[0].bytes.size() || unchecked[1] < files[1].bytes.size();
  // Whether losing the untouched record `seq` is explained by an unchecked
  // header before it.
  auto behind_unchecked = [&](uint64_t seq) {
    for (int i = 0; i < 2; ++i) {
      for (const Extent& extent : files[i].extents) {
        if (extent.seq == seq && extent.start >= unchecked[i]) return true;
      }
    }
    return false;
  };
  DiskBackedQueue queue(dir, max);
  std::vector<uint64_t> returned;
  char* out = nullptr;
  size_t length;
  while ((length = queue.peek(&out)) != 0) {
    const auto seq = queue_test::parse_record(out, length);
    std::free(out);
    if (!seq && any_unchecked) {
      if (queue.pop() != length + 16) fault("pop does not match peek");
      continue;
    }
    if (!seq) fault("a damaged record was handed out", length);
    if (!returned.empty() && *seq <= returned.back()) fault("records out of order");
    if (std::find(taken.begin(), taken.end(), *seq) == taken.end()) fault("never pushed");
    if (popped_seqs.count(*seq) != 0 && touched.count(*seq) == 0) fault("popped record is back");
    returned.push_back(*seq);
    if (verbose())
      std::fprintf(stderr, "peeked record %llu\n", static_cast<unsigned long long>(*seq));
    if (queue.pop() != length + 16) fault("pop does not match peek", *seq);
  }
  for (uint64_t seq : taken) {
    const bool expected = popped_seqs.count(seq) == 0 && touched.count(seq) == 0;
    if (expected && std::find(returned.begin(), returned.end(), seq) == returned.end() &&
        !behind_unchecked(seq)) {
      fault("an undamaged record was lost");
    }
  }
  if (queue.get_size() != 0) fault("size left after draining");

  const std::string later = queue_test::make_record(1000, 100);
  if (queue.push(later.data(), later.size()) != 0) {
    if (queue.peek(&out) != later.size() || std::memcmp(out, later.data(), later.size()) != 0) {
      fault("the queue does not go on working");
    }
    std::free(out);
  }
  return 0;
}
