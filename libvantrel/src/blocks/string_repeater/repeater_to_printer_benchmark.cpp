// Items per second from REPSTRING (no pause) to DUMPSTRING, both on their
// own threads, with standard output sent to /dev/null.
//
// The printed lines are counted from the bytes the process has handed to
// write(2) (the "wchar" figure of /proc/self/io): every line has the same
// length and nothing else writes while the chain runs.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "block_test_rig.h"

namespace {

using vtr::json;

long long bytes_written_by_process() {
  std::ifstream io("/proc/self/io");
  for (std::string key; io >> key;) {
    long long value = 0;
    io >> value;
    if (key == "wchar:") return value;
  }
  return -1;
}

// Points file descriptor 1 at /dev/null while it lives.
class StdoutToDevNull {
 public:
  StdoutToDevNull() {
    std::fflush(stdout);
    saved = dup(STDOUT_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
  }
  ~StdoutToDevNull() {
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
  }

 private:
  int saved = -1;
};

void BM_RepeaterToPrinter(benchmark::State& state) {
  blocktest::PluginUnderTest repstring("vt_string_repeater");
  blocktest::PluginUnderTest dumpstring("vt_dump_string");
  auto printer = dumpstring.make("printer");
  auto repeater = repstring.make("repeater", json{{"delay", 0}});
  blocktest::connect_or_throw(blocktest::source_of(*repeater), blocktest::sink_of(*printer));
  const long long line_length = std::string("printer : Test\n").size();

  long long lines = 0;
  {
    StdoutToDevNull quiet;
    blocktest::StopTogether stop{repeater.get(), printer.get()};
    const long long before = bytes_written_by_process();
    printer->start();
    repeater->start();
    for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.stop();
    lines = (bytes_written_by_process() - before) / line_length;
  }
  state.SetItemsProcessed(lines);
}
BENCHMARK(BM_RepeaterToPrinter)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
