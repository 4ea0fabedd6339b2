#pragma once
// Lines the basic blocks print on standard output (DUMPSTRING's items, the
// splitter's port announcements, the missing-timestamp notice).
//
// Standard output is shared with the loggers and with every other block, all
// on threads of their own. Each line therefore leaves in a single write(2),
// so no other writer can land in the middle of it; and whatever the C stream
// still holds is flushed first, under the stream's lock, so the line also
// keeps its place among lines written through stdio.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace vtblocks {

inline void write_stdout_line(std::string line) {
  line.push_back('\n');
  flockfile(stdout);
  std::fflush(stdout);
  const char* next = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(STDOUT_FILENO, next, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      break;  // nowhere to report a failing standard output
    }
    next += written;
    left -= static_cast<size_t>(written);
  }
  funlockfile(stdout);
}

}  // namespace vtblocks
