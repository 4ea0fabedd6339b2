#pragma once
// The open batch of the time-series sender:
//
//   {"body":[<tag>,<tag>,...],"messageId":"nimbrel-batch"}
//
// Tags of accepted messages are merged in by the rules of TimeSeriesHelpers
// (datapoints of a tag matching one already in the batch are appended to
// that tag; other tags are appended to the body; with merging off every tag
// is appended), but without rescanning or re-dumping the batch:
// - a tag to merge into is found through an index on "name" (together with
//   a hash of "attributes" that agrees with JSON equality), and its
//   "attributes" are compared as JSON values (==);
// - the size of the compact dump is kept incrementally, and always equals
//   dump().size(). An empty batch is 39 bytes; an appended tag adds its own
//   dump, plus one comma when the body was not empty; k datapoints merged
//   into a tag add their dumps and the commas between them, plus one comma
//   when the tag already had datapoints ("datapoints": [] or null before:
//   "[]" or "null" becomes the new array).
//
// The cost of adding a message depends on the message only, never on the
// size of the batch. Not thread-safe: the owner guards it.

#include <vantrel/util/log_helpers.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// Measures compact dumps without building them (timeseries_batch.cpp).
class CompactSizer;

class TimeSeriesBatch {
 public:
  // Size of the compact dump of an empty batch.
  static constexpr std::size_t kEmptySize = 39;

  enum class AddResult {
    kAdded,     // the message's tags are in the batch
    kFull,      // the message would take the batch past the limit; nothing changed
    kTooBig,    // the message would take even an empty batch past the limit; nothing changed
    kNotAdded,  // the message has no "body" array; nothing changed
  };

  // `merge_tags`: merge matching tags (the sender's validation setting; merging
  // relies on validated tags). `log` must outlive the batch.
  TimeSeriesBatch(const vtlog::LogHandle& log, bool merge_tags);
  TimeSeriesBatch(TimeSeriesBatch&& other) noexcept;
  TimeSeriesBatch& operator=(TimeSeriesBatch&& other) noexcept;
  TimeSeriesBatch(const TimeSeriesBatch&) = delete;
  TimeSeriesBatch& operator=(const TimeSeriesBatch&) = delete;
  ~TimeSeriesBatch();

  // Adds the message's tags when the batch then stays within `limit` bytes of
  // compact dump. On kAdded the tags have been moved out of `message`, which
  // is left valid but unspecified; on any other result `message` and the batch
  // are untouched. A message that passes is_valid_ts_data under the same
  // validation setting is always added, found full or found too big.
  //
  // The sender's use: kFull -> take() the batch, then try_add again into the
  // fresh one (which cannot be kFull); kTooBig -> drop the message.
  AddResult try_add(nlohmann::json& message, std::size_t limit);
  // Adds the message's tags whatever the size. False (nothing added) when the
  // message has no "body" array.
  bool add(nlohmann::json&& message);

  // Size of the compact dump, in bytes.
  std::size_t size() const { return size_; }
  // No tag yet. A message with an empty body adds no tag and leaves the
  // batch empty.
  bool empty() const;
  // Number of tags in the body.
  std::size_t tag_count() const;

  // The compact JSON text, members in key order ("body" first).
  std::string dump() const;
  // The batch as a JSON value.
  const nlohmann::json& value() const { return batch_; }

  // Empties the batch.
  void clear();
  // Hands over the current batch and leaves this one empty, so that the
  // caller can dump it after releasing its lock.
  TimeSeriesBatch take();

 private:
  // Where a tag of the body keeps what matching and merging need. The JSON
  // library keeps object members in nodes of their own, so these pointers stay
  // valid while the tag is in the body, however the body grows.
  struct TagRef {
    const std::string* name;
    nlohmann::json* datapoints;
    const nlohmann::json* attributes;  // null when the tag has none
  };
  struct IndexEntry {
    TagRef ref;
    std::uint64_t planned_in = 0;  // the plan that last merged datapoints into it
  };
  // What adding one message does, worked out before anything changes.
  enum class StepKind { kAppend, kAppendIndexed, kMergeExisting, kMergePending };
  struct Step {
    StepKind kind;
    std::size_t key;      // kAppendIndexed: the tag's index key
    TagRef existing;      // kMergeExisting
    std::size_t pending;  // kMergePending: the n-th indexed tag this message appends
  };
  enum class DatapointsState { kNull, kEmpty, kFilled };
  struct PendingTag {
    const nlohmann::json* tag;
    std::size_t key;
    DatapointsState state;
  };

  void reset();
  // Fills steps_ for the message body and returns the growth of the dump
  // (negative only for unvalidated tags: see merge_growth).
  std::int64_t plan(const nlohmann::json& body, bool against_empty);
  void apply(nlohmann::json& body, std::int64_t growth);
  IndexEntry* find_indexed(std::size_t key, const nlohmann::json& tag);
  std::size_t find_pending(std::size_t key, const nlohmann::json& tag) const;
  void index_tag(std::size_t key, nlohmann::json& tag);
  void merge_datapoints(nlohmann::json* target, nlohmann::json& tag);
  std::size_t measure(const nlohmann::json& value);

  const vtlog::LogHandle* log_;
  bool merge_tags_;
  nlohmann::json batch_;
  nlohmann::json* body_;  // the "body" array inside batch_
  std::size_t size_;
  // Index key (hash of "name" and "attributes") -> the indexed tags of the
  // body with that key, in body order.
  std::unordered_map<std::size_t, std::vector<IndexEntry>> index_;

  // Scratch of plan(), kept to spare allocations.
  std::vector<Step> steps_;
  std::vector<PendingTag> pending_;
  // Index key -> positions in pending_; used for messages of many tags.
  std::unordered_map<std::size_t, std::vector<std::size_t>> pending_index_;
  bool pending_indexed_ = false;
  std::uint64_t plan_count_ = 0;
  std::unique_ptr<CompactSizer> sizer_;  // made on first use
};

// The compact text of {"body":[tag],"messageId":"nimbrel-individual"}: a tag
// sent on its own after the service rejected its batch.
std::string make_single_tag_message(const nlohmann::json& tag);

// Length of the compact dump of `value` (invalid UTF-8 counted as replaced),
// measured without building the text.
std::size_t compact_json_size(const nlohmann::json& value);
