// Damage inside a long data file, one kind at a time: only the damaged record
// is lost, nothing damaged is handed out, and the damage is logged and
// counted. The file is longer than recovery's 64 KiB read window and the
// damage lies past it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "util/DiskBackedQueue/disk_backed_queue.h"
#include "util/DiskBackedQueue/queue_test_support.h"
#include "util/DiskBackedQueue/record_format.h"

namespace {

namespace record = nimbrel::record;
using queue_test::LogCapture;
using queue_test::make_record;
using queue_test::parse_record;
using queue_test::read_file;
using queue_test::TempDir;
using queue_test::write_file;
using testing::ElementsAreArray;
using testing::HasSubstr;

constexpr uint64_t kRecords = 50;
constexpr size_t kPayload = 3000;
constexpr uint64_t kRecordBytes = kPayload + 16;
constexpr uint64_t kDamaged = 25;  // at offset 75400, past the first window
constexpr size_t kMax = 1024 * 1024;

uint64_t at(uint64_t index) { return index * kRecordBytes; }

std::string length_bytes(uint64_t length) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(length >> (8 * i));
  return bytes;
}

using Edit = std::function<void(std::string& file)>;

void flip(std::string& file, uint64_t offset, int bit) {
  file[offset] = static_cast<char>(file[offset] ^ (1 << bit));
}

// A smaller length whose header check still holds, so that recovery follows
// it into the record's own payload.
void shorten_past_the_header_check(std::string& file) {
  auto* header = reinterpret_cast<unsigned char*>(&file[at(kDamaged)]);
  for (uint64_t length = kPayload / 2; length > 0; --length) {
    const std::string bytes = length_bytes(length);
    std::copy(bytes.begin(), bytes.end(), header + record::kLengthOffset);
    if (record::header_check(header) == header[record::kHeaderCheckOffset]) return;
  }
  FAIL() << "no length passes the header check";
}

struct DamageKind {
  friend void PrintTo(const DamageKind& kind, std::ostream* out) { *out << kind.name; }
  const char* name;
  Edit edit;
  std::vector<uint64_t> lost;
  uint64_t spans;            // damaged spans logged and counted
  uint64_t dropped_records;  // records dropped when read
};

const DamageKind kKinds[] = {
    {"LengthLowBitFlipped", [](std::string& f) { flip(f, at(kDamaged) + 8, 3); }, {kDamaged}, 1, 0},
    {"LengthHighBitFlipped",
     [](std::string& f) { flip(f, at(kDamaged) + 15, 7); },
     {kDamaged},
     1,
     0},
    {"SmallerLength",
     [](std::string& f) { f.replace(at(kDamaged) + 8, 8, length_bytes(1000)); },
     {kDamaged},
     1,
     0},
    {"SmallerLengthThatPassesTheHeaderCheck", shorten_past_the_header_check, {kDamaged}, 1, 0},
    {"TypeZeroed",
     [](std::string& f) { f.replace(at(kDamaged), 2, std::string(2, '\0')); },
     {kDamaged},
     1,
     0},
    {"TypeFlippedToPopped", [](std::string& f) { flip(f, at(kDamaged), 1); }, {kDamaged}, 1, 0},
    {"HeaderChecksOverwritten",
     [](std::string& f) { f.replace(at(kDamaged) + 2, 6, std::string(6, '\x5a')); },
     {kDamaged},
     1,
     0},
    {"PayloadByteFlipped",
     [](std::string& f) { flip(f, at(kDamaged) + 16 + 1234, 0); },
     {kDamaged},
     0,
     1},
    {"PayloadByteOfTheLastRecordFlipped",
     [](std::string& f) { flip(f, at(kRecords - 1) + 16 + 7, 5); },
     {kRecords - 1},
     0,
     1},
    // The first is dropped when read; recovery skips the second, whose
    // length leads into the junk: the two spans meet.
    {"PayloadFlippedBeforeARecordWithJunkInside",
     [](std::string& f) {
       f.insert(at(kDamaged + 1) + 16 + 500, std::string(100, '\x44'));
       flip(f, at(kDamaged) + 16 + 9, 1);
     },
     {kDamaged, kDamaged + 1},
     1,
     1},
    {"TailTruncated",
     [](std::string& f) { f.resize(at(kRecords - 1) + 100); },
     {kRecords - 1},
     0,
     0},
    {"JunkBetweenRecords",
     [](std::string& f) { f.insert(at(kDamaged), std::string(37, '\x7f')); },
     {},
     1,
     0},
    {"ZerosBetweenRecords",
     [](std::string& f) { f.insert(at(kDamaged), std::string(4096, '\0')); },
     {},
     1,
     0},
    {"JunkOverTwoRecords",
     [](std::string& f) { f.replace(at(kDamaged) + 100, kRecordBytes, kRecordBytes, '\x33'); },
     {kDamaged, kDamaged + 1},
     1,
     0},
};

