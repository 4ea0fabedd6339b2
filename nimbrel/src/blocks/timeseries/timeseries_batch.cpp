/*
 * Keeps a batch as the JSON texts of its tags together with the exact size of its dump, so a limit
 * can be checked without writing the batch out. Messages arrive as ready tag texts or as JSON
 * values, which describe() turns into the same form. add_within() then has plan() work out the
 * growth and one step per tag, and apply() carries the steps out if the result fits. `index_`
 * finds stored tags by name and attributes, and `pending_` does so for earlier tags of the same
 * message. take() hands the filled batch over and leaves this one empty.
 */
#include "timeseries_batch.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <string_view>
#include <utility>

#include "timeseries_helpers.h"

using nlohmann::json;

namespace {

// Counts the bytes a serializer writes, and keeps none of them.
class CountingOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char) override { ++count; }
  void write_characters(const char*, std::size_t length) override { count += length; }

  std::size_t count = 0;
};

// Appends what a serializer writes to the text it is pointed at.
class AppendingOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char c) override { target->push_back(c); }
  void write_characters(const char* text, std::size_t length) override {
    target->append(text, length);
  }

  std::string* target = nullptr;
};

// The compact dump as the batch writes it: invalid UTF-8 replaced, so that the
// dump never throws. Text the parser accepted is valid UTF-8, for which this
// is byte for byte the library's plain dump().
constexpr auto kErrorHandler = json::error_handler_t::replace;

// Null means "not an object" or "no such key"; a key whose value is JSON null gives a valid
// pointer.
const json* member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Whether attributes compare as JSON values only: a floating point number
// equals an integer of the same value (and -0.0 equals 0.0) though their
// texts differ, and text the strict dump refuses (invalid UTF-8) is written
// replaced. Without either, equal texts and equal values go together.
bool compares_as_value(const json& value) {
  switch (value.type()) {
    case json::value_t::number_float:
      return true;
    case json::value_t::string: {
      // The dump is run for its exception alone: the strict error handler throws on invalid UTF-8,
      // which `kErrorHandler` would hide by replacing it.
      try {
        (void)value.dump();
        return false;
      } catch (const json::type_error&) {
        return true;
      }
    }
    case json::value_t::array:
    case json::value_t::object:
      // One such element at any depth is enough: {"a":[1.0]} and {"a":[1]} are equal values with
      // different texts.
      for (const json& element : value) {
        if (compares_as_value(element)) return true;
      }
      return false;
    default:
      return false;
  }
}

// `items` is the text between the brackets, so "1,2" counts 3 + 2 = 5 bytes for "[1,2]". The
// default covers tags whose whole text is in `head`.
std::size_t datapoints_text_size(const TSTagText& tag) {
  switch (tag.datapoints) {
    case TSDatapoints::kNull:
      return 4;
    case TSDatapoints::kEmpty:
      return 2;
    case TSDatapoints::kFilled:
      return tag.items.size() + 2;
    default:
      return 0;
  }
}

// Has to agree byte for byte with what apply() writes for an appended tag, or `size_` drifts away
// from the length of the dump.
std::size_t tag_text_size(const TSTagText& tag) {
  return tag.head.size() + datapoints_text_size(tag) + tag.tail.size();
}

// The attributes of a tag, as text and (when they compare only as values) as
// a JSON value.
struct AttributesRef {
  std::string_view text;  // empty: no attributes
  const json* value;
};

// No attributes match only no attributes; {} has the text "{}" and so differs from none. Two plain
// texts are compared directly. If either side carries a value, the other is parsed when needed, so
// {"x":1} matches {"x":1.0}.
bool same_attributes(AttributesRef a, AttributesRef b) {
  if (a.text.empty() || b.text.empty()) return a.text.empty() == b.text.empty();
  if (a.value == nullptr && b.value == nullptr) return a.text == b.text;
  // Texts of the batch's own writing: they parse back to the values they were
  // written from, as far as == can tell.
  const json parsed_a = a.value == nullptr ? json::parse(a.text) : json();
  const json parsed_b = b.value == nullptr ? json::parse(b.text) : json();
  return (a.value != nullptr ? *a.value : parsed_a) == (b.value != nullptr ? *b.value : parsed_b);
}

