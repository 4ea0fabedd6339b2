/*
 * Turns a JSON message into tag texts in one pass: parser events drive a state machine that
 * appends compact JSON to one growing string and records pieces of it as offset and length. Two
 * variables steer an event: where_, the container being read, and next_, what the latest key
 * announced. read() resets the buffers and the handler, runs the parser, and makes views from the
 * offsets once the string has stopped growing. A handler method returning false stops the parse,
 * and read() then returns false with no tags. The views point into the reader's own string, so the
 * next read invalidates them.
 */
#include "timeseries_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "timeseries_helpers.h"

using nlohmann::json;

namespace {

// A scalar value as the parser reports it.
struct Scalar {
  enum class Kind { kNull, kBoolean, kUnsigned, kInteger, kFloat, kString };
  // Selects which member below holds the value; the others keep their defaults.
  Kind kind;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t integer = 0;
  double floating = 0;
  // Borrowed from the parser and used within the callback that delivers it; text that must outlive
  // it is written to text_.
  const std::string* text = nullptr;
};

// The library reports integers without a minus sign as unsigned, hence two branches.
// 9223372036854775807 passes and 9223372036854775808 does not; 1.0 fails because it arrives as a
// float.
bool is_timestamp(const Scalar& value) {
  if (value.kind == Scalar::Kind::kUnsigned) {
    return value.unsigned_value <=
           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return value.kind == Scalar::Kind::kInteger && value.integer >= 0;
}

// Accepts the integers 0 to 3, so 4, -1 and 2.0 all fail.
bool is_quality(const Scalar& value) {
  if (value.kind == Scalar::Kind::kUnsigned) return value.unsigned_value <= 3;
  return value.kind == Scalar::Kind::kInteger && value.integer >= 0 && value.integer <= 3;
}

}  // namespace

// The parser's events, turned into tag texts as they come. Any event outside
// the plain shape ends the reading (the handler returns false).
class TimeSeriesMessageReader::Handler {
 public:
  // Shares the reader's string, so the offsets recorded here are the ones read() later turns into
  // views.
  explicit Handler(TimeSeriesMessageReader& reader) : reader_(reader), text_(reader.text_) {}

  // Needed before each parse, since an earlier one may have stopped deep inside a tag. The per-tag
  // fields are not reset here: start_object() and start_array() do that as a tag, its attributes
  // or its datapoints open.
  void begin() {
    where_ = Where::kStart;
    next_ = Next::kNone;
    depth_ = 0;
    skipped_depth_ = 0;
    body_seen_ = false;
    message_id_seen_ = false;
  }
  // kEnd is reached only when the message object closes with its required members present.
  bool finished() const { return where_ == Where::kEnd; }

  // ---- the parser's interface ----
  bool null() { return scalar({Scalar::Kind::kNull}); }
  bool boolean(bool value) {
    Scalar scalar_value{Scalar::Kind::kBoolean};
    scalar_value.boolean = value;
    return scalar(scalar_value);
  }
  bool number_integer(json::number_integer_t value) {
    Scalar scalar_value{Scalar::Kind::kInteger};
    scalar_value.integer = value;
    return scalar(scalar_value);
  }
  bool number_unsigned(json::number_unsigned_t value) {
    Scalar scalar_value{Scalar::Kind::kUnsigned};
    scalar_value.unsigned_value = value;
    return scalar(scalar_value);
  }
  // Integers too large for 64 bits also arrive here, as doubles. They can be a measure, but not a
  // timestamp, a quality, an attribute or a checked message id.
  bool number_float(json::number_float_t value, const json::string_t& /*raw*/) {
    Scalar scalar_value{Scalar::Kind::kFloat};
    scalar_value.floating = value;
    return scalar(scalar_value);
  }
  bool string(json::string_t& value) {
    Scalar scalar_value{Scalar::Kind::kString};
    scalar_value.text = &value;
    return scalar(scalar_value);
  }
  // JSON text has no binary values, but the SAX interface requires the method.
  bool binary(json::binary_t& /*value*/) { return false; }
  bool start_object(std::size_t /*elements*/);
  bool key(json::string_t& name);
  bool end_object();
  bool start_array(std::size_t /*elements*/);
  bool end_array();
  // Makes malformed text end as a false result from sax_parse instead of an exception.
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& /*error*/) {
    return false;
  }

