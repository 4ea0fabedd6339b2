/*
 * Drives the queue through its public calls on real files and compares return values and the byte
 * count with what lies on disk: the data files "0" and "1" and the markers "0.new" and "1.new". To
 * play a restart, a test closes one queue in an inner block and opens another on the same
 * directory. Other tests write the files by hand with encode_record, where type 1 is a record
 * still to be read, 3 a popped one and 0 one whose push did not finish. Such a layout also needs
 * the marker of its newest file.
 */
#include "util/DiskBackedQueue/disk_backed_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "util/DiskBackedQueue/queue_test_support.h"
#include "util/DiskBackedQueue/record_format.h"

namespace {

using queue_test::drain;
using queue_test::encode_record;
using queue_test::exists;
using queue_test::file_size;
using queue_test::peek_string;
using queue_test::push_string;
using queue_test::read_file;
using queue_test::TempDir;
using queue_test::write_file;
using testing::ElementsAre;
using testing::ElementsAreArray;

// Spelled out here rather than taken from the record format, so the byte sums below do not move
// when that constant does. A 40-byte payload therefore takes 56 bytes.
constexpr size_t kHeader = 16;

// The queue directory is only named, not created: the constructor makes it, and a test that lays
// out files by hand has to create it first.
class QueueTest : public testing::Test {
 protected:
  std::string queue_dir() const { return scratch.file("queue"); }
  std::string file(const std::string& name) const { return queue_dir() + "/" + name; }

