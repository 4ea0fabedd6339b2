// The plain-function interface over the fake transports of zeb-dispatch.
#include <zeb/client_funcs.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "test_helpers.h"
#include "testing/zeb_test_support.h"

namespace {

using testing::HasSubstr;

// The plane is named mqtt, but its address has the scheme "fake", and the scheme is what selects
// the transport. The rule lists all four methods, so its mask is 4+2+1+8 = 15.
const std::string kSample =
    R"({"info":{"file_version":1},"config":{"mqtt":{"transport_addr":"fake://broker:1883","qos":1}},)"
    R"("mapping":[["mqtt","SET|PUB|SUB|GET","sensor/.*",""]]})";

// Gives each test a registry and client of its own, so a rule added in one test cannot affect
// another.
class ClientFuncsTest : public testing::Test {
 protected:
  void SetUp() override {
    // A loaded document answers 1001 and an empty registry 1002; makeClient likewise takes results
    // above 1000 as success.
    ASSERT_EQ(zeb_make_registry(nullptr, kSample.c_str(), &registry_), 1001);
    ASSERT_EQ(zeb_make_client(nullptr, registry_, &client_), 200);
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    // The client goes first because it works on the registry through a pointer. GoogleTest runs
    // TearDown even when an assertion in SetUp fails, so both frees must accept null.
    zeb_free_client(client_);
    zeb_free_registry(registry_);
  }