 private:
  // Where the parser is.
  enum class Where {
    kStart,       // before the message
    kMessage,     // among the message's members
    kBody,        // among the tags
    kTag,         // among a tag's members
    kDatapoints,  // among a tag's datapoints
    kDatapoint,   // among a datapoint's values
    kAttributes,  // among a tag's attributes
    kSkipped,     // inside the value of a member the batch does not need
    kEnd,         // after the message
  };
  // What the value after a key is.
  enum class Next {
    kNone,
    kBody,
    kMessageId,
    kSkipped,
    kName,
    kDatapoints,
    kAttributes,
    kAttribute
  };
  // An attribute: its key as read, and its text ("key":value) as written.
  struct Member {
    // Kept unescaped, for sorting, finding duplicates and hashing.
    Span key;
    Span text;
    std::size_t value_hash = 0;
  };

  // Counts objects and arrays alike, with the message itself as level 1; a depth of exactly
  // kMaxTSNestingDepth passes. A refused level needs no undoing, as the parse ends there.
  bool enter() { return ++depth_ <= kMaxTSNestingDepth; }
  // For a container that is the value of a message member. An object as the body, or any container
  // as a checked message id, is refused here because next_ is not kSkipped.
  bool skip_into() {
    if (next_ != Next::kSkipped) return false;
    where_ = Where::kSkipped;
    skipped_depth_ = 1;
    return true;
  }
  // Skipping starts only among the message's members, so that is where it returns. For "x": {"a":
  // [1]} the depth goes 1, 2, 1, 0, and the last step leaves the skipped value.
  void skip_out() {
    if (--skipped_depth_ == 0) where_ = Where::kMessage;
  }
  bool scalar(const Scalar& value);
  bool message_member(const Scalar& value) const;
  bool tag_member(const Scalar& value);
  bool datapoint_value(const Scalar& value);
  bool attribute_value(const Scalar& value);
  void write(const Scalar& value);
  bool end_attributes();
  bool end_tag();
  // Valid until text_ next grows.
  std::string_view view(Span span) const {
    return std::string_view(text_).substr(span.at, span.length);
  }
  // Appends a copy of a piece already written, and returns where it went.
  Span copy(Span span) {
    // The offset must be taken before the append changes the size.
    const Span copied{text_.size(), span.length};
    // std::string allows appending a part of itself, even when that makes it reallocate.
    text_.append(text_, span.at, span.length);
    return copied;
  }
  // Requires an open tag, which start_object() has added to spans_. The reference holds until the
  // next tag is added.
  TagSpans& tag() { return reader_.spans_.back(); }

  TimeSeriesMessageReader& reader_;
  std::string& text_;
  CompactWriter writer_;
  json number_;  // holds a number while it is written

  Where where_ = Where::kStart;
  Next next_ = Next::kNone;
  std::size_t depth_ = 0;
  std::size_t skipped_depth_ = 0;
  bool body_seen_ = false;
  bool message_id_seen_ = false;
  // The tag being read.
  bool has_name_ = false;
  bool has_datapoints_ = false;
  bool has_attributes_ = false;
  std::size_t name_hash_ = 0;
  // Can still hold an earlier tag's hash when this tag has no attributes, so it is used together
  // with has_attributes_.
  std::size_t attributes_hash_ = 0;
  // Counts closed datapoints, while datapoint_values_ counts the values in the open one.
  std::size_t datapoint_count_ = 0;
  std::size_t datapoint_values_ = 0;
  std::vector<Member> members_;
};

bool TimeSeriesMessageReader::Handler::start_object(std::size_t /*elements*/) {
  // Checked before the state, so nesting inside skipped members counts towards the limit too.
  if (!enter()) return false;
  switch (where_) {
    case Where::kStart:
      where_ = Where::kMessage;
      return true;
    case Where::kSkipped:
      ++skipped_depth_;
      return true;
    case Where::kMessage:
      return skip_into();
    case Where::kBody:
      // One entry per tag, added in message order; the pieces read next are recorded in it.
      reader_.spans_.emplace_back();
      has_name_ = has_datapoints_ = has_attributes_ = false;
      where_ = Where::kTag;
      return true;
    case Where::kTag:
      if (next_ != Next::kAttributes) return false;
      members_.clear();
      where_ = Where::kAttributes;
      return true;
    // Covers an object as a measure, as an attribute's value or directly among the datapoints.
    default:
      return false;
  }
}