// Growth of the dump when datapoints whose array dumps to `array_size` bytes
// (at least one datapoint) are appended to a tag's datapoints that are
//   filled: the items go in, with one comma before each;
//   empty:  "[]" becomes the new array;
//   null:   "null" becomes the new array (shorter than "[1]", so the growth
//           of merging unvalidated tags can be negative).
std::int64_t merge_growth(std::size_t array_size, bool filled, bool was_null) {
  // Merging "[3,4]" (5 bytes) into "[1,2]" gives "[1,2,3,4]", which is 4 bytes longer. "[1]" in
  // place of "null" gives 3 - 4 = -1, hence the signed type.
  const auto size = static_cast<std::int64_t>(array_size);
  if (filled) return size - 1;  // items and the commas between them (size - 2), one comma more
  return was_null ? size - 4 : size - 2;
}

// A dump's size after it grows by `growth` bytes; a dump never shrinks below
// the envelope, so the result is never negative.
std::size_t size_after(std::size_t size, std::int64_t growth) {
  return static_cast<std::size_t>(static_cast<std::int64_t>(size) + growth);
}

// Messages with more tags than this find matches among their own earlier
// tags through a hash table rather than a scan.
constexpr std::size_t kPendingScanLimit = 16;

}  // namespace

// The result depends on the order of the calls, so callers must feed the parts of equal values in
// the same order.
std::size_t ts_hash_combine(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::size_t ts_bool_hash(bool value) { return value ? 3 : 2; }

std::size_t ts_string_hash(std::string_view text) {
  return ts_hash_combine(5, std::hash<std::string_view>{}(text));
}

// Values that compare equal must hash equal, or a matching tag would land in another bucket and
// not be found. All numbers therefore share one hash, as 1 == 1.0. Collisions cost just a
// comparison, because a match is confirmed on the name and attributes themselves.
std::size_t ts_equality_hash(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return 1;
    case json::value_t::boolean:
      return ts_bool_hash(value.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return kTSNumberHash;
    case json::value_t::string:
      return ts_string_hash(value.get_ref<const std::string&>());
    case json::value_t::array: {
      std::size_t seed = 6;
      for (const json& element : value) seed = ts_hash_combine(seed, ts_equality_hash(element));
      return seed;
    }
    case json::value_t::object: {
      // The library iterates an object in key order, so {"a":1,"b":2} and {"b":2,"a":1} hash
      // alike.
      std::size_t seed = kTSObjectHashSeed;
      for (auto it = value.begin(); it != value.end(); ++it) {
        seed = ts_hash_combine(seed, std::hash<std::string_view>{}(it.key()));
        seed = ts_hash_combine(seed, ts_equality_hash(it.value()));
      }
      return seed;
    }
    default:
      return 8;
  }
}

std::size_t ts_name_hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

// A ready tag text must carry a key built by these same functions; with any other key its stored
// counterpart is not found and the tag is appended as a second one.
std::size_t ts_index_key(std::size_t name_hash, bool has_attributes, std::size_t attributes_hash) {
  return ts_hash_combine(name_hash, has_attributes ? attributes_hash : 0);
}

// A serializer kept for writing and measuring: making one allocates, using it
// does not (beyond the growth of the text written to).
class CompactWriter::Impl {
 public:
  Impl()
      : appending_(std::make_shared<AppendingOutput>()),
        counting_(std::make_shared<CountingOutput>()),
        writer_(appending_, ' ', kErrorHandler),
        sizer_(counting_, ' ', kErrorHandler),
        string_(json::string_t()) {}

  // The target is set on each call, because the string of the previous call may no longer exist.
  void write(const json& value, std::string& out) {
    appending_->target = &out;
    writer_.dump(value, false, false, 0);
  }
  // Goes through a kept JSON string so that the serializer adds the quotes and escapes; its buffer
  // is reused from key to key.
  void write_string(std::string_view text, std::string& out) {
    string_.get_ref<json::string_t&>().assign(text.data(), text.size());
    write(string_, out);
  }
  std::size_t measure(const json& value) {
    counting_->count = 0;
    sizer_.dump(value, false, false, 0);
    return counting_->count;
  }

 private:
  // Members are initialized in the order of their declaration, so the outputs must stay above the
  // serializers that are built from them.
  std::shared_ptr<AppendingOutput> appending_;
  std::shared_ptr<CountingOutput> counting_;
  nlohmann::detail::serializer<json> writer_;
  nlohmann::detail::serializer<json> sizer_;
  json string_;  // holds the text write_string writes
};

CompactWriter::CompactWriter() : impl_(std::make_unique<Impl>()) {}
CompactWriter::~CompactWriter() = default;
void CompactWriter::write(const json& value, std::string& out) { impl_->write(value, out); }
void CompactWriter::write_string(std::string_view text, std::string& out) {
  impl_->write_string(text, out);
}
std::size_t CompactWriter::measure(const json& value) { return impl_->measure(value); }

// Builds a whole writer for one measurement. Code that measures often should keep a CompactWriter.
std::size_t compact_json_size(const json& value) { return CompactWriter().measure(value); }

// "body" stands before "messageId" because the library dumps keys in sorted order. The id is
// copied in without escaping, so it must hold no character that JSON escapes.
std::string make_single_tag_message(const json& tag) {
  std::string text = "{\"body\":[";
  text += tag.dump(-1, ' ', false, kErrorHandler);
  text += "],\"messageId\":\"";
  text += kTSIndividualMessageId;
  text += "\"}";
  return text;
}

// Keeps the address of the log handle, not a copy: the handle must outlive this batch and the
// batches that take() returns.
TimeSeriesBatch::TimeSeriesBatch(const vtlog::LogHandle& log, bool merge_tags)
    : log_(&log), merge_tags_(merge_tags), size_(kEmptySize) {}

TimeSeriesBatch::TimeSeriesBatch(TimeSeriesBatch&& other) noexcept = default;
TimeSeriesBatch& TimeSeriesBatch::operator=(TimeSeriesBatch&& other) noexcept = default;
TimeSeriesBatch::~TimeSeriesBatch() = default;

void TimeSeriesBatch::reset() {
  tags_.clear();
  size_ = kEmptySize;
  index_.clear();
}

void TimeSeriesBatch::clear() { reset(); }

// The tag texts move by swap and are not copied. The index stays behind and is cleared, so the
// returned batch is meant for dumping: tags added to it would not merge with those it already
// holds.
TimeSeriesBatch TimeSeriesBatch::take() {
  TimeSeriesBatch closed(*log_, merge_tags_);
  closed.tags_.swap(tags_);
  closed.size_ = size_;
  reset();
  return closed;
}

// The text is `size_` bytes long. Even a batch without tags writes its envelope, so an empty
// result means that writing failed.
std::string TimeSeriesBatch::dump() const {
  static constexpr std::string_view kOpen = "{\"body\":[";
  static constexpr std::string_view kClose = "],\"messageId\":\"";
  std::string text;
  try {
    text.reserve(size_);
    text.append(kOpen);
    for (std::size_t i = 0; i < tags_.size(); ++i) {
      if (i > 0) text.push_back(',');
      text.append(tags_[i].text);
    }
    text.append(kClose);
    text.append(kTSBatchMessageId);
    text.append("\"}");
  } catch (const std::exception& e) {
    vtlog::log_error(*log_, "Unable to write batch: %s", e.what());
    text.clear();
  }
  return text;
}

// Parses the whole dump on each call. The reference shows the batch as it was then, and the next
// call overwrites it. Although const, this writes `value_`, so concurrent calls need a lock. It
// throws when dump() has failed, since empty text is not JSON.
const json& TimeSeriesBatch::value() const {
  value_ = json::parse(dump());
  return value_;
}

// Made on first use, so a batch that is fed ready tag texts does not pay for a serializer.
CompactWriter& TimeSeriesBatch::writer() {
  if (!writer_) writer_ = std::make_unique<CompactWriter>();
  return *writer_;
}

// Tags of 20 and 30 bytes give kEmptySize + 20 + 30 + 1, the last being the comma between them.
std::size_t TimeSeriesBatch::recount() const {
  std::size_t size = kEmptySize;
  for (const StoredTag& tag : tags_) size += tag.text.size();
  return tags_.empty() ? size : size + tags_.size() - 1;
}

// ---- matching ---------------------------------------------------------------

bool TimeSeriesBatch::matches(const IndexEntry& entry, const TSTagText& tag) const {
  // Merging changes the length of the text in its middle. Attributes lie before the datapoints and
  // keep their offset from the start; the name lies after them and keeps its distance from the
  // end. In {"datapoints":[1],"name":"a"} the name starts 4 bytes from the end, and still does
  // once the array is [1,2].
  const std::string_view text = tags_[entry.tag].text;
  const std::string_view name = text.substr(text.size() - entry.name_from_end, entry.name_length);
  if (name != tag.name) return false;
  const AttributesRef attributes{text.substr(entry.attributes_at, entry.attributes_length),
                                 entry.attributes_value.get()};
  return same_attributes(attributes, {tag.attributes, tag.attributes_value});
}

TimeSeriesBatch::IndexEntry* TimeSeriesBatch::find_indexed(const TSTagText& tag) {
  const auto found = index_.find(tag.key);
  if (found == index_.end()) return nullptr;
  // A bucket lists its tags in the order they were appended, so the first match is the earliest
  // tag of the batch. The returned pointer holds until index_tag() adds to the index.
  for (IndexEntry& entry : found->second) {
    if (matches(entry, tag)) return &entry;
  }
  return nullptr;
}

// Finds an earlier tag of the message being planned; `pending_.size()` stands for no match.
std::size_t TimeSeriesBatch::find_pending(const TSTagText& tag) const {
  const auto matches_pending = [&](std::size_t i) {
    const TSTagText& candidate = *pending_[i].tag;
    return candidate.key == tag.key && candidate.name == tag.name &&
           same_attributes({candidate.attributes, candidate.attributes_value},
                           {tag.attributes, tag.attributes_value});
  };
  if (!pending_indexed_) {
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (matches_pending(i)) return i;
    }
    return pending_.size();
  }
  const auto found = pending_index_.find(tag.key);
  if (found != pending_index_.end()) {
    for (const std::size_t i : found->second) {
      if (matches_pending(i)) return i;
    }
  }
  return pending_.size();
}

