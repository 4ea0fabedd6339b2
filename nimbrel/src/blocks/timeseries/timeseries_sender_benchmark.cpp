// CPU cost of the sender alone, per received message: the text copied out
// of the record, parsed, validated and merged into the open batch; full
// batches go through the disk queue and are uploaded to a client that
// accepts at once. No MQTT and no network: what the block itself costs.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/scripted_client.h"
#include "timeseries_sender_disk.h"

namespace {

using nlohmann::json;

// One-tag messages of 131 bytes, all of one tag (so they merge), or of
// twenty tags with ten datapoints each.
std::string message(int tags, int datapoints, long long index) {
  json body = json::array();
  for (int t = 0; t < tags; ++t) {
    json points = json::array();
    for (int d = 0; d < datapoints; ++d) points.push_back({1700000000000 + index * 10 + d, 1.5});
    body.push_back({{"name", "pump.sensor" + std::to_string(t)},
                    {"datapoints", points},
                    {"attributes", {{"site", "north"}, {"pad", tags == 1 ? "xxxxxxxxxx" : ""}}}});
  }
  return json{{"messageId", 1}, {"body", body}}.dump();
}

void BM_SenderPerMessage(benchmark::State& state) {
  const int tags = static_cast<int>(state.range(0));
  const int datapoints = static_cast<int>(state.range(1));
  vtlog::create_stdout_log("bench");
  vtlog::set_log_level("bench", vtlog::kLevelWarn);
  const vtlog::LogHandle log = vtlog::get_log_safe("bench");
  const int level = vtlog::kLevelWarn;
  std::atomic<bool> quit{false};
  tstest::ScriptedClient client;
  vttest::TempDir dir;
  TimeSeriesSenderDisk sender(
      "bench", &client, quit, log, level,
      tsblock::read_sender_settings(
          "bench", json{{"max_store_size", 200000000}, {"max_batch_interval", 1000}},
          dir.file("sf"), true, log));
  sender.start();
  std::vector<std::string> payloads;
  for (int i = 0; i < 1000; ++i) payloads.push_back(message(tags, datapoints, i));
  size_t i = 0;
  for (auto _ : state) {
    sender.sub_callback(nullptr, "t", tstest::make_record(payloads[i++ % payloads.size()]));
  }
  state.counters["bytes/msg"] = static_cast<double>(payloads[0].size());
  quit = true;
  sender.stop();
}
BENCHMARK(BM_SenderPerMessage)
    ->Args({1, 1})
    ->Args({20, 10})
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
