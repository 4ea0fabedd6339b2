// Telling the transport to stop: every wait of an upload ends at once, later
// uploads do not connect, and destruction stays short even with connection
// work stuck in the websocket library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "test_helpers.h"
#include "tolvan_ts_test_support.h"
#include "ts_service.h"

namespace {

using tolvan_ts_test::CapturedLog;
using tolvan_ts_test::make_entry;
using tolvan_ts_test::Plugin;
using tolvan_ts_test::StallingServer;
using vttest::TsReply;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far longer than any wait below: only the interrupt can end a step in time.
constexpr int kLongTimeoutSeconds = 60;
// A correctness bound with a wide margin: the gateway has 5 s for all of it.
constexpr auto kPromptly = 2000ms;

std::string test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

class Interrupt : public ::testing::Test {
 protected:
  Interrupt() { vttest::write_file(token_path_, "tok"); }

  json options() const { return {{"timeout", kLongTimeoutSeconds}, {"token_file", token_path_}}; }

  // Starts an upload on a thread of its own.
  std::future<zeb::Status> start_upload(const std::string& address, const json& plane_options,
                                        std::string payload = R"({"body":[]})") {
    auto target = make_entry(address, plane_options.dump());
    return std::async(std::launch::async, [this, target = std::move(target),
                                           payload = std::move(payload)]() mutable {
      return transport_->set("timeseriessender", target.get(), payload.data(), payload.size());
    });
  }

  // Interrupts once `stuck` holds; the upload's status, and how long after
  // the interrupt it returned.
  zeb::Status interrupt_when(const std::function<bool()>& stuck, std::future<zeb::Status>& upload,
                             std::chrono::milliseconds* took) {
    EXPECT_TRUE(vttest::wait_until(stuck)) << log_.text();
    EXPECT_EQ(upload.wait_for(0ms), std::future_status::timeout) << "the upload did not wait";
    const auto interrupted_at = Clock::now();
    EXPECT_EQ(transport_->set_option(zeb::kInterruptOption, "1"), 1);
    EXPECT_EQ(upload.wait_for(kPromptly), std::future_status::ready) << log_.text();
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - interrupted_at);
    std::cout << "returned " << took->count() << " ms after the interrupt\n";
    return upload.get();
  }

  vttest::TempDir dir_;
  std::string token_path_ = dir_.file("token");
  CapturedLog log_{test_name()};
  Plugin::TransportPtr transport_ = Plugin::instance().make(log_.handle());
};

TEST_F(Interrupt, EndsTheTokenWaitWithoutAConnection) {
  json plane = options();
  plane["token_file"] = dir_.file("missing-token");
  StallingServer unused(StallingServer::Mode::kSilent);
  auto upload = start_upload(unused.address(), plane);
  std::chrono::milliseconds took{};
  const zeb::Status status = interrupt_when(
      [&] { return log_.contains("waiting for a valid token file"); }, upload, &took);
  EXPECT_EQ(status, -4);
  EXPECT_EQ(unused.accepted(), 0u);
}

TEST_F(Interrupt, EndsAStuckConnect) {
  StallingServer silent(StallingServer::Mode::kSilent);
  auto upload = start_upload(silent.address(), options());
  std::chrono::milliseconds took{};
  EXPECT_EQ(interrupt_when([&] { return silent.accepted() == 1; }, upload, &took), -4);
  EXPECT_FALSE(log_.contains("Timed out")) << log_.text();
}

TEST_F(Interrupt, EndsAStuckSendAndDiscardsTheConnection) {
  StallingServer deaf(StallingServer::Mode::kHandshakeThenDeaf);
  auto upload = start_upload(deaf.address(), options(), std::string(8 * 1024 * 1024, 'x'));
  std::chrono::milliseconds took{};
  EXPECT_EQ(interrupt_when([&] { return deaf.unread_bytes(); }, upload, &took), -6);
}