// ---- planning and applying ---------------------------------------------------

std::int64_t TimeSeriesBatch::plan(const std::vector<TSTagText>& tags, bool against_empty) {
  // A new number makes the `planned_in` marks of earlier plans stale at once, without a walk over
  // the index to reset them.
  ++plan_count_;
  steps_.clear();
  pending_.clear();
  pending_index_.clear();
  pending_indexed_ = tags.size() > kPendingScanLimit;
  std::int64_t growth = 0;
  // Tells whether the next appended tag needs a comma before it: the first tag of an empty body
  // does not.
  bool body_filled = !against_empty && !tags_.empty();

  for (const TSTagText& tag : tags) {
    const bool mergeable = merge_tags_ && tag.mergeable;
    if (mergeable) {
      // With `against_empty` the stored tags are ignored, which gives the growth the message would
      // cause in a fresh batch.
      IndexEntry* existing = against_empty ? nullptr : find_indexed(tag);
      const std::size_t pending = existing ? pending_.size() : find_pending(tag);
      if (existing != nullptr) {
        steps_.push_back({StepKind::kMergeExisting, tag.key, existing->tag, 0});
        if (tag.datapoints == TSDatapoints::kFilled) {
          const TSDatapoints target = tags_[existing->tag].datapoints;
          // The stored tag is not changed until apply(), so the mark tells that this message has
          // already filled it. With null stored and [1] and [2] arriving, the growths are 3 - 4 =
          // -1 and 3 - 1 = 2: together 1, the step from "null" to "[1,2]".
          const bool filled =
              existing->planned_in == plan_count_ || target == TSDatapoints::kFilled;
          growth += merge_growth(tag.items.size() + 2, filled, target == TSDatapoints::kNull);
          existing->planned_in = plan_count_;
        }
        continue;
      }
      if (pending < pending_.size()) {
        steps_.push_back({StepKind::kMergePending, tag.key, 0, pending});
        if (tag.datapoints == TSDatapoints::kFilled) {
          PendingTag& target = pending_[pending];
          growth += merge_growth(tag.items.size() + 2, target.datapoints == TSDatapoints::kFilled,
                                 target.datapoints == TSDatapoints::kNull);
          // Later tags of the message must see this one as filled, or they would be counted as
          // replacing "[]" or "null" again.
          target.datapoints = TSDatapoints::kFilled;
        }
        continue;
      }
    }
    growth += static_cast<std::int64_t>(tag_text_size(tag)) + (body_filled ? 1 : 0);
    body_filled = true;
    if (mergeable) {
      // Taken before the push_back below, the size is the position the new entry is about to get.
      if (pending_indexed_) pending_index_[tag.key].push_back(pending_.size());
      // Keeps a pointer into `tags`, so the caller's vector must not change while the plan is in
      // use.
      pending_.push_back({&tag, tag.datapoints});
      steps_.push_back({StepKind::kAppendIndexed, tag.key, 0, 0});
    } else {
      steps_.push_back({StepKind::kAppend, 0, 0, 0});
    }
  }
  return growth;
}

