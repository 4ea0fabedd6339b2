// What the time-series fuzzers share: turning the input into messages, a
// silent log, and a failed check that the fuzzer reports as a crash.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include <vantrel/util/log_helpers.h>

#include "timeseries_batch.h"
#include "timeseries_parse.h"

namespace fuzz_input {

inline void require(bool condition) {
  if (!condition) std::abort();
}

inline const vtlog::LogHandle& silent_log() {
  static const vtlog::LogHandle handle = vtlog::get_log_safe("");
  return handle;
}

// What the first byte of an input sets. Its low seven bits: the batch limit,
// 4 bytes a step above an empty batch. Its top bit, when set: the length
// limit of a message is the batch limit rather than the service's
// kMaxTimeSeriesRequestSize, so that small inputs take the path of messages
// over the length limit (inputs of 512 kB cost a fuzzer most of its runs).
struct Limits {
  std::size_t batch = 0;
  std::size_t message = kMaxTimeSeriesRequestSize;
};

inline Limits limits_of(unsigned char byte) {
  Limits limits;
  limits.batch = TimeSeriesBatch::kEmptySize + std::size_t{byte & 0x7fu} * 4;
  if ((byte & 0x80u) != 0) limits.message = limits.batch;
  return limits;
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
