// Damaged queue directories, around a file switch: each must recover every
// intact record in order, never return a damaged record, and go on working.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "util/DiskBackedQueue/disk_backed_queue.h"
#include "util/DiskBackedQueue/queue_test_support.h"

namespace {

using queue_test::make_record;
using queue_test::parse_record;
using queue_test::read_file;
using queue_test::TempDir;
using queue_test::write_file;
using queue_test::fs::resize_file;
using testing::ElementsAreArray;

// Records of 100 bytes with a limit of 400: "0" took records 0 to 3, of
// which 0 and 1 were popped to make room; "1" (the newest, with the marker)
// holds records 4 and 5.
constexpr size_t kMax = 400;
// With the 16-byte header a payload of 84 takes 100 bytes in the file, so four records fill the
// limit of 400 exactly and every record starts at a multiple of 100.
constexpr size_t kPayload = 84;
constexpr uint64_t kRecordBytes = kPayload + 16;
constexpr uint64_t kRecords = 6;
constexpr size_t kPoppedToMakeRoom = 2;

struct Damage {
  // googletest finds this by argument-dependent lookup and shows the name when a case fails, in
  // place of a dump of the object's bytes.
  friend void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }
  const char* name;
  size_t pops_before;  // records popped before the damage
  std::function<void(const std::string& dir)> apply;
  // Sequence numbers still to come out, oldest first. Records popped before the damage are left
  // out, so 0 and 1 appear in no case.
  std::vector<uint64_t> expected;
  // Size of the data file that the marker points to after recovery; when empty, the size is not
  // checked.
  std::optional<uint64_t> newest_size_after_recovery;
};

// Overwrites bytes in place: the file keeps its length as long as offset plus bytes stays within
// it. A zero byte has to be passed as std::string(1, '\0'), since the literal "\0" would convert
// to an empty string and change nothing.
void patch(const std::string& path, uint64_t offset, const std::string& bytes) {
  std::string content = read_file(path);
  content.replace(offset, bytes.size(), bytes);
  write_file(path, content);
}

// Encodes a length as the header stores it, lowest byte first: 5000 is 0x1388, which gives 0x88,
// 0x13 and six zero bytes.
std::string length_bytes(uint64_t length) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(length >> (8 * i));
  return bytes;
}

// Offset of record `index` inside its file.
uint64_t at(uint64_t index) { return (index < 4 ? index : index - 4) * kRecordBytes; }

void remove_path(const std::string& path) { std::remove(path.c_str()); }

