// The bounded token-file reader: what it reads, what it refuses and the text
// it gives for a refusal, for every kind of file a token path may name.
#include <zeb/token_file.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "test_helpers.h"

namespace {

using Outcome = zeb::TokenFileRead::Outcome;
using Clock = std::chrono::steady_clock;

// A file of `size` bytes that takes no space (a hole).
void make_sparse_file(const std::string& path, off_t size) {
  // A failed ASSERT here only leaves this helper; the parameterized test wraps the call so that
  // the failure ends the test too.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Extending the empty file sets its st_size without writing data, so the 100 MB case needs no
  // 100 MB of disk, and the reader has to refuse it by its status alone.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// Binding a Unix socket creates its entry in the file system, and closing the descriptor does not
// remove it. That leaves a path which stat reports as a socket.
void make_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less keeps room for the terminating null that strcpy writes as well.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);  // the socket file stays
}

// One row of the table: how to set up the path, and what read_token_file must then return. The
// `make` function runs inside the test's own temporary directory, so rows cannot disturb each
// other.
struct Case {
  const char* name;
  // Makes whatever the path is to name (the path itself when not redirected).
  std::function<void(const vttest::TempDir&, const std::string& path)> make;
  Outcome outcome;
  // Expected describe() text, after the path in a log line.
  std::string text;
  // Compared only for kRead; a refused file must give no content whatever this says.
  std::string content = "";
};

// The two 64 KiB rows sit on either side of the limit: 65536 bytes are read whole, while 65537 are
// refused with their size in the text.
const Case kCases[] = {
    {"Missing", [](const auto&, const auto&) {}, Outcome::kMissing, "does not exist"},
    {"MissingDirectoryOnTheWay",
     [](const auto& dir, const auto& path) {
       // A plain file in the middle of a path makes stat fail with ENOTDIR rather than ENOENT. The
       // reader reports both as kMissing.
       vttest::write_file(dir.file("plain"), "x");
       std::filesystem::create_symlink(dir.file("plain") + "/token", path);
     },
     Outcome::kMissing, "does not exist"},
    {"Empty", [](const auto&, const auto& path) { vttest::write_file(path, ""); }, Outcome::kRead,
     ""},
    {"WholeContentUpTo64KiB",
     [](const auto&, const auto& path) { vttest::write_file(path, std::string(65536, 't')); },
     Outcome::kRead, "", std::string(65536, 't')},
    {"ContentAsWritten",
     [](const auto&, const auto& path) { vttest::write_file(path, std::string(" a\0b \n", 6)); },
     Outcome::kRead, "", std::string(" a\0b \n", 6)},
    {"OneByteOver64KiB",
     [](const auto&, const auto& path) { vttest::write_file(path, std::string(65537, 't')); },
     Outcome::kTooLarge, "holds 65537 bytes, more than the 65536 a token file may hold"},
    {"HundredMegabytes",
     [](const auto&, const auto& path) { make_sparse_file(path, 100 * 1000 * 1000); },
     Outcome::kTooLarge, "holds 100000000 bytes, more than the 65536 a token file may hold"},
    {"Directory", [](const auto&, const auto& path) { std::filesystem::create_directory(path); },
     Outcome::kNotRegular, "is a directory, not a regular file"},
    {"FifoWithoutWriter",
     [](const auto&, const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
     Outcome::kNotRegular, "is a FIFO, not a regular file"},
    {"LinkToDevZero",
     [](const auto&, const auto& path) { std::filesystem::create_symlink("/dev/zero", path); },
     Outcome::kNotRegular, "is a character device, not a regular file"},
    {"Socket", [](const auto&, const auto& path) { make_socket(path); }, Outcome::kNotRegular,
     "is a socket, not a regular file"},
    {"SymbolicLinkLoop",
     [](const auto& dir, const auto& path) {
       // Each link names the other, so stat gives up with ELOOP. That is neither of the two
       // "missing" errors, so the outcome is kUnreadable and the text ends in strerror's words.
       std::filesystem::create_symlink(dir.file("other"), path);
       std::filesystem::create_symlink(path, dir.file("other"));
     },
     Outcome::kUnreadable, "could not be read: Too many levels of symbolic links"},
    {"LinkToARegularFile",
     [](const auto& dir, const auto& path) {
       // The reader's stat follows links, so the target's kind decides: this link is read, while
       // the one to /dev/zero is refused.
       vttest::write_file(dir.file("real"), "tok\n");
       std::filesystem::create_symlink(dir.file("real"), path);
     },
     Outcome::kRead, "", "tok\n"},
};

// GoogleTest finds this overload through the argument's type and prints the row's name instead of
// the raw bytes of a Case.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The fixture has the same name as the library's result type, which is why the test body spells
// out zeb::TokenFileRead.
class TokenFileRead : public testing::TestWithParam<Case> {};

TEST_P(TokenFileRead, ReadsOnlyABoundedRegularFile) {
  const Case& c = GetParam();
  vttest::TempDir dir;
  const std::string path = dir.file("token");
  // An ASSERT that fails inside `make` returns from that function only. This wrapper stops the
  // test before it reads a path that was not set up.
  ASSERT_NO_FATAL_FAILURE(c.make(dir, path));

  const auto started = Clock::now();
  const zeb::TokenFileRead read = zeb::read_token_file(path);
  // The FIFO, the device and the 100 MB file are all refused from their status, so no row should
  // come near two seconds.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(read.outcome, c.outcome);
  EXPECT_EQ(read.ok(), c.outcome == Outcome::kRead);
  EXPECT_EQ(read.describe(), c.text);
  EXPECT_EQ(read.content, c.outcome == Outcome::kRead ? c.content : "");
  // The buffer is sized once to the limit plus one byte, 65537, and must not grow with the file
  // that the path names.
  EXPECT_LE(read.content.capacity(), zeb::kMaxTokenFileBytes + 1);
}

// The row's name becomes the last part of the test's name, so it must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, TokenFileRead, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// A FIFO that has a writer which never writes must not hold the reader
// either: it is refused before anything is read.
TEST(TokenFileReadFifo, DoesNotWaitForAFifoWithAWriter) {
  vttest::TempDir dir;
  const std::string path = dir.file("token");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // The read end comes first: opening a FIFO for writing with O_NONBLOCK fails with ENXIO while
  // nobody has it open for reading.
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // With a silent writer attached, a blocking read would find neither data nor end of file. Both
  // ends stay open until the call has returned.
  vttest::must_finish([&] { EXPECT_EQ(zeb::read_token_file(path).outcome, Outcome::kNotRegular); });
  ::close(writer);
  ::close(reader);
}

}  // namespace
