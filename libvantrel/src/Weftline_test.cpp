/*
 * Tests blocks, ports, connections and the chain through their public calls, mostly with a small
 * block that records what its thread handles. The chain is shared by the whole process, so a
 * test's blocks must be gone when it ends; local variables see to that, and their order of
 * declaration decides what outlives what. Results produced on a block's thread are awaited with a
 * time limit instead of a fixed sleep. Several checks build on the state left by the lines before
 * them, so their order matters.
 */
#include <vantrel/Weftline.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_helpers.h"

namespace {

using namespace std::chrono_literals;
using StringSource = qel::SourcePort<std::string>;
using StringSink = qel::SinkPort<std::string>;

// A block with one source "out" and one sink "in"; it records what it handles.
class PipeBlock : public qel::Block {
 public:
  // The ports are added in the body because they are members, built after the Block base. The
  // capacity is that of "in", which lets a test make the queue small enough to fill.
  explicit PipeBlock(const char* name, int capacity = 32) : Block(name), in("in", capacity) {
    add_port(out);
    add_port(in);
  }
  // The thread uses handled, mutex and both ports, so it has to end before they are destroyed;
  // ~Block would run too late for that.
  ~PipeBlock() { stop_and_detach(); }

  // Runs on the block's thread. The cast holds as long as a port that reports data is a
  // StringSink, so tests must not feed this block through a sink of another type. The port name is
  // put in front to show where an item came in, as in "in:5".
  void handle_data(qel::Port* port) override {
    std::lock_guard<std::mutex> lock(mutex);
    handled.push_back(port->get_name() + ":" + static_cast<StringSink*>(port)->get_data());
  }
  // Returns a copy made under the lock, so a test can look at it while the thread goes on adding.
  std::vector<std::string> handled_items() {
    std::lock_guard<std::mutex> lock(mutex);
    return handled;
  }

  StringSource out{"out"};
  StringSink in;

 private:
  std::mutex mutex;
  std::vector<std::string> handled;
};

// A file that cannot be opened reads as empty text, so a comparison with expected content fails
// instead of throwing.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- result codes -----------------------------------------------------------

TEST(ReturnCodes, EachCodeHasItsText) {
  // Plain numbers pin the value of each code as well as its text, and allow values without a text,
  // such as 10 or -1, which must fall to the default.
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "Success"},
      {1, "Port already exists"},
      {2, "Can't connect to port"},
      {3, "Not Connected"},
      {4, "Missing Port"},
      {5, "Port is full"},
      {6, "Bad property Type"},
      {7, "Undelivered events"},
      {8, "Port already connected"},
      {9, "Port pointer is null"},
      {10, "Unknown error code"},
      {13, "Unknown error code"},
      {14, "Unknown error code"},
      {-1, "Unknown error code"},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(qel::util::get_error_code_str(static_cast<qel::return_code>(code)), text) << code;
  }
}

// ---- ports on blocks ----------------------------------------------------------

TEST(BlockPorts, SecondPortWithTheSameNameIsRefusedAndStaysUnbound) {
  PipeBlock block("ports-dup");
  StringSource clash("out");
  EXPECT_EQ(block.add_port(clash), qel::ERR_PORT_ALREADY_EXISTS);
  // Being unbound, the refused port could still join another block, and its destructor leaves this
  // block's tables alone.
  EXPECT_EQ(clash.get_block(), nullptr);
  EXPECT_EQ(block.get_port("out"), &block.out);
}

TEST(BlockPorts, PortOfAnotherBlockCannotBeAddedAgain) {
  PipeBlock first("ports-first");
  PipeBlock second("ports-second");
  StringSink extra("extra", 1);
  ASSERT_EQ(first.add_port(extra), qel::SUCCESS);
  try {
    // The name "extra" is free in the second block, so add_port gets past its name check and the
    // exception comes from set_block.
    second.add_port(extra);
    FAIL() << "no exception";
  } catch (const qel::Exception& e) {
    EXPECT_EQ(e.get_reason(), qel::ERR_PORT_ALREADY_BOUND);
  }
  // The exception came before the table was changed, so the second block has no entry and the
  // first keeps its port.
  EXPECT_EQ(second.get_port("extra"), nullptr);
  EXPECT_EQ(extra.get_block(), &first);
}