class DamageKindTest : public testing::TestWithParam<DamageKind> {
 protected:
  std::string dir() const { return scratch.file("queue"); }
  std::string data_file() const { return dir() + "/0"; }

  void SetUp() override {
    DiskBackedQueue queue(dir(), kMax);
    std::vector<std::string> records;
    for (uint64_t seq = 0; seq < kRecords; ++seq) records.push_back(make_record(seq, kPayload));
    std::vector<DiskBackedQueue::Record> batch;
    for (const auto& r : records) batch.push_back({r.data(), r.size()});
    for (auto refusal : queue.push_all(batch))
      ASSERT_EQ(refusal, DiskBackedQueue::PushRefusal::kNone);
    ASSERT_EQ(queue_test::file_size(data_file()), at(kRecords));
  }

  static std::vector<uint64_t> expected_after_losing(const std::vector<uint64_t>& lost) {
    std::vector<uint64_t> kept;
    for (uint64_t seq = 0; seq < kRecords; ++seq) {
      if (std::find(lost.begin(), lost.end(), seq) == lost.end()) kept.push_back(seq);
    }
    return kept;
  }

  // Drains the queue; a damaged record handed out fails the test.
  static std::vector<uint64_t> drained(DiskBackedQueue& queue) {
    std::vector<uint64_t> seqs;
    for (const auto& r : queue_test::drain(queue)) {
      const auto seq = parse_record(r.data(), r.size());
      EXPECT_TRUE(seq.has_value()) << "damaged record of " << r.size() << " bytes handed out";
      if (seq) seqs.push_back(*seq);
    }
    return seqs;
  }

  TempDir scratch;
};