bool TimeSeriesMessageReader::Handler::start_array(std::size_t /*elements*/) {
  if (!enter()) return false;
  switch (where_) {
    case Where::kSkipped:
      ++skipped_depth_;
      return true;
    case Where::kMessage:
      if (next_ == Next::kBody) {
        where_ = Where::kBody;
        return true;
      }
      return skip_into();
    case Where::kTag:
      if (next_ != Next::kDatapoints) return false;
      // The outer brackets are not stored: [[1,2],[3,4]] leaves the items as [1,2],[3,4].
      tag().items.at = text_.size();
      datapoint_count_ = 0;
      where_ = Where::kDatapoints;
      return true;
    case Where::kDatapoints:
      if (datapoint_count_ > 0) text_.push_back(',');
      text_.push_back('[');
      datapoint_values_ = 0;
      where_ = Where::kDatapoint;
      return true;
    // Covers an array as the whole message, as a tag, as a measure or as an attribute's value.
    default:
      return false;
  }
}

bool TimeSeriesMessageReader::Handler::end_object() {
  --depth_;
  switch (where_) {
    case Where::kSkipped:
      skip_out();
      return true;
    case Where::kAttributes:
      return end_attributes();
    case Where::kTag:
      return end_tag();
    case Where::kMessage:
      // The message id is demanded only under validation; the body is demanded either way.
      if (!body_seen_ || (reader_.validate_ && !message_id_seen_)) return false;
      where_ = Where::kEnd;
      return true;
    default:
      return false;
  }
}

bool TimeSeriesMessageReader::Handler::end_array() {
  --depth_;
  switch (where_) {
    case Where::kSkipped:
      skip_out();
      return true;
    case Where::kDatapoint:
      // A timestamp and a measure are the minimum. A fourth value has already been refused by
      // datapoint_value().
      if (datapoint_values_ < 2) return false;
      text_.push_back(']');
      ++datapoint_count_;
      where_ = Where::kDatapoints;
      return true;
    case Where::kDatapoints: {
      TagSpans& spans = tag();
      spans.items.length = text_.size() - spans.items.at;
      // An empty array stays distinct from null, which tag_member() records as kNull.
      spans.datapoints = datapoint_count_ > 0 ? TSDatapoints::kFilled : TSDatapoints::kEmpty;
      where_ = Where::kTag;
      return true;
    }
    // A body without tags is accepted, and read() then returns true with an empty tags().
    case Where::kBody:
      where_ = Where::kMessage;
      return true;
    default:
      return false;
  }
}

// Names arrive with their escapes decoded, so an escaped spelling of a known key matches it and
// counts as the same member.
bool TimeSeriesMessageReader::Handler::key(json::string_t& name) {
  const auto claim = [this](bool& seen, Next next) {
    if (seen) return false;  // a member twice: the last one would count
    seen = true;
    next_ = next;
    return true;
  };
  switch (where_) {
    // Keys inside skipped values are not compared, so repeats there do not end the reading.
    case Where::kSkipped:
      return true;
    case Where::kMessage:
      if (name == kTSBodyKey) return claim(body_seen_, Next::kBody);
      // Without validation the message id is skipped like any other member, so its type and
      // repeats do not matter.
      if (reader_.validate_ && name == kTSMessageIdKey) {
        return claim(message_id_seen_, Next::kMessageId);
      }
      next_ = Next::kSkipped;
      return true;
    case Where::kTag:
      if (name == kTSNameKey) return claim(has_name_, Next::kName);
      if (name == kTSDatapointsKey) return claim(has_datapoints_, Next::kDatapoints);
      if (name == kTSAttributesKey) return claim(has_attributes_, Next::kAttributes);
      return false;
    case Where::kAttributes: {
      Member member;
      // Writes the key twice, plain and then as JSON. For {"b":1} at offset 0 the text becomes
      // b"b":1, with the key at 0, length 1, and the member text at 1, length 5 once
      // attribute_value() has added the value. Repeated keys are found later, in end_attributes().
      member.key = {text_.size(), name.size()};
      text_.append(name);
      member.text.at = text_.size();
      writer_.write_string(name, text_);
      text_.push_back(':');
      members_.push_back(member);
      next_ = Next::kAttribute;
      return true;
    }
    default:
      return false;
  }
}

