// Feeds arbitrary messages to parsing, validation and the open batch. The
// input is split into messages at line ends; its first byte sets the batch
// and length limits (fuzz_input::limits_of). Nothing may crash or throw, and
// after every step:
// - the batch's kept size equals the length of its dump;
// - the batch stays within its limit;
// - the batch holds what the plain reference merge gives for the same messages;
// - a message the batch refused is left as it was.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/fuzz_input.h"
#include "testing/reference_merge.h"
#include "timeseries_batch.h"
#include "timeseries_parse.h"

namespace {

using nlohmann::json;

using fuzz_input::require;
using fuzz_input::silent_log;
using fuzz_input::split_lines;

void check(const TimeSeriesBatch& batch, const json& reference, std::size_t limit) {
  const std::string text = batch.dump();
  require(batch.size() == text.size());
  require(batch.value().dump() == text);  // the library's own dump, strict UTF-8
  require(reference.dump() == text);
  require(batch.empty() || batch.size() <= limit);
  require(batch.empty() == batch.value()[kTSBodyKey].empty());
}

void run(const std::vector<std::string>& lines, const fuzz_input::Limits& limits, bool validate) {
  const std::size_t limit = limits.batch;
  const TimeSeriesReferenceMerge helpers(silent_log(), validate);
  TimeSeriesBatch batch(silent_log(), validate);
  json reference = TimeSeriesHelpers::get_empty_ts_batch(kTSBatchMessageId);

  for (const std::string& line : lines) {
    TSParseResult parsed = parse_ts_message(line, limits.message);
    if (!parsed.ok()) continue;
    json& message = parsed.message;
    const bool valid = helpers.is_valid_ts_data(message);
    if (valid && validate) {
      for (const json& tag : message[kTSBodyKey]) require(is_mergeable_ts_tag(tag));
    }
    // The sender adds only valid messages; the batch must cope with any.
    const json original = message;
    auto result = batch.try_add(message, limit);
    if (result == TimeSeriesBatch::AddResult::kFull) {
      require(message == original);
      check(batch, reference, limit);
      TimeSeriesBatch closed = batch.take();
      require(closed.dump() == reference.dump());
      require(batch.empty() && batch.size() == TimeSeriesBatch::kEmptySize);
      reference = TimeSeriesHelpers::get_empty_ts_batch(kTSBatchMessageId);
      result = batch.try_add(message, limit);
      require(result != TimeSeriesBatch::AddResult::kFull);
    }
    switch (result) {
      case TimeSeriesBatch::AddResult::kAdded:
        require(helpers.add_new_ts_data_to_batch(&reference, original));
        break;
      case TimeSeriesBatch::AddResult::kNotAdded:
        require(!valid);
        [[fallthrough]];
      default:
        require(message == original);
        break;
    }
    check(batch, reference, limit);
  }
  for (const json& tag : batch.value()[kTSBodyKey]) {
    const std::string single = make_single_tag_message(tag);
    require(
        single ==
        json({{kTSBodyKey, json::array({tag})}, {kTSMessageIdKey, kTSIndividualMessageId}}).dump());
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
