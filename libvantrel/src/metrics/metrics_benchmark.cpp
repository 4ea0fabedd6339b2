// What the metrics cost: an update on the hot path (one thread, and four on
// one counter), and a scrape of a registry as large as a busy gateway's.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <vantrel/metrics/gateway_metrics.h>
#include <vantrel/metrics/metrics.h>

namespace {

namespace metrics = vtr::metrics;

metrics::Registry& shared_registry() {
  static metrics::Registry registry;
  return registry;
}

void BM_CounterAdd(benchmark::State& state) {
  static metrics::CounterHandle counter =
      shared_registry().counter(metrics::kMessagesReceived, metrics::block_labels("b", "T"));
  for (auto _ : state) counter.add();
  benchmark::DoNotOptimize(counter.value());
}
BENCHMARK(BM_CounterAdd)->Threads(1)->Threads(4);

void BM_HistogramObserve(benchmark::State& state) {
  metrics::Registry registry;
  auto histogram = registry.histogram(metrics::kUploadDuration, metrics::block_labels("b", "T"));
  double value = 0;
  for (auto _ : state) {
    histogram.observe(value);
    value = value > 20 ? 0 : value + 0.37;
  }
}
BENCHMARK(BM_HistogramObserve);

// Ten blocks, each with the message set, a lane's readings and its upload
// time histogram.
void BM_RenderGatewaySizedRegistry(benchmark::State& state) {
  metrics::Registry registry;
  std::vector<metrics::BlockMetrics> blocks;
  std::vector<metrics::Registration> readings;
  std::vector<metrics::HistogramHandle> durations;
  for (int i = 0; i < 10; ++i) {
    const metrics::Labels labels = metrics::block_labels("block" + std::to_string(i), "T");
    blocks.emplace_back(labels, registry);
    for (const metrics::Family* family : {&metrics::kQueueBytes, &metrics::kQueueRecords,
                                          &metrics::kQueueLimit, &metrics::kBackoff}) {
      readings.push_back(registry.callback(*family, labels, [] { return 12345.0; }));
    }
    durations.push_back(registry.histogram(metrics::kUploadDuration, labels));
  }
  size_t bytes = 0;
  for (auto _ : state) bytes = registry.render().size();
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderGatewaySizedRegistry);

}  // namespace

BENCHMARK_MAIN();