// Sizes follow from where the damage lies. Damage to record 5, the last in "1", cuts that file
// back to 100 bytes; damage to record 4 leaves it at 200, because the intact record 5 behind it
// must stay.
const Damage kDamages[] = {
    {"NewestTruncatedMidHeader",
     0,
     [](const std::string& d) { resize_file(d + "/1", at(5) + 7); },
     {2, 3, 4},
     at(5)},
    {"NewestTruncatedMidPayload",
     0,
     [](const std::string& d) { resize_file(d + "/1", at(5) + 16 + 40); },
     {2, 3, 4},
     at(5)},
    {"OlderTruncatedMidHeader",
     0,
     [](const std::string& d) { resize_file(d + "/0", at(3) + 3); },
     {2, 4, 5},
     2 * kRecordBytes},
    {"OlderTruncatedMidPayload",
     0,
     [](const std::string& d) { resize_file(d + "/0", at(3) + 50); },
     {2, 4, 5},
     2 * kRecordBytes},
    {"TypeFlippedToBeingWritten",
     0,
     [](const std::string& d) { patch(d + "/1", at(5), std::string(1, '\0')); },
     {2, 3, 4},
     at(5)},
    {"TypeFlippedToPopped",
     0,
     [](const std::string& d) { patch(d + "/1", at(4), "\x03"); },
     {2, 3, 5},
     2 * kRecordBytes},
    {"TypeHighByteFlipped",
     0,  // the header check no longer holds
     [](const std::string& d) { patch(d + "/1", at(4) + 1, "\x80"); },
     {2, 3, 5},
     2 * kRecordBytes},
    {"LengthZeroed",
     0,
     [](const std::string& d) { patch(d + "/1", at(5) + 8, length_bytes(0)); },
     {2, 3, 4},
     at(5)},
    {"LengthPastTheEndOfTheFile",
     0,
     [](const std::string& d) { patch(d + "/1", at(4) + 8, length_bytes(uint64_t{1} << 40)); },
     {2, 3, 5},
     2 * kRecordBytes},
    {"LengthOneBytePastTheEndOfTheFile",
     0,
     [](const std::string& d) { patch(d + "/1", at(5) + 8, length_bytes(kPayload + 1)); },
     {2, 3, 4},
     at(5)},
    {"LengthPastTheEndInTheOlderFile",
     0,
     [](const std::string& d) { patch(d + "/0", at(3) + 8, length_bytes(5000)); },
     {2, 4, 5},
     2 * kRecordBytes},
    {"LengthPastTheEndAtTheOlderFilesHead",
     0,
     [](const std::string& d) { patch(d + "/0", at(2) + 8, length_bytes(5000)); },
     {3, 4, 5},
     2 * kRecordBytes},
    // Nothing live is left in "0": it becomes the file the writer continues in.
    {"EveryLiveRecordOfTheOlderFileDamaged",
     0,
     [](const std::string& d) {
       // Both lengths have to be broken. With only record 2 damaged, recovery would go on at
       // record 3, and "0" would still hold a live record.
       patch(d + "/0", at(2) + 8, length_bytes(5000));
       patch(d + "/0", at(3) + 8, length_bytes(5000));
     },
     {4, 5},
     0},
    {"GarbageAfterTheLastRecord",
     0,
     [](const std::string& d) {
       // The extra bytes start at offset 200, right behind record 5. The expected size of 200
       // shows that they are cut off and both records kept.
       write_file(d + "/1", read_file(d + "/1") + queue_test::encode_record(1, "short", 90));
     },
     {2, 3, 4, 5},
     2 * kRecordBytes},
    {"NewestMarkerRemoved",
     0,
     [](const std::string& d) { remove_path(d + "/1.new"); },
     {2, 3, 4, 5},
     2 * kRecordBytes},
    {"NewestMarkerRemovedAfterAPop",
     1,
     [](const std::string& d) { remove_path(d + "/1.new"); },
     {3, 4, 5},
     2 * kRecordBytes},
    {"BothMarkersPresent",
     0,
     [](const std::string& d) { write_file(d + "/0.new", ""); },
     {2, 3, 4, 5},
     2 * kRecordBytes},
    {"OlderFileRemoved",
     0,
     [](const std::string& d) { remove_path(d + "/0"); },
     {4, 5},
     2 * kRecordBytes},
    {"NewestFileRemoved",
     0,
     [](const std::string& d) { remove_path(d + "/1"); },
     {2, 3},
     4 * kRecordBytes},
};

class CorruptionTest : public testing::TestWithParam<Damage> {
 protected:
  std::string dir() const { return scratch.file("queue"); }

  // Builds the two-file layout through the queue itself. The local queue closes its files on
  // return, so the damage is applied to a directory that no queue has open.
  void fill() {
    DiskBackedQueue queue(dir(), kMax);
    auto pop_one = [&] {
      ASSERT_TRUE(queue_test::peek_string(queue));
      ASSERT_EQ(queue.pop(), kRecordBytes);
    };
    for (uint64_t seq = 0; seq < kRecords; ++seq) {
      // Records 0 to 3 use up all 400 bytes, so record 4 would be refused. Two pops free 200
      // bytes, just enough for records 4 and 5.
      if (seq == 4) {
        for (size_t i = 0; i < kPoppedToMakeRoom; ++i) ASSERT_NO_FATAL_FAILURE(pop_one());
      }
      ASSERT_EQ(queue_test::push_string(queue, make_record(seq, kPayload)), kRecordBytes);
    }
    // Still 400 bytes after two pops, because a pop marks the record in place and does not shorten
    // the file.
    ASSERT_EQ(read_file(dir() + "/0").size(), 4 * kRecordBytes);
    ASSERT_EQ(read_file(dir() + "/1").size(), 2 * kRecordBytes);
    ASSERT_TRUE(queue_test::exists(dir() + "/1.new"));
    // One pop here takes record 2 and leaves 3 live in "0". A second would empty "0" of live
    // records and so remove the file that the cases damage.
    for (size_t i = 0; i < GetParam().pops_before; ++i) ASSERT_NO_FATAL_FAILURE(pop_one());
  }

