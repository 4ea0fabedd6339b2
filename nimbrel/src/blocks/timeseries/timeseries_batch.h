#pragma once
// The open batch of the time-series sender:
//
//   {"body":[<tag>,<tag>,...],"messageId":"nimbrel-batch"}
//
// Tags of accepted messages are merged in by the rules of TimeSeriesHelpers
// (datapoints of a tag matching one already in the batch are appended to
// that tag; other tags are appended to the body; with merging off every tag
// is appended), but without rescanning or re-dumping the batch:
// - the batch keeps each tag as its compact text; merged datapoints are
//   inserted into the text of the tag's "datapoints" array;
// - a tag to merge into is found through an index on "name" (together with
//   a hash of "attributes" that agrees with JSON equality); "attributes" are
//   compared by their compact texts, which for attributes without floating
//   point numbers is the same as comparing them as JSON values (==), and as
//   JSON values otherwise;
// - the size of the compact dump is kept incrementally, and always equals
//   dump().size(). An empty batch is 39 bytes; an appended tag adds its own
//   dump, plus one comma when the body was not empty; k datapoints merged
//   into a tag add their dumps and the commas between them, plus one comma
//   when the tag already had datapoints ("datapoints": [] or null before:
//   "[]" or "null" becomes the new array).
//
// A message comes in either as a JSON value (try_add, add) or as the tag
// texts TimeSeriesMessageReader took from the message text in one pass
// (try_add_tags). The cost of adding a message depends on the message only,
// never on the size of the batch. Not thread-safe: the owner guards it.

#include <vantrel/util/log_helpers.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The value of a tag's "datapoints", as its text shows it.
enum class TSDatapoints {
  kWhole,   // the tag's text is not split around its datapoints (head holds it all)
  kNull,    // null
  kEmpty,   // []
  kFilled,  // an array of one or more datapoints
};

// One tag of a message, as the batch takes it: its compact text, split
// around the value of "datapoints" (head, the value, tail), and what matching
// needs for a tag the merge may match. The views stay valid until the maker
// (the reader or the batch) takes the next message.
struct TSTagText {
  std::string_view head;  // from "{" through "datapoints": (the whole text when kWhole)
  TSDatapoints datapoints = TSDatapoints::kWhole;
  std::string_view items;  // kFilled: the datapoints' texts and the commas between them
  std::string_view tail;   // after the datapoints' value, through the closing "}"
  // A tag the merge may match and extend (see is_mergeable_ts_tag); never kWhole.
  bool mergeable = false;
  std::size_t key = 0;          // index key (ts_index_key)
  std::string_view name;        // the escaped name with its quotes, inside tail
  std::string_view attributes;  // the attributes' text inside head; empty when none
  // Set when the attributes must be compared as JSON values: they hold a
  // floating point number, which equals an integer of the same value.
  const nlohmann::json* attributes_value = nullptr;
};

// The hash on which attribute values equal as JSON values (==) agree. JSON
// equality holds across number representations (1 == 1.0), so every number
// hashes alike; text, booleans, keys and structure are hashed in full.
// Objects iterate in key order, so equal objects hash alike whatever the
// order of their source text. The pieces let a reader hash as it reads.
std::size_t ts_hash_combine(std::size_t seed, std::size_t value);
std::size_t ts_equality_hash(const nlohmann::json& value);
inline constexpr std::size_t kTSNumberHash = 4;
inline constexpr std::size_t kTSObjectHashSeed = 7;
std::size_t ts_bool_hash(bool value);
std::size_t ts_string_hash(std::string_view text);
// Index key of a mergeable tag: `name_hash` is ts_name_hash of its name
// (as text, unescaped), `attributes_hash` the equality hash of its
// attributes, or 0 when it has none.
std::size_t ts_name_hash(std::string_view name);
std::size_t ts_index_key(std::size_t name_hash, bool has_attributes, std::size_t attributes_hash);

// Appends compact dumps of JSON values to a text, as the library's dump()
// writes them (invalid UTF-8 replaced, so that it never throws on that).
// Making one allocates; writing allocates only when the text grows.
class CompactWriter {
 public:
  CompactWriter();
  ~CompactWriter();
  CompactWriter(const CompactWriter&) = delete;
  CompactWriter& operator=(const CompactWriter&) = delete;

  void write(const nlohmann::json& value, std::string& out);
  // Writes a text as a JSON string: quoted and escaped.
  void write_string(std::string_view text, std::string& out);
  // The length of the compact dump, without building it.
  std::size_t measure(const nlohmann::json& value);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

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
  // compact dump. The batch keeps copies: `message` is left as it was. On any
  // result but kAdded the batch is untouched. A message that passes
  // is_valid_ts_data under the same validation setting is always added,
  // found full or found too big.
  //
  // The sender's use: kFull -> take() the batch, then try_add again into the
  // fresh one (which cannot be kFull); kTooBig -> drop the message.
  AddResult try_add(nlohmann::json& message, std::size_t limit);
  // The same for the tags of a message read by TimeSeriesMessageReader.
  AddResult try_add_tags(const std::vector<TSTagText>& tags, std::size_t limit);
  // Adds the message's tags whatever the size. False (nothing added) when the
  // message has no "body" array.
  bool add(nlohmann::json&& message);

