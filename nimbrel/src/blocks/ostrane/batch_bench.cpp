// The OSTRANE block's own cost per message, without MQTT or gRPC: appending a
// 131-byte message to the open batch, and a full batch's trip through the disk
// record (encode, then decode as the queue thread does before sending), and
// routing a message's MQTT topic. "allocs/msg" counts the calls of the global
// operator new per message.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "../testing/counted_new.h"
#include "disk_record.h"
#include "open_batch.h"
#include "ostrane_settings.h"
#include "topic_router.h"

namespace {

using counted_new::AllocationCounter;

const std::string kPayload(131, 'x');

void BM_AppendToOpenBatch(benchmark::State& state) {
  ostrane::OpenBatch batch;
  const std::string zone = "zone-1";
  const std::string id = "topic";
  const std::string topic = "telemetry";
  const AllocationCounter allocations;
  for (auto _ : state) {
    if (batch.encoded_size() + kPayload.size() > ostrane::kMaxOstraneRequestSize) {
      benchmark::DoNotOptimize(batch.take());
    }
    batch.append(kPayload, zone, id, topic, 1700000000);
  }
  allocations.report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendToOpenBatch);

// Routing a message's MQTT topic: to an exact key, or through the filters.
void BM_RouteTopic(benchmark::State& state) {
  ostrane::TopicRouter router;
  router.set("plant/boiler/temperature", "boiler");
  router.set("plant/+/pressure", "pressures");
  router.set("plant/#", "plant");
  const char* topic = state.range(0) == 0 ? "plant/boiler/temperature" : "plant/pump7/flow-rate";
  const AllocationCounter allocations;
  for (auto _ : state) benchmark::DoNotOptimize(router.route(topic));
  allocations.report(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RouteTopic)->ArgName("through_filters")->Arg(0)->Arg(1);

ostrane::ClosedBatch full_batch() {
  ostrane::OpenBatch batch;
  while (batch.encoded_size() + kPayload.size() <= ostrane::kMaxOstraneRequestSize) {
    batch.append(kPayload, "zone-1", "topic", "telemetry", 1700000000);
  }
  return batch.take();
}

// Closing a full batch: encoding it into its record and emptying it.
void BM_CloseFullBatch(benchmark::State& state) {
  ostrane::OpenBatch batch;
  int messages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    while (batch.encoded_size() + kPayload.size() <= ostrane::kMaxOstraneRequestSize) {
      batch.append(kPayload, "zone-1", "topic", "telemetry", 1700000000);
    }
    messages = batch.message_count();
    state.ResumeTiming();
    benchmark::DoNotOptimize(batch.take());
  }
  state.SetItemsProcessed(state.iterations() * messages);
}
BENCHMARK(BM_CloseFullBatch)->Unit(benchmark::kMillisecond);

// Decoding a record into the request the queue thread keeps.
void BM_DecodeRecord(benchmark::State& state) {
  const ostrane::ClosedBatch closed = full_batch();
  tolvan::ostrane::Messages decoded;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        ostrane::decode_record(closed.record.data(), closed.record.size(), &decoded));
  }
  state.SetItemsProcessed(state.iterations() * closed.message_count);
}
BENCHMARK(BM_DecodeRecord)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