void TimeSeriesBatch::merge_datapoints(StoredTag& target, const TSTagText& tag) {
  vtlog::log_debug(*log_,
                   "Matching tag name and attributes found in current batch. Adding new "
                   "datapoints to matching element");
  // A matching tag without datapoints is absorbed here and leaves no trace in the batch; plan()
  // counts no growth for it either.
  if (tag.datapoints != TSDatapoints::kFilled) return;
  std::string& text = target.text;
  // Room first: the inserts below then cannot fail half way.
  text.reserve(text.size() + tag.items.size() + 2);
  // The offset just past the closing bracket or past "null". Each case below must move it by
  // exactly the bytes it adds, as the next merge inserts relative to it.
  const std::size_t end = target.datapoints_end;
  switch (target.datapoints) {
    case TSDatapoints::kFilled:  // [a] -> [a,b]
      // The comma goes in front of "]" and pushes the bracket to `end`, where the items are then
      // inserted: "[1]" becomes "[1,]" and then "[1,2]".
      text.insert(end - 1, 1, ',');
      text.insert(end, tag.items.data(), tag.items.size());
      target.datapoints_end = end + 1 + tag.items.size();
      break;
    case TSDatapoints::kEmpty:  // [] -> [b]
      text.insert(end - 1, tag.items.data(), tag.items.size());
      target.datapoints_end = end + tag.items.size();
      break;
    default:  // null -> [b]
      // With "null" at 10 to 13, `end` is 14. "[]" then takes 10 and 11, the items go in at 11,
      // and the new end is 12 plus their length.
      text.replace(end - 4, 4, "[]");
      text.insert(end - 3, tag.items.data(), tag.items.size());
      target.datapoints_end = end - 2 + tag.items.size();
      break;
  }
  target.datapoints = TSDatapoints::kFilled;
}

