// Where a loader searches when it is given no directories: built once per
// setting of ZEB_EXT_LIB_PATH (see CMakeLists.txt), each its own program.
#include "transport/transport_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <zeb/client.h>
#include <zeb/registry.h>

#include "testing/zeb_test_support.h"

namespace {

using testing::HasSubstr;
using zebtest::plugin_dir;

// Each test gets a loader that has already searched with a null list, so the environment alone
// decides what is loaded. The scenario macro picks which tests are compiled in.
class LoaderEnvironmentTest : public testing::Test {
 protected:
  void SetUp() override {
#if defined(ZEB_ENV_SCENARIO_UNSET)
    // Removes a value inherited from whoever runs the test, which would otherwise replace the
    // default directory.
    unsetenv("ZEB_EXT_LIB_PATH");
#endif
    loader_.initialize_transports(nullptr);
  }

  std::string serving(const char* scheme) const {
    zeb::Transport* transport = nullptr;
    return loader_.find_transport(scheme, &transport) == 1 ? transport->get_transport_name() : "";
  }

  // What a set answers through a client (with a loader of its own) for a
  // plane of the scheme "fake".
  static zeb::Status set_through_a_client() {
    zeb::RegistryFile registry;
    if (registry.add_plane("p", R"({"transport_addr":"fake://h"})") != 1 ||
        registry.append_rule("p", 15, ".+", nullptr) != 1) {
      ADD_FAILURE() << "the registry refused the plane or its rule";
    }
    // The registry is declared before the client, so it is destroyed after freeClient has run.
    std::unique_ptr<zeb::IClient, void (*)(zeb::IClient*)> client(zeb::makeClient(&registry),
                                                                  zeb::freeClient);
    return client->set("x", nullptr, 0);
  }

  // Must stay ahead of loader_, whose initializer takes this capture's name.
  zebtest::LogCapture log_;
  zeb::TransportLoader loader_{log_.name()};
};

#if defined(ZEB_ENV_SCENARIO_UNSET)

TEST_F(LoaderEnvironmentTest, UnsetSearchesExtLibUnderTheWorkingDirectory) {
  EXPECT_TRUE(log_.contains("TransportLoader: Searching ext_lib for ZEB extensions"));
  EXPECT_EQ(serving("fake"), "FAKE_GOOD");
}

#elif defined(ZEB_ENV_SCENARIO_EMPTY)

TEST_F(LoaderEnvironmentTest, EmptySearchesNoDirectory) {
  // Proves that the variable is set but empty; if it were unset, the loader would search ext_lib
  // instead.
  ASSERT_NE(std::getenv("ZEB_EXT_LIB_PATH"), nullptr);
  EXPECT_THAT(log_.text(), testing::Not(HasSubstr("Searching")));
  EXPECT_EQ(serving("fake"), "");
}

TEST_F(LoaderEnvironmentTest, ClientWithoutTransportsAnswersTransportNotFound) {
  // The rule matches "x", but no loaded transport serves its plane's scheme, "fake".
  EXPECT_EQ(set_through_a_client(), -2);
}

#elif defined(ZEB_ENV_SCENARIO_DIRS)

TEST_F(LoaderEnvironmentTest, ListedDirectoriesAreSearchedInOrder) {
  const std::string text = log_.text();
  // The space after the directory makes the whole name match, not just the start of a longer one.
  const auto schemes = text.find("Searching " + plugin_dir("zeb-schemes") + " ");
  const auto good = text.find("Searching " + plugin_dir("zeb-good") + " ");
  ASSERT_NE(schemes, std::string::npos);
  ASSERT_NE(good, std::string::npos);
  EXPECT_LT(schemes, good);
  EXPECT_EQ(serving("fake"), "FAKE_GOOD");
  EXPECT_EQ(serving("n1"), "FAKE_NINE");
  // The good plug-in came last, after the three of zeb-schemes.
  zeb::Transport* transport = nullptr;
  // Indexes run on across directories: zeb-schemes takes 0 to 2, so the good plug-in gets 3.
  ASSERT_EQ(loader_.find_transport(3, &transport), 1);
  EXPECT_STREQ(transport->get_transport_name(), "FAKE_GOOD");
}

TEST_F(LoaderEnvironmentTest, ClientLoadsFromTheListedDirectories) {
  // The answer 200 can only come from a transport, so the client's own loader must have read the
  // variable as well.
  EXPECT_EQ(set_through_a_client(), 200);
}

#else
#error "build with one ZEB_ENV_SCENARIO_* definition"
#endif

}  // namespace
