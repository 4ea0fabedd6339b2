#pragma once
// Reads a received message text in one pass (the JSON library's SAX parser)
// straight into the tag texts the open batch takes (TSTagText), building no
// JSON value and copying no more of the text than the batch keeps.
//
// It takes in only messages of the plain shape, valid under the validation
// setting:
//
//   {"body": [{"name": "t", "datapoints": [[ts, measure, quality], ...] or null,
//              "attributes": {"k": "v", "n": 1, "b": true}}, ...],
//    "messageId": "id" or 1, <any other members>}
//
// where each tag has a "name" of at most kMaxTagNameSize bytes and
// "datapoints", no other member and no member twice, each datapoint is valid
// (see timeseries_helpers.h), and the attributes' values are texts, integers
// or booleans. Everything else, valid or not, is left to the full path:
// parse_ts_message, is_valid_ts_data and TimeSeriesBatch::try_add, which
// judge it and log why. So read() returning false never means that the
// message is bad, and a message read() takes in is one the full path would
// accept and batch the same way.
//
// Reading allocates only while its buffers grow to the largest message seen
// (and what the JSON library allocates for its own scanning). Not
// thread-safe: the owner guards it.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "timeseries_batch.h"
#include "timeseries_parse.h"

class TimeSeriesMessageReader {
 public:
  // `validate`: the sender's validation setting.
  explicit TimeSeriesMessageReader(bool validate);
  ~TimeSeriesMessageReader();
  TimeSeriesMessageReader(const TimeSeriesMessageReader&) = delete;
  TimeSeriesMessageReader& operator=(const TimeSeriesMessageReader&) = delete;

  // True when `text` (at most `max_len` bytes) is a message of the plain
  // shape above; its tags are then in tags(), until the next read.
  bool read(std::string_view text, std::size_t max_len = kMaxTimeSeriesRequestSize);
  const std::vector<TSTagText>& tags() const { return tags_; }

 private:
  class Handler;

  // Offsets into text_ of a tag's pieces while the text grows; views are
  // made once the message is read.
  struct Span {
    std::size_t at = 0;
    std::size_t length = 0;
  };
  struct TagSpans {
    Span head, items, tail, name, attributes;
    TSDatapoints datapoints = TSDatapoints::kWhole;
    std::size_t key = 0;
  };

  bool validate_;
  std::string text_;  // the tags' texts and their pieces
  std::vector<TagSpans> spans_;
  std::vector<TSTagText> tags_;
  std::unique_ptr<Handler> handler_;
};