TEST_P(DamageKindTest, OnlyTheDamagedRecordIsLostAndTheDamageIsReported) {
  const DamageKind& kind = GetParam();
  std::string content = read_file(data_file());
  ASSERT_NO_FATAL_FAILURE(kind.edit(content));
  write_file(data_file(), content);

  LogCapture log;
  DiskBackedQueue queue(dir(), kMax);
  EXPECT_THAT(drained(queue), ElementsAreArray(expected_after_losing(kind.lost)));
  EXPECT_EQ(queue.get_size(), 0u);
  EXPECT_EQ(queue.get_record_count(), 0u);
  EXPECT_EQ(queue.damaged_spans(), kind.spans);
  EXPECT_EQ(queue.damaged_records(), kind.dropped_records);
  const std::string lines = log.text();
  if (kind.spans > 0) {
    EXPECT_THAT(lines, HasSubstr("Disk queue file \"" + data_file() + "\": skipped "));
  }
  if (kind.dropped_records > 0) {
    EXPECT_THAT(lines, HasSubstr("Disk queue file \"" + data_file() +
                                 "\": dropped a damaged record at offset "));
  }

  // The queue goes on: a new record comes back after the damaged file.
  const std::string later = make_record(1000, 100);
  ASSERT_EQ(queue_test::push_string(queue, later), later.size() + 16);
  EXPECT_THAT(drained(queue), ElementsAreArray({uint64_t{1000}}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamageKindTest, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<DamageKind>& info) {
                           return info.param.name;
                         });

// The log line names the file, the offset and the bytes skipped.
TEST(DamageReportTest, OneLinePerSpanWithTheOffsetAndTheBytesSkipped) {
  TempDir scratch;
  const std::string dir = scratch.file("queue");
  queue_test::fs::create_directory(dir);
  const std::string a = queue_test::encode_checked_record(1, "first");
  const std::string b = queue_test::encode_checked_record(1, "second");
  const std::string c = queue_test::encode_checked_record(1, "third");
  write_file(dir + "/0", a + std::string(10, 'x') + b + std::string(20, 'y') + c);
  write_file(dir + "/0.new", "");

  LogCapture log;
  DiskBackedQueue queue(dir, 1000);
  EXPECT_THAT(queue_test::drain(queue), ElementsAreArray({"first", "second", "third"}));
  const std::string lines = log.text();
  EXPECT_THAT(lines,
              HasSubstr("Disk queue file \"" + dir + "/0\": skipped 10 damaged bytes at offset " +
                        std::to_string(a.size())));
  EXPECT_THAT(lines,
              HasSubstr("Disk queue file \"" + dir + "/0\": skipped 20 damaged bytes at offset " +
                        std::to_string(a.size() + 10 + b.size())));
  EXPECT_EQ(queue.damaged_spans(), 2u);
}

// Damage done while the queue is open, behind its back: a header that no
// longer holds is skipped when read, and a payload that no longer matches
// its checksum is dropped.
TEST(DamageWhileOpenTest, ReaderSkipsADamagedHeaderAndDropsADamagedPayload) {
  TempDir scratch;
  const std::string dir = scratch.file("queue");
  DiskBackedQueue queue(dir, 100000);
  for (uint64_t seq = 0; seq < 6; ++seq) {
    ASSERT_NE(queue_test::push_string(queue, make_record(seq, 500)), 0u);
  }
  std::string content = read_file(dir + "/0");
  flip(content, 1 * 516 + 9, 2);        // header of record 1
  flip(content, 3 * 516 + 16 + 77, 4);  // payload of record 3
  nimbrel::FileHandle file = nimbrel::FileHandle::open(dir + "/0", O_WRONLY);
  ASSERT_TRUE(file.write_all_at(content.data(), content.size(), 0));

  std::vector<uint64_t> seqs;
  for (const auto& r : queue_test::drain(queue)) {
    seqs.push_back(parse_record(r.data(), r.size()).value_or(999));
  }
  EXPECT_THAT(seqs, ElementsAreArray({0, 2, 4, 5}));
  EXPECT_EQ(queue.damaged_spans(), 1u);
  EXPECT_EQ(queue.damaged_records(), 1u);
  EXPECT_EQ(queue.get_size(), 0u);
  EXPECT_EQ(queue.get_record_count(), 0u);
}

// Records written before records had checks read by the old rule: they
// cannot be told from damage, so a damaged one ends what can be read of
// them, and only records with checks are found after it.
TEST(UncheckedRecordsTest, DamageEndsTheUncheckedRecordsAndChecksPickUpAfterIt) {
  TempDir scratch;
  const std::string dir = scratch.file("queue");
  queue_test::fs::create_directory(dir);
  std::string content;
  for (int i = 0; i < 4; ++i) content += queue_test::encode_record(1, "old-" + std::to_string(i));
  const uint64_t damaged_at = content.size() - 2 * (16 + 5);  // "old-2"
  for (int i = 0; i < 2; ++i)
    content += queue_test::encode_checked_record(1, "new-" + std::to_string(i));
  content.replace(damaged_at + 8, 8, length_bytes(1 << 20));
  write_file(dir + "/0", content);
  write_file(dir + "/0.new", "");

  DiskBackedQueue queue(dir, 100000);
  EXPECT_THAT(queue_test::drain(queue), ElementsAreArray({"old-0", "old-1", "new-0", "new-1"}));
  EXPECT_EQ(queue.damaged_spans(), 1u);
}

TEST(UncheckedRecordsTest, ADamagedUncheckedFileEndsAtTheDamageAsBefore) {
  TempDir scratch;
  const std::string dir = scratch.file("queue");
  queue_test::fs::create_directory(dir);
  std::string content;
  for (int i = 0; i < 5; ++i) content += queue_test::encode_record(1, "old-" + std::to_string(i));
  content.replace(2 * (16 + 5) + 8, 8, length_bytes(0));
  write_file(dir + "/0", content);
  write_file(dir + "/0.new", "");

  {
    DiskBackedQueue queue(dir, 100000);
    EXPECT_EQ(queue.get_size(), 2 * (16 + 5u));
    EXPECT_EQ(queue.damaged_spans(), 0u);
  }
  // Cut off there, as the writer goes on at that point.
  EXPECT_EQ(queue_test::file_size(dir + "/0"), 2 * (16 + 5u));
}

}  // namespace
