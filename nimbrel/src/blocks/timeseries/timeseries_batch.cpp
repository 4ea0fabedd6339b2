#include "timeseries_batch.h"

#include <cstdint>
#include <exception>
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

// The compact dump as the batch writes it: invalid UTF-8 replaced, so that the
// dump never throws. Text the parser accepted is valid UTF-8, for which this
// is byte for byte the library's plain dump().
constexpr auto kErrorHandler = json::error_handler_t::replace;

json* member(json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const json* member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Number of datapoints of a mergeable tag ("datapoints" is an array or null).
std::size_t datapoint_count(const json& tag) {
  const json* datapoints = member(tag, kTSDatapointsKey);
  return datapoints != nullptr && datapoints->is_array() ? datapoints->size() : 0;
}

bool same_attributes(const json* a, const json* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

std::size_t combine(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// A hash on which values equal as JSON values (==) agree. JSON equality holds
// across number representations (1 == 1.0), so every number hashes alike;
// text, booleans, keys and structure are hashed in full. Objects iterate in key
// order, so equal objects hash alike whatever the order of their source text.
std::size_t equality_hash(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return 1;
    case json::value_t::boolean:
      return value.get<bool>() ? 3 : 2;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return 4;
    case json::value_t::string:
      return combine(5, std::hash<std::string>{}(value.get_ref<const std::string&>()));
    case json::value_t::array: {
      std::size_t seed = 6;
      for (const json& element : value) seed = combine(seed, equality_hash(element));
      return seed;
    }
    case json::value_t::object: {
      std::size_t seed = 7;
      for (auto it = value.begin(); it != value.end(); ++it) {
        seed = combine(seed, std::hash<std::string>{}(it.key()));
        seed = combine(seed, equality_hash(it.value()));
      }
      return seed;
    }
    default:
      return 8;
  }
}

// Index key of a mergeable tag: its name and its attributes (or their absence).
std::size_t index_key(const json& tag) {
  const std::size_t name = std::hash<std::string>{}(tag[kTSNameKey].get_ref<const std::string&>());
  const json* attributes = member(tag, kTSAttributesKey);
  return combine(name, attributes == nullptr ? 0 : equality_hash(*attributes));
}

// Growth of the dump when datapoints whose array dumps to `array_size` bytes
// (at least one datapoint) are appended to a tag's datapoints that are
//   filled: the items go in, with one comma before each;
//   empty:  "[]" becomes the new array;
//   null:   "null" becomes the new array (shorter than "[1]", so the growth
//           of merging unvalidated tags can be negative).
std::int64_t merge_growth(std::size_t array_size, bool filled, bool was_null) {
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

// A serializer kept for measuring: making one allocates, measuring does not.
class CompactSizer {
 public:
  CompactSizer()
      : output_(std::make_shared<CountingOutput>()), serializer_(output_, ' ', kErrorHandler) {}

  std::size_t measure(const json& value) {
    output_->count = 0;
    serializer_.dump(value, false, false, 0);
    return output_->count;
  }

 private:
  std::shared_ptr<CountingOutput> output_;
  nlohmann::detail::serializer<json> serializer_;
};

std::size_t compact_json_size(const json& value) { return CompactSizer().measure(value); }

std::string make_single_tag_message(const json& tag) {
  std::string text = "{\"body\":[";
  text += tag.dump(-1, ' ', false, kErrorHandler);
  text += "],\"messageId\":\"";
  text += kTSIndividualMessageId;
  text += "\"}";
  return text;
}

TimeSeriesBatch::TimeSeriesBatch(const vtlog::LogHandle& log, bool merge_tags)
    : log_(&log), merge_tags_(merge_tags) {
  reset();
}

TimeSeriesBatch::TimeSeriesBatch(TimeSeriesBatch&& other) noexcept
    : log_(other.log_),
      merge_tags_(other.merge_tags_),
      batch_(std::move(other.batch_)),
      body_(other.body_),
      size_(other.size_),
      index_(std::move(other.index_)),
      sizer_(std::move(other.sizer_)) {
  other.body_ = nullptr;
  other.size_ = 0;
}

TimeSeriesBatch& TimeSeriesBatch::operator=(TimeSeriesBatch&& other) noexcept {
  if (this != &other) {
    log_ = other.log_;
    merge_tags_ = other.merge_tags_;
    batch_ = std::move(other.batch_);
    body_ = other.body_;
    size_ = other.size_;
    index_ = std::move(other.index_);
    sizer_ = std::move(other.sizer_);
    other.body_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

TimeSeriesBatch::~TimeSeriesBatch() = default;

void TimeSeriesBatch::reset() {
  batch_ = TimeSeriesHelpers::get_empty_ts_batch(kTSBatchMessageId);
  body_ = &batch_[kTSBodyKey];
  size_ = kEmptySize;
  index_.clear();
}

void TimeSeriesBatch::clear() { reset(); }

TimeSeriesBatch TimeSeriesBatch::take() {
  TimeSeriesBatch closed(std::move(*this));
  reset();
  // The sizer stays with the open batch, which measures; the closed one never does.
  std::swap(sizer_, closed.sizer_);
  return closed;
}

bool TimeSeriesBatch::empty() const { return body_ == nullptr || body_->empty(); }

std::size_t TimeSeriesBatch::tag_count() const { return body_ == nullptr ? 0 : body_->size(); }

std::string TimeSeriesBatch::dump() const {
  std::string text;
  try {
    text.reserve(size_);
    nlohmann::detail::serializer<json> serializer(
        nlohmann::detail::output_adapter<char, std::string>(text), ' ', kErrorHandler);
    serializer.dump(batch_, false, false, 0);
  } catch (const std::exception& e) {
    vtlog::log_error(*log_, "Unable to write batch: %s", e.what());
    text.clear();
  }
  return text;
}

std::size_t TimeSeriesBatch::measure(const json& value) {
  if (!sizer_) sizer_ = std::make_unique<CompactSizer>();
  return sizer_->measure(value);
}

TimeSeriesBatch::IndexEntry* TimeSeriesBatch::find_indexed(std::size_t key, const json& tag) {
  const auto found = index_.find(key);
  if (found == index_.end()) return nullptr;
  const auto& name = tag[kTSNameKey].get_ref<const std::string&>();
  const json* attributes = member(tag, kTSAttributesKey);
  for (IndexEntry& entry : found->second) {
    if (*entry.ref.name == name && same_attributes(entry.ref.attributes, attributes)) {
      return &entry;
    }
  }
  return nullptr;
}

std::size_t TimeSeriesBatch::find_pending(std::size_t key, const json& tag) const {
  const auto matches = [&](std::size_t i) {
    const json& candidate = *pending_[i].tag;
    return pending_[i].key == key &&
           candidate[kTSNameKey].get_ref<const std::string&>() ==
               tag[kTSNameKey].get_ref<const std::string&>() &&
           same_attributes(member(candidate, kTSAttributesKey), member(tag, kTSAttributesKey));
  };
  if (!pending_indexed_) {
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (matches(i)) return i;
    }
    return pending_.size();
  }
  const auto found = pending_index_.find(key);
  if (found != pending_index_.end()) {
    for (const std::size_t i : found->second) {
      if (matches(i)) return i;
    }
  }
  return pending_.size();
}

std::int64_t TimeSeriesBatch::plan(const json& body, bool against_empty) {
  ++plan_count_;
  steps_.clear();
  pending_.clear();
  pending_index_.clear();
  pending_indexed_ = body.size() > kPendingScanLimit;
  std::int64_t growth = 0;
  bool body_filled = !against_empty && !body_->empty();

  for (const json& tag : body) {
    const bool mergeable = merge_tags_ && is_mergeable_ts_tag(tag);
    const std::size_t key = mergeable ? index_key(tag) : 0;
    if (mergeable) {
      IndexEntry* existing = against_empty ? nullptr : find_indexed(key, tag);
      const std::size_t pending = existing ? pending_.size() : find_pending(key, tag);
      if (existing != nullptr || pending < pending_.size()) {
        const std::size_t count = datapoint_count(tag);
        if (existing != nullptr) {
          steps_.push_back({StepKind::kMergeExisting, key, existing->ref, 0});
          if (count > 0) {
            const json& target = *existing->ref.datapoints;
            const bool filled = existing->planned_in == plan_count_ || !target.empty();
            growth += merge_growth(measure(tag[kTSDatapointsKey]), filled, target.is_null());
            existing->planned_in = plan_count_;
          }
        } else {
          steps_.push_back({StepKind::kMergePending, key, TagRef{}, pending});
          if (count > 0) {
            PendingTag& target = pending_[pending];
            growth += merge_growth(measure(tag[kTSDatapointsKey]),
                                   target.state == DatapointsState::kFilled,
                                   target.state == DatapointsState::kNull);
            target.state = DatapointsState::kFilled;
          }
        }
        continue;
      }
    }
    growth += static_cast<std::int64_t>(measure(tag)) + (body_filled ? 1 : 0);
    body_filled = true;
    if (mergeable) {
      const json& datapoints = tag[kTSDatapointsKey];
      const DatapointsState state = datapoints.is_null() ? DatapointsState::kNull
                                    : datapoints.empty() ? DatapointsState::kEmpty
                                                         : DatapointsState::kFilled;
      if (pending_indexed_) pending_index_[key].push_back(pending_.size());
      pending_.push_back({&tag, key, state});
      steps_.push_back({StepKind::kAppendIndexed, key, TagRef{}, 0});
    } else {
      steps_.push_back({StepKind::kAppend, 0, TagRef{}, 0});
    }
  }
  return growth;
}

void TimeSeriesBatch::merge_datapoints(json* target, json& tag) {
  vtlog::log_debug(*log_,
                   "Matching tag name and attributes found in current batch. Adding new "
                   "datapoints to matching element");
  json& datapoints = tag[kTSDatapointsKey];
  if (!datapoints.is_array() || datapoints.empty()) return;
  if (target->is_null()) *target = json::array();
  auto& items = target->get_ref<json::array_t&>();
  for (json& datapoint : datapoints.get_ref<json::array_t&>())
    items.push_back(std::move(datapoint));
}

void TimeSeriesBatch::index_tag(std::size_t key, json& tag) {
  const TagRef ref{&tag[kTSNameKey].get_ref<const std::string&>(), member(tag, kTSDatapointsKey),
                   member(tag, kTSAttributesKey)};
  index_[key].push_back({ref, 0});
}

void TimeSeriesBatch::apply(json& body, std::int64_t growth) {
  auto& tags = body.get_ref<json::array_t&>();
  // Datapoints of the tags this message appends and indexes, in order.
  std::vector<json*> appended;
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    const Step& step = steps_[i];
    json& tag = tags[i];
    switch (step.kind) {
      case StepKind::kAppend:
        body_->push_back(std::move(tag));
        break;
      case StepKind::kAppendIndexed:
        body_->push_back(std::move(tag));
        index_tag(step.key, body_->back());
        appended.push_back(member(body_->back(), kTSDatapointsKey));
        break;
      case StepKind::kMergeExisting:
        merge_datapoints(step.existing.datapoints, tag);
        break;
      case StepKind::kMergePending:
        merge_datapoints(appended[step.pending], tag);
        break;
    }
  }
  size_ = size_after(size_, growth);
}

TimeSeriesBatch::AddResult TimeSeriesBatch::try_add(json& message, std::size_t limit) {
  json* body = member(message, kTSBodyKey);
  if (body == nullptr || !body->is_array() || body_ == nullptr) return AddResult::kNotAdded;
  try {
    const std::int64_t growth = plan(*body, false);
    if (size_after(size_, growth) <= limit) {
      apply(*body, growth);
      return AddResult::kAdded;
    }
    if (empty()) return AddResult::kTooBig;
    const std::int64_t growth_when_empty = plan(*body, true);
    return size_after(kEmptySize, growth_when_empty) > limit ? AddResult::kTooBig
                                                             : AddResult::kFull;
  } catch (const std::exception& e) {
    // Only an allocation failure gets here; the batch may hold part of the
    // message, so it is measured again to keep its size exact.
    vtlog::log_error(*log_, "Unable to add data to batch: %s", e.what());
    size_ = measure(batch_);
    return AddResult::kNotAdded;
  }
}

bool TimeSeriesBatch::add(json&& message) {
  json* body = member(message, kTSBodyKey);
  if (body == nullptr || !body->is_array() || body_ == nullptr) return false;
  try {
    apply(*body, plan(*body, false));
    return true;
  } catch (const std::exception& e) {
    vtlog::log_error(*log_, "Unable to add data to batch: %s", e.what());
    size_ = measure(batch_);
    return false;
  }
}
