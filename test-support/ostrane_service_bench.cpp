// How fast the stand-in Ostrane service takes batches of the size the gateway
// sends (just under 1 MiB of 131-byte messages), one exchange at a time over
// TLS, in each recording mode. A load test of the gateway needs the service to
// keep up with about 24 exchanges/s (about 180k messages/s).
#include <benchmark/benchmark.h>

#include <string>

#include "ostrane_service.h"
#include "ostrane_test_client.h"

namespace {

constexpr size_t kMessageBytes = 131;
constexpr size_t kBatchBytes = 1000000;
constexpr int kExchanges = 60;

vttest::ostrane::Messages full_batch() {
  const std::string body(kMessageBytes, 'v');
  vttest::ostrane::Messages batch;
  while (batch.ByteSizeLong() + 2 * kMessageBytes < kBatchBytes) {
    vttest::ostrane::Message* message = batch.add_msg();
    message->set_id(std::to_string(batch.msg_size()));
    message->set_body(body);
    message->set_zone_id("zone-1");
    message->set_topic("bulk");
    message->mutable_timestamp()->set_seconds(1700000000);
  }
  return batch;
}

void BM_ExchangesOfFullBatches(benchmark::State& state) {
  vttest::OstraneServiceOptions options;
  options.recording = static_cast<vttest::OstraneRecording>(state.range(0));
  vttest::OstraneService service(options);
  auto channel = grpc::CreateChannel(service.target(), vttest::tls_trusting(service.ca_file()));
  vttest::OstraneStream stream(channel, "bulk");
  const vttest::ostrane::Messages batch = full_batch();
  for (auto _ : state) {
    const auto response = stream.exchange(batch);
    if (!response || response->ack_size() != 1) {
      state.SkipWithError("the exchange failed");
      break;
    }
  }
  stream.finish();
  state.SetItemsProcessed(state.iterations() * batch.msg_size());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(batch.ByteSizeLong()));
  state.counters["exchanges"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["messages_per_batch"] = batch.msg_size();
  if (!service.wait_for_batches(state.iterations())) {
    state.SkipWithError("the service did not record every batch");
  }
}
BENCHMARK(BM_ExchangesOfFullBatches)
    ->ArgName("recording")
    ->Arg(static_cast<int>(vttest::OstraneRecording::kCounts))
    ->Arg(static_cast<int>(vttest::OstraneRecording::kIds))
    ->Arg(static_cast<int>(vttest::OstraneRecording::kFull))
    ->Iterations(kExchanges)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
