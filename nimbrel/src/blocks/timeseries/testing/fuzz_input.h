// What the time-series fuzzers share: turning the input into messages, a
// silent log, and a failed check that the fuzzer reports as a crash.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include <vantrel/util/log_helpers.h>

namespace fuzz_input {

inline void require(bool condition) {
  if (!condition) std::abort();
}

inline const vtlog::LogHandle& silent_log() {
  static const vtlog::LogHandle handle = vtlog::get_log_safe("");
  return handle;
}

// One message per line; the text after the last line end is a message too.
inline std::vector<std::string> split_lines(const char* data, std::size_t size) {
  std::vector<std::string> lines(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      lines.emplace_back();
    } else {
      lines.back() += data[i];
    }
  }
  return lines;
}

}  // namespace fuzz_input
