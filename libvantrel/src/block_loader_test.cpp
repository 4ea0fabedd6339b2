/*
 * Tests the block loader against prebuilt plug-in libraries, one directory per scenario, by
 * comparing what it logs with what it then offers and creates. The fixture holds a debug-level
 * loader; load runs it while standard output is captured, and the helpers pick directories and
 * repeated lines out of that text. Blocks are locals of the test bodies or are released through
 * stop_chain, so they are gone before the fixture's loader closes their libraries. The last two
 * tests connect ports of different plug-ins and run them on the chain.
 */
#include <vantrel/block_loader.h>

#include <vantrel/config_block.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_helpers.h"

namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using vtr::json;

constexpr const char* kLoggerName = "block-loader-test";

std::string plugin_dir(const std::string& scenario) {
  return std::string(VT_TEST_PLUGIN_ROOT) + "/" + scenario;
}

// Each test starts from a known VT_EXT_LIB_PATH and gets the old value back.
class BlockLoaderTest : public testing::Test {
 protected:
  void SetUp() override {
    // The text behind getenv may change with the environment, so it is copied before unsetenv. An
    // empty optional records that the variable was unset, which TearDown restores as unset and not
    // as empty, since the loader treats the two differently.
    if (const char* old = std::getenv("VT_EXT_LIB_PATH")) saved_path_ = old;
    unsetenv("VT_EXT_LIB_PATH");
  }
  void TearDown() override {
    if (saved_path_) {
      setenv("VT_EXT_LIB_PATH", saved_path_->c_str(), 1);
    } else {
      unsetenv("VT_EXT_LIB_PATH");
    }
  }

  // Loads `dirs` into loader_ and returns what the loader logged.
  std::string load(const std::string& dirs) {
    testing::internal::CaptureStdout();
    loader_.initialize_blocks(dirs);
    return testing::internal::GetCapturedStdout();
  }

  // The directories of the "Searching" lines, in order.
  static std::vector<std::string> searched_dirs(const std::string& log) {
    const std::string head = "Searching ";
    const std::string tail = " for VT block extensions\n";
    std::vector<std::string> dirs;
    // The next search resumes one character after the last match; a head with no tail after it
    // adds no directory.
    for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
      const size_t start = at + head.size();
      const size_t end = log.find(tail, start);
      if (end != std::string::npos) dirs.push_back(log.substr(start, end - start));
    }
    return dirs;
  }

  static size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++count;
    }
    return count;
  }

  // Debug level is needed for the "Found blocks" line that many of the tests read.
  vtr::BlockLoader loader_{kLoggerName, vtlog::kLevelDebug};
  std::optional<std::string> saved_path_;
};

TEST_F(BlockLoaderTest, LoadsAGoodPluginAndCreatesItsBlocks) {
  const std::string log = load(plugin_dir("loader-good"));
  EXPECT_THAT(log, HasSubstr("[info] Searching " + plugin_dir("loader-good") +
                             " for VT block extensions\n"));
  EXPECT_THAT(log, HasSubstr("[debug] Found blocks: TESTGOOD [vt_test_good.so] \n"));
  EXPECT_THAT(loader_.get_available_blocks(), ElementsAre("TESTGOOD"));

  vtr::block_ptr_t block = loader_.get_block("TESTGOOD", "good-1", json::object());
  ASSERT_TRUE(block);
  EXPECT_STREQ(block->get_name(), "good-1");
  EXPECT_NE(block->get_port("from_good"), nullptr);
  EXPECT_EQ(block->get_port("in"), block->get_port("input"));
  // Bound by reference so that the count after reset reads the chain as it is then; made keeps
  // just the address for that comparison, since the block is destroyed by that time.
  const auto& chain = qel::Chain::get_instance().get_blocks();
  const qel::Block* made = block.get();
  ASSERT_EQ(std::count(chain.begin(), chain.end(), made), 1);
  block.reset();  // through the plug-in's cleanup_transport
  EXPECT_EQ(std::count(chain.begin(), chain.end(), made), 0);
}

