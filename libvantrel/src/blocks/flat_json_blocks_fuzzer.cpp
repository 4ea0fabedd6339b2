// Feeds arbitrary bytes to FLATJSONSPLITTER and FLATTOTIMESERIES, one item at
// a time. Neither may crash or throw, and whatever they send must be JSON of
// the shape they promise.
#include <vantrel/Weftline.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "flat_json_splitter/flat_json_splitter_block.h"
#include "flat_to_timeseries/flat_to_timeseries_block.h"

namespace {

using vtr::json;
using StringSource = qel::SourcePort<std::string>;
using StringSink = qel::SinkPort<std::string>;

struct Blocks {
  // The body runs after the members below are built, so the splitter's two "Adding port" lines
  // still reach the real standard output; only later lines are discarded.
  Blocks() {
    // Items without a timestamp are announced on standard output.
    const int null_fd = open("/dev/null", O_WRONLY);
    // Replaces the descriptor itself, because the blocks write to STDOUT_FILENO directly and not
    // just through the C stream.
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
    qel::util::connect(split_feed, splitter.get_port("input"));
    qel::util::connect(splitter.get_port("a"), &split_a);
    qel::util::connect(splitter.get_port("b"), &split_b);
    qel::util::connect(convert_feed, converter.get_port("input"));
    qel::util::connect(converter.get_port("output"), &converted);
  }

  StringSource split_feed{"split-feed"};
  StringSink split_a{"a", 32};
  StringSink split_b{"b", 32};
  StringSource convert_feed{"convert-feed"};
  StringSink converted{"converted", 32};
  FlatJsonSplitterBlock splitter{
      "splitter", json::parse(R"({"ports": {"a": ["t", "u", "val"], "b": ["data", "x"]}})")};
  FlatToTimeseriesBlock converter{"converter", json::object()};
};

// Built on the first call and never deleted: all inputs go through the same two blocks, and no
// destructor runs at exit.
Blocks& blocks() {
  static Blocks* instance = new Blocks();
  return *instance;
}

// Aborts in every build type, unlike assert, which NDEBUG removes.
void require(bool condition) {
  if (!condition) std::abort();
}

// Empties the sink, so no copy is left over for the next input. Text that is not JSON makes parse
// throw, which nothing here catches, so it ends the run like a failed check.
void check_split_output(StringSink& sink) {
  while (sink.data_available()) {
    const json copy = json::parse(sink.get_data());
    require(copy.is_object() && copy.at("data").is_object() && !copy.at("data").empty());
  }
}

void check_converted_output(StringSink& sink) {
  while (sink.data_available()) {
    const json message = json::parse(sink.get_data());
    require(message.at("messageId") == "weft-line");
    // An empty "body" passes, as the loop then has nothing to check.
    for (const auto& tag : message.at("body")) {
      require(tag.at("name").is_string());
      const json& datapoint = tag.at("datapoints").at(0);
      require(datapoint.size() == 3 && datapoint.at(0).is_number_integer() && datapoint.at(2) == 3);
    }
  }
}

}  // namespace

// Neither block is started; both handle the item on the calling thread, so their output is
// complete when handle_data returns. The string is built from pointer and size and keeps zero
// bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Blocks& b = blocks();
  const std::string item(reinterpret_cast<const char*>(data), size);
  b.split_feed.push(item);
  b.splitter.handle_data(nullptr);
  check_split_output(b.split_a);
  check_split_output(b.split_b);
  b.convert_feed.push(item);
  b.converter.handle_data(nullptr);
  check_converted_output(b.converted);
  return 0;
}
