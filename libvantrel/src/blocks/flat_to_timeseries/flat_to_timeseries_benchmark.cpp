// Items per second through FLATTOTIMESERIES on a realistic 20-attribute
// message (20 tags out), one item at a time on the benchmark thread.
#include <benchmark/benchmark.h>

#include <string>

#include "block_test_rig.h"
#include "sample_messages.h"

namespace {

using blocktest::StringSink;
using blocktest::StringSource;
using vtr::json;

void BM_FlatToTimeseries20Attributes(benchmark::State& state) {
  blocktest::PluginUnderTest plugin("vt_flat_to_timeseries");
  StringSource feed("feed");
  StringSink out("out", 32);
  auto converter = plugin.make("bench", json{{"attributes", {{"site", "north-field"}}}});
  blocktest::connect_or_throw(feed, blocktest::sink_of(*converter));
  blocktest::connect_or_throw(blocktest::source_of(*converter), out);
  const std::string message = blocktest::realistic_flat_message(20);

  for (auto _ : state) {
    feed.push(message);
    converter->handle_data(nullptr);
    benchmark::DoNotOptimize(out.get_data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(message.size()));
}
BENCHMARK(BM_FlatToTimeseries20Attributes);

}  // namespace

BENCHMARK_MAIN();