// Turns views into offsets by pointer difference, so the attributes must lie inside `tag.head` and
// the name inside `tag.tail`. The offsets hold for the stored text because it begins with that
// head and ends with that tail.
void TimeSeriesBatch::index_tag(const TSTagText& tag, std::size_t position) {
  IndexEntry entry;
  entry.tag = position;
  if (!tag.attributes.empty()) {
    entry.attributes_at = static_cast<std::size_t>(tag.attributes.data() - tag.head.data());
    entry.attributes_length = tag.attributes.size();
  }
  entry.name_from_end =
      static_cast<std::size_t>(tag.tail.data() + tag.tail.size() - tag.name.data());
  entry.name_length = tag.name.size();
  if (tag.attributes_value != nullptr) {
    // Copied, because the value belongs to the message and the index outlives it.
    entry.attributes_value = std::make_unique<const json>(*tag.attributes_value);
  }
  index_[tag.key].push_back(std::move(entry));
}

void TimeSeriesBatch::apply(const std::vector<TSTagText>& tags, std::int64_t growth) {
  // Must follow plan() for the same tags with `against_empty` false: `steps_` runs parallel to
  // `tags`, and the indexes of stored tags come from that plan.
  appended_.clear();
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    const Step& step = steps_[i];
    const TSTagText& tag = tags[i];
    switch (step.kind) {
      case StepKind::kAppend:
      case StepKind::kAppendIndexed: {
        StoredTag stored;
        stored.text.reserve(tag_text_size(tag));
        stored.text.append(tag.head);
        switch (tag.datapoints) {
          case TSDatapoints::kNull:
            stored.text.append("null");
            break;
          case TSDatapoints::kEmpty:
            stored.text.append("[]");
            break;
          case TSDatapoints::kFilled:
            stored.text.push_back('[');
            stored.text.append(tag.items);
            stored.text.push_back(']');
            break;
          default:
            break;
        }
        // Noted before the tail is added, while the end of the text is still the end of the
        // datapoints.
        stored.datapoints_end = stored.text.size();
        stored.datapoints = tag.datapoints;
        stored.text.append(tag.tail);
        tags_.push_back(std::move(stored));
        if (step.kind == StepKind::kAppendIndexed) {
          // Filled in the same order as `pending_`, so a pending number leads to a place in
          // `tags_`. If a batch of 3 tags gets an unmergeable tag and then B twice, B is stored at
          // 4, `appended_[0]` is 4, and the second B merges into `tags_[4]`.
          appended_.push_back(tags_.size() - 1);
          index_tag(tag, tags_.size() - 1);
        }
        break;
      }
      case StepKind::kMergeExisting:
        merge_datapoints(tags_[step.target], tag);
        break;
      case StepKind::kMergePending:
        merge_datapoints(tags_[appended_[step.pending]], tag);
        break;
    }
  }
  size_ = size_after(size_, growth);
}