TEST(BlockPorts, AliasRules) {
  PipeBlock owner("alias-owner");
  PipeBlock other("alias-other");
  StringSink unbound("unbound", 1);
  struct Case {
    const char* alias;
    qel::Port* port;
    qel::return_code expected;
  };
  // The rows run in order on one block. The last one succeeds and leaves "x" pointing at owner.in,
  // which the checks after the loop rely on.
  const Case cases[] = {
      {"x", &unbound, qel::ERR_PORT_NOT_BOUND},
      {"x", &other.in, qel::ERR_PORT_OWNER_MISMATCH},
      {"out", &owner.in, qel::ERR_PORT_ALREADY_EXISTS},
      {"x", nullptr, qel::ERR_NULL_PORT_POINTER},
      {"x", &owner.in, qel::SUCCESS},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(owner.add_port_alias(c.alias, c.port), c.expected) << c.alias;
  }
  EXPECT_EQ(owner.get_port("x"), &owner.in);
  // A later alias of the same name replaces the earlier one.
  EXPECT_EQ(owner.add_port_alias("x", &owner.out), qel::SUCCESS);
  EXPECT_EQ(owner.get_port("x"), &owner.out);
  EXPECT_EQ(owner.get_port("nothing"), nullptr);
}

TEST(BlockPorts, PortNameWinsOverAliasOfTheSameName) {
  PipeBlock block("alias-shadow");
  StringSink late("late", 1);
  // The alias comes first on purpose: add_port compares with port names alone, so it accepts
  // "late" although an alias has it, and get_port then finds the port before the alias.
  ASSERT_EQ(block.add_port_alias("late", &block.in), qel::SUCCESS);
  ASSERT_EQ(block.add_port(late), qel::SUCCESS);
  EXPECT_EQ(block.get_port("late"), &late);
}

TEST(BlockPorts, DestroyedPortLeavesItsBlockTables) {
  PipeBlock block("ports-gone");
  {
    // The end of this scope destroys the port, whose destructor has the block erase it under both
    // its name and its alias.
    StringSink temporary("temporary", 1);
    block.add_port(temporary);
    block.add_port_alias("temp-alias", &temporary);
  }
  EXPECT_EQ(block.get_port("temporary"), nullptr);
  EXPECT_EQ(block.get_port("temp-alias"), nullptr);
  // The block's own "out" and "in" are left.
  EXPECT_EQ(block.get_ports().size(), 2u);
}

TEST(BlockPorts, PortOutlivingItsBlockIsUnbound) {
  // Declared outside the block's scope so that it lives longer; the block must clear the port's
  // back pointer, or the port's destructor would reach into a dead block.
  StringSink survivor("survivor", 1);
  {
    PipeBlock block("ports-short-lived");
    block.add_port(survivor);
  }
  EXPECT_EQ(survivor.get_block(), nullptr);
  // The block closed it when it stopped.
  EXPECT_EQ(survivor.receive("x"), qel::ERR_NOT_CONNECTED);
}

// A port kind of its own, using the constructor that adds it to a block.
class BarePort : public qel::Port {
 public:
  BarePort(qel::Block* block, const char* name) : Port(block, name) {}
  // Fixed answers are enough here, as the test looks at ownership and never moves data.
  const std::type_info& get_type() override { return typeid(void); }
  bool data_available() override { return false; }
};

TEST(BlockPorts, PortConstructedOnABlockIsAdded) {
  PipeBlock block("ports-ctor");
  BarePort added(&block, "added");
  // PipeBlock already has an "in", so the constructor's add_port is refused and the port stays
  // without a block.
  BarePort refused(&block, "in");
  EXPECT_EQ(block.get_port("added"), &added);
  EXPECT_EQ(added.get_block(), &block);
  EXPECT_EQ(refused.get_block(), nullptr);
}

// ---- connections --------------------------------------------------------------

