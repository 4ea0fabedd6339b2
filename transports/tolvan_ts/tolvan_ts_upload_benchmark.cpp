// Uploads per second through the plug-in to the loopback websocket service,
// for the batch sizes the time-series block sends (up to 300 KB). The figure
// includes the service's side (Python), so it is a floor for the transport.
#include <benchmark/benchmark.h>

#include <string>

#include "tolvan_ts_test_support.h"
#include "ts_service.h"

namespace {

void BM_Upload(benchmark::State& state) {
  vttest::TsServiceOptions options;
  options.keep_bodies = false;
  vttest::TsService service(options);
  auto transport = tolvan_ts_test::Plugin::instance().make(zeb::get_log_safe("none"));
  const auto target = tolvan_ts_test::make_entry(service.address("tlts"), R"({"timeout":10})");
  std::string batch(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    const zeb::Status status =
        transport->set("timeseriessender", target.get(), batch.data(), batch.size());
    if (status != zeb::kOk) {
      state.SkipWithError("upload failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Upload)
    ->Arg(1024)
    ->Arg(16 * 1024)
    ->Arg(64 * 1024)
    ->Arg(100 * 1024)
    ->Arg(300 * 1024)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
