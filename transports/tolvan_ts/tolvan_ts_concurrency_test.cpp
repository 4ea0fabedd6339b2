// Concurrent uploads from several threads: every status belongs to its own
// upload, because uploads on one connection never interleave.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tolvan_ts_test_support.h"
#include "ts_service.h"

namespace {

using tolvan_ts_test::CapturedLog;
using tolvan_ts_test::make_entry;
using tolvan_ts_test::Plugin;

struct Code {
  int sent;           // "statusCode" in the upload, echoed by the service
  zeb::Status given;  // what set must return for it
};
constexpr Code kCodes[] = {{202, 200}, {400, 400}, {413, 413}, {503, -5}, {302, -18}};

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

}  // namespace
