// The plug-in's entry points, as a loader sees them.
#include <dlfcn.h>
#include <zeb/zeb.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kPlugin = std::string(VT_TEST_PLUGIN_ROOT) + "/mqtt/zebt_mqtt.so";

// Loads the built shared library afresh for each test and reaches it just through its three
// exported functions, so nothing here links against the transport's own code.
class MqttPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every symbol resolves at once: nothing is left to fail at first use.
    handle_ = dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    // A fatal failure in SetUp skips the test body, but TearDown still runs, hence its null check.
    ASSERT_NE(handle_, nullptr) << dlerror();
    init_ = reinterpret_cast<zeb::transport_init_fcn>(dlsym(handle_, "init_transport"));
    version_ = reinterpret_cast<zeb::transport_version_fcn>(dlsym(handle_, "get_version"));
    cleanup_ = reinterpret_cast<zeb::transport_cleanup_fcn>(dlsym(handle_, "cleanup_transport"));
    ASSERT_TRUE(init_ && version_ && cleanup_);
  }
  void TearDown() override {
    if (handle_ != nullptr) dlclose(handle_);
  }

  void* handle_ = nullptr;
  zeb::transport_init_fcn init_ = nullptr;
  zeb::transport_version_fcn version_ = nullptr;
  zeb::transport_cleanup_fcn cleanup_ = nullptr;
};

TEST_F(MqttPluginTest, EntryPointsMakeAnMqttTransport) {
  EXPECT_STREQ(version_(), " { \"ext_name\":\"mqtt\", \"zeb_int_ver\":1, \"ext_ver\":[1,0,0,0] }");

  zeb::Transport* transport = init_(7, nullptr);
  ASSERT_NE(transport, nullptr);
  EXPECT_EQ(transport->get_id(), 7);
  EXPECT_STREQ(transport->get_transport_name(), "MQTT");
  ASSERT_NE(transport->get_schemes(), nullptr);
  EXPECT_STREQ(transport->get_schemes()[0], "mqtt-tcp");
  EXPECT_EQ(transport->get_schemes()[1], nullptr);
  EXPECT_EQ(transport->get_supported_methods(), 3);
  EXPECT_TRUE(transport->connection_metadata("any", nullptr).healthy());
  EXPECT_EQ(transport->free_msg(nullptr), 1);
  // free_msg releases both parts, so the data comes from malloc and the record from new, as in a
  // delivered message.
  zeb::Msg* msg = new zeb::Msg{transport, nullptr, static_cast<char*>(malloc(1)), 0};
  EXPECT_EQ(transport->free_msg(msg), 1);
  // A non-null marker, never dereferenced, shows that get itself nulls the output pointer even
  // when it fails.
  zeb::Msg* got = reinterpret_cast<zeb::Msg*>(1);
  EXPECT_EQ(transport->get("t", nullptr, &got), -3);
  EXPECT_EQ(got, nullptr);
  char data[] = "x";
  EXPECT_EQ(transport->set("t", nullptr, data, 1), -3);
  EXPECT_EQ(transport->pub(nullptr, nullptr, data, 1), -9);
  EXPECT_EQ(transport->sub("t", nullptr, nullptr, nullptr), -9);

  // The transport must go before TearDown unloads the library that holds its destructor.
  EXPECT_EQ(cleanup_(transport), 1);
  EXPECT_EQ(cleanup_(nullptr), 1);
}

// Four threads make 20 rounds each, so 80 pairs of initialisation and clean-up can overlap, one
// loader cleaning up while another still has a transport.
TEST_F(MqttPluginTest, LoadersOnSeveralThreadsShareTheLibraryInitialisation) {
  std::vector<std::thread> loaders;
  for (int id = 0; id < 4; ++id) {
    loaders.emplace_back([this, id] {
      for (int round = 0; round < 20; ++round) {
        zeb::Transport* transport = init_(id, nullptr);
        EXPECT_NE(transport, nullptr);
        EXPECT_EQ(cleanup_(transport), 1);
      }
    });
  }
  // Joined before TearDown, as the threads run code from the library it closes.
  for (std::thread& loader : loaders) loader.join();
}

}  // namespace
