// A token file that is no plain small file, in the real gateway with both
// cloud blocks: each block refuses it with a line naming the file, the
// gateway's memory stays where it was, and SIGTERM ends the gateway with
// status 0 within 5 s. Each case prints the peak memory growth and the
// measured exit time.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "gateway_process.h"
#include "mosquitto_broker.h"
#include "mqtt_test_client.h"
#include "ostrane_service.h"
#include "test_certificates.h"
#include "ts_service.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kTsTopic = "site/ts";
constexpr const char* kOstraneTopic = "site/ost";
constexpr std::chrono::milliseconds kExitBound{5000};
// What reading the token may add to the gateway's peak resident memory. The
// unbounded reader took gigabytes from /dev/zero and 437 MB for a 100 MB file.
constexpr long long kGrowthBoundKiB = 64 * 1024;

struct Case {
  const char* name;
  std::function<void(const vttest::TempDir&, const std::string& path)> make;
  // What follows the file's name in the lines of each block.
  std::string ts_text;
  std::string ostrane_text;
};

const Case kCases[] = {
    {"Fifo", [](const auto&, const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
     " is a FIFO, not a regular file", "\" is a FIFO, not a regular file. It is not read"},
    {"DevZero",
     [](const auto&, const auto& path) { std::filesystem::create_symlink("/dev/zero", path); },
     " is a character device, not a regular file",
     "\" is a character device, not a regular file. It is not read"},
    {"HundredMegabytes",
     [](const auto&, const auto& path) {
       // Sparse: one word of 100 MB of zero bytes, on no disk space.
       const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
       ASSERT_GE(fd, 0);
       ASSERT_EQ(::ftruncate(fd, 100 * 1000 * 1000), 0);
       ::close(fd);
     },
     " holds 100000000 bytes, more than the 65536 a token file may hold",
     "\" holds 100000000 bytes, more than the 65536 a token file may hold. It is not read"},
    {"Directory", [](const auto&, const auto& path) { std::filesystem::create_directory(path); },
     " is a directory, not a regular file",
     "\" is a directory, not a regular file. It is not read"},
    {"SymbolicLinkLoop",
     [](const auto& dir, const auto& path) {
       std::filesystem::create_symlink(dir.file("loop"), path);
       std::filesystem::create_symlink(path, dir.file("loop"));
     },
     " could not be read: Too many levels of symbolic links", "\" could not be opened."},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// A "Vm..." value of /proc/<pid>/status in KiB; -1 when it cannot be read.
long long status_kib(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
  }
  return -1;
}

class TokenFileProcessTest : public testing::TestWithParam<Case> {
 protected:
  TokenFileProcessTest()
      : broker_(broker_options()), ts_service_(vttest::TsServiceOptions::secure(certs_)) {}

  static vttest::BrokerOptions broker_options() {
    vttest::BrokerOptions options;
    options.extra_config = "log_type all\n";  // "Sending SUBACK" shows the subscriptions
    return options;
  }

  vttest::GatewayOptions gateway_options() const {
    const json timeseries = {
        {"log_level", "debug"},
        {"timeseries",
         {{"transport_addr", ts_service_.address("tltss")},
          {"tolvan_zone_id", "zone-1"},
          {"token_file", token_path_},
          {"timeout", 600}}},
        {"mqtt", {{"transport_addr", broker_.address()}, {"topics", {kTsTopic}}, {"qos", 1}}},
        {"store_forward", {{"max_store_percent", 1}, {"max_batch_interval", 200}}}};
    const json ostrane = {
        {"log_level", "debug"},
        {"max_batch_interval", 200},
        {"store_forward", {{"max_store_percent", 1}}},
        {"mqtt", {{"transport_addr", broker_.address()}, {"qos", 1}, {"topics", {kOstraneTopic}}}},
        {"ostrane",
         {{"transport_addr", ostrane_service_.address()},
          {"tolvan_zone_id", "zone-1"},
          {"token_file", token_path_},
          {"topic_map", {{{"ostrane_topic", "site"}, {"mqtt_topics", {kOstraneTopic}}}}}}}};
    vttest::GatewayOptions options;
    options.config_json = json{{"blocks",
                                {{"ts", {{"type", "TIMESERIES"}, {"config", timeseries}}},
                                 {"ost", {{"type", "OSTRANE"}, {"config", ostrane}}}}}}
                              .dump();
    options.env["SSL_CERT_FILE"] = certs_.ca_file();
    options.env["GRPC_DEFAULT_SSL_ROOTS_FILE_PATH"] = ostrane_service_.ca_file();
    return options;
  }

  vttest::TestCertificates certs_;
  vttest::MosquittoBroker broker_;
  vttest::TsService ts_service_;
  vttest::OstraneService ostrane_service_;
  vttest::TempDir token_dir_;
  std::string token_path_ = token_dir_.file("token");
};

TEST_P(TokenFileProcessTest, IsRefusedWithALineAndTheGatewayStopsWithinFiveSeconds) {
  const Case& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(c.make(token_dir_, token_path_));
  vttest::GatewayProcess gateway(gateway_options());
  ASSERT_TRUE(broker_.wait_for_log_count("Sending SUBACK", 2))
      << gateway.transcript() << broker_.log();
  const long long rss_before = status_kib(gateway.pid(), "VmRSS");

  // Each block reads the token once it has something to send.
  vttest::MqttTestClient publisher(broker_.port());
  ASSERT_TRUE(publisher.wait_connected());
  publisher.publish(kTsTopic, R"({"messageId":1,"body":[{"name":"t","datapoints":[[1,2,3]]}]})");
  publisher.publish(kOstraneTopic, "reading");
  ASSERT_TRUE(publisher.wait_all_published());
  ASSERT_TRUE(gateway.wait_for_line("TOLVAN TIMESERIES: token file " + token_path_ + c.ts_text))
      << gateway.transcript();
  ASSERT_TRUE(gateway.wait_for_line("Access token file \"" + token_path_ + c.ostrane_text))
      << gateway.transcript();
  ASSERT_TRUE(gateway.wait_for_line("No token. Cannot create stream")) << gateway.transcript();
  const long long growth = status_kib(gateway.pid(), "VmHWM") - rss_before;
  EXPECT_LT(growth, kGrowthBoundKiB) << "peak resident memory grew by " << growth << " KiB";

  const auto signalled = Clock::now();
  gateway.signal(SIGTERM);
  const auto status = gateway.wait_exit(kExitBound);
  const auto exit_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled).count();
  std::printf("token file %s: peak memory +%lld KiB, exit %lld ms after SIGTERM\n", c.name, growth,
              static_cast<long long>(exit_ms));
  ASSERT_TRUE(status) << "no exit within 5 s\n" << gateway.transcript();
  EXPECT_TRUE(status->exited_with(0)) << gateway.transcript();
}

INSTANTIATE_TEST_SUITE_P(Kinds, TokenFileProcessTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
