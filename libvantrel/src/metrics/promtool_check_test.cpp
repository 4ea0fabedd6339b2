// Every metric family the gateway can expose, rendered with awkward label
// values, passes Prometheus's own linter.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <vantrel/metrics/gateway_metrics.h>
#include <vantrel/metrics/metrics.h>

#include "metrics/process_metrics.h"
#include "test_helpers.h"

namespace {

namespace metrics = vtr::metrics;

constexpr const char* kPromtool = "/usr/bin/promtool";

// Registers the families with the given registry, renders them once and pipes the text to
// promtool. A machine without the tool skips the test instead of failing it.
TEST(PromtoolCheck, EveryFamilyPassesTheLinter) {
  if (access(kPromtool, X_OK) != 0) GTEST_SKIP() << kPromtool << " is not installed";
  metrics::Registry registry;
  // The quotes, the backslash and the line feed all need escaping in a label value, so the linter
  // also checks that the text still parses with them.
  const metrics::Labels block = metrics::block_labels("ts \"main\"\\\n", "TIMESERIES");
  metrics::ProcessMetrics process("1.0.0", registry);
  metrics::BlockMetrics messages(block, registry);
  messages.received.add(3);
  messages.rejected(metrics::Rejection::kTooBig);
  // The byte FF cannot occur in UTF-8, so this topic also takes the path that replaces bad bytes.
  metrics::OstraneAckMetrics acks(block, "topic-\xFF", registry);
  acks.acked(metrics::AckStatus::kFailed);
  metrics::MqttConnectionMetrics connection("127.0.0.1:1883", "gateway-1", registry);
  connection.set_connected(true);
  auto healthy = registry.gauge(metrics::kBlockHealthy, block);
  // This handle and the objects and vectors around it must live until the render, since a series
  // disappears with its last owner.
  healthy.set(1);
  // The lane families, as a forwarder registers them.
  std::vector<metrics::CounterHandle> counters;
  for (const metrics::Family* family :
       {&metrics::kBatchesUploaded, &metrics::kBatchesRetried, &metrics::kBatchesSplit,
        &metrics::kBatchesDropped, &metrics::kUploadedBytes}) {
    counters.push_back(registry.counter(*family, block));
  }
  auto duration = registry.histogram(metrics::kUploadDuration, block);
  duration.observe(0.2);
  std::vector<metrics::Registration> readings;
  for (const metrics::Family* family :
       {&metrics::kQueueBytes, &metrics::kQueueRecords, &metrics::kQueueLimit, &metrics::kBackoff,
        &metrics::kQueueDamagedSpans, &metrics::kQueueDamagedRecords}) {
    readings.push_back(registry.callback(*family, block, [] { return 0.5; }));
  }

  const std::string text = registry.render();
  // The linter cannot notice a family that is absent, so this loop does: a family listed in
  // all_families but not registered above fails here by name.
  for (const metrics::Family* family : metrics::all_families()) {
    EXPECT_NE(text.find("# TYPE " + family->name + " "), std::string::npos) << family->name;
  }
  vttest::TempDir dir;
  vttest::write_file(dir.file("metrics.txt"), text);
  // promtool reads the metrics from its standard input. Both of its output streams go to lint.txt,
  // so that a failure can show what it complained about.
  const std::string command = std::string(kPromtool) + " check metrics < " +
                              dir.file("metrics.txt") + " > " + dir.file("lint.txt") + " 2>&1";
  const int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << vttest::read_file(dir.file("lint.txt")).value_or("") << "\n" << text;
}

}  // namespace