  TempDir scratch;
};

// --- construction -----------------------------------------------------------

TEST_F(QueueTest, MissingDirectoryIsCreatedWithFileZeroAndItsMarker) {
  DiskBackedQueue queue(queue_dir(), 1000);
  EXPECT_TRUE(exists(file("0")));
  EXPECT_TRUE(exists(file("0.new")));
  EXPECT_FALSE(exists(file("1")));
  char* out = nullptr;
  EXPECT_EQ(queue.peek(&out), 0u);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(queue.pop(), 0u);
  EXPECT_EQ(queue.get_size(), 0u);
  EXPECT_EQ(queue.get_max(), 1000u);
}

TEST_F(QueueTest, TrailingSlashNamesTheSameQueue) {
  {
    DiskBackedQueue queue(queue_dir() + "/", 1000);
    push_string(queue, "abc");
  }
  DiskBackedQueue queue(queue_dir(), 1000);
  EXPECT_EQ(peek_string(queue), "abc");
}

// --- push, peek, pop --------------------------------------------------------

TEST_F(QueueTest, PeekReturnsTheHeadUntilItIsPopped) {
  DiskBackedQueue queue(queue_dir(), 1000);
  // push returns the bytes stored, header included: 5 + 16 = 21 here, and get_size reaches 21 + 22
  // = 43 after the second record.
  EXPECT_EQ(push_string(queue, "first"), 5 + kHeader);
  EXPECT_EQ(queue.get_size(), 5 + kHeader);
  EXPECT_EQ(push_string(queue, "second"), 6 + kHeader);
  EXPECT_EQ(queue.get_size(), 11 + 2 * kHeader);

  EXPECT_EQ(peek_string(queue), "first");
  EXPECT_EQ(peek_string(queue), "first");
  EXPECT_EQ(queue.pop(), 5 + kHeader);
  EXPECT_EQ(queue.get_size(), 6 + kHeader);
  EXPECT_EQ(peek_string(queue), "second");
  EXPECT_EQ(queue.pop(), 6 + kHeader);
  EXPECT_EQ(queue.get_size(), 0u);
  EXPECT_EQ(peek_string(queue), std::nullopt);
  EXPECT_EQ(queue.pop(), 0u);
}

TEST_F(QueueTest, BinaryPayloadComesBackWhole) {
  DiskBackedQueue queue(queue_dir(), 1000);
  // The length is given because a plain C string would end at the first zero byte. The ten bytes
  // are the nine written out plus the literal's own closing zero.
  const std::string payload("\0\x01\xff\0tail\0", 10);
  push_string(queue, payload);
  EXPECT_EQ(peek_string(queue), payload);
}

struct PushCase {
  friend void PrintTo(const PushCase& c, std::ostream* out) { *out << c.name; }
  const char* name;
  size_t max;
  size_t stored;  // payload bytes pushed first
  size_t len;
  size_t expected;
  DiskBackedQueue::PushRefusal refusal;
};

constexpr auto kTaken = DiskBackedQueue::PushRefusal::kNone;
constexpr auto kOverLimit = DiskBackedQueue::PushRefusal::kOverLimit;

class PushLimitTest : public QueueTest, public testing::WithParamInterface<PushCase> {};

TEST_P(PushLimitTest, PushIsRefusedWhenItWouldPassTheLimit) {
  const PushCase& c = GetParam();
  DiskBackedQueue queue(queue_dir(), c.max);
  if (c.stored > 0) {
    ASSERT_EQ(push_string(queue, std::string(c.stored, 's')), c.stored + kHeader);
  }
  const size_t before = queue.get_size();
  const std::string payload(c.len, 'p');
  // Starts at a reason that no row expects, so push has to set it even when it takes the record.
  DiskBackedQueue::PushRefusal refusal = DiskBackedQueue::PushRefusal::kWriteFailed;
  EXPECT_EQ(queue.push(payload.data(), c.len, &refusal), c.expected);
  EXPECT_EQ(refusal, c.refusal);
  EXPECT_EQ(queue.get_size(), before + c.expected);
  if (c.expected == 0) {
    EXPECT_EQ(file_size(file("0")), before);
  }
}

// Each payload needs 16 bytes more: 84 + 16 = 100 just fits a limit of 100, and 85 gives 101. With
// 100 bytes stored and a limit of 200 the same two lengths decide again. A limit of 10 is below
// one header, where subtracting 16 from it would wrap to a huge number.
INSTANTIATE_TEST_SUITE_P(
    Limits, PushLimitTest,
    testing::Values(PushCase{"OneByteOver", 100, 0, 85, 0, kOverLimit},
                    PushCase{"ExactlyAtTheLimit", 100, 0, 84, 100, kTaken},
                    PushCase{"TotalOneByteOver", 200, 84, 85, 0, kOverLimit},
                    PushCase{"TotalExactlyAtTheLimit", 200, 84, 84, 100, kTaken},
                    PushCase{"EmptyRecord", 100, 0, 0, 0, DiskBackedQueue::PushRefusal::kEmpty},
                    PushCase{"LimitBelowOneHeader", 10, 0, 1, 0, kOverLimit}),
    [](const testing::TestParamInfo<PushCase>& info) { return info.param.name; });

TEST_F(QueueTest, HugeLengthsCannotOverflowTheSizeCheck) {
  const char byte = 'x';
  for (size_t max : {size_t{100}, std::numeric_limits<size_t>::max()}) {
    TempDir dir;
    DiskBackedQueue queue(dir.file("q"), max);
    // Adding 16 to these lengths gives 15, 0 and the largest size_t. The first two sums wrap to
    // values that would pass a limit of 100, and the third equals the larger limit without
    // exceeding it, yet all are to be refused.
    for (size_t len : {std::numeric_limits<size_t>::max(), std::numeric_limits<size_t>::max() - 15,
                       std::numeric_limits<size_t>::max() - 16}) {
      SCOPED_TRACE(len);
      // The data pointer is never read when the length is refused.
      EXPECT_EQ(queue.push(&byte, len), 0u);
    }
    EXPECT_EQ(queue.get_size(), 0u);
  }
}

TEST_F(QueueTest, NullDataIsRefused) {
  DiskBackedQueue queue(queue_dir(), 100);
  EXPECT_EQ(queue.push(nullptr, 5), 0u);
}

// --- record checks -------------------------------------------------------------

namespace record = nimbrel::record;

// The pointer looks into the string's buffer, so it must be taken again after the string is
// assigned anew.
const unsigned char* header_at(const std::string& file, uint64_t offset) {
  return reinterpret_cast<const unsigned char*>(file.data() + offset);
}

TEST_F(QueueTest, RecordsCarryChecksThatPoppingKeepsTrue) {
  DiskBackedQueue queue(queue_dir(), 1000);
  push_string(queue, "payload");
  push_string(queue, "next");
  std::string content = read_file(file("0"));
  const unsigned char* header = header_at(content, 0);
  EXPECT_EQ(header[record::kFormatOffset], record::kFormatChecked);
  EXPECT_EQ(header[record::kHeaderCheckOffset], record::header_check(header));
  EXPECT_EQ(record::decode_checksum(header), record::payload_checksum(header, "payload", 7));
  // The second argument is the 27 bytes behind the first header: its payload of 7, then the next
  // header of 16 and its payload of 4.
  EXPECT_EQ(record::classify_header(header, 7 + 16 + 4), record::HeaderKind::kChecked);

  ASSERT_EQ(peek_string(queue), "payload");
  ASSERT_EQ(queue.pop(), 7 + kHeader);
  content = read_file(file("0"));
  header = header_at(content, 0);
  // Popping rewrites the type in place. The header must still pass its check, and the stored
  // checksum must still match one computed from the changed header.
  EXPECT_EQ(record::decode_type(header), record::kTypeDeleted);
  EXPECT_EQ(record::classify_header(header, 7 + 16 + 4), record::HeaderKind::kChecked);
  EXPECT_EQ(record::decode_checksum(header), record::payload_checksum(header, "payload", 7));
}

// Records written before records had checks: read as before, and popped by
// their type alone.
TEST_F(QueueTest, RecordsWithoutChecksReadAndPopAsBefore) {
  ASSERT_TRUE(queue_test::fs::create_directory(queue_dir()));
  write_file(file("0"), encode_record(1, "old") + encode_record(1, "older"));
  write_file(file("0.new"), "");
  {
    DiskBackedQueue queue(queue_dir(), 1000);
    push_string(queue, "new");
    EXPECT_EQ(peek_string(queue), "old");
    EXPECT_EQ(queue.pop(), 3 + kHeader);
  }
  const std::string content = read_file(file("0"));
  // The first 19 bytes are the header and "old". Only the type has gone from 1 to 3; popping adds
  // no checks to such a record.
  EXPECT_EQ(content.substr(0, 19), encode_record(3, "old"));
  DiskBackedQueue queue(queue_dir(), 1000);
  EXPECT_THAT(drain(queue), ElementsAre("older", "new"));
}

// --- file switch ---------------------------------------------------------------

// With a limit of 100, each 40-byte record takes 56 bytes: one per file.
TEST_F(QueueTest, RecordsContinueInTheOtherFileWhichTakesTheMarker) {
  DiskBackedQueue queue(queue_dir(), 100);
  const std::string a(40, 'a');
  const std::string b(40, 'b');
  ASSERT_EQ(push_string(queue, a), 56u);
  EXPECT_EQ(push_string(queue, b), 0u);  // both together would pass the limit
  EXPECT_EQ(peek_string(queue), a);
  EXPECT_EQ(queue.pop(), 56u);

  ASSERT_EQ(push_string(queue, b), 56u);  // does not fit behind "a" in "0"
  EXPECT_TRUE(exists(file("1")));
  EXPECT_TRUE(exists(file("1.new")));
  EXPECT_FALSE(exists(file("0.new")));
  // The popped record still fills its 56 bytes, so a second would have brought the file to 112;
  // popping lowers get_size but does not shorten the file.
  EXPECT_EQ(file_size(file("0")), 56u);
  EXPECT_EQ(file_size(file("1")), 56u);

  // The reader crosses into the new file within the same peek.
  EXPECT_EQ(peek_string(queue), b);
  EXPECT_EQ(queue.pop(), 56u);
  EXPECT_FALSE(exists(file("0")));
  EXPECT_EQ(queue.get_size(), 0u);
}

TEST_F(QueueTest, DrainedFileIsRemovedWithItsLastRecord) {
  DiskBackedQueue queue(queue_dir(), 200);
  // Two records of 84 + 16 bytes fill "0" to its 200. Popping one makes room under the limit, but
  // not in the file.
  ASSERT_EQ(push_string(queue, std::string(84, 'a')), 100u);
  ASSERT_EQ(push_string(queue, std::string(84, 'b')), 100u);
  ASSERT_TRUE(peek_string(queue));
  ASSERT_EQ(queue.pop(), 100u);
  ASSERT_EQ(push_string(queue, std::string(84, 'c')), 100u);  // into "1"
  ASSERT_EQ(peek_string(queue), std::string(84, 'b'));
  ASSERT_EQ(queue.pop(), 100u);
  EXPECT_FALSE(exists(file("0")));
  EXPECT_EQ(peek_string(queue), std::string(84, 'c'));
}

TEST_F(QueueTest, WriterGoesBackToTheFirstFileOnceItIsDrained) {
  DiskBackedQueue queue(queue_dir(), 100);
  // A file has room for one 56-byte record, so each push after the first has to change files, and
  // that works only if the file drained earlier is free again.
  for (char c = 'a'; c <= 'f'; ++c) {
    const std::string record(40, c);
    ASSERT_EQ(push_string(queue, record), 56u) << c;
    EXPECT_EQ(peek_string(queue), record);
    EXPECT_EQ(queue.pop(), 56u);
  }
  EXPECT_EQ(queue.get_size(), 0u);
  EXPECT_EQ(exists(file("0")) + exists(file("1")), 1);
  EXPECT_EQ(exists(file("0.new")) + exists(file("1.new")), 1);
}

TEST_F(QueueTest, ReopenedQueueKeepsOrderSizeAndAppendsAfterTheNewestRecord) {
  std::vector<std::string> records;
  for (int i = 0; i < 7; ++i) records.push_back(std::string(40, static_cast<char>('a' + i)));
  {
    // "0" takes five records, two are popped, the sixth goes to "1".
    DiskBackedQueue queue(queue_dir(), 300);
    // Five records make 280 bytes and a sixth would make 336, past 300. After two pops 168 bytes
    // count, so the sixth is taken, but into the other file.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(push_string(queue, records[i]), 56u);
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(peek_string(queue));
      ASSERT_EQ(queue.pop(), 56u);
    }
    ASSERT_EQ(push_string(queue, records[5]), 56u);
    ASSERT_TRUE(exists(file("1.new")));
  }
  DiskBackedQueue queue(queue_dir(), 300);
  EXPECT_EQ(queue.get_size(), 4 * 56u);
  ASSERT_EQ(push_string(queue, records[6]), 56u);
  EXPECT_EQ(file_size(file("1")), 2 * 56u);
  EXPECT_THAT(drain(queue), ElementsAreArray(records.begin() + 2, records.end()));
}