  zeb::RegistryFile* registry_ = nullptr;
  zeb::IClient* client_ = nullptr;
};

TEST_F(ClientFuncsTest, RequestsReachTheTransport) {
  char data[] = "42";
  // The length counts the payload without the terminator: 2 of the array's 3 bytes.
  EXPECT_EQ(zeb_set(client_, "sensor/a", data, 2), 200);
  EXPECT_EQ(zeb_pub(client_, "sensor/a", data, 2), 200);
  // No rule matches "other", so the request ends with -1 before a transport is chosen.
  EXPECT_EQ(zeb_set(client_, "other", data, 2), -1);
  zeb::Msg* msg = nullptr;
  ASSERT_EQ(zeb_get(client_, "sensor/b", &msg), 200);
  ASSERT_NE(msg, nullptr);
  EXPECT_STREQ(msg->data, "sensor/b");
  // The record goes back to the transport that made it, so it has to be freed while the client
  // still exists.
  EXPECT_EQ(zeb_free_msg(msg), 1);
}

TEST_F(ClientFuncsTest, NullClientHandle) {
  char data[] = "x";
  zeb::Msg* msg = nullptr;
  // A null client answers -15 in each request function, even where the callback is null as well.
  EXPECT_EQ(zeb_get(nullptr, "sensor/a", &msg), -15);
  EXPECT_EQ(zeb_set(nullptr, "sensor/a", data, 1), -15);
  EXPECT_EQ(zeb_pub(nullptr, "sensor/a", data, 1), -15);
  EXPECT_EQ(zeb_sub(nullptr, "sensor/a", nullptr, nullptr), -15);
  zeb_free_client(nullptr);
}

TEST_F(ClientFuncsTest, NoExceptionCrossesTheBoundary) {
  // Mask 15 is GET 8 + SET 4 + PUB 2 + SUB 1, so all four calls get past the rule lookup. The
  // client sees a rule added after its creation because it consults the registry on each request.
  ASSERT_EQ(zeb_reg_add_rule(registry_, "mqtt", 15, "throw", nullptr), 200);
  char data[] = "x";
  zeb::Msg* msg = nullptr;
  // ClientImpl::dispatch catches nothing, so the plain functions themselves must turn an exception
  // into -11.
  EXPECT_EQ(zeb_set(client_, "throw", data, 1), -11);
  EXPECT_EQ(zeb_pub(client_, "throw", data, 1), -11);
  EXPECT_EQ(zeb_get(client_, "throw", &msg), -11);
  EXPECT_EQ(zeb_sub(client_, "throw", nullptr, nullptr), -11);
}

// Counts deliveries for a waiting test. The callback may run on another thread, so count is
// touched only under the mutex, and the object has to outlive the deliveries.
struct Counter {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  // A plain callback pointer carries no object, so the Counter arrives through user_data.
  static void on_message(const char*, const char*, zeb::Msg* msg, void* user_data) {
    auto* self = static_cast<Counter*>(user_data);
    // The callback owns each record it is given and has to free it.
    EXPECT_EQ(zeb_free_msg(msg), 1);
    std::lock_guard<std::mutex> lock(self->mutex);
    ++self->count;
    // Notifying under the lock means the waiter cannot see the new count, return and destroy the
    // Counter before notify_all has finished.
    self->changed.notify_all();
  }
};

TEST_F(ClientFuncsTest, SubscriptionDeliversRecordsTheCallerFrees) {
  Counter counter;
  ASSERT_EQ(zeb_sub(client_, "sensor/s", Counter::on_message, &counter), 200);
  std::unique_lock<std::mutex> lock(counter.mutex);
  // The predicate also covers deliveries made before the wait began. wait_for releases the mutex
  // while it sleeps, so callbacks can count; 15 seconds is an upper limit, not a delay.
  EXPECT_TRUE(counter.changed.wait_for(lock, std::chrono::seconds(15), [&] {
    return counter.count == zebtest::kFakeDeliveriesPerSub;
  }));
}

TEST_F(ClientFuncsTest, FreeMsgOfNullAndOfRecordWithoutTransport) {
  EXPECT_EQ(zeb_free_msg(nullptr), 1);
  // Without a thandle there is no transport to take the record, so the answer is 0 and this stack
  // object is left untouched.
  zeb::Msg orphan{nullptr, nullptr, nullptr, 0};
  EXPECT_EQ(zeb_free_msg(&orphan), 0);
}

TEST(ClientFuncsRegistry, MakeRegistryResults) {
  // Starts as a non-null pointer that is never dereferenced, so the null check after the failed
  // call proves that the output was cleared.
  zeb::RegistryFile* registry = reinterpret_cast<zeb::RegistryFile*>(&registry);
  EXPECT_EQ(zeb_make_registry(nullptr, "/", &registry), -1001);
  EXPECT_EQ(registry, nullptr);
  EXPECT_EQ(zeb_make_registry(nullptr, "{", &registry), -1008);
  EXPECT_EQ(registry, nullptr);
  EXPECT_EQ(zeb_make_registry(nullptr, "", nullptr), -9);
  ASSERT_EQ(zeb_make_registry(nullptr, "", &registry), 1002);
  ASSERT_NE(registry, nullptr);
  zeb_free_registry(registry);
  zeb_free_registry(nullptr);
}

TEST(ClientFuncsRegistry, EmptyRegistryIsFilledThroughTheFunctions) {
  zeb::RegistryFile* registry = nullptr;
  ASSERT_EQ(zeb_make_registry(nullptr, nullptr, &registry), 1002);
  EXPECT_EQ(zeb_reg_add_conn(registry, "p", R"({"transport_addr":"fake://h","qos":1})"), 200);
  // Valid JSON without a transport_addr is a bad request, 400; text that is not JSON gives -11 in
  // a later test.
  EXPECT_EQ(zeb_reg_add_conn(registry, "q", R"({"qos":1})"), 400);
  EXPECT_EQ(zeb_reg_add_conn(nullptr, "p", R"({"transport_addr":"fake://h"})"), -16);
  EXPECT_EQ(zeb_reg_add_rule(registry, "p", 4, "ref", nullptr), 200);
  // A rule must name a plane that already exists, so connections are added before their rules.
  EXPECT_EQ(zeb_reg_add_rule(registry, "nope", 4, "ref", nullptr), 400);
  EXPECT_EQ(zeb_reg_add_rule(nullptr, "p", 4, "ref", nullptr), -16);

  zeb::NodeEntry* entry = nullptr;
  ASSERT_EQ(registry->lookup_node(4, "ref", &entry), zeb::NODE_FOUND);
  EXPECT_THAT(zeb_get_options(entry), HasSubstr("\"qos\":1"));
  EXPECT_STREQ(zeb_get_plane_id(entry), "p");
  EXPECT_STREQ(zeb_get_transport_addr(entry), "fake://h");
  EXPECT_STREQ(zeb_get_transport_scheme(entry), "fake");
  EXPECT_STREQ(zeb_get_options(nullptr), "");

  zeb::IClient* client = nullptr;
  ASSERT_EQ(zeb_make_client(nullptr, registry, &client), 200);
  char data[] = "v";
  EXPECT_EQ(zeb_set(client, "ref", data, 1), 200);
  zeb_free_client(client);
  zeb_free_registry(registry);
}

TEST(ClientFuncsRegistry, ExceptionsBecomeInternalError) {
  zeb::RegistryFile* registry = nullptr;
  ASSERT_EQ(zeb_make_registry(nullptr, "", &registry), 1002);
  testing::internal::CaptureStdout();
  EXPECT_EQ(zeb_reg_add_conn(registry, "p", "{not json"), -11);
  // The outer object opens at depth 0 and the arrays at 1 to 70. With a limit of 64, the 64th
  // bracket meets depth 64 and the parse is abandoned.
  const std::string deep =
      R"({"transport_addr":"x://h","o":)" + std::string(70, '[') + std::string(70, ']') + "}";
  EXPECT_EQ(zeb_reg_add_conn(registry, "p", deep.c_str()), -11);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error adding conn\nError adding conn\n");

  zeb::IClient* client = reinterpret_cast<zeb::IClient*>(&registry);
  // ClientImpl::init throws for a null registry, which surfaces here as -11 with the output
  // cleared.
  EXPECT_EQ(zeb_make_client(nullptr, nullptr, &client), -11);
  EXPECT_EQ(client, nullptr);
  EXPECT_EQ(zeb_make_client(nullptr, registry, nullptr), -9);
  zeb_free_registry(registry);
}

TEST(ClientFuncsStatus, TextsOfCodes) {
  EXPECT_STREQ(zeb_status_to_str(200), "Success");
  EXPECT_STREQ(zeb_status_to_str(-16), "Null registry handle");
  // 1001 is a registry loading result, not a request status, so it has no text.
  EXPECT_STREQ(zeb_status_to_str(1001), "Unknown status code");
}

TEST(ClientFuncsLogging, LevelsOutsideZeroToSixAreIgnored) {
  const char* name = "zeb-funcs-level-test";
  zeb_create_stdout_log(name);
  auto logger = spdlog::get(name);
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(logger->level(), spdlog::level::info);
  zeb_set_log_level(name, 7);
  EXPECT_EQ(logger->level(), spdlog::level::info);
  zeb_set_log_level(name, -1);
  EXPECT_EQ(logger->level(), spdlog::level::info);
  // The accepted numbers are spdlog's own level values, from 0 for trace to 6 for off.
  zeb_set_log_level(name, 0);
  EXPECT_EQ(logger->level(), spdlog::level::trace);
  zeb_set_log_level(name, 6);
  EXPECT_EQ(logger->level(), spdlog::level::off);
  testing::internal::CaptureStdout();
  zeb::log_error(zeb::get_log_safe(name), "silenced");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  zeb_set_log_level(nullptr, 2);
  zeb_create_stdout_log(nullptr);
}

TEST(ClientFuncsLogging, FileLogReportsFailureAsStatus) {
  vttest::TempDir dir;
  const std::string path = dir.file("zeb.log");
  ASSERT_EQ(zeb_create_file_log("zeb-funcs-file-test", path.c_str(), 1), 200);
  zeb::log_warn(zeb::get_log_safe("zeb-funcs-file-test"), "to the file");
  // The text may still sit in a buffer, so it is flushed before the file is read.
  spdlog::get("zeb-funcs-file-test")->flush();
  EXPECT_THAT(vttest::read_file(path).value_or(""), HasSubstr("[warning] to the file"));
  // A directory cannot be opened as a log file; the failed call must leave no logger registered
  // under the name.
  EXPECT_EQ(zeb_create_file_log("zeb-funcs-file-fails", dir.path().c_str(), 0), -11);
  EXPECT_EQ(spdlog::get("zeb-funcs-file-fails"), nullptr);
  zeb::destroy_log("zeb-funcs-file-test");
}

}  // namespace
