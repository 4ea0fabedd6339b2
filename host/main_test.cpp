// The vantrel executable as a user runs it: command line, exit status,
// a missing /data, signals, and the symbols it lends to plug-ins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway_process.h"
#include "shutdown_signals.h"
#include "testing/gateway_log.h"

namespace vttest {
namespace {

using ::testing::HasSubstr;

// The help text is wrapped; its first line.
const char* const kDescription =
    "The Vantrel can be used to string together any number of blocks to translate";

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

ExitStatus run_to_end(GatewayProcess& gateway) {
  auto status = gateway.wait_exit();
  if (!status) {
    ADD_FAILURE() << "did not end\n" << gateway.transcript();
    return gateway.kill_and_reap();
  }
  return *status;
}

// A config that would fail loudly if it were read.
const std::string kUnreadableConfig = "{ not json";

// Help and version need neither "/data" nor a plug-in: a new user asks for
// them before anything is set up.
TEST(CommandLineTest, HelpPrintsTheHelpTextAndEndsWithoutReadingTheConfig) {
  for (const DataMode data : {DataMode::kTmpfs, DataMode::kMissing}) {
    for (const std::string flag : {"--help", "-h"}) {
      SCOPED_TRACE(flag + (data == DataMode::kMissing ? " without /data" : ""));
      GatewayOptions options = probe_gateway(kUnreadableConfig);
      options.args = {flag};
      options.data = data;
      GatewayProcess gateway(options);
      EXPECT_TRUE(run_to_end(gateway).exited_with(0)) << gateway.transcript();

      const std::string help = joined(gateway.lines(Stream::kStderr));
      EXPECT_THAT(help, HasSubstr(kDescription));
      EXPECT_THAT(help, HasSubstr("Display this help menu"));
      EXPECT_THAT(help, HasSubstr("Config:"));
      EXPECT_THAT(help, HasSubstr("--config-file"));
      EXPECT_THAT(help, HasSubstr("Read the configuration from a"));
      EXPECT_THAT(help, HasSubstr("Utility:"));
      EXPECT_THAT(help, HasSubstr("List the available block types"));
      EXPECT_THAT(help, HasSubstr("--version"));
      for (const char* variable :
           {"config ", "healthcheck_path ", "healthcheck_interval ", "VT_EXT_LIB_PATH ",
            "ZEB_EXT_LIB_PATH ", "MALLOC_ARENA_MAX ", "metrics_address "}) {
        EXPECT_THAT(help, HasSubstr(std::string("\n    ") + variable)) << variable;
      }
      EXPECT_THAT(help, HasSubstr("config.json in the working directory"));
      // Neither the plug-ins nor the config are looked at.
      EXPECT_EQ(gateway.count_lines("Searching"), 0u) << gateway.transcript();
      EXPECT_EQ(gateway.count_lines("config"), 0u) << gateway.transcript();
      EXPECT_EQ(gateway.count_lines("Starting block chain"), 0u);
    }
  }
}

TEST(CommandLineTest, VersionPrintsOneLineAndEndsWithStatusZero) {
  for (const DataMode data : {DataMode::kTmpfs, DataMode::kMissing}) {
    SCOPED_TRACE(data == DataMode::kMissing ? "without /data" : "with /data");
    GatewayOptions options = probe_gateway(kUnreadableConfig);
    options.args = {"--version"};
    options.data = data;
    GatewayProcess gateway(options);
    EXPECT_TRUE(run_to_end(gateway).exited_with(0)) << gateway.transcript();
    EXPECT_THAT(gateway.lines(),
                ::testing::ElementsAre(::testing::MatchesRegex("vantrel [0-9]+\\.[0-9]+\\.[0-9]+")))
        << gateway.transcript();
    EXPECT_THAT(gateway.lines(Stream::kStderr), ::testing::IsEmpty()) << gateway.transcript();
  }
}

TEST(CommandLineTest, ListLogsTheBlockTypesInOrderAndWinsOverConfigFile) {
  for (const bool with_config : {false, true}) {
    SCOPED_TRACE(with_config);
    GatewayOptions options = probe_gateway(kUnreadableConfig);
    if (!with_config) options.config_json.reset();
    options.args = {"--list"};
    GatewayProcess gateway(options);
    EXPECT_TRUE(run_to_end(gateway).exited_with(0)) << gateway.transcript();

    std::vector<std::string> listed;
    bool in_list = false;
    for (const std::string& line : gateway.lines()) {
      if (ends_with(line, "[vantrel] [info] Available block types: ")) in_list = true;
      const std::string item = "] [vantrel] [info] \t";
      const size_t at = line.find(item);
      if (in_list && at != std::string::npos) listed.push_back(line.substr(at + item.size()));
    }
    EXPECT_TRUE(in_list) << gateway.transcript();
    EXPECT_EQ(listed, (std::vector<std::string>{"PROBE", "TESTINTSINK", "TESTSINK", "TESTSOURCE"}))
        << gateway.transcript();
    EXPECT_EQ(gateway.count_lines("config"), 0u) << gateway.transcript();
    EXPECT_EQ(gateway.count_lines("Starting block chain"), 0u);
  }
}

TEST(CommandLineTest, ShortListFlagWorksToo) {
  GatewayOptions options = probe_gateway(kUnreadableConfig);
  options.args = {"-l"};
  GatewayProcess gateway(options);
  EXPECT_TRUE(run_to_end(gateway).exited_with(0)) << gateway.transcript();
  EXPECT_TRUE(has_log(gateway, "info", "\tPROBE")) << gateway.transcript();
}

TEST(CommandLineTest, ErrorsAreLoggedWithTheHelpTextAndEndWithStatusZero) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--bogus"}, "Flag could not be matched: bogus"},
      {{"-x"}, "Flag could not be matched: 'x'"},
      {{"stray"},
       "Passed in argument, but no positional arguments were ready to receive it: stray"},
      {{"-f"}, "Flag 'f' requires an argument but received none"},
      {{"--config-file"}, "Flag 'config-file' requires an argument but received none"},
      {{"--version=1"}, "Passed an argument into a non-argument flag: version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    GatewayOptions options = probe_gateway(kUnreadableConfig);
    options.config_json.reset();
    options.args = c.args;
    // Told about the command line first, also where "/data" is missing.
    options.data = DataMode::kMissing;
    GatewayProcess gateway(options);
    EXPECT_TRUE(run_to_end(gateway).exited_with(0)) << gateway.transcript();
    EXPECT_TRUE(has_log(gateway, "error", c.message)) << gateway.transcript();
    EXPECT_THAT(joined(gateway.lines(Stream::kStderr)), HasSubstr(kDescription));
    EXPECT_EQ(gateway.count_lines("Starting block chain"), 0u);
  }
}

TEST(StartUpTest, MissingDataDirectoryIsReportedOnStderrAndEndsWithStatusOne) {
  GatewayOptions options = probe_gateway(R"({"blocks": {}})");
  options.data = DataMode::kMissing;
  GatewayProcess gateway(options);
  const ExitStatus status = run_to_end(gateway);
  EXPECT_TRUE(status.exited_with(1)) << gateway.transcript();  // no abort, no core
  EXPECT_THAT(gateway.lines(Stream::kStderr),
              ::testing::Contains("vantrel: \"/data\" directory does not exist!"))
      << gateway.transcript();
  // Plug-ins are not even loaded.
  EXPECT_EQ(gateway.count_lines("Searching"), 0u) << gateway.transcript();
}

// The health file sits on a persistent volume: whichever way the process
// ends, a file left by an earlier run must not report the next one healthy.
TEST(StartUpTest, EveryEarlyExitLeavesNoHealthFile) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> config;
    DataMode data;
    int status;
  } cases[] = {
      {"help", {"--help"}, std::nullopt, DataMode::kTmpfs, 0},
      {"list", {"--list"}, std::nullopt, DataMode::kTmpfs, 0},
      {"command-line error", {"--bogus"}, std::nullopt, DataMode::kTmpfs, 0},
      {"configuration refused",
       {},
       R"({"blocks": {"a": {"type": "nosuchtype"}}})",
       DataMode::kTmpfs,
       1},
      {"no /data", {}, R"({"blocks": {}})", DataMode::kMissing, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir elsewhere;
    const std::string health = elsewhere.file("healthy");
    write_file(health, "left by an earlier run");
    GatewayOptions options = probe_gateway(c.config.value_or(kUnreadableConfig));
    if (!c.config) options.config_json.reset();
    options.args = c.args;
    options.data = c.data;
    options.env["healthcheck_path"] = health;
    GatewayProcess gateway(options);
    EXPECT_TRUE(run_to_end(gateway).exited_with(c.status)) << gateway.transcript();
    EXPECT_FALSE(path_exists(health)) << gateway.transcript();
  }
}

