// The OSTRANE block's own cost per message, without MQTT or gRPC: appending a
// 131-byte message to the open batch, and a full batch's trip through the disk
// record (encode, then decode as the queue thread does before sending).

#include <benchmark/benchmark.h>

#include <string>

#include "disk_record.h"
#include "open_batch.h"
#include "ostrane_settings.h"

namespace {

const std::string kPayload(131, 'x');

void BM_AppendToOpenBatch(benchmark::State& state) {
  ostrane::OpenBatch batch;
  for (auto _ : state) {
    if (batch.encoded_size() + kPayload.size() > ostrane::kMaxOstraneRequestSize) {
      benchmark::DoNotOptimize(batch.take());
    }
    batch.append(kPayload, "zone-1", "topic", "telemetry", 1700000000);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendToOpenBatch);

tolvan::ostrane::Messages full_batch() {
  ostrane::OpenBatch batch;
  while (batch.encoded_size() + kPayload.size() <= ostrane::kMaxOstraneRequestSize) {
    batch.append(kPayload, "zone-1", "topic", "telemetry", 1700000000);
  }
  tolvan::ostrane::Messages copy;
  copy.CopyFrom(batch.take().messages());
  return copy;
}

void BM_EncodeRecord(benchmark::State& state) {
  const tolvan::ostrane::Messages batch = full_batch();
  for (auto _ : state) benchmark::DoNotOptimize(ostrane::encode_record(batch));
  state.SetItemsProcessed(state.iterations() * batch.msg_size());
}
BENCHMARK(BM_EncodeRecord)->Unit(benchmark::kMillisecond);

void BM_DecodeRecord(benchmark::State& state) {
  const tolvan::ostrane::Messages batch = full_batch();
  const std::string record = ostrane::encode_record(batch);
  for (auto _ : state) {
    google::protobuf::Arena arena(ostrane::batch_arena_options());
    auto* decoded = google::protobuf::Arena::CreateMessage<tolvan::ostrane::Messages>(&arena);
    benchmark::DoNotOptimize(ostrane::decode_record(record.data(), record.size(), decoded));
  }
  state.SetItemsProcessed(state.iterations() * batch.msg_size());
}
BENCHMARK(BM_DecodeRecord)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
