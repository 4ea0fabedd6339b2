// TransportLoader over the fake transport plug-ins of test-plugins/zeb-*.
#include "transport/transport_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <zeb/registry.h>

#include "testing/zeb_test_support.h"

namespace {

using testing::HasSubstr;
using testing::StartsWith;
using zeb::Transport;
using zeb::TransportLoader;
using zebtest::plugin_dir;
using zebtest::plugin_path;

// Runs a real loader over directories of fake plug-ins and captures its log. Tests call load()
// first, then check the lookups through serving() and loaded(), which also verify the lookup's
// contract on each call.
class TransportLoaderTest : public testing::Test {
 protected:
  void load(const std::string& dirs) {
    // The loader logs under the capture's name, which is how its lines reach log_.
    loader_ = std::make_unique<TransportLoader>(log_.name());
    loader_->initialize_transports(dirs.c_str());
  }

  // The transport's name for `scheme`, or "" when none serves it.
  std::string serving(const char* scheme) {
    // Starts as a non-null pointer that is no transport, so a failed lookup that left it untouched
    // would be noticed. It must not be dereferenced unless the lookup succeeded.
    Transport* transport = reinterpret_cast<Transport*>(&sentinel_);
    const int found = loader_->find_transport(scheme, &transport);
    EXPECT_EQ(found == 1, transport != nullptr);
    return transport != nullptr ? transport->get_transport_name() : "";
  }

  // Names of the loaded transports, in load order.
  std::vector<std::string> loaded() {
    std::vector<std::string> names;
    Transport* transport = nullptr;
    // Walks the indexes until the first miss, checking on the way that each transport's id equals
    // its load index.
    for (int i = 0; loader_->find_transport(i, &transport) == 1; ++i) {
      EXPECT_EQ(transport->get_id(), i);
      names.push_back(transport->get_transport_name());
    }
    // The lookup that ended the loop must have cleared the pointer left by the one before it.
    EXPECT_EQ(transport, nullptr);
    return names;
  }