// get_block returns a null pointer with a null deleter both for a type it does not know and for an
// init function that gave no block. The "return_null" setting makes the test plug-in take the
// second path.
TEST_F(BlockLoaderTest, UnknownTypeOrNullBlockGivesAnEmptyPointer) {
  load(plugin_dir("loader-good"));
  vtr::block_ptr_t unknown = loader_.get_block("NOSUCHTYPE", "x", json::object());
  EXPECT_FALSE(unknown);
  EXPECT_EQ(unknown.get_deleter(), nullptr);
  vtr::block_ptr_t null_block = loader_.get_block("TESTGOOD", "x", {{"return_null", true}});
  EXPECT_FALSE(null_block);
  EXPECT_EQ(null_block.get_deleter(), nullptr);
}

TEST_F(BlockLoaderTest, LibraryWithoutAnEntryPointIsSkipped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"init", "Unable to find init_transport from: vt_test_no_init.so"},
      {"version", "Unable to find get_version from: vt_test_no_version.so"},
      {"type", "Unable to find get_type from: vt_test_no_type.so"},
      {"cleanup", "Unable to find cleanup from: vt_test_no_cleanup.so"},
  };
  for (const auto& [entry, warning] : cases) {
    // A fresh loader for each case, so that the empty type list concerns this one library; the
    // streamed entry names the failing case.
    vtr::BlockLoader loader(kLoggerName, vtlog::kLevelDebug);
    testing::internal::CaptureStdout();
    loader.initialize_blocks(plugin_dir("loader-missing-" + entry));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_THAT(log, HasSubstr("[warning] " + warning + "\n")) << entry;
    EXPECT_THAT(log, HasSubstr("[warning]   Err: ")) << entry;
    EXPECT_THAT(log, HasSubstr("Found blocks: \n")) << entry;
    EXPECT_TRUE(loader.get_available_blocks().empty()) << entry;
  }
}

TEST_F(BlockLoaderTest, LaterLibraryOfADuplicateTypeServesIt) {
  const std::string log = load(plugin_dir("loader-duplicate"));
  EXPECT_EQ(count_of(log, "[warning] Multiple blocks of type: TESTDUP, overwriting\n"), 1u);
  EXPECT_THAT(loader_.get_available_blocks(), ElementsAre("TESTDUP"));
  // The listing order is the directory's; the one announced last wins.
  const std::string a_then_b = "TESTDUP [vt_test_dup_a.so] TESTDUP [vt_test_dup_b.so] ";
  const std::string b_then_a = "TESTDUP [vt_test_dup_b.so] TESTDUP [vt_test_dup_a.so] ";
  // The winner is read from the log because directory order is not fixed. If the list ends with
  // the b library, b_last is true, and the block must have the port from_b and lack from_a.
  const bool b_last = log.find("Found blocks: " + a_then_b) != std::string::npos;
  ASSERT_TRUE(b_last || log.find("Found blocks: " + b_then_a) != std::string::npos) << log;
  const std::string winner = b_last ? "from_b" : "from_a";
  const std::string loser = b_last ? "from_a" : "from_b";
  auto block = loader_.get_block("TESTDUP", "dup", json::object());
  ASSERT_TRUE(block);
  EXPECT_NE(block->get_port(winner.c_str()), nullptr);
  EXPECT_EQ(block->get_port(loser.c_str()), nullptr);
}

// The second pass finds TESTGOOD already in the map, so it warns once, sets the first record aside
// and serves the type from the second. The found text grows with each library loaded and names it
// twice, while the type list holds it once.
TEST_F(BlockLoaderTest, SameDirectoryTwiceAnnouncesEveryTypeTwice) {
  const std::string dir = plugin_dir("loader-good");
  const std::string log = load(dir + ":" + dir);
  EXPECT_EQ(count_of(log, "Multiple blocks of type: TESTGOOD, overwriting"), 1u);
  EXPECT_THAT(log,
              HasSubstr("Found blocks: TESTGOOD [vt_test_good.so] TESTGOOD [vt_test_good.so] \n"));
  EXPECT_THAT(loader_.get_available_blocks(), ElementsAre("TESTGOOD"));
  EXPECT_TRUE(loader_.get_block("TESTGOOD", "twice", json::object()));
}

