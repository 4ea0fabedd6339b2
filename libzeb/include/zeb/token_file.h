#pragma once
// Reading an access-token file that another agent on the device writes: the
// one reader of the time-series transport and of the OSTRANE block, each of
// which then takes the token out of the content its own way.
//
// The read is bounded whatever the path names: only a regular file is read
// (symbolic links are followed), it is opened without blocking (a FIFO with
// no writer cannot hold the caller), and at most kMaxTokenFileBytes are
// read. It logs nothing: describe() gives the caller a text for its own log
// line, naming the file and never its content.

#include <cstddef>
#include <cstdint>
#include <string>

namespace zeb {

// Largest token file read; a larger one is refused unread.
constexpr std::size_t kMaxTokenFileBytes = 64 * 1024;

struct TokenFileRead {
  enum class Outcome {
    kRead,        // `content` is the whole file (maybe empty)
    kMissing,     // nothing at the path (or a directory on the way is missing)
    kNotRegular,  // a directory, FIFO, socket or device
    kTooLarge,    // more than kMaxTokenFileBytes; `size` says how much
    kUnreadable,  // it could not be opened or read; `error` says why
  };

  Outcome outcome = Outcome::kMissing;
  std::string content;
  // kTooLarge: the file's size; 0 for one that grew past the limit while it
  // was read.
  std::uint64_t size = 0;
  // kNotRegular: the kind of file ("a directory", "a FIFO" ...).
  const char* kind = "";
  int error = 0;  // errno of the failed step, for kMissing and kUnreadable

  bool ok() const { return outcome == Outcome::kRead; }
  // Why there is no content, to follow the file's name in a log line:
  // "does not exist", "is a FIFO, not a regular file", "holds 104857600
  // bytes, more than the 65536 a token file may hold", "could not be read:
  // Too many levels of symbolic links". Empty for kRead.
  std::string describe() const;
};

// Reads the file at `path` as the comment above says. Never throws.
TokenFileRead read_token_file(const std::string& path) noexcept;

}  // namespace zeb
