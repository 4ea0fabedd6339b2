/*
 * Merges a message into a plain JSON batch by searching the body from its start for each tag.
 * add_new_ts_data_to_batch() tries add_to_existing_ts_datapoints() first and appends the tag when
 * that returns false. Appended tags are at once part of the searched body, so two equal tags of
 * one message merge with each other as well.
 */
#include "testing/reference_merge.h"

#include <exception>

using nlohmann::json;

// Both envelopes are checked before anything changes. An exception later on gives false too, but
// tags added before it stay in the batch.
bool TimeSeriesReferenceMerge::add_new_ts_data_to_batch(json* batch, const json& message) const {
  try {
    const json* body = json_member(message, kTSBodyKey);
    if (body == nullptr || !body->is_array()) {
      vtlog::log_warn(log(), "Data is not valid Time Series format");
      return false;
    }
    if (batch == nullptr || !batch->is_object()) return false;
    const auto batch_body = batch->find(kTSBodyKey);
    if (batch_body == batch->end() || !batch_body->is_array()) return false;
    for (const json& tag : *body) {
      if (validates() && add_to_existing_ts_datapoints(&*batch_body, tag)) continue;
      batch_body->push_back(tag);
    }
    return true;
  } catch (const std::exception& e) {
    vtlog::log_error(log(), "Unable to add data to batch: %s", e.what());
    return false;
  }
}

bool TimeSeriesReferenceMerge::add_to_existing_ts_datapoints(json* batch_body,
                                                             const json& tag) const {
  try {
    if (batch_body == nullptr || !batch_body->is_array() || !is_mergeable_ts_tag(tag)) return false;
    for (json& batch_tag : *batch_body) {
      if (!is_mergeable_ts_tag(batch_tag) || !is_valid_dest_ts_node(batch_tag, tag)) continue;
      vtlog::log_debug(log(),
                       "Matching tag name and attributes found in current batch. Adding new "
                       "datapoints to matching element");
      const json& datapoints = tag[kTSDatapointsKey];
      // A match with null or empty datapoints changes nothing yet still returns true, so the tag
      // is not appended a second time. When the target holds null, push_back turns it into an
      // array.
      if (datapoints.is_array() && !datapoints.empty()) {
        json& target = batch_tag[kTSDatapointsKey];
        for (const json& datapoint : datapoints) target.push_back(datapoint);
      }
      return true;
    }
    return false;
  } catch (const std::exception& e) {
    vtlog::log_error(log(), "Unable to add data to batch: %s", e.what());
    return false;
  }
}

bool TimeSeriesReferenceMerge::is_valid_dest_ts_node(const json& batch_tag, const json& tag) {
  const json* batch_name = json_member(batch_tag, kTSNameKey);
  const json* name = json_member(tag, kTSNameKey);
  if (batch_name == nullptr || name == nullptr || *batch_name != *name) return false;
  const json* batch_attributes = json_member(batch_tag, kTSAttributesKey);
  const json* attributes = json_member(tag, kTSAttributesKey);
  if (batch_attributes == nullptr || attributes == nullptr) {
    // At least one pointer is null here, so they are equal exactly when neither tag has
    // attributes. Attributes of {} therefore do not match absent ones.
    return batch_attributes == attributes;
  }
  return *batch_attributes == *attributes;
}