TEST_F(BlockLoaderTest, ConstructorExceptionPassesOutAndLeavesNothingBehind) {
  load(plugin_dir("loader-throwing"));
  // A copy taken before the call: a block still registered after its constructor failed would make
  // the two lists differ.
  const auto before = qel::Chain::get_instance().get_blocks();
  try {
    loader_.get_block("TESTTHROWING", "throwing", json::object());
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "refusing to start");
  }
  EXPECT_EQ(qel::Chain::get_instance().get_blocks(), before);
}

TEST_F(BlockLoaderTest, PluginWithoutATypeNameIsSkippedWithAWarning) {
  const std::string log = load(plugin_dir("loader-null-type"));
  EXPECT_THAT(log, HasSubstr("[warning] No block type from: vt_test_null_type.so, skipping\n"));
  EXPECT_TRUE(loader_.get_available_blocks().empty());
}

TEST_F(BlockLoaderTest, OnlyNamesContainingVtUnderscoreAreTried) {
  const fs::path dir = fs::path(testing::TempDir()) / "loader-names";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path good = plugin_dir("loader-good") + "/vt_test_good.so";
  // The marker "vt_" may stand anywhere in a name, and the suffix does not matter. So libvt_x.so
  // and notes_vt_.txt are both tried, the latter failing to open, while vtx.so lacks the marker
  // and is not even mentioned in the log.
  fs::copy_file(good, dir / "libvt_x.so");
  fs::copy_file(good, dir / "vtx.so");
  std::ofstream(dir / "notes_vt_.txt") << "not a library\n";

  const std::string log = load(dir.string());
  EXPECT_THAT(log, HasSubstr("Found blocks: TESTGOOD [libvt_x.so] \n"));
  EXPECT_THAT(log, HasSubstr("[warning] Can't open shared library: notes_vt_.txt\n"));
  EXPECT_THAT(log, Not(HasSubstr("vtx.so")));
  // Closes the copied library before its file is deleted.
  loader_.unload();
  fs::remove_all(dir);
}

TEST_F(BlockLoaderTest, MissingDirectoryIsAWarning) {
  const std::string log = load("/nonexistent-block-dir");
  EXPECT_THAT(log, HasSubstr("[warning] Couldn't open block dir: /nonexistent-block-dir\n"));
}

TEST_F(BlockLoaderTest, UnsetPathSearchesTheDefaultDirectoryOnly) {
  const std::string log = load("");
  EXPECT_THAT(searched_dirs(log), ElementsAre("/usr/lib/vt_ext_lib"));
}

// Here the variable is set but empty, which is not the same as unset: the empty text splits into
// no items, and the default directory is not used instead.
TEST_F(BlockLoaderTest, EmptyPathSearchesNothing) {
  setenv("VT_EXT_LIB_PATH", "", 1);
  const std::string log = load("");
  EXPECT_TRUE(searched_dirs(log).empty());
  EXPECT_THAT(log, HasSubstr("[debug] Found blocks: \n"));
  EXPECT_TRUE(loader_.get_available_blocks().empty());
}

TEST_F(BlockLoaderTest, PathWithSeveralDirectoriesAndEmptyItems) {
  const std::string first = plugin_dir("loader-good");
  const std::string second = plugin_dir("ports");
  // This splits into five items, of which the first, third and last are empty and dropped. The
  // types of both directories come out in one ascending order, because they are the keys of an
  // ordered map.
  setenv("VT_EXT_LIB_PATH", (":" + first + "::" + second + ":").c_str(), 1);
  const std::string log = load("");
  EXPECT_THAT(searched_dirs(log), ElementsAre(first, second));
  EXPECT_THAT(loader_.get_available_blocks(),
              ElementsAre("TESTGOOD", "TESTINTSINK", "TESTSINK", "TESTSOURCE"));
}

TEST_F(BlockLoaderTest, DirectoriesGivenByTheCallerWinOverThePath) {
  // The variable names a directory that exists, so a loader that still read it would show a
  // different "Searching" line.
  setenv("VT_EXT_LIB_PATH", plugin_dir("ports").c_str(), 1);
  const std::string log = load(plugin_dir("loader-good"));
  EXPECT_THAT(searched_dirs(log), ElementsAre(plugin_dir("loader-good")));
}