// Only the configured path is removed, and never a directory.
TEST(StartUpTest, ADirectoryAtTheHealthPathIsLeftAlone) {
  TempDir elsewhere;
  const std::string health = elsewhere.file("healthy");
  ASSERT_EQ(mkdir(health.c_str(), 0755), 0);
  GatewayOptions options = probe_gateway(R"({"blocks": {}})");
  options.env["healthcheck_path"] = health;
  GatewayProcess gateway(options);
  ASSERT_TRUE(wait_for_log(gateway, "debug", "Starting block chain"));
  gateway.signal(SIGTERM);
  EXPECT_TRUE(run_to_end(gateway).exited_with(0)) << gateway.transcript();
  struct stat status = {};
  EXPECT_EQ(stat(health.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_TRUE(has_log(
      gateway, "error",
      "Unable to remove healthcheck file: \"" + health + "\", container will report healthy"))
      << gateway.transcript();
}

TEST(StartUpTest, PlugInsFindTheExecutablesSymbols) {
  GatewayProcess gateway(probe_gateway(R"({"blocks": {
      "exported": {"type": "probe", "config": {"host_symbol": "main"}},
      "absent": {"type": "probe", "config": {"host_symbol": "no_such_symbol_anywhere"}}}})"));
  EXPECT_TRUE(gateway.wait_for_data_file_containing("exported.symbol", "found"))
      << gateway.transcript();
  EXPECT_TRUE(gateway.wait_for_data_file_containing("absent.symbol", "missing"))
      << gateway.transcript();
  gateway.signal(SIGTERM);
  EXPECT_TRUE(run_to_end(gateway).exited_with(0)) << gateway.transcript();
}

// ---- signals ----------------------------------------------------------------

// The default interval is far longer than any deadline: the stop must not
// wait for the next check. A test that needs the health file (made at the
// first check) gives a short one.
GatewayOptions running_probe(const TempDir& data, const std::string& probe_config,
                             const std::string& interval = "3600") {
  GatewayOptions options =
      probe_gateway(R"({"blocks": {"probe": {"type": "probe", "config": )" + probe_config + "}}}");
  options.data = DataMode::kHostDirectory;
  options.data_host_dir = data.path();
  options.env["healthcheck_interval"] = interval;
  return options;
}

constexpr std::chrono::milliseconds kRepeatWindow = vthost::ShutdownSignals::kRepeatWindow;

// A person's second signal comes later than a wrapper's repeat: this waits
// for a point in time, not for a condition, so a fixed wait is the test.
void wait_out_the_repeat_window(std::chrono::steady_clock::time_point first_sent) {
  std::this_thread::sleep_until(first_sent + kRepeatWindow + std::chrono::milliseconds(100));
}

TEST(SignalTest, TermAndIntStopInOrderAndEndWithStatusZero) {
  const struct {
    int signal;
    const char* name;
  } cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    GatewayProcess gateway(running_probe(data, "{}", "1"));
    ASSERT_TRUE(wait_for_log(gateway, "debug", "Starting block chain"));
    ASSERT_TRUE(wait_for_path(data.file("isHealthy"))) << gateway.transcript();

    ASSERT_TRUE(gateway.signal(c.signal));
    EXPECT_TRUE(run_to_end(gateway).exited_with(0)) << gateway.transcript();
    EXPECT_TRUE(has_log(gateway, "info", std::string("Caught ") + c.name + ", stopping"))
        << gateway.transcript();
    EXPECT_TRUE(path_exists(data.file("probe.destroyed"))) << gateway.transcript();
    EXPECT_FALSE(path_exists(data.file("isHealthy"))) << gateway.transcript();
  }
}

