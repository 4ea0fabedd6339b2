// The orderly stop: blocked producers, fan-in and items in flight, with
// blocks made here and blocks made by plug-ins.
#include <vantrel/Weftline.h>
#include <vantrel/block_loader.h>
#include <vantrel/config_block.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "test_helpers.h"

namespace {

using vtr::json;
using StringSink = qel::SinkPort<std::string>;

// Pushes "<name>-<n>" for n = 0, 1, ... until stopped or `count` items are out.
class Producer : public vtr::ConfigBlock {
 public:
  Producer(const char* name, long count = -1) : ConfigBlock(name, json::object()), count(count) {
    add_port(output);
  }
  ~Producer() { stop_and_detach(); }

  void service_func() override {
    for (long i = 0; (count < 0 || i < count) && !quit_flag; ++i) {
      if (output.push(std::string(get_name()) + "-" + std::to_string(i)) != qel::SUCCESS) {
        failed_pushes++;
      }
    }
  }

  qel::SourcePort<std::string> output{"output"};
  std::atomic<int> failed_pushes{0};

 private:
  const long count;
};

// Takes every item on its thread (when `consume`) and keeps them.
class Consumer : public vtr::ConfigBlock {
 public:
  Consumer(const char* name, int capacity, bool consume)
      : ConfigBlock(name, json::object()), input("input", capacity), consume(consume) {
    add_port(input);
  }
  ~Consumer() { stop_and_detach(); }

  void handle_data(qel::Port*) override {
    if (!consume) return;
    std::string item = input.get_data();
    std::lock_guard<std::mutex> lock(mutex);
    items.push_back(std::move(item));
  }
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> lock(mutex);
    return items;
  }

  StringSink input;

 private:
  const bool consume;
  std::mutex mutex;
  std::vector<std::string> items;
};

// Sends on its own schedule, pausing a long time between sends.
class Pacer : public vtr::ConfigBlock {
 public:
  explicit Pacer(const char* name) : ConfigBlock(name, json::object()) {}
  ~Pacer() { stop_and_detach(); }
  void service_func() override {
    while (!wait_for_quit(std::chrono::hours(1))) {
    }
  }
};

TEST(ChainStop, WakesAProducerBlockedOnAFullSink) {
  Producer producer("blocked-producer");
  Consumer consumer("never-drains", 1, false);
  ASSERT_EQ(qel::util::connect(producer, "output", consumer, "input"), qel::SUCCESS);
  qel::Chain::get_instance().start();
  ASSERT_TRUE(vttest::wait_until([&] { return consumer.input.get_item_count() == 1; }));

  vttest::must_finish([&] { qel::util::stop_blocks({&producer, &consumer}); });
  EXPECT_FALSE(producer.get_thread()->joinable());
  EXPECT_FALSE(consumer.get_thread()->joinable());
  EXPECT_EQ(producer.output.get_other_count(), 0u);
}

TEST(ChainStop, FanInFromSeveralSourcesKeepsEachSourcesOrder) {
  constexpr int kSources = 4;
  constexpr long kPerSource = 2000;
  Consumer consumer("fan-in", 8, true);
  std::vector<std::unique_ptr<Producer>> producers;
  for (int p = 0; p < kSources; ++p) {
    const std::string name = "src" + std::to_string(p);
    producers.push_back(std::make_unique<Producer>(name.c_str(), kPerSource));
    ASSERT_EQ(qel::util::connect(*producers.back(), "output", consumer, "input"), qel::SUCCESS);
  }
  qel::Chain::get_instance().start();
  ASSERT_TRUE(
      vttest::wait_until([&] { return consumer.received().size() == kSources * kPerSource; }));

  std::vector<long> next(kSources, 0);
  for (const std::string& item : consumer.received()) {
    const int source = item[3] - '0';
    EXPECT_EQ(item, "src" + std::to_string(source) + "-" + std::to_string(next[source]));
    ++next[source];
  }
  vttest::must_finish([] { qel::Chain::get_instance().stop(); });
}

TEST(ChainStop, StopsWhileItemsAreInFlightThenDestroysInAnyOrder) {
  for (int round = 0; round < 20; ++round) {
    auto sink = std::make_unique<Consumer>("in-flight-sink", 2, true);
    auto relay_in = std::make_unique<Producer>("in-flight-a");
    auto relay_out = std::make_unique<Producer>("in-flight-b");
    ASSERT_EQ(qel::util::connect(*relay_in, "output", *sink, "input"), qel::SUCCESS);
    ASSERT_EQ(qel::util::connect(*relay_out, "output", *sink, "input"), qel::SUCCESS);
    qel::Chain::get_instance().start();
    ASSERT_TRUE(
        vttest::wait_until([&] { return sink->received().size() > static_cast<size_t>(round); }));

    vttest::must_finish([] { qel::Chain::get_instance().stop(); });
    // The sink goes first: nothing may still point into it.
    sink.reset();
    relay_in.reset();
    relay_out.reset();
  }
  EXPECT_TRUE(qel::Chain::get_instance().get_blocks().empty());
}

