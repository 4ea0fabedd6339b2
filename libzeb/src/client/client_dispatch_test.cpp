// Requests through a client end to end: registry, loader, fake transports of
// test-plugins/zeb-dispatch (ZEB_EXT_LIB_PATH is set by the test's
// environment): FAKE_GOOD serves "fake" and "fakes" with every method,
// FAKE_LIMITED serves "limited" with SET only.
#include <zeb/client.h>
#include <zeb/registry.h>
#include <zeb/zeb.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/zeb_test_support.h"

namespace {

using testing::HasSubstr;
using zeb::IClient;
using zeb::Msg;
using zeb::RegistryFile;
using zebtest::FakeCall;

// Each dispatch test fills a registry with planes and rules, makes a client on it, sends requests
// and compares the returned status with what the fake transport recorded in its probe. A table of
// cases walks the steps where a request can stop: length check, rule lookup, choice of transport,
// supported methods and the transport's own answer. Further tests cover who owns message records,
// which thread runs callbacks, when plug-ins are loaded and unloaded, and how a client is made
// from registry text. Clients are freed before the registry they use.
const std::string kGoodLibrary = zebtest::plugin_path("zeb-dispatch", "libzebt_fake_good.so");
const std::string kLimitedLibrary = zebtest::plugin_path("zeb-dispatch", "libzebt_fake_limited.so");

using ClientPtr = std::unique_ptr<IClient, void (*)(IClient*)>;

ClientPtr make_client(RegistryFile& registry, const char* log_name) {
  return ClientPtr(zeb::makeClient(&registry, log_name), zeb::freeClient);
}

// Planes and rules shared by the dispatch tests.
void fill(RegistryFile& registry) {
  // "upper" has an upper-case scheme to show that schemes are compared in lower case, and
  // "nowhere" has a scheme that neither fake transport serves, so its rule matches but no
  // transport is found.
  const struct {
    const char* id;
    const char* config;
  } planes[] = {
      {"fake", R"({"transport_addr":"fake://h:1","qos":1,"name":"plane-a"})"},
      {"upper", R"({"transport_addr":"FAKES://h:2"})"},
      {"limited", R"({"transport_addr":"limited://h"})"},
      {"nowhere", R"({"transport_addr":"mqtt://h"})"},
  };
  // A failed ASSERT leaves only this helper, not the test that called it.
  for (const auto& plane : planes) ASSERT_EQ(registry.add_plane(plane.id, plane.config), 1);
  // Mask 15 is SUB 1 + PUB 2 + SET 4 + GET 8, so those rules match every method; "pubonly" has
  // mask 2 and matches PUB alone. The "grow" rule writes its capture twice, which lets a reference
  // of allowed length become too long by its rewrite.
  const struct {
    const char* plane;
    int methods;
    const char* pattern;
    const char* rewrite;
  } rules[] = {
      {"fake", 15, "sensor/(.*)", "ts/$1"},   {"fake", 15, "status/.*", nullptr},
      {"fake", 15, "throw", nullptr},         {"fake", 15, "long/.*", nullptr},
      {"fake", 15, "grow/(.*)", "$1$1"},      {"fake", 2, "pubonly", nullptr},
      {"upper", 15, "upper/.*", nullptr},     {"limited", 15, "limited/.*", nullptr},
      {"nowhere", 15, "nowhere/.*", nullptr},
  };
  for (const auto& rule : rules) {
    ASSERT_EQ(registry.append_rule(rule.plane, rule.methods, rule.pattern, rule.rewrite), 1);
  }
}

enum class Method { kGet, kSet, kPub, kSub };

// The callee owns the record, so even a callback that ignores the message has to release it.
void ignore_message(const char*, const char*, Msg* msg, void*) { zeb::freeMsg(msg); }

// Sends one request of the given kind and returns its status. SET and PUB pass 7 bytes, the text
// without its terminating zero. After GET the record is released whatever the status, since
// freeMsg accepts the null left by a failed request.
zeb::Status request(IClient& client, Method method, const std::string& ref) {
  char data[] = "payload";
  switch (method) {
    case Method::kGet: {
      Msg* msg = nullptr;
      const zeb::Status status = client.get(ref.c_str(), &msg);
      zeb::freeMsg(msg);
      return status;
    }
    case Method::kSet:
      return client.set(ref.c_str(), data, 7);
    case Method::kPub:
      return client.pub(ref.c_str(), data, 7);
    case Method::kSub:
      return client.sub(ref.c_str(), ignore_message, nullptr);
  }
  // Reached only for a value outside the enum, as every enumerator returns above.
  return 0;
}

class ClientDispatchTest : public testing::Test {
 protected:
  // Making the client loads the plug-in, so the probe on that library is taken afterwards.
  void SetUp() override {
    fill(registry_);
    client_ = make_client(registry_, log_.name());
    probe_ = std::make_unique<zebtest::LoadedProbe>(kGoodLibrary);
  }
  // Left to the destructor, the members would go in reverse order, probe first. Resetting them
  // here frees the client while the probe is still held.
  void TearDown() override {
    // Subscriptions deliver on threads the transport joins when destroyed.
    client_.reset();
    probe_.reset();
  }

  size_t calls() const {
    std::lock_guard<std::mutex> lock((*probe_)->mutex);
    return (*probe_)->calls.size();
  }
  // Needs at least one recorded call, as back() on an empty vector is undefined. The copy stays
  // usable after the mutex is released.
  FakeCall last_call() const {
    std::lock_guard<std::mutex> lock((*probe_)->mutex);
    return (*probe_)->calls.back();
  }

  zebtest::LogCapture log_;
  // Declared before client_, so it is still alive when the client is destroyed.
  RegistryFile registry_{log_.name(), ""};
  ClientPtr client_{nullptr, zeb::freeClient};
  std::unique_ptr<zebtest::LoadedProbe> probe_;
};

struct DispatchCase {
  const char* name;
  Method method;
  std::string ref;
  zeb::Status status;
  // The reference the good transport received, or "" when it was not called.
  std::string reached;
};

// GoogleTest finds this overload by its name and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const DispatchCase& c, std::ostream* out) { *out << c.name; }

class DispatchTableTest : public ClientDispatchTest,
                          public testing::WithParamInterface<DispatchCase> {};

// The call count is taken before the request, so a refused request must leave it unchanged. A SET
// on "limited" succeeds but also expects no call here, because the probe watches only the good
// transport.
TEST_P(DispatchTableTest, AnswersWithTheStatusOfTheFirstFailingStep) {
  const DispatchCase& c = GetParam();
  const size_t before = calls();
  EXPECT_EQ(request(*client_, c.method, c.ref), c.status);
  if (c.reached.empty()) {
    EXPECT_EQ(calls(), before) << "the good transport was called";
  } else {
    // Fatal on failure, so last_call() is not reached without a new call to look at.
    ASSERT_GT(calls(), before);
    EXPECT_EQ(last_call().ref, c.reached);
  }
}

const std::string kPadding1019(1019, 'x');

// The longest accepted reference has 1023 characters: "long/" is 5, so 1018 more pass and 1019
// give 1024 and -17. The 5000-character reference matches no rule yet gets -17 rather than -1, so
// length is checked before the lookup. "grow/" with 600 characters passes that check at 605, then
// its rewrite doubles the capture to 1200 and is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, DispatchTableTest,
    testing::Values(
        DispatchCase{"NoRule", Method::kSet, "unknown", -1, ""},
        DispatchCase{"EmptyReference", Method::kPub, std::string(), -1, ""},
        DispatchCase{"RuleForOtherMethods", Method::kSet, "pubonly", -1, ""},
        DispatchCase{"RuleForThisMethod", Method::kPub, "pubonly", 200, "pubonly"},
        DispatchCase{"NoTransportForScheme", Method::kSet, "nowhere/x", -2, ""},
        DispatchCase{"UnsupportedGet", Method::kGet, "limited/x", -3, ""},
        DispatchCase{"UnsupportedPub", Method::kPub, "limited/x", -3, ""},
        DispatchCase{"UnsupportedSub", Method::kSub, "limited/x", -3, ""},
        DispatchCase{"SupportedSet", Method::kSet, "limited/x", 200, ""},
        DispatchCase{"TransportStatusPassesUnchanged", Method::kSet, "status/413", 413,
                     "status/413"},
        DispatchCase{"NegativeTransportStatus", Method::kPub, "status/-6", -6, "status/-6"},
        DispatchCase{"RewrittenReference", Method::kSet, "sensor/7", 200, "ts/7"},
        DispatchCase{"SchemeLowerCased", Method::kSet, "upper/a", 200, "upper/a"},
        DispatchCase{"Reference1023", Method::kSet, "long/" + std::string(1018, 'x'), 200,
                     "long/" + std::string(1018, 'x')},
        DispatchCase{"Reference1024Refused", Method::kSet, "long/" + kPadding1019, -17, ""},
        DispatchCase{"LongReferenceWithoutRuleRefused", Method::kSub, std::string(5000, 'u'), -17,
                     ""},
        DispatchCase{"RewriteTooLong", Method::kPub, "grow/" + std::string(600, 'g'), -17, ""}),
    [](const testing::TestParamInfo<DispatchCase>& info) { return info.param.name; });

TEST_F(ClientDispatchTest, TransportReadsTheEntryThroughTheAccessors) {
  char data[] = "some payload";
  // Length 4 cuts the payload to "some", which shows that the client goes by the length and not by
  // the terminating zero.
  ASSERT_EQ(client_->set("sensor/42", data, 4), 200);
  const FakeCall call = last_call();
  EXPECT_EQ(call.operation, "set");
  EXPECT_EQ(call.ref, "ts/42");
  EXPECT_EQ(call.data, "some");
  EXPECT_EQ(call.plane_id, "fake");
  EXPECT_EQ(call.transport_addr, "fake://h:1");
  EXPECT_EQ(call.scheme, "fake");
  EXPECT_EQ(call.options, R"({"name":"plane-a","qos":1,"transport_addr":"fake://h:1"})");
  // The transport's set runs on the calling thread; the client does not hand it to another.
  EXPECT_EQ(call.thread, std::this_thread::get_id());
}

TEST_F(ClientDispatchTest, PubWithoutDataSendsNothing) {
  ASSERT_EQ(client_->pub("status/200"), 200);
  EXPECT_EQ(last_call().operation, "pub");
  EXPECT_EQ(last_call().data, "");
}

TEST_F(ClientDispatchTest, GetHandsTheCallerARecordOfTheTransport) {
  Msg* msg = nullptr;
  ASSERT_EQ(client_->get("sensor/3", &msg), 200);
  ASSERT_NE(msg, nullptr);
  EXPECT_NE(msg->thandle, nullptr);
  EXPECT_EQ(std::string(msg->data, msg->len), "ts/3");
  // The terminating zero lies one past len and is not counted in it.
  EXPECT_EQ(msg->data[msg->len], '\0');
  const size_t before = (*probe_)->calls_of("free_msg").size();
  // Freeing through the client must reach the free_msg of the transport that made the record,
  // hence exactly one more recorded call.
  EXPECT_EQ(client_->free_msg(msg), 1);
  EXPECT_EQ((*probe_)->calls_of("free_msg").size(), before + 1);

  // A caller that does not want the record may pass null and still gets the transport's status.
  EXPECT_EQ(client_->get("sensor/3", nullptr), 200);
  // A non-null filler that is never dereferenced: finding null afterwards proves that the client
  // itself clears the pointer when a request fails, here for an unsupported method and below for a
  // missing rule.
  msg = reinterpret_cast<Msg*>(this);
  EXPECT_EQ(client_->get("limited/x", &msg), -3);
  EXPECT_EQ(msg, nullptr);
  msg = reinterpret_cast<Msg*>(this);
  EXPECT_EQ(client_->get("unknown", &msg), -1);
  EXPECT_EQ(msg, nullptr);
}

TEST_F(ClientDispatchTest, FreeingARecordWithoutTransportFails) {
  EXPECT_EQ(zeb::freeMsg(nullptr), 1);
  // The record lives on the stack, so it must come back untouched: with no transport handle there
  // is nobody to free it, and the result is 0.
  Msg orphan{nullptr, nullptr, nullptr, 0};
  EXPECT_EQ(zeb::freeMsg(&orphan), 0);
  EXPECT_EQ(client_->free_msg(&orphan), 0);
  EXPECT_TRUE(log_.contains("ClientImpl::free_msg - Unable to free: Error code: 0"));
}

// Collects subscription deliveries.
struct Deliveries {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> topics;
  std::vector<std::string> payloads;
  std::vector<std::thread::id> threads;
  int sources_not_null = 0;

  // Static to fit the plain function pointer of sub; the object comes in through user_data. Topic
  // and payload are copied before the record is released.
  static void on_message(const char* source, const char* topic, Msg* msg, void* user_data) {
    auto* self = static_cast<Deliveries*>(user_data);
    std::lock_guard<std::mutex> lock(self->mutex);
    if (source != nullptr) ++self->sources_not_null;
    self->topics.emplace_back(topic);
    self->payloads.emplace_back(msg->data, msg->len);
    self->threads.push_back(std::this_thread::get_id());
    // The record is ours: release it either way the ownership rule allows.
    if (self->topics.size() % 2 == 0) {
      // The topic is already counted here, so the first delivery is released by hand and the
      // second through freeMsg, in turn.
      zeb::freeMsg(msg);
    } else {
      // The payload came from malloc and the record from new, so each needs its own counterpart.
      std::free(msg->data);
      delete msg;
    }
    self->arrived.notify_all();
  }

  // Returns false if fewer than `count` messages arrive within 15 seconds. The predicate also
  // covers messages that came before the wait began.
  bool wait_for(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(15), [&] { return topics.size() >= count; });
  }
};

TEST_F(ClientDispatchTest, CallbacksArriveOnTheTransportsThreadWithOwnedRecords) {
  Deliveries deliveries;
  ASSERT_EQ(client_->sub("sensor/9", Deliveries::on_message, &deliveries), 200);
  // Waits for the full number because `deliveries` is a local that is gone before TearDown frees
  // the client and joins the delivery thread.
  ASSERT_TRUE(deliveries.wait_for(zebtest::kFakeDeliveriesPerSub));
  std::lock_guard<std::mutex> lock(deliveries.mutex);
  const std::vector<std::thread::id> transport_threads = (*probe_)->delivery_threads;
  ASSERT_EQ(transport_threads.size(), 1u);
  for (size_t i = 0; i < deliveries.topics.size(); ++i) {
    EXPECT_EQ(deliveries.topics[i], "ts/9");
    // The fake numbers its payloads from 0, so "ts/9 #0" must come first; this checks order as
    // well as content.
    EXPECT_EQ(deliveries.payloads[i], "ts/9 #" + std::to_string(i));
    EXPECT_EQ(deliveries.threads[i], transport_threads[0]);
    EXPECT_NE(deliveries.threads[i], std::this_thread::get_id());
  }
  EXPECT_EQ(deliveries.sources_not_null, 0);
}

TEST_F(ClientDispatchTest, NullReferenceMatchesNoRule) {
  EXPECT_EQ(client_->set(nullptr, nullptr, 0), -1);
  EXPECT_EQ(client_->sub(nullptr, ignore_message, nullptr), -1);
}

TEST_F(ClientDispatchTest, TransportExceptionsPassThroughTheClient) {
  char data[] = "x";
  // The C++ interface lets a transport's exception out to the caller; only the plain functions
  // turn it into -11.
  EXPECT_THROW(client_->set("throw", data, 1), std::runtime_error);
}

TEST_F(ClientDispatchTest, UnsubAndExistsReportSuccessForAnything) {
  // There is no rule for "unknown", yet the answer is 200, so this status does not tell whether a
  // reference exists.
  EXPECT_EQ(client_->unsub("unknown"), 200);
  EXPECT_EQ(client_->exists("unknown"), 200);
  EXPECT_EQ(client_->unsub("sensor/1"), 200);
}

TEST_F(ClientDispatchTest, ClientLogsUnderItsName) {
  EXPECT_TRUE(log_.contains("ZEB client initialized"));
}

TEST(ClientLifetimeTest, FreeClientDestroysTransportsAndUnloadsPlugins) {
  RegistryFile registry;
  fill(registry);
  // Holds only if no earlier test left a client alive, as that would keep the library loaded.
  ASSERT_FALSE(zebtest::is_loaded(kGoodLibrary));
  IClient* client = zeb::makeClient(&registry);
  EXPECT_TRUE(zebtest::is_loaded(kGoodLibrary));
  EXPECT_TRUE(zebtest::is_loaded(kLimitedLibrary));
  Deliveries deliveries;
  ASSERT_EQ(client->sub("sensor/1", Deliveries::on_message, &deliveries), 200);
  // Returns only after all deliveries are made, so `deliveries` may safely be read and destroyed
  // afterwards.
  zeb::freeClient(client);
  // The transport joined its delivery thread before it went.
  {
    std::lock_guard<std::mutex> lock(deliveries.mutex);
    EXPECT_EQ(deliveries.topics.size(), static_cast<size_t>(zebtest::kFakeDeliveriesPerSub));
  }
  EXPECT_FALSE(zebtest::is_loaded(kGoodLibrary));
  EXPECT_FALSE(zebtest::is_loaded(kLimitedLibrary));
  zeb::freeClient(nullptr);
}

TEST(ClientLifetimeTest, EachClientHasTransportsOfItsOwn) {
  RegistryFile registry;
  fill(registry);
  ClientPtr first = make_client(registry, nullptr);
  zebtest::LoadedProbe probe(kGoodLibrary);
  // The count is read after the first client exists, so the increase of one belongs to the second
  // client, although the library was already loaded.
  const int created = probe->created;
  ClientPtr second = make_client(registry, nullptr);
  EXPECT_EQ(probe->created, created + 1);
  char data[] = "d";
  EXPECT_EQ(first->set("status/200", data, 1), 200);
  EXPECT_EQ(second->set("status/200", data, 1), 200);
}

TEST(MakeClientTest, NullRegistryIsRefused) {
  // Written as try and catch because the message text is checked too, which EXPECT_THROW cannot
  // do.
  try {
    zeb::makeClient(static_cast<zeb::Registry*>(nullptr), "x");
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "NULL registry is not allowed");
  }
  EXPECT_THROW(zeb::makeClient(static_cast<zeb::Registry*>(nullptr)), std::invalid_argument);
}

TEST(MakeClientTest, FromRegistryText) {
  // The JSON text itself is passed in place of a path. Its one mapping row gives plane, method,
  // pattern and an empty rewrite.
  const std::string text =
      R"({"info":{"file_version":1},"config":{"p":{"transport_addr":"fake://h"}},)"
      R"("mapping":[["p","SET",".+",""]]})";
  zeb::client_info_t info{0, nullptr, nullptr};
  ASSERT_EQ(zeb::makeClient(text.c_str(), nullptr, &info), 200);
  EXPECT_EQ(info.reg_status, 1001);
  ASSERT_NE(info.reg, nullptr);
  ASSERT_NE(info.client, nullptr);
  EXPECT_EQ(info.client->set("x", nullptr, 0), 200);
  zeb::freeClient(info.client);
  delete info.reg;
}

TEST(MakeClientTest, FromEmptyPathGivesAnEmptyRegistry) {
  zeb::client_info_t info{0, nullptr, nullptr};
  ASSERT_EQ(zeb::makeClient("", nullptr, &info), 200);
  // An empty path still counts as success, with 1002 where loaded text gives 1001. The registry
  // has no rules, so the set below finds none and returns -1.
  EXPECT_EQ(info.reg_status, 1002);
  EXPECT_EQ(info.client->set("x", nullptr, 0), -1);
  zeb::freeClient(info.client);
  delete info.reg;
}

TEST(MakeClientTest, RegistryThatDoesNotLoadGivesNothing) {
  // Both pointers start as non-null filler, so the null checks below prove that a failed load
  // overwrites them.
  zeb::client_info_t info{0, reinterpret_cast<zeb::Registry*>(&info),
                          reinterpret_cast<IClient*>(&info)};
  EXPECT_EQ(zeb::makeClient("/", nullptr, &info), -17);
  EXPECT_EQ(info.reg_status, -1001);
  EXPECT_EQ(info.reg, nullptr);
  EXPECT_EQ(info.client, nullptr);
  EXPECT_EQ(zeb::makeClient("/", nullptr, nullptr), -9);
}

}  // namespace