// Index of the first stdout line containing `text`, or the number of lines.
size_t first_line_with(const std::vector<std::string>& lines, const std::string& text) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return i;
  }
  return lines.size();
}

// After the stop was acknowledged no block thread may start: the chain is
// started, if at all, before the "stopping" line, and every block that was
// made is destroyed.
void expect_no_start_after_stop(GatewayProcess& gateway, const TempDir& data) {
  const std::vector<std::string> lines = gateway.lines();
  const size_t stopping = first_line_with(lines, "Caught SIGTERM, stopping");
  const size_t chain_started = first_line_with(lines, "Starting block chain");
  ASSERT_LT(stopping, lines.size()) << gateway.transcript();
  EXPECT_TRUE(chain_started == lines.size() || chain_started < stopping) << gateway.transcript();
  if (chain_started == lines.size()) {
    EXPECT_FALSE(path_exists(data.file("probe.ran"))) << gateway.transcript();
  }
  if (path_exists(data.file("probe.config.json"))) {
    EXPECT_TRUE(path_exists(data.file("probe.destroyed"))) << gateway.transcript();
  }
}

TEST(SignalTest, SignalDuringStartUpStillStopsInOrder) {
  // Sent while the plug-ins load: taken as soon as the translator is up,
  // which may be before or after the configuration is read.
  TempDir data;
  GatewayProcess gateway(running_probe(data, "{}"));
  ASSERT_TRUE(gateway.wait_for_line("for VT block extensions")) << gateway.transcript();
  ASSERT_TRUE(gateway.signal(SIGTERM));
  EXPECT_TRUE(run_to_end(gateway).exited_with(0)) << gateway.transcript();
  expect_no_start_after_stop(gateway, data);
}