TEST(Connect, ResultsOfTheConnectionRules) {
  PipeBlock a("connect-a");
  PipeBlock b("connect-b");
  qel::SinkPort<int> int_sink("ints", 1);
  StringSource spare("spare");
  struct Case {
    const char* what;
    qel::return_code result;
    qel::return_code expected;
  };
  // The calls run in row order while the array is built, so later rows depend on earlier ones.
  // "first sink" joins a.out to b.in; "second sink" is then refused because a source takes one
  // sink, while a second source may still feed b.in.
  const Case cases[] = {
      {"missing source port", qel::util::connect(a, "nope", b, "in"), qel::ERR_MISSING_PORT},
      {"missing sink port", qel::util::connect(a, "out", b, "nope"), qel::ERR_MISSING_PORT},
      {"null source", qel::util::connect(nullptr, &b.in), qel::ERR_NULL_PORT_POINTER},
      {"null sink", qel::util::connect(&a.out, nullptr), qel::ERR_NULL_PORT_POINTER},
      {"from a sink", qel::util::connect(b.in, a.in), qel::ERR_CANT_CONNECT_PORT},
      {"to a source", qel::util::connect(a.out, spare), qel::ERR_CANT_CONNECT_PORT},
      {"other value type", qel::util::connect(a.out, int_sink), qel::ERR_CANT_CONNECT_PORT},
      {"first sink", qel::util::check_connect(a, "out", b, "in"), qel::SUCCESS},
      {"second sink", qel::util::connect(&a.out, b.in), qel::ERR_ALREADY_CONNECTED},
      {"second source into one sink", qel::util::connect(spare, &b.in), qel::SUCCESS},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  EXPECT_EQ(a.out.get_other_count(), 1u);
  EXPECT_EQ(a.out.get_other(0), &b.in);
  EXPECT_EQ(a.out.get_other(1), nullptr);
  // A connection is recorded on the source alone, so the sink counts none although two sources
  // feed it.
  EXPECT_EQ(b.in.get_other_count(), 0u);
}

TEST(Connect, ThroughAnAlias) {
  PipeBlock a("alias-connect-a");
  PipeBlock b("alias-connect-b");
  b.add_port_alias("input", &b.in);
  EXPECT_EQ(qel::util::connect(a, "out", b, "input"), qel::SUCCESS);
}

TEST(Connect, BaseConnectThrows) {
  StringSink sink("sink", 1);
  StringSink other("other", 1);
  try {
    // Called directly, the refusal arrives as an exception; util::connect would have turned it
    // into a return code.
    sink.connect(&other);
    FAIL() << "no exception";
  } catch (const qel::Exception& e) {
    EXPECT_EQ(e.get_reason(), qel::ERR_CANT_CONNECT_PORT);
  }
}

TEST(Connect, DisconnectedSourceDeliversNothing) {
  StringSource source("source");
  StringSink sink("sink", 4);
  EXPECT_EQ(source.disconnect(), qel::ERR_NOT_CONNECTED);
  EXPECT_EQ(source.push("x"), qel::ERR_NOT_CONNECTED);
  ASSERT_EQ(qel::util::connect(source, sink), qel::SUCCESS);
  // Naming a port that is not the peer must leave the connection in place, which the successful
  // disconnect on the next line confirms.
  EXPECT_EQ(source.disconnect(&source), qel::ERR_NOT_CONNECTED);
  EXPECT_EQ(source.disconnect(), qel::SUCCESS);
  EXPECT_EQ(source.push("x"), qel::ERR_NOT_CONNECTED);
  EXPECT_EQ(source.try_push("x"), qel::ERR_NOT_CONNECTED);
  ASSERT_EQ(qel::util::connect(source, sink), qel::SUCCESS);
  EXPECT_EQ(source.disconnect(sink), qel::SUCCESS);
  EXPECT_EQ(source.get_other_count(), 0u);
  // Covers all three pushes above: a refused item must not turn up in the sink.
  EXPECT_FALSE(sink.data_available());
}

// ---- delivery -----------------------------------------------------------------

TEST(Delivery, FirstInFirstOutUpToCapacityThenFull) {
  StringSource source("source");
  StringSink sink("sink", 32);
  ASSERT_EQ(qel::util::connect(source, sink), qel::SUCCESS);
  // Nobody reads yet, so try_push is used: once items 0 to 31 fill the queue, a push would wait
  // for room forever.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(source.try_push(std::to_string(i)), qel::SUCCESS);
  EXPECT_EQ(sink.get_item_count(), 32u);
  EXPECT_EQ(source.try_push("33rd"), qel::ERR_PORT_FULL);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(sink.get_data(), std::to_string(i));
  EXPECT_FALSE(sink.data_available());
}

TEST(Delivery, ClosedSinkRefusesAtOnce) {
  StringSource source("source");
  StringSink sink("sink", 1);
  ASSERT_EQ(qel::util::connect(source, sink), qel::SUCCESS);
  // Fills the single slot, so that the later push would have to wait if the sink were still open.
  ASSERT_EQ(source.push("kept"), qel::SUCCESS);
  sink.close();
  EXPECT_EQ(source.push("late"), qel::ERR_NOT_CONNECTED);
  EXPECT_EQ(source.try_push("late"), qel::ERR_NOT_CONNECTED);
  // What was queued before the close can still be read; after that, get_data returns an empty
  // string instead of waiting.
  EXPECT_EQ(sink.get_data(), "kept");
  EXPECT_EQ(sink.get_data(), "");
}

TEST(Delivery, BlockThreadHandlesEveryItemOnItsPorts) {
  // Declared first so they outlive the running block that uses them.
  StringSink second("second", 2);
  StringSource feeder("feeder");
  PipeBlock producer("deliver-producer");
  // With room for 2 items and 100 to deliver, the pushing thread has to wait for the consumer
  // again and again, which would show items lost or reordered under back-pressure.
  PipeBlock consumer("deliver-consumer", 2);
  consumer.add_port(second);
  ASSERT_EQ(qel::util::connect(producer, "out", consumer, "in"), qel::SUCCESS);
  ASSERT_EQ(qel::util::connect(feeder, second), qel::SUCCESS);
  consumer.start();
  // The producer block is never started; the test thread pushes through its port.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(producer.out.push(std::to_string(i)), qel::SUCCESS);
  ASSERT_TRUE(vttest::wait_until([&] { return consumer.handled_items().size() == 100; }));
  const auto handled = consumer.handled_items();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(handled[i], "in:" + std::to_string(i));
}

// ---- threads and the chain --------------------------------------------------------

TEST(BlockThread, StartTwiceCreatesOneThread) {
  PipeBlock block("thread-twice");
  block.start();
  boost::thread* first = block.get_thread();
  ASSERT_NE(first, nullptr);
  block.start();
  // The same thread object shows that the second start did not replace a running thread.
  EXPECT_EQ(block.get_thread(), first);
}

TEST(BlockThread, SetQuitEndsTheThreadWithoutHandlingData) {
  PipeBlock block("thread-quit");
  StringSink side("side", 4);
  // Queued before the port joins the block, so nothing announces it: the
  // only wake-up is the quit, which must not handle it.
  ASSERT_EQ(side.receive("unannounced"), qel::SUCCESS);
  block.add_port(side);
  block.start();
  block.set_quit();
  // Joining on a helper thread lets the test put a time limit on it, which a direct join would not
  // have.
  auto joined = std::async(std::launch::async, [&] { block.get_thread()->join(); });
  ASSERT_EQ(joined.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(block.handled_items().empty());
}

TEST(Chain, BlocksJoinOnConstructionAndLeaveOnDestruction) {
  auto& chain = qel::Chain::get_instance();
  // Positions are counted from here, so the test does not depend on the chain being empty.
  const size_t before = chain.get_blocks().size();
  auto a = std::make_unique<PipeBlock>("chain-a");
  auto b = std::make_unique<PipeBlock>("chain-b");
  ASSERT_EQ(chain.get_blocks().size(), before + 2);
  EXPECT_EQ(chain.get_blocks()[before], a.get());
  EXPECT_EQ(chain.get_blocks()[before + 1], b.get());
  a.reset();
  ASSERT_EQ(chain.get_blocks().size(), before + 1);
  // b moves up into the place a left, and the order of construction is kept.
  EXPECT_EQ(chain.get_blocks()[before], b.get());
}

class ThrowingBlock : public qel::Block {
 public:
  ThrowingBlock() : Block("throws-in-constructor") {
    add_port(in);
    add_port_alias("alias", &in);
    // ~ThrowingBlock does not run after this, but the member port and the Block base are still
    // destroyed: the port removes its name and alias from the block, then ~Block takes the block
    // off the chain.
    throw std::runtime_error("bad setting");
  }
  StringSink in{"in", 1};
};

TEST(Chain, BlockWhoseConstructorThrowsLeavesNoEntry) {
  auto& chain = qel::Chain::get_instance();
  // A copy, not a reference; otherwise the final comparison would compare the list with itself.
  const auto before = chain.get_blocks();
  EXPECT_THROW(ThrowingBlock(), std::runtime_error);
  EXPECT_EQ(chain.get_blocks(), before);
}

TEST(Chain, StartRunsEveryBlockAndStopEndsThem) {
  PipeBlock a("run-a");
  PipeBlock b("run-b");
  ASSERT_EQ(qel::util::connect(a, "out", b, "in"), qel::SUCCESS);
  auto& chain = qel::Chain::get_instance();
  chain.start();
  ASSERT_NE(a.get_thread(), nullptr);
  ASSERT_NE(b.get_thread(), nullptr);
  ASSERT_EQ(a.out.push("through"), qel::SUCCESS);
  // The item must be handled before the stop, because a quitting thread leaves queued items
  // unhandled.
  ASSERT_TRUE(vttest::wait_until([&] { return b.handled_items().size() == 1; }));
  chain.stop();
  // A joined thread is no longer joinable, so this shows that stop waited for the thread to end.
  EXPECT_FALSE(a.get_thread()->joinable());
  EXPECT_FALSE(b.get_thread()->joinable());
  EXPECT_EQ(a.out.get_other_count(), 0u);
  EXPECT_EQ(a.out.push("after stop"), qel::ERR_NOT_CONNECTED);
}

TEST(Chain, DotFileListsBlocksAndEdges) {
  // The three name lengths cover the padding to width 4: "ab" gets two spaces, "sink" fits exactly
  // and "lonely-block" is longer.
  PipeBlock ab("ab");
  PipeBlock sink("sink");
  PipeBlock lonely("lonely-block");
  ASSERT_EQ(qel::util::connect(ab, "out", sink, "in"), qel::SUCCESS);
  auto& chain = qel::Chain::get_instance();
  // Only this test's blocks are alive, so the chain lists exactly them.
  ASSERT_EQ(chain.get_blocks().size(), 3u);

  const std::string plain_path = testing::TempDir() + "chain_plain.dot";
  chain.to_dot(plain_path, false);
  // The edge appears once, under "ab", since the sink does not list its source.
  EXPECT_EQ(read_file(plain_path),
            "digraph G {\n"
            "  ab [shape=box];\n"
            "  ab -> sink [label=\"out->in\"];\n"
            "sink [shape=box];\n"
            "lonely-block [shape=box];\n"
            "} \n");

  const std::string typed_path = testing::TempDir() + "chain_typed.dot";
  chain.to_dot(typed_path, true);
  // The text of typeid's name differs between compilers, so the expected line is built from it
  // instead of being spelled out.
  EXPECT_THAT(read_file(typed_path),
              testing::HasSubstr("  ab -> sink [label=\"out->in (type " +
                                 std::string(typeid(std::string).name()) + ")\"];\n"));
  std::remove(plain_path.c_str());
  std::remove(typed_path.c_str());
}

TEST(Chain, DotFileDefaultsToChainDot) {
  // Removes a file left by an earlier run, which would otherwise let the test pass without
  // anything being written.
  std::remove("chain.dot");
  qel::Chain::get_instance().to_dot("", false);
  std::ifstream written("chain.dot");
  EXPECT_TRUE(written.good());
  std::remove("chain.dot");
}

}  // namespace
