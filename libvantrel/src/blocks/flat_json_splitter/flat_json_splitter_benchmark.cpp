// Items per second through FLATJSONSPLITTER on a realistic 20-attribute
// message routed to three outputs (10, 5 and 5 attributes), one item at a
// time on the benchmark thread.
#include <benchmark/benchmark.h>

#include <string>

#include "block_test_rig.h"
#include "sample_messages.h"

namespace {

using blocktest::StringSink;
using blocktest::StringSource;
using vtr::json;

json routes(int first, int count) {
  json names = json::array();
  for (int i = first; i < first + count; ++i) names.push_back(blocktest::attribute_name(i));
  return names;
}

void BM_FlatJsonSplitter20Attributes(benchmark::State& state) {
  blocktest::PluginUnderTest plugin("vt_flat_json_splitter");
  StringSource feed("feed");
  StringSink out1("out1", 32), out2("out2", 32), out3("out3", 32);
  // The plug-in announces its outputs on standard output; keep that out of
  // the figures.
  blocktest::StdoutCapture quiet;
  auto splitter = plugin.make(
      "bench", json{{"ports", {{"a", routes(0, 10)}, {"b", routes(10, 5)}, {"c", routes(15, 5)}}}});
  quiet.finish();
  blocktest::connect_or_throw(feed, blocktest::sink_of(*splitter));
  blocktest::connect_or_throw(blocktest::source_of(*splitter, "a"), out1);
  blocktest::connect_or_throw(blocktest::source_of(*splitter, "b"), out2);
  blocktest::connect_or_throw(blocktest::source_of(*splitter, "c"), out3);
  const std::string message = blocktest::realistic_flat_message(20);

  for (auto _ : state) {
    feed.push(message);
    splitter->handle_data(nullptr);
    benchmark::DoNotOptimize(out1.get_data());
    benchmark::DoNotOptimize(out2.get_data());
    benchmark::DoNotOptimize(out3.get_data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(message.size()));
}
BENCHMARK(BM_FlatJsonSplitter20Attributes);

}  // namespace

BENCHMARK_MAIN();