TEST(SignalTest, SignalDuringAConfigurationLoadStartsNoBlock) {
  TempDir data;
  GatewayProcess gateway(running_probe(data, R"({"hold_construct_until": "/data/go-on"})"));
  ASSERT_TRUE(wait_for_path(data.file("probe.config.json"))) << gateway.transcript();
  ASSERT_TRUE(gateway.signal(SIGTERM));
  ASSERT_TRUE(wait_for_log(gateway, "info", "Caught SIGTERM, stopping"));
  write_file(data.file("go-on"), "");

  EXPECT_TRUE(run_to_end(gateway).exited_with(0)) << gateway.transcript();
  EXPECT_FALSE(path_exists(data.file("probe.ran"))) << gateway.transcript();
  EXPECT_EQ(gateway.count_lines("Starting block chain"), 0u) << gateway.transcript();
  EXPECT_TRUE(path_exists(data.file("probe.destroyed"))) << gateway.transcript();
}

TEST(SignalTest, SecondSignalDuringTheStopEndsTheProcessAtOnce) {
  TempDir data;
  GatewayProcess gateway(
      running_probe(data, R"({"hold_stop_until": "/data/never-released"})", "1"));
  ASSERT_TRUE(wait_for_log(gateway, "debug", "Starting block chain"));
  ASSERT_TRUE(wait_for_path(data.file("isHealthy"))) << gateway.transcript();

  ASSERT_TRUE(gateway.signal(SIGTERM));
  const auto first_sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for_path(data.file("probe.stopping"))) << gateway.transcript();
  ASSERT_TRUE(gateway.running()) << gateway.transcript();
  wait_out_the_repeat_window(first_sent);
  ASSERT_TRUE(gateway.signal(SIGTERM));
  const ExitStatus status = run_to_end(gateway);
  EXPECT_TRUE(status.killed_by(SIGTERM)) << status.describe() << gateway.transcript();
  EXPECT_FALSE(path_exists(data.file("probe.destroyed")));
  // Gone as soon as the stop was asked for, before the blocks were stopped.
  EXPECT_FALSE(path_exists(data.file("isHealthy")));
}