bool TimeSeriesMessageReader::Handler::scalar(const Scalar& value) {
  switch (where_) {
    case Where::kSkipped:
      return true;
    case Where::kMessage:
      return message_member(value);
    case Where::kTag:
      return tag_member(value);
    case Where::kDatapoint:
      return datapoint_value(value);
    case Where::kAttributes:
      return attribute_value(value);
    default:
      return false;
  }
}

// The default case refuses a body that is null or another scalar. A checked message id must be a
// text or an integer.
bool TimeSeriesMessageReader::Handler::message_member(const Scalar& value) const {
  switch (next_) {
    case Next::kSkipped:
      return true;
    case Next::kMessageId:
      return value.kind == Scalar::Kind::kString || value.kind == Scalar::Kind::kUnsigned ||
             value.kind == Scalar::Kind::kInteger;
    default:
      return false;
  }
}

bool TimeSeriesMessageReader::Handler::tag_member(const Scalar& value) {
  if (next_ == Next::kName) {
    // The limit applies to the decoded bytes, before quotes and escapes are added.
    if (value.kind != Scalar::Kind::kString || value.text->size() > kMaxTagNameSize) return false;
    TagSpans& spans = tag();
    spans.name.at = text_.size();
    writer_.write_string(*value.text, text_);
    spans.name.length = text_.size() - spans.name.at;
    // Hashes the decoded name, so its spelling in the message does not affect the index key.
    name_hash_ = ts_name_hash(*value.text);
    return true;
  }
  if (next_ == Next::kDatapoints && value.kind == Scalar::Kind::kNull) {
    tag().datapoints = TSDatapoints::kNull;
    return true;
  }
  return false;
}

// The count of values already read gives the position: timestamp, measure, optional quality.
// start_array() wrote the opening bracket, so the first value needs no comma.
bool TimeSeriesMessageReader::Handler::datapoint_value(const Scalar& value) {
  switch (datapoint_values_) {
    case 0:
      if (!is_timestamp(value)) return false;
      break;
    case 1:  // the measure: any value but an array or an object
      text_.push_back(',');
      break;
    case 2:
      if (!is_quality(value)) return false;
      text_.push_back(',');
      break;
    default:
      return false;
  }
  write(value);
  ++datapoint_values_;
  return true;
}

bool TimeSeriesMessageReader::Handler::attribute_value(const Scalar& value) {
  // key() has just added this member, and its text still lacks the value and the length.
  Member& member = members_.back();
  switch (value.kind) {
    case Scalar::Kind::kString:
      member.value_hash = ts_string_hash(*value.text);
      break;
    case Scalar::Kind::kBoolean:
      member.value_hash = ts_bool_hash(value.boolean);
      break;
    case Scalar::Kind::kUnsigned:
    case Scalar::Kind::kInteger:
      // Integers share one hash, so {"n":1} and {"n":2} under the same name get the same index
      // key. An equal key therefore does not prove equal attributes.
      member.value_hash = kTSNumberHash;
      break;
    default:  // null is not valid; a float compares as a value (see TSTagText)
      return false;
  }
  write(value);
  member.text.length = text_.size() - member.text.at;
  return true;
}

void TimeSeriesMessageReader::Handler::write(const Scalar& value) {
  switch (value.kind) {
    case Scalar::Kind::kNull:
      text_.append("null");
      return;
    case Scalar::Kind::kBoolean:
      text_.append(value.boolean ? "true" : "false");
      return;
    case Scalar::Kind::kUnsigned:
      number_ = value.unsigned_value;
      break;
    case Scalar::Kind::kInteger:
      number_ = value.integer;
      break;
    case Scalar::Kind::kFloat:
      number_ = value.floating;
      break;
    case Scalar::Kind::kString:
      writer_.write_string(*value.text, text_);
      return;
  }
  // Numbers go through a JSON value so that the writer formats them; the other kinds return above.
  writer_.write(number_, text_);
}

