// Feeds arbitrary messages both to the one-pass reader and to the full path
// (parse, validate, try_add), each into its own batch. The input is split
// into messages at line ends; its first byte sets the batch and length
// limits (fuzz_input::limits_of). Nothing may crash or throw, and after
// every message:
// - a message the reader takes in is one the full path accepts;
// - both batches give the same result and the same text;
// - the batch's kept size equals the length of its dump.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/fuzz_input.h"
#include "timeseries_batch.h"
#include "timeseries_helpers.h"
#include "timeseries_parse.h"
#include "timeseries_reader.h"

namespace {

using nlohmann::json;

using fuzz_input::require;
using fuzz_input::silent_log;
using fuzz_input::split_lines;

// Adds as the sender does: a full batch is taken and the message tried again.
template <typename TryAdd>
TimeSeriesBatch::AddResult add(TimeSeriesBatch& batch, std::size_t limit, const TryAdd& try_add) {
  auto result = try_add(batch, limit);
  if (result == TimeSeriesBatch::AddResult::kFull) {
    require(!batch.take().dump().empty());
    result = try_add(batch, limit);
    require(result != TimeSeriesBatch::AddResult::kFull);
  }
  return result;
}

void run(const std::vector<std::string>& lines, const fuzz_input::Limits& limits, bool validate) {
  const std::size_t limit = limits.batch;
  const TimeSeriesHelpers helpers(silent_log(), validate);
  TimeSeriesBatch full(silent_log(), validate);
  TimeSeriesBatch read(silent_log(), validate);
  TimeSeriesMessageReader reader(validate);

  for (const std::string& line : lines) {
    TSParseResult parsed = parse_ts_message(line, limits.message);
    const bool accepted = parsed.ok() && helpers.is_valid_ts_data(parsed.message);
    const bool taken = reader.read(line, limits.message);
    require(!taken || accepted);
    if (!accepted) continue;
    const auto full_result = add(full, limit, [&](TimeSeriesBatch& batch, std::size_t at_most) {
      return batch.try_add(parsed.message, at_most);
    });
    const auto read_result = add(read, limit, [&](TimeSeriesBatch& batch, std::size_t at_most) {
      return taken ? batch.try_add_tags(reader.tags(), at_most)
                   : batch.try_add(parsed.message, at_most);
    });
    require(read_result == full_result);
    const std::string text = read.dump();
    require(text == full.dump());
    require(read.size() == text.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const fuzz_input::Limits limits = fuzz_input::limits_of(data[0]);
  const auto lines = split_lines(reinterpret_cast<const char*>(data) + 1, size - 1);
  run(lines, limits, true);
  run(lines, limits, false);
  return 0;
}