// A terminal's Ctrl-C through a wrapper (`timeout -s INT`, a shell script)
// reaches the gateway twice, a few milliseconds apart: that is one request,
// and the stop runs to its end. Another signal at once is a new request.
TEST(SignalTest, ARepeatOfTheFirstSignalWithinMomentsCountsOnce) {
  const struct {
    const char* name;
    int first;
    int second;
    bool orderly;
  } cases[] = {
      {"SIGINT twice", SIGINT, SIGINT, true},
      {"SIGTERM twice", SIGTERM, SIGTERM, true},
      {"SIGINT then SIGTERM", SIGINT, SIGTERM, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    GatewayProcess gateway(running_probe(data, R"({"hold_stop_until": "/data/release"})"));
    ASSERT_TRUE(wait_for_log(gateway, "debug", "Starting block chain"));
    ASSERT_TRUE(gateway.signal(c.first));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the wrapper's delay
    ASSERT_TRUE(gateway.signal(c.second));
    if (!c.orderly) {
      const ExitStatus status = run_to_end(gateway);
      EXPECT_TRUE(status.killed_by(c.second)) << status.describe() << gateway.transcript();
      continue;
    }
    // The stop is still held: the repeat has been taken (or merged) by now.
    ASSERT_TRUE(wait_for_path(data.file("probe.stopping"))) << gateway.transcript();
    ASSERT_TRUE(gateway.running()) << gateway.transcript();
    write_file(data.file("release"), "");
    EXPECT_TRUE(run_to_end(gateway).exited_with(0)) << gateway.transcript();
    EXPECT_TRUE(path_exists(data.file("probe.destroyed"))) << gateway.transcript();
    EXPECT_EQ(gateway.count_lines(", stopping"), 1u) << gateway.transcript();
  }
}

// The same signal once the repeat has surely been taken by the handler that
// tells repeats apart (the "stopping" line is logged after it is in place).
TEST(SignalTest, ARepeatAfterTheStopBeganStillCountsOnceWithinMoments) {
  TempDir data;
  GatewayProcess gateway(running_probe(data, R"({"hold_stop_until": "/data/release"})"));
  ASSERT_TRUE(wait_for_log(gateway, "debug", "Starting block chain"));
  ASSERT_TRUE(gateway.signal(SIGINT));
  const auto first_sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(gateway.wait_for_line("Caught SIGINT, stopping")) << gateway.transcript();
  ASSERT_TRUE(gateway.signal(SIGINT));
  if (std::chrono::steady_clock::now() - first_sent >= kRepeatWindow) {
    gateway.kill_and_reap();
    GTEST_SKIP() << "the machine was too slow to send the repeat within the window";
  }
  ASSERT_TRUE(wait_for_path(data.file("probe.stopping"))) << gateway.transcript();
  write_file(data.file("release"), "");
  EXPECT_TRUE(run_to_end(gateway).exited_with(0)) << gateway.transcript();
  EXPECT_TRUE(path_exists(data.file("probe.destroyed"))) << gateway.transcript();
}

TEST(SignalTest, StopWaitsForBlocksToFinish) {
  TempDir data;
  GatewayProcess gateway(running_probe(data, R"({"hold_stop_until": "/data/release"})"));
  ASSERT_TRUE(wait_for_log(gateway, "debug", "Starting block chain"));
  ASSERT_TRUE(gateway.signal(SIGINT));
  ASSERT_TRUE(wait_for_path(data.file("probe.stopping"))) << gateway.transcript();
  EXPECT_FALSE(path_exists(data.file("probe.destroyed")));
  write_file(data.file("release"), "");
  EXPECT_TRUE(run_to_end(gateway).exited_with(0)) << gateway.transcript();
  EXPECT_TRUE(path_exists(data.file("probe.destroyed")));
}

// ---- a standard output that stalls or goes away -------------------------------

// A chain that writes a line to stdout every `delay` ms (0: as fast as it
// can), beside a probe block.
GatewayOptions busy_stdout_chain(const TempDir& data, int delay, const std::string& probe_config) {
  GatewayOptions options = probe_gateway(R"({"blocks": {
      "reading": {"type": "repstring", "config": {"delay": )" +
                                         std::to_string(delay) + R"(,
                                                  "test_string": "busy"}},
      "printer": {"type": "dumpstring"},
      "probe": {"type": "probe", "config": )" +
                                         probe_config + R"(}},
      "mappings": {"reading:output": "printer:input"}})");
  options.env["VT_EXT_LIB_PATH"] += std::string(":") + VT_PLUGIN_DIR;
  options.data = DataMode::kHostDirectory;
  options.data_host_dir = data.path();
  return options;
}