TimeSeriesBatch::AddResult TimeSeriesBatch::add_within(const std::vector<TSTagText>& tags,
                                                       std::size_t limit) {
  try {
    const std::int64_t growth = plan(tags, false);
    // The limit is inclusive: a dump of exactly `limit` bytes is accepted.
    if (size_after(size_, growth) <= limit) {
      apply(tags, growth);
      return AddResult::kAdded;
    }
    if (empty()) return AddResult::kTooBig;
    // Separates a message that fits once this batch is closed (kFull) from one that no batch under
    // this limit can hold (kTooBig). At 900 of 1000 bytes, a growth of 200 is kFull if the message
    // fits alone. This second plan replaces the steps of the first, so nothing may be applied
    // after it.
    const std::int64_t growth_when_empty = plan(tags, true);
    return size_after(kEmptySize, growth_when_empty) > limit ? AddResult::kTooBig
                                                             : AddResult::kFull;
  } catch (const std::exception& e) {
    // Only an allocation failure gets here; the batch may hold part of the
    // message, so it is measured again to keep its size exact.
    vtlog::log_error(*log_, "Unable to add data to batch: %s", e.what());
    size_ = recount();
    return AddResult::kNotAdded;
  }
}

// The views need to stay valid during the call alone, since apply() copies the texts into the
// batch.
TimeSeriesBatch::AddResult TimeSeriesBatch::try_add_tags(const std::vector<TSTagText>& tags,
                                                         std::size_t limit) {
  return add_within(tags, limit);
}

// The tags that describe() builds may point at attribute values inside `message`, so it must stay
// unchanged until add_within() returns. A message without a body array gives kNotAdded.
TimeSeriesBatch::AddResult TimeSeriesBatch::try_add(json& message, std::size_t limit) {
  try {
    if (!describe(message)) return AddResult::kNotAdded;
  } catch (const std::exception& e) {
    vtlog::log_error(*log_, "Unable to add data to batch: %s", e.what());
    return AddResult::kNotAdded;
  }
  return add_within(dom_tags_, limit);
}

