// Updates from many threads while scrapes render and series come and go:
// nothing is lost, nothing races (run under ThreadSanitizer).

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <vantrel/metrics/metrics.h>

namespace {

using vtr::metrics::Family;
using vtr::metrics::Registry;
using vtr::metrics::Type;

const Family kEvents{"test_events_total", "Events.", Type::kCounter};
const Family kSizes{"test_sizes_bytes", "Sizes.", Type::kHistogram, {10, 100}};
const Family kLevel{"test_level", "Level.", Type::kGauge};

// Four threads add through shared handles while one thread renders and another creates and drops
// series in the same families. The exact totals at the end show that no update was lost.
TEST(MetricsConcurrency, AddsFromManyThreadsAreAllCountedWhileScrapesAndRegistrationsRun) {
  Registry registry;
  auto events = registry.counter(kEvents);
  auto sizes = registry.histogram(kSizes);
  auto level = registry.gauge(kLevel);
  constexpr int kThreads = 4;
  constexpr int kAddsEach = 20000;
  std::atomic<bool> done{false};

  std::thread scraper([&] {
    while (!done) registry.render();
  });
  std::thread churn([&] {
    for (int i = 0; !done; ++i) {
      // The label runs through eight values and the handle ends with the iteration, so series are
      // created and removed all the time. They are separate from the series without labels, whose
      // total is checked below.
      auto series = registry.counter(kEvents, {{"n", std::to_string(i % 8)}});
      series.add();
      auto reading = registry.callback(kLevel, {{"n", "c"}}, [] { return 1.0; });
    }
  });
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; ++t) {
    adders.emplace_back([&] {
      for (int i = 0; i < kAddsEach; ++i) {
        events.add();
        // Values from 0 to 199 reach both finite buckets and the one for +Inf.
        sizes.observe(i % 200);
        level.add(1);
      }
    });
  }
  // The adders are joined before done is set, so scrapes and registrations keep running for as
  // long as there are adds.
  for (auto& adder : adders) adder.join();
  done = true;
  scraper.join();
  churn.join();

  EXPECT_EQ(events.value(), static_cast<uint64_t>(kThreads) * kAddsEach);
  // The total is 4 * 20000 = 80000, which a double holds exactly, as it does every step on the
  // way, so comparing for equality is sound.
  EXPECT_EQ(level.value(), static_cast<double>(kThreads) * kAddsEach);
  const auto snapshot = (*sizes).snapshot();
  // The last cumulative count is that of +Inf and so includes every observation.
  EXPECT_EQ(snapshot.cumulative.back(), static_cast<uint64_t>(kThreads) * kAddsEach);
}

}  // namespace
