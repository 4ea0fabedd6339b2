// SPLITTER: its outputs, and how delivery treats full and unconnected ones.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block_test_rig.h"

namespace {

using blocktest::drain;
using blocktest::StdoutCapture;
using blocktest::StringSink;
using blocktest::StringSource;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using vtr::json;

// Each test makes its splitter as a local, so it is destroyed before feed and plugin, which are
// fixture members.
class BasicSplitterTest : public testing::Test {
 protected:
  blocktest::PluginUnderTest plugin{"vt_basic_splitter"};
  StringSource feed{"feed"};

  vtr::block_ptr_t make(int output_count, json config = json::object()) {
    // Set last, so the argument replaces an "output_count" already present in config.
    config["output_count"] = output_count;
    auto splitter = plugin.make("splitter", std::move(config));
    blocktest::connect_or_throw(feed, blocktest::sink_of(*splitter));
    return splitter;
  }
  void pass(qel::Block& splitter, const std::string& item) {
    feed.push(item);
    // Runs on the test's own thread without start(), so the item has been offered to every output
    // on return. The handler ignores its argument, hence nullptr.
    splitter.handle_data(nullptr);
  }
};

std::vector<std::string> port_names(qel::Block& block) {
  std::vector<std::string> names;
  for (const auto& entry : block.get_ports()) names.push_back(entry.first);
  return names;
}

TEST_F(BasicSplitterTest, MakesNumberedOutputsAndAnnouncesThemAtInfoLevel) {
  // Capturing must begin before make(), because the constructor logs the announcements.
  StdoutCapture capture;
  auto splitter = make(3, json{{"log_level", "info"}});
  const auto lines = capture.finish();
  EXPECT_THAT(port_names(*splitter), ElementsAre("input", "output1", "output2", "output3"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], testing::EndsWith("[splitter] [info] Adding port: output1"));
  EXPECT_THAT(lines[1], testing::EndsWith("[splitter] [info] Adding port: output2"));
  EXPECT_THAT(lines[2], testing::EndsWith("[splitter] [info] Adding port: output3"));
}

TEST_F(BasicSplitterTest, AnnouncementsNeedInfoLevel) {
  StdoutCapture capture;
  auto splitter = make(2, json{{"log_level", "warn"}});
  EXPECT_THAT(capture.finish(), IsEmpty());
}

TEST_F(BasicSplitterTest, EveryOutputGetsEveryItemInOrder) {
  // Declared before the splitter, so the sinks outlive it: locals are destroyed in reverse order.
  StringSink first("first", 32), second("second", 32);
  auto splitter = make(2);
  blocktest::connect_or_throw(blocktest::source_of(*splitter, "output1"), first);
  blocktest::connect_or_throw(blocktest::source_of(*splitter, "output2"), second);
  pass(*splitter, "a");
  pass(*splitter, "b");
  EXPECT_THAT(drain(first), ElementsAre("a", "b"));
  EXPECT_THAT(drain(second), ElementsAre("a", "b"));
}

TEST_F(BasicSplitterTest, AFullOutputMissesTheItemAndTheOthersStillGetIt) {
  StringSink first("first", 32), full("full", 1);
  auto splitter = make(3);  // output3 stays unconnected
  blocktest::connect_or_throw(blocktest::source_of(*splitter, "output1"), first);
  blocktest::connect_or_throw(blocktest::source_of(*splitter, "output2"), full);
  // Fills the single place in full, so the second item finds no room on output2.
  pass(*splitter, "kept");
  pass(*splitter, "missed by the full one");
  EXPECT_THAT(drain(first), ElementsAre("kept", "missed by the full one"));
  EXPECT_THAT(drain(full), ElementsAre("kept"));
}

TEST_F(BasicSplitterTest, NoOutputsMeansEveryItemIsTakenAndDropped) {
  auto splitter = make(0);
  EXPECT_THAT(port_names(*splitter), ElementsAre("input"));
  pass(*splitter, "gone");
  // The handler takes the item before looping over the outputs, so the input is empty even with
  // none.
  EXPECT_FALSE(blocktest::sink_of(*splitter).data_available());
}

TEST_F(BasicSplitterTest, ConfigurationErrors) {
  const struct {
    json config;
    const char* error;
  } cases[] = {
      {json::object(), "Unable to find: output_count"},
      {json{{"log_level", "info"}}, "Unable to find: output_count"},
      {json{{"output_count", "3"}}, "output_count: type must be number, but is string"},
  };
  // Bypasses make(), which would add a valid "output_count" to each case.
  for (const auto& c : cases) {
    EXPECT_EQ(plugin.construction_error("splitter", c.config), c.error) << c.config.dump();
  }
}

// On their threads: the splitter and two consumers, one of which stops
// taking items. The other (with room for everything) gets every item.
TEST_F(BasicSplitterTest, ASlowConsumerLosesItemsOnItsOutputOnly) {
  // fast has room for 128 items, more than the 100 sent, so it can't lose one for lack of space.
  blocktest::Recorder fast("fast", 128), stalled("stalled", 4, /*hold=*/true);
  auto splitter = make(2);
  blocktest::connect_or_throw(blocktest::source_of(*splitter, "output1"), fast.input);
  blocktest::connect_or_throw(blocktest::source_of(*splitter, "output2"), stalled.input);
  // Declared after the blocks it points to, so it is destroyed while they still exist.
  blocktest::StopTogether stop{splitter.get(), &fast, &stalled};
  fast.start();
  stalled.start();
  splitter->start();

  std::vector<std::string> sent;
  for (int i = 0; i < 100; ++i) {
    sent.push_back(std::to_string(i));
    // The input holds 32 items, so sending 100 relies on the splitter's thread taking them
    // meanwhile.
    feed.push(sent.back());
  }
  ASSERT_TRUE(fast.wait_for_count(sent.size()));
  EXPECT_EQ(fast.received(), sent);
  // Output1 is served before output2, so once fast has all 100, at least 99 have been offered to
  // stalled, enough to fill its 4 places.
  EXPECT_EQ(stalled.input.get_item_count(), 4u);
}

// The block deletes the output ports it made only after its thread has
// ended: destroying it while it still works through a full input must not
// touch a deleted port (the sanitizer builds catch that).
TEST_F(BasicSplitterTest, DestroyingARunningBlockStopsItsThreadBeforeDeletingPorts) {
  for (int round = 0; round < 20; ++round) {
    StringSink first("first", 64), second("second", 64);
    auto splitter = make(2);
    blocktest::connect_or_throw(blocktest::source_of(*splitter, "output1"), first);
    blocktest::connect_or_throw(blocktest::source_of(*splitter, "output2"), second);
    // Exactly fills the 32-place input before the thread starts. Large items make each copy
    // slower, so work is likely to remain at destruction.
    for (int i = 0; i < 32; ++i) feed.push(std::string(64 * 1024, 'x'));
    splitter->start();
    // Makes sure the thread is already delivering when the block is destroyed.
    ASSERT_TRUE(vttest::wait_until([&] { return first.data_available(); }, vttest::kDefaultTimeout,
                                   blocktest::kPollWhileAtWork));
    splitter.reset();
    // The feed is shared by all 20 rounds and must be free before make() connects it again.
    feed.disconnect();
    // Both sinks have room for all 32 items, so a difference would mean the thread ended between
    // the two pushes of one item.
    EXPECT_EQ(first.get_item_count(), second.get_item_count());
  }
}

}  // namespace