  // Drains the queue; every record must be intact.
  static std::vector<uint64_t> drained_sequence(DiskBackedQueue& queue) {
    std::vector<uint64_t> seqs;
    for (const auto& record : queue_test::drain(queue)) {
      const auto seq = parse_record(record.data(), record.size());
      // EXPECT, since googletest's ASSERT macros need a function returning void. A record that
      // does not parse is also left out of the result, so the caller's comparison fails too.
      EXPECT_TRUE(seq.has_value()) << "damaged record returned";
      if (seq) seqs.push_back(*seq);
    }
    return seqs;
  }

  TempDir scratch;
};

TEST_P(CorruptionTest, RecoversEveryIntactRecordAndGoesOn) {
  const Damage& damage = GetParam();
  // A fatal assertion inside fill() only leaves fill(), so the check is needed here to stop the
  // test before it damages an incomplete layout.
  ASSERT_NO_FATAL_FAILURE(fill());
  damage.apply(dir());

  {
    // This first queue only recovers and pops nothing, so the second one opens exactly what
    // recovery left behind. The scope closes it before that.
    DiskBackedQueue queue(dir(), kMax);
    EXPECT_EQ(queue.get_size(), damage.expected.size() * kRecordBytes);
    if (damage.newest_size_after_recovery) {
      // The damaged tail of the file the writer continues in is cut off.
      const bool one_is_newest = queue_test::exists(dir() + "/1.new");
      // The marker decides which file to measure, as recovery may make "0" the newest: it does
      // when "1" is gone, or when nothing live is left in "0".
      EXPECT_EQ(queue_test::file_size(dir() + (one_is_newest ? "/1" : "/0")),
                *damage.newest_size_after_recovery);
    }
  }
  // Recovery leaves the directory in a state that recovers the same way.
  DiskBackedQueue queue(dir(), kMax);
  EXPECT_THAT(drained_sequence(queue), ElementsAreArray(damage.expected));
  EXPECT_EQ(queue.get_size(), 0u);

  // Number 100 lies outside 0 to 5, so an old record that came back could not pass for this one.
  const std::string later = make_record(100, kPayload);
  ASSERT_EQ(queue_test::push_string(queue, later), kRecordBytes);
  EXPECT_THAT(drained_sequence(queue), ElementsAreArray({uint64_t{100}}));
}

INSTANTIATE_TEST_SUITE_P(Damages, CorruptionTest, testing::ValuesIn(kDamages),
                         [](const testing::TestParamInfo<Damage>& info) {
                           // Becomes part of the test's name, so each name in the table must be
                           // unique and made of letters, digits or underscores.
                           return info.param.name;
                         });

// Neither markers nor popped records tell the files apart (as after a
// restart with another limit): the full file is the one the writer left.
TEST(MarkerlessRecoveryTest, TheFullFileIsTheOlder) {
  // Runs with the roles swapped as well, so a choice based on the file's number alone would fail
  // one of the two rounds.
  for (const char* full : {"0", "1"}) {
    SCOPED_TRACE(full);
    TempDir scratch;
    const std::string dir = scratch.file("queue");
    queue_test::fs::create_directory(dir);
    const std::string partial = std::string(full) == "0" ? "1" : "0";
    std::string content;
    for (uint64_t seq = 0; seq < 4; ++seq) {
      content += queue_test::encode_record(1, make_record(seq, kPayload));
    }
    write_file(dir + "/" + full, content);
    write_file(dir + "/" + partial, queue_test::encode_record(1, make_record(4, kPayload)));

    DiskBackedQueue queue(dir, kMax);
    std::vector<uint64_t> seqs;
    for (const auto& record : queue_test::drain(queue)) {
      // 999 is not among the expected numbers, so an unreadable record fails the comparison below.
      seqs.push_back(parse_record(record.data(), record.size()).value_or(999));
    }
    // The order shows which file was taken as older: starting with the partial one would give 4,
    // 0, 1, 2, 3.
    EXPECT_THAT(seqs, ElementsAreArray({0, 1, 2, 3, 4}));
  }
}

}  // namespace