bool TimeSeriesMessageReader::Handler::end_attributes() {
  // Members in key order, as the dump writes them.
  std::sort(members_.begin(), members_.end(),
            [this](const Member& a, const Member& b) { return view(a.key) < view(b.key); });
  std::size_t hash = kTSObjectHashSeed;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    // Sorting has put equal keys side by side, so comparing neighbours finds every repeat.
    if (i > 0 && view(members_[i].key) == view(members_[i - 1].key)) return false;
    // Combined in sorted order, so the order in the message does not matter: {"b":1,"a":2} and
    // {"a":2,"b":1} give the same hash and the same text.
    hash = ts_hash_combine(hash, ts_name_hash(view(members_[i].key)));
    hash = ts_hash_combine(hash, members_[i].value_hash);
  }
  TagSpans& spans = tag();
  // The sorted object is written after the pieces it is built from, which stay in text_ as
  // leftovers. An empty object gives {} with length 2, which sets it apart from absent attributes
  // with length 0.
  spans.attributes.at = text_.size();
  text_.push_back('{');
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (i > 0) text_.push_back(',');
    text_.append(text_, members_[i].text.at, members_[i].text.length);
  }
  text_.push_back('}');
  spans.attributes.length = text_.size() - spans.attributes.at;
  attributes_hash_ = hash;
  where_ = Where::kTag;
  return true;
}

bool TimeSeriesMessageReader::Handler::end_tag() {
  // Attributes are optional. The two required members may come in any order, so they can be
  // checked only when the tag closes.
  if (!has_name_ || !has_datapoints_) return false;
  // {"attributes":{...},"datapoints": <datapoints> ,"name":"..."}
  TagSpans& spans = tag();
  // Head and tail must each be one unbroken piece, whatever order the members came in, so the name
  // and attributes are copied into place. For {"name":"t","datapoints":[[5,1]]} the head is
  // {"datapoints": and the tail is ,"name":"t"} with the items [5,1] kept apart.
  spans.head.at = text_.size();
  text_.push_back('{');
  if (has_attributes_) {
    text_.append("\"attributes\":");
    // The span moves to the copy inside the head; the name's span likewise moves into the tail.
    spans.attributes = copy(spans.attributes);
    text_.push_back(',');
  }
  text_.append("\"datapoints\":");
  spans.head.length = text_.size() - spans.head.at;
  spans.tail.at = text_.size();
  text_.append(",\"name\":");
  spans.name = copy(spans.name);
  text_.push_back('}');
  spans.tail.length = text_.size() - spans.tail.at;
  spans.key = ts_index_key(name_hash_, has_attributes_, attributes_hash_);
  where_ = Where::kBody;
  return true;
}

TimeSeriesMessageReader::TimeSeriesMessageReader(bool validate)
    : validate_(validate), handler_(std::make_unique<Handler>(*this)) {}

// Defined here because unique_ptr needs the complete Handler type to delete it, and the header
// only declares it.
TimeSeriesMessageReader::~TimeSeriesMessageReader() = default;

bool TimeSeriesMessageReader::read(std::string_view text, std::size_t max_len) {
  // Ends the life of the views from the previous read, even if this one fails.
  text_.clear();
  spans_.clear();
  tags_.clear();
  // Too long, or holding a NUL (which ends the text for the parser, though
  // the depth check reads on): the full path judges and logs it.
  if (text.empty() || text.size() > max_len) return false;
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return false;
  handler_->begin();
  try {
    // The parser also fails on anything but whitespace after the message.
    if (!json::sax_parse(text.data(), text.data() + text.size(), handler_.get()) ||
        !handler_->finished()) {
      spans_.clear();
      return false;
    }
    // Views only now: the text may have moved while it grew.
    const std::string_view written = text_;
    const auto piece = [written](Span span) { return written.substr(span.at, span.length); };
    for (const TagSpans& spans : spans_) {
      TSTagText tag;
      tag.head = piece(spans.head);
      tag.datapoints = spans.datapoints;
      // Null and empty datapoints leave the items unset; the datapoints field tells them apart.
      if (spans.datapoints == TSDatapoints::kFilled) tag.items = piece(spans.items);
      tag.tail = piece(spans.tail);
      tag.mergeable = true;
      tag.key = spans.key;
      tag.name = piece(spans.name);
      // Length 0 means the tag had no attributes; an empty object has length 2 and is passed on.
      if (spans.attributes.length > 0) tag.attributes = piece(spans.attributes);
      tags_.push_back(tag);
    }
    return true;
  } catch (const std::exception&) {
    // Only an allocation failure gets here; the full path tries again.
    spans_.clear();
    // The failure may come while tags are being added, so a partial list is dropped here.
    tags_.clear();
    return false;
  }
}
