// Steady memory of the example chain: runs the real gateway on
// examples/example-chain.json and samples its resident set size.
//
//   as configured   one reading a second, every line printed
//   full speed      the reading sent with no pause, the printers silent
//                   (output_method "log" without a level), so that millions
//                   of items pass through every block
//
// Each run lasts VT_RSS_SECONDS seconds (default 20) and prints the RSS at
// ten points in time. Runs the gateway in a private mount namespace with a
// tmpfs on /data: needs root. Arguments are ignored (scripts/bench passes
// benchmark flags to every benchmark).
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "gateway_process.h"

namespace {

using nlohmann::json;

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string key; status >> key;) {
    if (key == "VmRSS:") {
      long value = 0;
      status >> value;
      return value;
    }
    status.ignore(4096, '\n');
  }
  return -1;
}

// User plus system CPU seconds the process has used.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // Fields after the command name (in parentheses); utime and stime are the
  // 14th and 15th fields of the line.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index >= 14) ticks += std::stoull(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int run_seconds() {
  const char* text = std::getenv("VT_RSS_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 20;
  return seconds > 0 ? seconds : 20;
}

bool measure(const std::string& title, const json& config, int seconds) {
  vttest::GatewayOptions options;
  options.config_json = config.dump();
  vttest::GatewayProcess gateway(options);
  if (!gateway.wait_for_line("Starting block chain")) {
    std::fprintf(stderr, "%s: the chain did not start\n%s\n", title.c_str(),
                 gateway.transcript().c_str());
    return false;
  }
  std::printf("%s (%d s)\n  %8s %10s %8s\n", title.c_str(), seconds, "time s", "RSS KiB", "CPU s");
  const auto start = std::chrono::steady_clock::now();
  for (int sample = 1; sample <= 10; ++sample) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(seconds * 100 * sample));
    std::printf("  %8.1f %10ld %8.2f\n", seconds * sample / 10.0, rss_kib(gateway.pid()),
                cpu_seconds(gateway.pid()));
    std::fflush(stdout);
  }
  gateway.signal(SIGTERM);
  const auto status = gateway.wait_exit();
  if (!status || !status->exited_with(0)) {
    std::fprintf(stderr, "%s: the gateway did not stop cleanly\n", title.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main() {
  const auto text = vttest::read_file(std::string(VT_SOURCE_DIR) + "/examples/example-chain.json");
  if (!text) {
    std::fprintf(stderr, "examples/example-chain.json not found\n");
    return 1;
  }
  const json as_configured = json::parse(*text);
  json full_speed = as_configured;
  full_speed["blocks"]["reading"]["config"]["delay"] = 0;
  for (const char* printer : {"raw", "timeseries"}) {
    full_speed["blocks"][printer]["config"] = {{"output_method", "log"}};
  }

  const int seconds = run_seconds();
  const bool ok = measure("example chain as configured", as_configured, seconds) &&
                  measure("example chain at full speed", full_speed, seconds);
  return ok ? 0 : 1;
}
