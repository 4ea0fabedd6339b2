/*
 * Takes one item per call from the input port, parses it, checks its timestamp, rebuilds it as a
 * time-series message and pushes the compact text on. handle_data wraps the whole path, so an
 * exception costs one item and leaves an error in the log. convert_and_send turns away unusable
 * items; convert_json_to_timeseries does the mapping and can also be called directly.
 */
#include "flat_to_timeseries_block.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "common/json_item.h"
#include "common/stdout_line.h"
#include "timeseries_message.h"

namespace {

using vtr::json;

constexpr const char* kNoTimestamp = "Unable to find timestamp";

json default_attributes() { return json{{"source", "ZEB"}}; }

}  // namespace

FlatToTimeseriesBlock::FlatToTimeseriesBlock(const char* name, vtr::json block_config)
    : ConfigBlock(name, std::move(block_config)) {
  auto configured = config.find("attributes");
  // The configured value is taken as it is, even an empty object or a plain string; the default
  // applies only when the key is absent.
  attributes = configured != config.end() ? *configured : default_attributes();
  add_port(json_raw_in);
  add_port(timeseries_out);
}

// Has to happen here and not in a base class: the ports and attributes are members of this class
// and are gone once a base destructor runs.
FlatToTimeseriesBlock::~FlatToTimeseriesBlock() { stop_and_detach(); }

void FlatToTimeseriesBlock::handle_data(qel::Port*) {
  if (quit_flag) return;
  try {
    convert_and_send(json_raw_in.get_data());
  } catch (const std::exception& e) {
    vtlog::log_error(_log, "Dropping input: %s", e.what());
  }
}

void FlatToTimeseriesBlock::convert_and_send(const std::string& item) {
  json input = vtblocks::parse_flat_message(item, _log);
  if (input.is_discarded()) return;
  // Checked before converting so that the warning can quote the raw item; the exception from
  // convert_json_to_timeseries would not carry it.
  if (flat_to_timeseries::read_timestamp(input).kind ==
      flat_to_timeseries::TimestampKind::kNotANumber) {
    vtlog::log_warn(_log, "Dropping input, \"timestamp\" is not a number: %s", item.c_str());
    return;
  }
  // A stop closes the sink this may wait on; the message is then dropped.
  timeseries_out.push(vtblocks::compact_json(convert_json_to_timeseries(std::move(input))));
}

vtr::json FlatToTimeseriesBlock::convert_json_to_timeseries(vtr::json input) {
  using flat_to_timeseries::TimestampKind;
  const auto timestamp = flat_to_timeseries::read_timestamp(input);
  if (timestamp.kind == TimestampKind::kNotANumber) {
    throw std::invalid_argument("\"timestamp\" is not a number");
  }
  std::int64_t milliseconds = timestamp.milliseconds;
  if (timestamp.kind == TimestampKind::kMissing) {
    vtlog::log_warn(_log, "%s", kNoTimestamp);
    vtblocks::write_stdout_line(kNoTimestamp);
    milliseconds = flat_to_timeseries::now_milliseconds();
  }

  json message = flat_to_timeseries::make_empty_message();
  json& body = message["body"];
  auto data = input.find("data");
  if (data == input.end() || !data->is_object()) return message;
  for (const auto& [name, member] : data->items()) {
    if (!member.is_object()) continue;
    auto val = member.find("val");
    if (val == member.end()) {
      // The replace handler keeps dump from throwing on invalid UTF-8, which would lose the tags
      // already built.
      vtlog::log_warn(_log,
                      "WARN: Unable to parse member of flat json object, val is not present %s",
                      member.dump(4, ' ', false, json::error_handler_t::replace).c_str());
      continue;
    }
    body.push_back(
        flat_to_timeseries::make_tag(name, milliseconds, *val, GOOD_QUALITY, attributes));
  }
  return message;
}