TEST(ChainStop, PacingBlockStopsWithoutWaitingOutItsPause) {
  Pacer pacer("pacer");
  pacer.start();
  vttest::must_finish([&] { qel::util::stop_blocks({&pacer}); });
  EXPECT_FALSE(pacer.get_thread()->joinable());
}

TEST(ChainStop, DestroyingARunningProducerJoinsItsThread) {
  Consumer consumer("outlives-producer", 1, false);
  auto producer = std::make_unique<Producer>("destroyed-while-blocked");
  ASSERT_EQ(qel::util::connect(*producer, "output", consumer, "input"), qel::SUCCESS);
  producer->start();
  ASSERT_TRUE(vttest::wait_until([&] { return consumer.input.get_item_count() == 1; }));
  // The producer is blocked in push on a full sink that nobody drains. Its
  // own destructor cannot release it (that needs the sink closed, as the
  // orderly stop does); once released, destroying it joins its thread.
  consumer.input.close();
  vttest::must_finish([&] { producer.reset(); });
}

// ---- plug-in blocks, the translator's way ------------------------------------------

class PluginChainStop : public testing::Test {
 protected:
  void SetUp() override {
    testing::internal::CaptureStdout();
    loader_.initialize_blocks(std::string(VT_TEST_PLUGIN_ROOT) + "/ports");
    testing::internal::GetCapturedStdout();
  }

  vtr::block_ptr_t make(const char* type, const char* name, json config) {
    auto block = loader_.get_block(type, name, std::move(config));
    EXPECT_TRUE(block) << type;
    return block;
  }

  vtr::BlockLoader loader_{"chain-stop-loader", vtlog::kLevelWarn};
  vtr::BlockMap blocks_;
};

TEST_F(PluginChainStop, StopsProducersBlockedOnFullSinksAndUnloads) {
  for (int i = 0; i < 3; ++i) {
    const std::string source = "src-" + std::to_string(i);
    blocks_.emplace(source, make("TESTSOURCE", source.c_str(), {{"count", -1}}));
  }
  blocks_.emplace("sink", make("TESTSINK", "sink", {{"capacity", 2}}));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(qel::util::connect(*blocks_.at("src-" + std::to_string(i)), "output",
                                 *blocks_.at("sink"), "input"),
              qel::SUCCESS);
  }
  auto& chain = qel::Chain::get_instance();
  chain.start();
  auto* input = dynamic_cast<StringSink*>(blocks_.at("sink")->get_port("input"));
  ASSERT_NE(input, nullptr);
  ASSERT_TRUE(vttest::wait_until([&] { return input->get_item_count() == 2; }));

  vttest::must_finish([&] { vtr::stop_chain(chain, blocks_, loader_); });
  EXPECT_TRUE(blocks_.empty());
  EXPECT_TRUE(chain.get_blocks().empty());
  EXPECT_TRUE(loader_.get_available_blocks().empty());
  // A second stop has nothing left to do.
  vttest::must_finish([&] { vtr::stop_chain(chain, blocks_, loader_); });
}

// What the blocks looked like when they were destroyed: a deleter in place
// of the plug-in's, which notes the block and then hands it on.
struct Destruction {
  std::string name;
  bool thread_joined;
};
std::vector<Destruction> destroyed_blocks;
vtr::config_block_cleanup_fcn plugin_cleanup = nullptr;

int noting_cleanup(vtr::ConfigBlock* block) {
  destroyed_blocks.push_back({block->get_name(), !block->get_thread()->joinable()});
  return plugin_cleanup(block);
}

vtr::block_ptr_t noting_destruction(vtr::block_ptr_t block) {
  plugin_cleanup = block.get_deleter();
  return vtr::block_ptr_t(block.release(), noting_cleanup);
}

TEST_F(PluginChainStop, StopsOwnedBlocksTheChainNoLongerLists) {
  destroyed_blocks.clear();
  blocks_.emplace("src", noting_destruction(make("TESTSOURCE", "src", {{"count", -1}})));
  blocks_.emplace("sink", noting_destruction(make("TESTSINK", "sink", {{"capacity", 1}})));
  ASSERT_EQ(qel::util::connect(*blocks_.at("src"), "output", *blocks_.at("sink"), "input"),
            qel::SUCCESS);
  auto& chain = qel::Chain::get_instance();
  chain.start();
  // The source is now blocked in a push on the full sink.
  auto* input = dynamic_cast<StringSink*>(blocks_.at("sink")->get_port("input"));
  ASSERT_NE(input, nullptr);
  ASSERT_TRUE(vttest::wait_until([&] { return input->get_item_count() == 1; }));
  chain.clear();

  vttest::must_finish([&] { vtr::stop_chain(chain, blocks_, loader_); });
  ASSERT_EQ(destroyed_blocks.size(), 2u);
  // In name order, each one's thread joined before it went.
  EXPECT_EQ(destroyed_blocks[0].name, "sink");
  EXPECT_EQ(destroyed_blocks[1].name, "src");
  EXPECT_TRUE(destroyed_blocks[0].thread_joined);
  EXPECT_TRUE(destroyed_blocks[1].thread_joined);
}

}  // namespace