TEST_F(QueueTest, PoppedRecordsAreSkippedAndNotCountedAfterReopening) {
  {
    DiskBackedQueue queue(queue_dir(), 1000);
    push_string(queue, "one");
    push_string(queue, "two");
    push_string(queue, "three");
    ASSERT_EQ(peek_string(queue), "one");
    queue.pop();
  }
  DiskBackedQueue queue(queue_dir(), 1000);
  EXPECT_EQ(queue.get_size(), 3 + 5 + 2 * kHeader);
  EXPECT_THAT(drain(queue), ElementsAre("two", "three"));
}

// --- uncommitted tails --------------------------------------------------------

TEST_F(QueueTest, InterruptedPushIsCutOffAtRecoveryAndOverwrittenByTheNextPush) {
  {
    DiskBackedQueue queue(queue_dir(), 1000);
    push_string(queue, "kept");
  }
  // A push killed after its header and part of its payload: a type-0 record
  // whose tail holds bytes that would read as a committed record.
  const std::string hidden = encode_record(1, "ghost");
  // The whole tail has to go. The file keeps 20 bytes, the record "new" will end at 39 and "ghost"
  // would have begun at 46, so bytes left behind it could later be read as a record.
  const std::string tail = encode_record(0, std::string(10, 'x') + hidden, 200);
  write_file(file("0"), read_file(file("0")) + tail);
  {
    DiskBackedQueue queue(queue_dir(), 1000);
    EXPECT_EQ(file_size(file("0")), 4 + kHeader);
    EXPECT_EQ(queue.get_size(), 4 + kHeader);
    // A shorter record where the interrupted one began.
    push_string(queue, "new");
  }
  DiskBackedQueue queue(queue_dir(), 1000);
  EXPECT_THAT(drain(queue), ElementsAre("kept", "new"));
}

