// The four entries every basic block plug-in exports, as the loader sees them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "block_test_rig.h"

namespace {

using blocktest::PluginUnderTest;
using vtr::json;

// One row feeds each of the tests below. The version is compared byte for byte, leading and
// trailing blanks included, so it must match the plug-in's literal exactly.
struct PluginEntries {
  const char* library;
  const char* type;
  const char* version;
  bool deletes_foreign_blocks;  // cleanup_transport without a type-tested cast
  const char* minimal_config;
};
void PrintTo(const PluginEntries& p, std::ostream* out) { *out << p.library; }

const PluginEntries kPlugins[] = {
    {"vt_dump_string", "DUMPSTRING",
     R"( { "ext_name":"dummy", "zeb_int_ver":1, "ext_ver":[1,0,0,0] })", true, "{}"},
    {"vt_string_repeater", "REPSTRING",
     R"( { "ext_name":"repstring", "vt_int_ver":1, "ext_ver":[1,0,0,0] })", false, "{}"},
    {"vt_basic_splitter", "SPLITTER",
     R"( { "ext_name":"splitter", "vt_int_ver":1, "ext_ver":[1,0,0,0] })", false,
     R"({"output_count": 2})"},
    {"vt_flat_json_splitter", "FLATJSONSPLITTER",
     R"( { "ext_name":"flatjsonsplitter", "vt_int_ver":1, "ext_ver":[1,0,0,0] })", true,
     R"({"ports": {"a": ["x"]}})"},
    {"vt_flat_to_timeseries", "FLATTOTIMESERIES",
     R"( { "ext_name":"flattotimeseries", "vt_int_ver":1, "ext_ver":[1,0,0,0] })", false, "{}"},
};

// A block of no plug-in's class, which tells when it is destroyed.
class ForeignBlock : public vtr::ConfigBlock {
 public:
  explicit ForeignBlock(bool* destroyed)
      : ConfigBlock("foreign", json::object()), destroyed(destroyed) {}
  ~ForeignBlock() override { *destroyed = true; }

 private:
  // Points at a flag owned by the test, which must outlive the block because the destructor writes
  // to it.
  bool* destroyed;
};

class PluginEntriesTest : public testing::TestWithParam<PluginEntries> {};

TEST_P(PluginEntriesTest, TypeAndVersionAreTheFixedTexts) {
  PluginUnderTest plugin(GetParam().library);
  EXPECT_EQ(plugin.type(), GetParam().type);
  EXPECT_EQ(plugin.call_text_entry("get_type"), GetParam().type);
  EXPECT_EQ(plugin.call_text_entry("get_version"), GetParam().version);
}

TEST_P(PluginEntriesTest, MakesANamedBlockThatCleanupDestroys) {
  PluginUnderTest plugin(GetParam().library);
  auto block = plugin.make("made", json::parse(GetParam().minimal_config));
  EXPECT_STREQ(block->get_name(), "made");
  // release() gives up ownership first, since the cleanup entry destroys the block and the smart
  // pointer would otherwise delete it again.
  EXPECT_EQ(plugin.call_cleanup(block.release()), 1);
}

// Null yields the same 1 as a real cleanup, so the result alone does not tell whether anything was
// deleted.
TEST_P(PluginEntriesTest, CleanupOfNullReturnsOne) {
  PluginUnderTest plugin(GetParam().library);
  EXPECT_EQ(plugin.call_cleanup(nullptr), 1);
}

// The entry returns 1 in both cases, so the flag set by the destructor is what tells them apart:
// true is expected for vt_dump_string, false for vt_string_repeater.
TEST_P(PluginEntriesTest, CleanupOfAnotherClassDeletesItOnlyWithoutATypeTest) {
  PluginUnderTest plugin(GetParam().library);
  bool destroyed = false;
  auto* foreign = new ForeignBlock(&destroyed);
  EXPECT_EQ(plugin.call_cleanup(foreign), 1);
  EXPECT_EQ(destroyed, GetParam().deletes_foreign_blocks);
  // A block the plug-in left alone still belongs to the test; one it deleted must not be touched
  // again.
  if (!destroyed) delete foreign;
}

// The type text becomes the test name suffix, so it must be unique among the rows and free of
// punctuation.
INSTANTIATE_TEST_SUITE_P(BasicBlocks, PluginEntriesTest, testing::ValuesIn(kPlugins),
                         [](const auto& info) { return std::string(info.param.type); });

}  // namespace
