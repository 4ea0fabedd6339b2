#pragma once
// The reference form of the merge rules, for the tests and the fuzzer: it
// works on a plain JSON batch and scans its body for every tag. The sender
// uses TimeSeriesBatch (timeseries_batch.h), which applies the same rules
// through an index and keeps its size incrementally; the two must agree.
//
// With validation on, a tag that matches one already in the batch has its
// datapoints appended to the first such tag; with validation off, tags are
// appended as they come. Never throws; failures are logged on the owner's
// logger.

#include <nlohmann/json.hpp>

#include "timeseries_helpers.h"

class TimeSeriesReferenceMerge : public TimeSeriesHelpers {
 public:
  using TimeSeriesHelpers::TimeSeriesHelpers;

  // Adds the message's tags to `batch` (an envelope from get_empty_ts_batch):
  // with validation on, a tag that matches one already in the batch has its
  // datapoints appended to the first such tag; every other tag is appended to
  // the body. False, with nothing added, when the message has no body array
  // or `batch` is not an envelope. The message's own "messageId" is not kept.
  bool add_new_ts_data_to_batch(nlohmann::json* batch, const nlohmann::json& message) const;
  // Appends the tag's datapoints to the first matching tag of `batch_body`;
  // false when none matches (or the body is not an array).
  bool add_to_existing_ts_datapoints(nlohmann::json* batch_body, const nlohmann::json& tag) const;
  // The matching test: equal "name" values, and either neither tag has
  // "attributes" or both have equal ones (object equality, member order
  // irrelevant).
  static bool is_valid_dest_ts_node(const nlohmann::json& batch_tag, const nlohmann::json& tag);
};