  // Size of the compact dump, in bytes.
  std::size_t size() const { return size_; }
  // No tag yet. A message with an empty body adds no tag and leaves the
  // batch empty.
  bool empty() const { return tags_.empty(); }
  // Number of tags in the body.
  std::size_t tag_count() const { return tags_.size(); }

  // The compact JSON text, members in key order ("body" first).
  std::string dump() const;
  // The batch as a JSON value, built from its text at each call (for tests).
  const nlohmann::json& value() const;

  // Empties the batch.
  void clear();
  // Hands over the current batch and leaves this one empty, so that the
  // caller can dump it after releasing its lock.
  TimeSeriesBatch take();

 private:
  // A tag of the body: its compact text and where its datapoints end.
  struct StoredTag {
    std::string text;
    std::size_t datapoints_end = 0;  // just past the datapoints' value
    TSDatapoints datapoints = TSDatapoints::kWhole;
  };
  // A tag of the body the merge may match. Its attributes come before its
  // datapoints in its text and its name after them, so their offsets hold
  // however many datapoints are inserted.
  struct IndexEntry {
    std::size_t tag = 0;  // position in tags_
    std::size_t attributes_at = 0;
    std::size_t attributes_length = 0;  // 0: no attributes
    std::size_t name_from_end = 0;      // the name starts this many bytes before the end
    std::size_t name_length = 0;
    std::unique_ptr<const nlohmann::json> attributes_value;  // see TSTagText
    std::uint64_t planned_in = 0;  // the plan that last merged datapoints into it
  };
  // What adding one message does, worked out before anything changes.
  enum class StepKind { kAppend, kAppendIndexed, kMergeExisting, kMergePending };
  struct Step {
    StepKind kind;
    std::size_t key;      // kAppendIndexed: the tag's index key
    std::size_t target;   // kMergeExisting: position in tags_
    std::size_t pending;  // kMergePending: the n-th indexed tag this message appends
  };
  struct PendingTag {
    const TSTagText* tag;
    TSDatapoints datapoints;  // as planned so far
  };
  // Where describe_tag() wrote a tag's pieces into dom_text_: offsets, with
  // the lengths of the pieces (see TSTagText).
  struct TagSpans {
    std::size_t head_at = 0, head_length = 0;
    std::size_t items_at = 0, items_length = 0;
    std::size_t tail_at = 0, tail_length = 0;
    std::size_t name_at = 0, name_length = 0;
    std::size_t attributes_at = 0, attributes_length = 0;
    TSDatapoints datapoints = TSDatapoints::kWhole;
    bool mergeable = false;
    std::size_t key = 0;
    const nlohmann::json* attributes_value = nullptr;
  };

  void reset();
  // Fills steps_ for the tags and returns the growth of the dump (negative
  // only for unvalidated tags: see merge_growth).
  std::int64_t plan(const std::vector<TSTagText>& tags, bool against_empty);
  void apply(const std::vector<TSTagText>& tags, std::int64_t growth);
  AddResult add_within(const std::vector<TSTagText>& tags, std::size_t limit);
  IndexEntry* find_indexed(const TSTagText& tag);
  std::size_t find_pending(const TSTagText& tag) const;
  bool matches(const IndexEntry& entry, const TSTagText& tag) const;
  void index_tag(const TSTagText& tag, std::size_t position);
  void merge_datapoints(StoredTag& target, const TSTagText& tag);
  // The tags of the message's body into dom_tags_; false when there is no
  // body array.
  bool describe(const nlohmann::json& message);
  void describe_tag(const nlohmann::json& tag, TagSpans& spans);
  std::size_t recount() const;
  CompactWriter& writer();

  const vtlog::LogHandle* log_;
  bool merge_tags_;
  std::vector<StoredTag> tags_;
  std::size_t size_;
  // Index key -> the indexed tags of the body with that key, in body order.
  std::unordered_map<std::size_t, std::vector<IndexEntry>> index_;

  // Scratch of plan() and apply(), kept to spare allocations.
  std::vector<Step> steps_;
  std::vector<PendingTag> pending_;
  // Index key -> positions in pending_; used for messages of many tags.
  std::unordered_map<std::size_t, std::vector<std::size_t>> pending_index_;
  bool pending_indexed_ = false;
  std::uint64_t plan_count_ = 0;
  std::vector<std::size_t> appended_;
  // Scratch of describe(): the texts of a JSON message's tags.
  std::string dom_text_;
  std::vector<TagSpans> dom_spans_;
  std::vector<TSTagText> dom_tags_;
  std::unique_ptr<CompactWriter> writer_;  // made on first use
  mutable nlohmann::json value_;
};

// The compact text of {"body":[tag],"messageId":"nimbrel-individual"}: a tag
// sent on its own after the service rejected its batch.
std::string make_single_tag_message(const nlohmann::json& tag);

// Length of the compact dump of `value` (invalid UTF-8 counted as replaced),
// measured without building the text.
std::size_t compact_json_size(const nlohmann::json& value);
