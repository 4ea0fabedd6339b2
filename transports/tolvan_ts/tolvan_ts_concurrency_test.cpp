// Uploads from several threads at once, and destruction while workers of
// abandoned steps still run.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

struct Code {
  int sent;           // "statusCode" in the upload, echoed by the service
  zeb::Status given;  // what set must return for it
};
constexpr Code kCodes[] = {{202, 200}, {400, 400}, {413, 413}, {503, -5}, {302, -18}};

// Every status belongs to its own upload: uploads on one connection never
// interleave.
TEST(ConcurrentUploads, EveryStatusBelongsToItsOwnUpload) {
  constexpr int kThreads = 8;
  constexpr int kUploadsPerThread = 25;
  CapturedLog log("concurrency");
  vttest::TsService service;
  service.set_default_reply(vttest::TsReply::echo());
  auto transport = Plugin::instance().make(log.handle());
  // Two addresses: uploads to different connections run side by side.
  const auto first = make_entry(service.address("tlts", "/a"), R"({"timeout":20})");
  const auto second = make_entry(service.address("tlts", "/b"), R"({"timeout":20})");

  std::vector<std::vector<std::string>> mismatches(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      zeb::BaseNodeEntry* target = t % 2 == 0 ? first.get() : second.get();
      for (int i = 0; i < kUploadsPerThread; ++i) {
        const Code& code = kCodes[(t + i) % std::size(kCodes)];
        std::string upload =
            nlohmann::json{{"statusCode", code.sent}, {"thread", t}, {"n", i}}.dump();
        const zeb::Status status =
            transport->set("timeseriessender", target, upload.data(), upload.size());
        if (status != code.given) {
          mismatches[t].push_back(upload + " gave " + std::to_string(status));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  for (const auto& thread_mismatches : mismatches) {
    EXPECT_TRUE(thread_mismatches.empty()) << thread_mismatches.front();
  }
  const auto texts = service.message_texts();
  EXPECT_EQ(texts.size(), size_t{kThreads * kUploadsPerThread});
  EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()).size(), texts.size());
  EXPECT_EQ(service.connection_count(), 2u);
}

// --- destruction ---

TEST(Destruction, ClosesCachedConnectionsAndEndsAbandonedWorkPromptly) {
  CapturedLog log("destruction");
  vttest::TsService first;
  vttest::TsService second;
  StallingServer silent(StallingServer::Mode::kSilent);
  auto transport = Plugin::instance().make(log.handle());
  auto upload = [&](const std::string& address, const json& options) {
    auto target = make_entry(address, options.dump());
    std::string data = "x";
    return transport->set("timeseriessender", target.get(), data.data(), data.size());
  };
  EXPECT_EQ(upload(first.address("tlts"), {{"timeout", 5}}), 200);
  EXPECT_EQ(upload(second.address("tlts"), {{"timeout", 5}}), 200);
  // A connect and a receive abandoned at their time-outs.
  EXPECT_EQ(upload(silent.address(), {{"timeout", 1}}), -4);
  second.queue_replies({TsReply::no_reply()});
  EXPECT_EQ(upload(second.address("tlts", "/other"), {{"timeout", 1}}), -6);
  ASSERT_EQ(first.open_connection_count(), 1u);

  // Short: the abandoned work is interrupted, and what the websocket library
  // cannot cancel is left running with the libraries kept loaded.
  const auto started = std::chrono::steady_clock::now();
  vttest::must_finish([&] { transport.reset(); }, 12000ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2000ms);
  EXPECT_TRUE(first.wait_for_open_connections(0));
  EXPECT_TRUE(second.wait_for_open_connections(0));
}

}  // namespace