  // Declared before loader_, so it is destroyed after it and can still take what plug-ins log
  // during cleanup.
  zebtest::LogCapture log_;
  std::unique_ptr<TransportLoader> loader_;
  int sentinel_ = 0;
};

TEST_F(TransportLoaderTest, GoodPluginServesBothItsSchemesExactly) {
  load(plugin_dir("zeb-good"));
  EXPECT_EQ(loaded(), std::vector<std::string>{"FAKE_GOOD"});
  EXPECT_EQ(serving("fake"), "FAKE_GOOD");
  EXPECT_EQ(serving("fakes"), "FAKE_GOOD");
  // Lookups compare the whole scheme and its case, so neither "FAKE" nor the prefix "fak" finds
  // "fake".
  EXPECT_EQ(serving("FAKE"), "");
  EXPECT_EQ(serving("fak"), "");
  EXPECT_EQ(serving(nullptr), "");
  Transport* transport = reinterpret_cast<Transport*>(&sentinel_);
  EXPECT_EQ(loader_->find_transport(-1, &transport), 0);
  EXPECT_EQ(transport, nullptr);
  EXPECT_TRUE(log_.contains("TransportLoader: Searching " + plugin_dir("zeb-good") +
                            " for ZEB extensions"));
  EXPECT_TRUE(
      log_.contains("TransportLoader: Found transports: FAKE_GOOD [libzebt_fake_good.so] "));
  EXPECT_TRUE(log_.contains("TransportLoader: Supported schemes: fake fakes "));
}

TEST_F(TransportLoaderTest, LaterPluginTakesOverADuplicateScheme) {
  load(plugin_dir("zeb-duplicate"));
  const std::vector<std::string> names = loaded();
  ASSERT_EQ(names.size(), 2u);
  // Which of the two files is loaded first depends on the directory listing, so the expected
  // winner and loser are taken from the actual load order.
  const std::string& earlier = names[0];
  EXPECT_EQ(serving("fake"), names[1]);
  // Only "fake" is claimed by both plug-ins; a scheme claimed by one stays with it in either
  // order.
  EXPECT_EQ(serving("fakes"), "FAKE_GOOD");
  EXPECT_EQ(serving("dup-only"), "FAKE_DUP");
  EXPECT_TRUE(
      log_.contains("Duplicate transport scheme fake, this will overwrite transport " + earlier));
}

TEST_F(TransportLoaderTest, SameDirectoryTwiceLoadsEachPluginTwice) {
  // The list splits into the directory, an empty piece, the directory again and a last empty
  // piece. Empty pieces are not searched, hence two "Searching" lines below and not four.
  load(plugin_dir("zeb-good") + "::" + plugin_dir("zeb-good") + ":");
  EXPECT_EQ(loaded(), (std::vector<std::string>{"FAKE_GOOD", "FAKE_GOOD"}));
  Transport* first = nullptr;
  Transport* second = nullptr;
  Transport* serving_fake = nullptr;
  ASSERT_EQ(loader_->find_transport(0, &first), 1);
  ASSERT_EQ(loader_->find_transport(1, &second), 1);
  ASSERT_EQ(loader_->find_transport("fake", &serving_fake), 1);
  // Both records come from the same library file, yet init ran once for each and made separate
  // transports. The second then took over "fake".
  EXPECT_NE(first, second);
  EXPECT_EQ(serving_fake, second);
  EXPECT_EQ(
      log_.count("TransportLoader: Searching " + plugin_dir("zeb-good") + " for ZEB extensions"),
      2u);
}

// The three plug-ins offer nine, eight and seven schemes, one on each side of the limit and one
// exactly on it.
TEST_F(TransportLoaderTest, AtMostEightSchemesPerTransport) {
  load(plugin_dir("zeb-schemes"));
  EXPECT_EQ(loaded().size(), 3u);
  for (const char* scheme : {"n1", "n8", "e1", "e8", "s1", "s7"}) {
    EXPECT_NE(serving(scheme), "") << scheme;
  }
  EXPECT_EQ(serving("n9"), "");
  EXPECT_EQ(log_.count("Maximum number of schemes reached for transport FAKE_NINE"), 1u);
  // Eight schemes all fit, but the warning is tied to reaching the limit, so it appears here too.
  EXPECT_EQ(log_.count("Maximum number of schemes reached for transport FAKE_EIGHT"), 1u);
  EXPECT_EQ(log_.count("Maximum number of schemes reached for transport FAKE_SEVEN"), 0u);
  EXPECT_THAT(log_.text(), HasSubstr("n7 n8 "));
  // A scheme past the limit is missing from the summary line as well as from the table.
  EXPECT_THAT(log_.text(), testing::Not(HasSubstr("n9")));
}

TEST_F(TransportLoaderTest, BadPluginsAreSkippedAndClosed) {
  // loaded() compares ids with indexes, so the good plug-in must have id 0 however many bad ones
  // were tried before it.
  load(plugin_dir("zeb-bad"));
  // Every skipped plug-in left its id to the next one.
  EXPECT_EQ(loaded(), std::vector<std::string>{"FAKE_GOOD"});
  EXPECT_TRUE(log_.contains("Unable to find get_version from: libzebt_fake_no_version.so"));
  EXPECT_TRUE(log_.contains("No transport from: libzebt_fake_init_null.so, skipping"));
  EXPECT_TRUE(log_.contains(
      "Transport init failed from: libzebt_fake_init_throws.so: fake init refuses, skipping"));
  EXPECT_TRUE(log_.contains("Can't open shared library: libzebt_not_a_library.so"));
  EXPECT_THAT(log_.text(), HasSubstr("  Err: "));
  // These three did open and then failed at different steps: a missing entry point, a null
  // transport and an exception. Each of those ways out has to close the library. The file that is
  // no library never opened, so it is not in the list.
  for (const char* file :
       {"libzebt_fake_no_version.so", "libzebt_fake_init_null.so", "libzebt_fake_init_throws.so"}) {
    EXPECT_FALSE(zebtest::is_loaded(plugin_path("zeb-bad", file))) << file;
  }
  // The counterpart: the plug-in that was kept stays open as long as its loader.
  EXPECT_TRUE(zebtest::is_loaded(plugin_path("zeb-bad", "libzebt_fake_good.so")));
  for (const char* scheme : {"no-version", "init-null", "init-throws"}) {
    EXPECT_EQ(serving(scheme), "") << scheme;
  }
}

TEST_F(TransportLoaderTest, AnyFileNameContainingTheMarkerIsTried) {
  // The marker may stand anywhere in the name and the extension does not count, so my-zebt_.so.bak
  // is loaded while mqtt.so is not even opened.
  load(plugin_dir("zeb-names"));
  const std::vector<std::string> names = loaded();
  // Compared without order, since the listing of the directory decides which comes first.
  EXPECT_THAT(names, testing::UnorderedElementsAre("NAMES_X", "NAMES_BAK"));
  EXPECT_EQ(serving("ignored"), "");
  EXPECT_THAT(log_.text(), HasSubstr("NAMES_X [libzebt_x.so] "));
  EXPECT_THAT(log_.text(), HasSubstr("NAMES_BAK [my-zebt_.so.bak] "));
  EXPECT_FALSE(zebtest::is_loaded(plugin_path("zeb-names", "mqtt.so")));
}

TEST_F(TransportLoaderTest, MissingDirectoryIsReportedAndTheRestLoads) {
  const std::string missing = plugin_dir("zeb-no-such-dir");
  // The missing directory is put first, to show that failing to open it does not end the search.
  load(missing + ":" + plugin_dir("zeb-good"));
  EXPECT_TRUE(log_.contains("Couldn't open transport dir: " + missing));
  EXPECT_EQ(loaded(), std::vector<std::string>{"FAKE_GOOD"});
}

TEST_F(TransportLoaderTest, EmptyListSearchesNothing) {
  // An empty string is not null, so the loader takes it as the list and does not turn to
  // ZEB_EXT_LIB_PATH.
  load("");
  EXPECT_TRUE(loaded().empty());
  EXPECT_EQ(serving("fake"), "");
  EXPECT_THAT(log_.text(), testing::Not(HasSubstr("Searching")));
  // The two summary lines are written even when nothing was found, with nothing after the colon.
  EXPECT_TRUE(log_.contains("TransportLoader: Found transports: "));
  EXPECT_TRUE(log_.contains("TransportLoader: Supported schemes: "));
}

TEST_F(TransportLoaderTest, DestructionCleansUpEachTransportThenClosesItsLibrary) {
  const std::string library = plugin_path("zeb-good", "libzebt_fake_good.so");
  // If something else already held the library open, the last check of this test could not tell
  // whether the loader had closed it.
  ASSERT_FALSE(zebtest::is_loaded(library));
  // Naming the directory twice gives two transports and two handles on one library, so the test
  // sees whether every one of them is released.
  load(plugin_dir("zeb-good") + ":" + plugin_dir("zeb-good"));
  {
    // Holding the library open keeps the probe readable after the loader.
    zebtest::LoadedProbe probe(library);
    // The counters live in the library and may include earlier tests, so only differences are
    // compared.
    const int created_before = probe->created;
    const int destroyed_before = probe->destroyed;
    loader_.reset();
    EXPECT_EQ(probe->destroyed - destroyed_before, 2);
    // Before the reset, two more transports had been created than destroyed, which are the two
    // this loader holds.
    EXPECT_EQ(created_before - destroyed_before, 2);
  }
  // The probe's own handle is gone as well by now, so a library that was still loaded would mean
  // the loader had kept one.
  EXPECT_FALSE(zebtest::is_loaded(library));
}

TEST_F(TransportLoaderTest, TransportsGetTheLoadersLogger) {
  load(plugin_dir("zeb-good"));
  Transport* transport = nullptr;
  ASSERT_EQ(loader_->find_transport("fake", &transport), 1);
  zeb::BaseNodeEntry entry("x");
  EXPECT_EQ(transport->set("hello", &entry, nullptr, 0), 200);
  // The line is written by the plug-in, through the log handle that the loader passed to its init
  // function.
  EXPECT_TRUE(log_.contains("set hello"));
}

TEST(BaseTransportTest, DefaultsRefuseEveryRequest) {
  zeb::BaseTransport transport(7);
  EXPECT_EQ(transport.get_id(), 7);
  EXPECT_STREQ(transport.get_transport_name(), "__BASE__");
  ASSERT_NE(transport.get_schemes(), nullptr);
  EXPECT_STREQ(transport.get_schemes()[0], "base");
  EXPECT_EQ(transport.get_schemes()[1], nullptr);
  EXPECT_EQ(transport.get_supported_methods(), 0);
  EXPECT_EQ(transport.set_option("k", "v"), 1);
  // Any non-null value will do here: it shows that a refused get clears the pointer.
  zeb::Msg* msg = reinterpret_cast<zeb::Msg*>(&transport);
  EXPECT_EQ(transport.get("r", nullptr, &msg), -3);
  EXPECT_EQ(msg, nullptr);
  // The caller may pass no place for the message, and the answer stays the same.
  EXPECT_EQ(transport.get("r", nullptr, nullptr), -3);
  EXPECT_EQ(transport.set("r", nullptr, nullptr, 0), -3);
  EXPECT_EQ(transport.pub("r", nullptr, nullptr, 0), -3);
  EXPECT_EQ(transport.sub("r", nullptr, nullptr, nullptr), -3);
  EXPECT_TRUE(transport.connection_metadata("r", nullptr).healthy());
}

TEST(BaseTransportTest, FreeMsgReleasesPayloadAndRecord) {
  zeb::BaseTransport transport(0);
  // The payload has to come from malloc and the record from new, because free_msg releases them
  // with free and delete. Six bytes hold the five letters and the terminating null, while the
  // length field says 5.
  auto* msg = new zeb::Msg{&transport, nullptr, static_cast<char*>(std::malloc(6)), 5};
  std::memcpy(msg->data, "hello", 6);
  // The leak checker of the sanitizer build sees anything left behind.
  EXPECT_EQ(transport.free_msg(msg), 1);
  // Null is accepted and answered with 1, just like a message that was freed.
  EXPECT_EQ(transport.free_msg(nullptr), 1);
  // A record without a payload can be freed too, here through the library's free function instead
  // of the transport's method.
  EXPECT_EQ(zeb::freeMsg(new zeb::Msg{&transport, nullptr, nullptr, 0}), 1);
}

}  // namespace
