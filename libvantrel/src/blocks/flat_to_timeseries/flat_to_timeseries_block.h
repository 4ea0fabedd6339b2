#pragma once
// FLATTOTIMESERIES: turns "flat" JSON messages into time-series messages.
// Every member of the message's "data" object that is an object with a "val"
// becomes one tag, in ascending name order, with the one datapoint
// [timestamp, val, 3] and the configured attributes. The timestamp is the
// message's "timestamp" (milliseconds, floats truncated); without one (or
// with a number outside the signed 64-bit range) the block warns "Unable to
// find timestamp", on its logger and on standard output, and stamps the
// current time. Members that are not objects are skipped; objects without
// "val" are skipped with a warning.
//
// Settings (besides "log_name" and "log_level"):
//   "attributes"  copied into every tag (default {"source": "ZEB"})
// Ports: sink "input" (32 items), source "output". Sending waits while the
// connected sink is full; a stop wakes it.
//
// An item that is not a JSON object with a "data" object, or whose
// "timestamp" is not a number, is dropped with a warning; the block goes on.

#include <vantrel/config_block.h>

#include <string>

class FlatToTimeseriesBlock : public vtr::ConfigBlock {
 public:
  enum DataQuality {
    BAD_QUALITY = 0,
    UNCERTAIN_QUALITY = 1,
    NOT_APPLICABLE_QUALITY = 2,
    GOOD_QUALITY = 3,
  };

  FlatToTimeseriesBlock(const char* name, vtr::json block_config);
  ~FlatToTimeseriesBlock() override;

  void handle_data(qel::Port* port) override;

  // The time-series message for one flat message (an object; a "data" that
  // is not an object gives an empty "body"). Throws std::invalid_argument
  // when "timestamp" is present but not a number.
  vtr::json convert_json_to_timeseries(vtr::json input);

 private:
  void convert_and_send(const std::string& item);

  vtr::json attributes;
  qel::SinkPort<std::string> json_raw_in{"input", 32};
  qel::SourcePort<std::string> timeseries_out{"output"};
};