TEST_F(QueueTest, NewestFileWithoutLiveRecordsStartsAfresh) {
  {
    DiskBackedQueue queue(queue_dir(), 1000);
    push_string(queue, "gone");
    ASSERT_NE(queue.pop(), 0u);
  }
  DiskBackedQueue queue(queue_dir(), 1000);
  EXPECT_EQ(file_size(file("0")), 0u);
  push_string(queue, "fresh");
  EXPECT_THAT(drain(queue), ElementsAre("fresh"));
}

// --- pending switches -------------------------------------------------------

// The older file holds no data at all: its end is offset 0, which must still
// count as a switch to make.
TEST_F(QueueTest, OlderFileEndingAtOffsetZeroIsStillLeft) {
  ASSERT_TRUE(queue_test::fs::create_directory(queue_dir()));
  write_file(file("0"), encode_record(3, "popped"));
  write_file(file("1"), encode_record(1, "waiting"));
  // The marker makes "1" the newest file, so reading starts in "0", which has only a popped
  // record, and has to move on within the peek.
  write_file(file("1.new"), "");
  DiskBackedQueue queue(queue_dir(), 1000);
  EXPECT_EQ(peek_string(queue), "waiting");
  EXPECT_EQ(queue.pop(), 7 + kHeader);
  EXPECT_EQ(queue.get_size(), 0u);
}