TEST_F(BlockLoaderTest, MovedLoaderKeepsTheRecords) {
  load(plugin_dir("loader-good"));
  vtr::BlockLoader replacement(kLoggerName, vtlog::kLevelDebug);
  // Move assignment leaves loader_ empty and replacement as the owner of the library. The block
  // made in the last line is a temporary, destroyed before replacement is.
  replacement = std::move(loader_);
  EXPECT_THAT(replacement.get_available_blocks(), ElementsAre("TESTGOOD"));
  EXPECT_TRUE(replacement.get_block("TESTGOOD", "moved", json::object()));
}

TEST_F(BlockLoaderTest, UnloadForgetsEveryType) {
  load(plugin_dir("ports"));
  loader_.unload();
  EXPECT_TRUE(loader_.get_available_blocks().empty());
  EXPECT_FALSE(loader_.get_block("TESTSINK", "x", json::object()));
}

// ---- ports of separately built plug-ins -----------------------------------------

TEST_F(BlockLoaderTest, SourceOfOnePluginFeedsSinkOfAnother) {
  load(plugin_dir("ports"));
  auto source = loader_.get_block("TESTSOURCE", "xp-source", json::object());
  auto sink = loader_.get_block("TESTSINK", "xp-sink", json::object());
  auto int_sink = loader_.get_block("TESTINTSINK", "xp-int-sink", json::object());
  ASSERT_TRUE(source && sink && int_sink);

  // The integer sink must refuse a source of strings, and the refusal must leave the output free
  // to be connected to the string sink.
  EXPECT_EQ(qel::util::connect(*source, "output", *int_sink, "input"), qel::ERR_CANT_CONNECT_PORT);
  ASSERT_EQ(qel::util::connect(*source, "output", *sink, "input"), qel::SUCCESS);

  // The casts need this executable and each separately built plug-in to agree on the run-time type
  // of the string ports; without that they would give null.
  auto* output = dynamic_cast<qel::SourcePort<std::string>*>(source->get_port("output"));
  auto* input = dynamic_cast<qel::SinkPort<std::string>*>(sink->get_port("input"));
  ASSERT_NE(output, nullptr);
  ASSERT_NE(input, nullptr);
  EXPECT_EQ(output->get_type(), input->get_type());
  ASSERT_EQ(output->push("across"), qel::SUCCESS);
  EXPECT_EQ(input->get_data(), "across");

  // A port of this executable connects to a plug-in's sink too.
  qel::SourcePort<std::string> local("local");
  EXPECT_EQ(qel::util::connect(&local, sink->get_port("input")), qel::SUCCESS);
}

TEST_F(BlockLoaderTest, PluginThreadsDeliverAcrossPlugins) {
  load(plugin_dir("ports"));
  vtr::BlockMap blocks;
  // Count and capacity are both 100, so every item fits although nothing takes any, and the item
  // count reaches 100 only if none was lost.
  blocks.emplace("a-source", loader_.get_block("TESTSOURCE", "a-source", {{"count", 100}}));
  blocks.emplace("b-sink", loader_.get_block("TESTSINK", "b-sink", {{"capacity", 100}}));
  ASSERT_EQ(qel::util::connect(*blocks.at("a-source"), "output", *blocks.at("b-sink"), "input"),
            qel::SUCCESS);
  auto& chain = qel::Chain::get_instance();
  chain.start();
  qel::Port* input = blocks.at("b-sink")->get_port("input");
  ASSERT_TRUE(vttest::wait_until(
      [&] { return dynamic_cast<qel::SinkPort<std::string>*>(input)->get_item_count() == 100; }));
  EXPECT_EQ(dynamic_cast<qel::SinkPort<std::string>*>(input)->get_data(), "a-source-0");
  // input points into a block that this call destroys, so it must not be used afterwards.
  vtr::stop_chain(chain, blocks, loader_);
  EXPECT_TRUE(blocks.empty());
  EXPECT_TRUE(chain.get_blocks().empty());
  EXPECT_TRUE(loader_.get_available_blocks().empty());
}

}  // namespace
