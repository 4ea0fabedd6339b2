// Many threads sending through one client while others resolve references,
// as the time-series block does. Run under ThreadSanitizer.
#include <zeb/client.h>
#include <zeb/connection_mapping.h>
#include <zeb/registry.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/zeb_test_support.h"

namespace {

// Sender threads push sets through one client while reader threads look up references in the same
// registry, resolve connection metadata and dump its contents. Planes and rules are all added
// before the first thread starts, so the threads only use the registry and never extend it.
// Threads report through an atomic failure counter. Once they are joined, the calls recorded by
// the fake transport are checked for number, plane, options and rewritten reference.
constexpr int kSenders = 8;
constexpr int kSetsPerSender = 300;
constexpr int kReaders = 3;

const std::string kGoodLibrary = zebtest::plugin_path("zeb-dispatch", "libzebt_fake_good.so");

TEST(ClientConcurrencyTest, ConcurrentSetsWhileReferencesAreResolved) {
  zeb::RegistryFile registry;
  ASSERT_EQ(registry.add_plane("ts", R"({"transport_addr":"fake://h","timeout":5})"), 1);
  ASSERT_EQ(registry.add_plane("mqtt", R"({"transport_addr":"fake://broker"})"), 1);
  ASSERT_EQ(registry.append_rule("ts", 4, "timeseriessender", nullptr), 1);
  // Both captures are carried over: "sender/3/17" reaches the transport as "ts/3/17".
  ASSERT_EQ(registry.append_rule("ts", 4, "sender/([0-9]+)/(.*)", "ts/$1/$2"), 1);
  ASSERT_EQ(registry.append_rule("mqtt", 1, ".+", nullptr), 1);
  // Declared after the registry and so destroyed before it, because the registry must outlive the
  // client.
  std::unique_ptr<zeb::IClient, void (*)(zeb::IClient*)> client(zeb::makeClient(&registry),
                                                                zeb::freeClient);
  zeb::ConnectionMapping mapping(registry);
  zebtest::LoadedProbe probe(kGoodLibrary);

  std::atomic<int> failures{0};
  std::atomic<bool> senders_done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      int rounds = 0;
      // The second condition gives each reader one full round even if the senders finish before it
      // starts.
      while (!senders_done.load() || rounds == 0) {
        zeb::NodeEntry* entry = nullptr;
        if (registry.lookup_node(4, "timeseriessender", &entry) != zeb::NODE_FOUND) ++failures;
        if (registry.lookup_node(1, "sensors/temp", &entry) != zeb::NODE_FOUND) ++failures;
        zeb::ConnectionMetadata metadata;
        if (mapping.get_metadata("timeseriessender", &metadata) != 200) ++failures;
        if (r == 0 && registry.dump().empty()) ++failures;
        ++rounds;
      }
    });
  }
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kSetsPerSender; ++i) {
        std::string data = "batch " + std::to_string(i);
        const std::string ref = i % 2 == 0
                                    ? "timeseriessender"
                                    : "sender/" + std::to_string(s) + "/" + std::to_string(i);
        if (client->set(ref.c_str(), data.data(), data.size()) != 200) ++failures;
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  // Set only after the senders are joined, so lookups overlap the sending; without it the readers
  // would never end.
  senders_done = true;
  for (std::thread& reader : readers) reader.join();

  EXPECT_EQ(failures.load(), 0);
  const auto sets = probe->calls_of("set");
  ASSERT_EQ(sets.size(), static_cast<size_t>(kSenders * kSetsPerSender));
  size_t rewritten = 0;
  for (const auto& call : sets) {
    EXPECT_EQ(call.plane_id, "ts");
    // Options come out in key order, not in the order of the text registered above.
    EXPECT_EQ(call.options, R"({"timeout":5,"transport_addr":"fake://h"})");
    if (call.ref.rfind("ts/", 0) == 0) ++rewritten;
  }
  // Odd values of i take the rewriting rule: 150 of 300 per sender, 1200 of 2400 in all.
  EXPECT_EQ(rewritten, static_cast<size_t>(kSenders * kSetsPerSender / 2));
}

}  // namespace