bool TimeSeriesBatch::add(json&& message) {
  // The largest size_t stands for no limit, so size is no reason for a refusal here.
  return try_add(message, static_cast<std::size_t>(-1)) == AddResult::kAdded;
}

// ---- messages given as JSON values -------------------------------------------

void TimeSeriesBatch::describe_tag(const json& tag, TagSpans& spans) {
  std::string& out = dom_text_;
  spans.head_at = out.size();
  spans.mergeable = merge_tags_ && is_mergeable_ts_tag(tag);
  // A tag that cannot merge is written whole into the head, and its other spans stay at their
  // defaults. It gets no key, as it is not indexed.
  if (!spans.mergeable) {
    writer().write(tag, out);
    spans.head_length = out.size() - spans.head_at;
    return;
  }
  // Members in key order, as the dump writes them; the text is split around
  // the value of "datapoints".
  out.push_back('{');
  bool first = true;
  for (auto it = tag.begin(); it != tag.end(); ++it) {
    if (!first) out.push_back(',');
    first = false;
    writer().write_string(it.key(), out);
    out.push_back(':');
    const json& value = it.value();
    const std::size_t value_at = out.size();
    if (it.key() == kTSDatapointsKey) {
      spans.head_length = value_at - spans.head_at;
      if (value.is_null()) {
        spans.datapoints = TSDatapoints::kNull;
        out.append("null");
      } else if (value.empty()) {
        spans.datapoints = TSDatapoints::kEmpty;
        out.append("[]");
      } else {
        spans.datapoints = TSDatapoints::kFilled;
        writer().write(value, out);
        // Leaves out the brackets: for "[1,2]" written at 50, the items start at 51 and are 5 - 2
        // = 3 bytes long.
        spans.items_at = value_at + 1;
        spans.items_length = out.size() - value_at - 2;
      }
      spans.tail_at = out.size();
      continue;
    }
    writer().write(value, out);
    if (it.key() == kTSAttributesKey) {
      spans.attributes_at = value_at;
      spans.attributes_length = out.size() - value_at;
      // The value is kept just for attributes whose text cannot decide equality; for the others
      // its absence selects the cheaper text comparison.
      if (compares_as_value(value)) spans.attributes_value = &value;
    } else if (it.key() == kTSNameKey) {
      spans.name_at = value_at;
      spans.name_length = out.size() - value_at;
    }
  }
  out.push_back('}');
  spans.tail_length = out.size() - spans.tail_at;
  const json* attributes = member(tag, kTSAttributesKey);
  // The name is hashed as the decoded string, not as its quoted JSON text, so different escapes of
  // one name give the same key.
  spans.key = ts_index_key(ts_name_hash(tag[kTSNameKey].get_ref<const std::string&>()),
                           attributes != nullptr,
                           attributes != nullptr ? ts_equality_hash(*attributes) : 0);
}

bool TimeSeriesBatch::describe(const json& message) {
  const json* body = member(message, kTSBodyKey);
  if (body == nullptr || !body->is_array()) return false;
  // Clearing keeps the capacity, so later messages of similar size need few new allocations.
  dom_text_.clear();
  dom_spans_.clear();
  dom_tags_.clear();
  for (const json& tag : *body) {
    dom_spans_.emplace_back();
    describe_tag(tag, dom_spans_.back());
  }
  // Views only now: the text may have moved while it grew.
  const std::string_view text = dom_text_;
  for (const TagSpans& spans : dom_spans_) {
    TSTagText tag;
    tag.head = text.substr(spans.head_at, spans.head_length);
    tag.datapoints = spans.datapoints;
    tag.mergeable = spans.mergeable;
    if (spans.mergeable) {
      tag.items = text.substr(spans.items_at, spans.items_length);
      tag.tail = text.substr(spans.tail_at, spans.tail_length);
      tag.key = spans.key;
      tag.name = text.substr(spans.name_at, spans.name_length);
      if (spans.attributes_length > 0) {
        tag.attributes = text.substr(spans.attributes_at, spans.attributes_length);
      }
      tag.attributes_value = spans.attributes_value;
    }
    dom_tags_.push_back(tag);
  }
  return true;
}