TEST(StandardOutputTest, AStdoutNobodyReadsNeitherKeepsTheStopFromBeginningNorASecondSignal) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer runs a signal handler only once the thread leaves its
  // system call; a write that blocks for good (the signal thread's own log
  // line, on a slow machine) keeps the second signal from ever acting.
  GTEST_SKIP() << "ThreadSanitizer defers signal handlers past a write that never returns";
#endif
  TempDir data;
  TempDir fifo_dir;
  const std::string fifo = fifo_dir.file("stdout");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Held open and never read: once the pipe is full, every write blocks.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int pipe_size = fcntl(reader, F_GETPIPE_SZ);
  GatewayOptions options =
      busy_stdout_chain(data, 0, R"({"hold_stop_until": "/data/never-released"})");
  options.stdout_path = fifo;
  GatewayProcess gateway(options);
  ASSERT_TRUE(wait_until([&] {
    int pending = 0;
    return ioctl(reader, FIONREAD, &pending) == 0 && pending >= pipe_size - 4096;
  })) << "pipe size "
      << pipe_size << "\n"
      << gateway.transcript();

  // The stop begins although its log line cannot be written ...
  ASSERT_TRUE(gateway.signal(SIGTERM));
  const auto first_sent = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_for_path(data.file("probe.stopping"))) << gateway.transcript();
  // ... and cannot end while the printer's write blocks; a second signal
  // ends the process at once.
  ASSERT_TRUE(gateway.running()) << gateway.transcript();
  wait_out_the_repeat_window(first_sent);
  ASSERT_TRUE(gateway.signal(SIGTERM));
  const auto status = gateway.wait_exit(Duration(5000));
  close(reader);
  ASSERT_TRUE(status) << "still running after the second SIGTERM\n" << gateway.transcript();
  EXPECT_TRUE(status->killed_by(SIGTERM)) << status->describe() << gateway.transcript();
}

TEST(StandardOutputTest, AReaderThatGoesAwayCostsOnlyTheLinesAndTheGatewayGoesOn) {
  TempDir data;
  write_file(data.file("healthy"), "");
  // A line every millisecond: writes go on after the reader has gone.
  GatewayProcess gateway(busy_stdout_chain(data, 1, R"({"healthy_while": "/data/healthy"})"));
  ASSERT_TRUE(gateway.wait_for_line("printer : busy")) << gateway.transcript();
  ASSERT_TRUE(wait_for_path(data.file("isHealthy"))) << gateway.transcript();

  gateway.close_stdout();
  // Every write to stdout now fails with EPIPE. The health loop still runs:
  // the health file follows the probe's health down and up again.
  std::remove(data.file("healthy").c_str());
  EXPECT_TRUE(wait_for_path_gone(data.file("isHealthy"))) << gateway.transcript();
  write_file(data.file("healthy"), "");
  EXPECT_TRUE(wait_for_path(data.file("isHealthy"))) << gateway.transcript();
  ASSERT_TRUE(gateway.running()) << gateway.transcript();

  ASSERT_TRUE(gateway.signal(SIGTERM));
  EXPECT_TRUE(run_to_end(gateway).exited_with(0)) << gateway.transcript();
  EXPECT_TRUE(path_exists(data.file("probe.destroyed"))) << gateway.transcript();
}

}  // namespace
}  // namespace vttest
