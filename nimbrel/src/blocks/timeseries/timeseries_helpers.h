#pragma once
// The time-series message format: the rules by which a message is judged
// valid, and which tags of accepted messages may be merged into a batch.
//
//   {"body": [{"name": "t",                      text, at most 256 bytes
//              "datapoints": [[ts, measure], ...],  array or null
//              "attributes": {"k": "v"}}, ...],     optional object, no null values
//    "messageId": "id"}                          text or integer
//
// A datapoint is [timestamp, measure] or [timestamp, measure, quality]: the
// timestamp a non-negative integer (read as signed 64-bit), the measure any
// value but an array or an object, the quality an integer from 0 to 3.
//
// With validation off, a message only needs a "body" array, and tags are
// appended to a batch as they come, never merged.
//
// Every member is safe to call with any JSON value: none throws, and every
// rejection is logged at debug level on the owner's logger.
//
// The sender merges through TimeSeriesBatch (timeseries_batch.h); the tests
// hold it against the plain reference merge (testing/reference_merge.h).

#include <vantrel/util/log_helpers.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

inline constexpr const char* kTSMessageIdKey = "messageId";
inline constexpr const char* kTSBodyKey = "body";
inline constexpr const char* kTSNameKey = "name";
inline constexpr const char* kTSDatapointsKey = "datapoints";
inline constexpr const char* kTSAttributesKey = "attributes";
// Longest tag name, in bytes.
inline constexpr std::size_t kMaxTagNameSize = 256;

// "messageId" of a batch the sender uploads, and of a tag sent on its own
// after the service rejected its batch.
inline constexpr const char* kTSBatchMessageId = "nimbrel-batch";
inline constexpr const char* kTSIndividualMessageId = "nimbrel-individual";

// The member `key` of `value`, or null when `value` is not an object or has
// no such member. Never throws and never inserts.
const nlohmann::json* json_member(const nlohmann::json& value, const char* key);

// A tag that the merge may match and extend: an object whose "name" is a
// text, whose "datapoints" is an array or null and whose "attributes", when
// present, is an object. Every tag of a validated message is one; any other
// tag is only ever appended.
bool is_mergeable_ts_tag(const nlohmann::json& tag);

class TimeSeriesHelpers {
 public:
  // `log` is the owner's logger handle; it must outlive this object.
  TimeSeriesHelpers(const vtlog::LogHandle& log, bool validate);

  void set_validate(bool validate);

  // {"body": [], "messageId": message_id}.
  static nlohmann::json get_empty_ts_batch(const std::string& message_id);

  // The "body" of the message text, or the JSON number 0 when the text is not
  // JSON (logged at debug "Data is not valid JSON"), is nested too deeply, or
  // has no "body". Callers treat a result equal to 0 as no body.
  nlohmann::json get_ts_body(const std::string& text) const;
  // A copy of the message's "body", or the JSON number 0 when the message is
  // not an object holding "body".
  static nlohmann::json get_ts_body_from_json(const nlohmann::json& message);

  // The message test: an object with a "body" array; with validation on, also
  // a "messageId" (text or integer) and every tag valid. Copies nothing.
  bool is_valid_ts_data(const nlohmann::json& message) const;

  // The single tests behind is_valid_ts_data.
  bool is_valid_ts_body_element(const nlohmann::json& tag) const;
  bool has_valid_ts_name(const nlohmann::json& tag) const;
  bool has_valid_ts_datapoints(const nlohmann::json& tag) const;
  bool is_valid_ts_datapoint(const nlohmann::json& datapoint) const;
  bool has_valid_ts_attributes(const nlohmann::json& tag) const;

 protected:
  const vtlog::LogHandle& log() const { return log_; }
  bool validates() const { return validate_; }

 private:
  const vtlog::LogHandle& log_;
  bool validate_;
};
