// ConnectionMapping over the fake transports of zeb-dispatch.
#include <zeb/connection_mapping.h>

#include <gtest/gtest.h>

#include <string>

#include "testing/zeb_test_support.h"

namespace {

const std::string kGoodLibrary = zebtest::plugin_path("zeb-dispatch", "libzebt_fake_good.so");

class ConnectionMappingTest : public testing::Test {
 protected:
  void SetUp() override {
    // Two planes cover both outcomes of the transport search: a fake transport exists for "fake",
    // none is found for "mqtt".
    ASSERT_EQ(registry_.add_plane("ts", R"({"transport_addr":"fake://h"})"), 1);
    ASSERT_EQ(registry_.add_plane("nowhere", R"({"transport_addr":"mqtt://h"})"), 1);
    // The masks differ on purpose (4, 1 and 15), since the lookup must find a rule whatever
    // methods it allows.
    ASSERT_EQ(registry_.append_rule("ts", 4, "timeseriessender", nullptr), 1);
    ASSERT_EQ(registry_.append_rule("ts", 1, "sick", "unhealthy"), 1);
    ASSERT_EQ(registry_.append_rule("ts", 15, "long/.*", nullptr), 1);
    ASSERT_EQ(registry_.append_rule("nowhere", 15, "nowhere", nullptr), 1);
  }

  // Metadata that reads healthy, so that a change to it shows.
  static zeb::ConnectionMetadata marked() {
    zeb::ConnectionMetadata metadata;
    metadata.healthy(true);
    return metadata;
  }

  zeb::RegistryFile registry_;
};

TEST_F(ConnectionMappingTest, AnyMatchingRuleGivesItsTransportsMetadata) {
  zeb::ConnectionMapping mapping(registry_);
  // New metadata reads unhealthy, so the first true below must come from the transport.
  zeb::ConnectionMetadata metadata;
  EXPECT_EQ(mapping.get_metadata("timeseriessender", &metadata), 200);
  EXPECT_TRUE(metadata.healthy());
  // The rewritten reference reaches the transport, which reports it sick.
  EXPECT_EQ(mapping.get_metadata("sick", &metadata), 200);
  EXPECT_FALSE(metadata.healthy());
}

TEST_F(ConnectionMappingTest, FailuresLeaveTheMetadataAlone) {
  zeb::ConnectionMapping mapping(registry_);
  zeb::ConnectionMetadata metadata = marked();
  EXPECT_EQ(mapping.get_metadata("unknown", &metadata), -1);
  // A null reference skips the length check and fails in the lookup, hence -1 and not -17.
  EXPECT_EQ(mapping.get_metadata(nullptr, &metadata), -1);
  EXPECT_EQ(mapping.get_metadata("nowhere", &metadata), -2);
  // "long/" and 1019 letters make 1024 characters, which is over the limit although the rule's
  // pattern would match.
  EXPECT_EQ(mapping.get_metadata(("long/" + std::string(1019, 'x')).c_str(), &metadata), -17);
  EXPECT_TRUE(metadata.healthy());
}

TEST_F(ConnectionMappingTest, MappingHasTransportsOfItsOwn) {
  zeb::ConnectionMapping first(registry_);
  zebtest::LoadedProbe probe(kGoodLibrary);
  // Taken while only the mapping `first` holds a transport, so the checks below compare against
  // earlier creations instead of absolute counts.
  const int created = probe->created;
  {
    zeb::ConnectionMapping second(registry_);
    EXPECT_EQ(probe->created, created + 1);
  }
  // Before `second`, all but one of the created transports were gone (created - 1); its own adds
  // 1. If created was 1, destroyed is now 1 of 2, and the transport of `first` lives on.
  EXPECT_EQ(probe->destroyed, created - 1 + 1);
}

}  // namespace