TEST_F(Interrupt, EndsAStuckReceiveAndUploadsQueuedBehindIt) {
  vttest::TsService service;
  service.set_default_reply(TsReply::no_reply());
  auto first = start_upload(service.address("tlts"), options());
  ASSERT_TRUE(service.wait_for_messages(1)) << log_.text();
  // Waits for the turn on the same connection.
  auto second = start_upload(service.address("tlts"), options());
  std::chrono::milliseconds took{};
  EXPECT_EQ(interrupt_when([] { return true; }, first, &took), -6);
  ASSERT_EQ(second.wait_for(kPromptly), std::future_status::ready);
  EXPECT_EQ(second.get(), -4);
  EXPECT_EQ(service.message_count(), 1u);
  // The connection half-way through its exchange is closed, never reused.
  EXPECT_TRUE(service.wait_for_open_connections(0)) << log_.text();
}

TEST_F(Interrupt, LaterUploadsReturnAtOnceWithoutConnecting) {
  vttest::TsService service;
  auto target = make_entry(service.address("tlts"), options().dump());
  std::string data = R"({"body":[]})";
  ASSERT_EQ(transport_->set("timeseriessender", target.get(), data.data(), data.size()), 200);

  EXPECT_EQ(transport_->set_option(zeb::kInterruptOption, "1"), 1);
  EXPECT_EQ(transport_->set_option(zeb::kInterruptOption, "1"), 1);  // again: no harm
  EXPECT_EQ(transport_->set("timeseriessender", target.get(), data.data(), data.size()), -4);
  auto other = make_entry(service.address("tlts", "/other"), options().dump());
  EXPECT_EQ(transport_->set("timeseriessender", other.get(), data.data(), data.size()), -4);
  EXPECT_EQ(service.connection_count(), 1u);
  EXPECT_EQ(service.message_count(), 1u);
}

TEST_F(Interrupt, OtherOptionsChangeNothing) {
  vttest::TsService service;
  EXPECT_EQ(transport_->set_option(zeb::kInterruptOption, "0"), 1);
  EXPECT_EQ(transport_->set_option("other", "1"), 1);
  EXPECT_EQ(transport_->set_option(nullptr, nullptr), 1);
  auto target = make_entry(service.address("tlts"), options().dump());
  std::string data = R"({"body":[]})";
  EXPECT_EQ(transport_->set("timeseriessender", target.get(), data.data(), data.size()), 200);
}

// --- destruction with work stuck in the websocket library ---

// The plug-in opened for this test alone, as the client's loader opens it.
class OwnPluginHandle {
 public:
  OwnPluginHandle() : handle_(dlopen(VT_PLUGIN_DIR "/zebt_tolvan_ts.so", RTLD_LAZY | RTLD_LOCAL)) {
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
    init = reinterpret_cast<zeb::transport_init_fcn>(dlsym(handle_, "init_transport"));
    cleanup = reinterpret_cast<zeb::transport_cleanup_fcn>(dlsym(handle_, "cleanup_transport"));
  }
  ~OwnPluginHandle() { close(); }
  void close() {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
  }

  zeb::transport_init_fcn init = nullptr;
  zeb::transport_cleanup_fcn cleanup = nullptr;

 private:
  void* handle_;
};

bool mapped(const std::string& library) {
  return vttest::read_file("/proc/self/maps").value_or("").find(library) != std::string::npos;
}

TEST(InterruptedDestruction, IsShortWithAConnectStuckAndThePluginClosedRightAfter) {
  CapturedLog log(test_name());
  OwnPluginHandle plugin;
  StallingServer silent(StallingServer::Mode::kSilent);
  zeb::Transport* transport = plugin.init(0, log.handle());
  ASSERT_NE(transport, nullptr);
  // Given up after its time-out, the connect stays stuck in the library.
  auto target = make_entry(silent.address(), R"({"timeout":1})");
  std::string data = "x";
  ASSERT_EQ(transport->set("timeseriessender", target.get(), data.data(), data.size()), -4);

  const auto started = Clock::now();
  vttest::must_finish([&] { plugin.cleanup(transport); }, 5000ms);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  std::cout << "destruction took " << took.count() << " ms\n";
  EXPECT_LT(took, kPromptly);
  plugin.close();
  // Work the library could not cancel keeps the code it runs mapped.
  if (log.contains("the plug-in stays loaded")) {
    EXPECT_TRUE(mapped("zebt_tolvan_ts.so"));
    EXPECT_TRUE(mapped("libcpprest"));
  }
  // Whatever the library still had pending ends now, after the close.
}

}  // namespace