// A state the limit check alone cannot rule out: the newest file is mostly
// popped records, the older one still holds one unread record. The writer
// must not reuse the older file until that record is gone.
TEST_F(QueueTest, WriterNeverSwitchesIntoAFileWithUnreadRecords) {
  ASSERT_TRUE(queue_test::fs::create_directory(queue_dir()));
  write_file(file("0"), encode_record(1, std::string(84, 'o')));
  std::string newest;
  // Five popped records and one unread, 100 bytes each, fill "1" to the limit of 600, though only
  // 200 bytes count together with the one in "0".
  for (int i = 0; i < 5; ++i) newest += encode_record(3, std::string(84, 'd'));
  newest += encode_record(1, std::string(84, 'n'));
  write_file(file("1"), newest);
  write_file(file("1.new"), "");

  DiskBackedQueue queue(queue_dir(), 600);
  ASSERT_EQ(queue.get_size(), 200u);
  const std::string next(84, 'x');
  // Both files are in use: as full as the layout allows.
  DiskBackedQueue::PushRefusal refusal = kTaken;
  // By size the push would pass, as 200 + 100 is under 600. It is refused because "1" is full and
  // "0" is not yet read.
  EXPECT_EQ(queue.push(next.data(), next.size(), &refusal), 0u);
  EXPECT_EQ(refusal, kOverLimit);
  EXPECT_EQ(read_file(file("0")), encode_record(1, std::string(84, 'o')));

  EXPECT_EQ(peek_string(queue), std::string(84, 'o'));
  EXPECT_EQ(queue.pop(), 100u);
  EXPECT_EQ(peek_string(queue), std::string(84, 'n'));
  // With "0" read to its end the writer can switch to it; the same push is now taken.
  EXPECT_EQ(push_string(queue, next), 100u);
  EXPECT_THAT(drain(queue), ElementsAre(std::string(84, 'n'), next));
}

// --- restart with a smaller limit -------------------------------------------------

TEST_F(QueueTest, RestartWithASmallerLimitKeepsEveryRecord) {
  std::vector<std::string> records;
  {
    DiskBackedQueue queue(queue_dir(), 4000);
    for (int i = 0; i < 30; ++i) {
      records.push_back(std::string(100 + i, static_cast<char>('A' + i)));
      ASSERT_NE(push_string(queue, records.back()), 0u);
    }
  }
  DiskBackedQueue queue(queue_dir(), 300);
  size_t expected_size = 0;
  for (const auto& r : records) expected_size += r.size() + kHeader;
  EXPECT_EQ(queue.get_size(), expected_size);
  EXPECT_EQ(queue.get_max(), 300u);
  // Over the limit: nothing more is taken until enough has been popped.
  EXPECT_EQ(push_string(queue, "late"), 0u);

  std::vector<std::string> seen;
  std::vector<std::string> pushed_later;
  while (auto head = peek_string(queue)) {
    seen.push_back(*head);
    ASSERT_NE(queue.pop(), 0u);
    // Once a late record has been popped no more are pushed, or each pop would bring a new record
    // and the loop would not end.
    if (seen.size() > records.size()) continue;
    const std::string late = "late-" + std::to_string(seen.size());
    // Most of these are refused. After 28 pops 289 bytes remain and 23 more would pass 300; after
    // 29 pops 145 + 23 = 168 fit.
    if (push_string(queue, late) != 0) pushed_later.push_back(late);
  }
  std::vector<std::string> expected = records;
  expected.insert(expected.end(), pushed_later.begin(), pushed_later.end());
  EXPECT_THAT(seen, ElementsAreArray(expected));
  EXPECT_FALSE(pushed_later.empty());
  EXPECT_EQ(queue.get_size(), 0u);
}

}  // namespace

// --- what the metrics read --------------------------------------------------

namespace {

TEST_F(QueueTest, RecordCountFollowsPushesPopsAndARestart) {
  {
    DiskBackedQueue queue(queue_dir(), 1000);
    for (const char* record : {"a", "bb", "ccc"}) push_string(queue, record);
    EXPECT_EQ(queue.get_record_count(), 3u);
    queue.pop();
    EXPECT_EQ(queue.get_record_count(), 2u);
  }
  DiskBackedQueue queue(queue_dir(), 1000);
  EXPECT_EQ(queue.get_record_count(), 2u);
  queue.pop();
  queue.pop();
  EXPECT_EQ(queue.get_record_count(), 0u);
  // Popping an empty queue must leave the count at 0 and not wrap it round.
  EXPECT_EQ(queue.pop(), 0u);
  EXPECT_EQ(queue.get_record_count(), 0u);
}

TEST_F(QueueTest, LastRefusalStaysUntilAPushIsTaken) {
  DiskBackedQueue queue(queue_dir(), 64);
  EXPECT_EQ(queue.last_refusal(), DiskBackedQueue::PushRefusal::kNone);
  const std::string too_big(64, 'x');
  EXPECT_EQ(queue.push(too_big.data(), too_big.size()), 0u);
  EXPECT_EQ(queue.last_refusal(), DiskBackedQueue::PushRefusal::kOverLimit);
  // The queue is empty, so this pop removes nothing, and it must not clear the reason either.
  queue.pop();
  EXPECT_EQ(queue.last_refusal(), DiskBackedQueue::PushRefusal::kOverLimit);
  push_string(queue, "fits");
  EXPECT_EQ(queue.last_refusal(), DiskBackedQueue::PushRefusal::kNone);
}

}  // namespace
