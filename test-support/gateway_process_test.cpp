/*
 * Tests the process harness against a scripted executable, VT_STAND_IN, whose arguments are steps
 * such as "print", "wait-file" or "exit" that it carries out in order. Most tests follow one
 * pattern: start a script, wait for a line or file that proves how far it has got, act on it from
 * outside, then check output and exit status. Waiting on such evidence instead of sleeping keeps
 * the order of events certain. The last group covers the shared helpers for ports, deadlines, temp
 * directories and files.
 */
#include "gateway_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <stdexcept>

namespace vttest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Only the executable and its arguments change; the environment and the tmpfs on /data keep their
// defaults.
GatewayOptions stand_in(std::vector<std::string> steps) {
  GatewayOptions options;
  options.binary = VT_STAND_IN;
  options.args = std::move(steps);
  return options;
}

// mountinfo has one line for each mount in the test's own namespace, so an equal count before and
// after shows that none leaked into it.
size_t mount_count() {
  std::ifstream in("/proc/self/mountinfo");
  size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    ++count;
  }
  return count;
}

TEST(GatewayProcessTest, CapturesStdoutAndStderrSeparatelyIncludingAnUnfinishedLastLine) {
  GatewayProcess process(stand_in({"print", "out-1", "eprint", "err-1", "print", "out-2", "print",
                                   "out-1 again", "no-newline", "tail"}));

  // Waiting for the exit first makes the exact comparisons below sound: the output is complete,
  // and the unterminated "tail" counts as a line.
  auto status = process.wait_exit();
  ASSERT_TRUE(status) << process.transcript();
  EXPECT_TRUE(status->exited_with(0)) << process.transcript();
  EXPECT_THAT(process.lines(), ElementsAre("out-1", "out-2", "out-1 again", "tail"));
  EXPECT_THAT(process.lines(Stream::kStderr), ElementsAre("err-1"));
  // Matching is by substring, so "out-1" and "out-1 again" both count. The next check finds no
  // "err-1" because it looks at stdout.
  EXPECT_EQ(process.count_lines("out-1"), 2u);
  EXPECT_EQ(process.count_lines("err-1"), 0u);
  EXPECT_EQ(process.wait_for_line("out-2"), "out-2");
  EXPECT_EQ(process.wait_for_line("err", Stream::kStderr), "err-1");
  // The stream has ended, so this returns at once instead of using up the timeout.
  EXPECT_EQ(process.wait_for_line("never printed"), std::nullopt);
}

TEST(GatewayProcessTest, StdoutCanGoToAFileInsteadOfBeingCaptured) {
  TempDir directory;
  GatewayOptions options = stand_in({"print", "to-file", "eprint", "captured"});
  options.stdout_path = directory.file("stdout");
  // The harness opens this path without creating it, so the file has to exist before the start.
  write_file(options.stdout_path, "");
  GatewayProcess process(options);

  ASSERT_TRUE(process.wait_exit()) << process.transcript();
  EXPECT_TRUE(process.lines().empty());
  EXPECT_THAT(process.lines(Stream::kStderr), ElementsAre("captured"));
  EXPECT_EQ(read_file(options.stdout_path), "to-file\n");
}

TEST(GatewayProcessTest, ClosingStdoutFailsTheNextWriteAsAReaderThatWentAway) {
  GatewayProcess process(stand_in({"print", "first", "wait-signal", "print", "after"}));
  // Once this line is captured, "first" is too, and the script is held at its wait while stdout is
  // closed.
  ASSERT_TRUE(process.wait_for_line("waiting for signal")) << process.transcript();
  process.close_stdout();
  // The signal releases the script, whose next print then meets a pipe without a reader.
  ASSERT_TRUE(process.signal(SIGTERM));

  auto status = process.wait_exit();
  ASSERT_TRUE(status) << process.transcript();
  // The stand-in keeps the default action of SIGPIPE.
  EXPECT_TRUE(status->killed_by(SIGPIPE)) << status->describe();
  EXPECT_THAT(process.lines(), ElementsAre("first", "waiting for signal"));
  EXPECT_EQ(process.wait_for_line("after"), std::nullopt);
}

TEST(GatewayProcessTest, ConfigIsWrittenAndPassedWithDashFBeforeTheArguments) {
  GatewayOptions options = stand_in({"cwd"});
  options.config_json = R"({"blocks": {}})";
  GatewayProcess process(options);

  ASSERT_TRUE(process.wait_exit()) << process.transcript();
  // The lines about the configuration come before the output of the "cwd" step, and the working
  // directory is the scratch directory because none was chosen.
  EXPECT_THAT(process.lines(),
              ElementsAre("config-file " + process.config_path(),
                          R"(config-content {"blocks": {}})", "cwd " + process.scratch_dir()))
      << process.transcript();
  EXPECT_EQ(process.config_path(), process.scratch_dir() + "/config.json");
}

TEST(GatewayProcessTest, WorkingDirectoryCanBeChosen) {
  TempDir directory;
  GatewayOptions options = stand_in({"cwd"});
  options.working_dir = directory.path();
  GatewayProcess process(options);

  EXPECT_EQ(process.wait_for_line("cwd"), "cwd " + directory.path()) << process.transcript();
}

TEST(GatewayProcessTest, EnvironmentIsExactlyTheGivenOne) {
  // Placed in the test's own environment, where it would turn up in the dump if the child
  // inherited anything.
  setenv("VT_HARNESS_MUST_NOT_LEAK", "1", 1);
  GatewayOptions options = stand_in({"env-dump"});
  EXPECT_EQ(options.env.at("VT_EXT_LIB_PATH"), VT_PLUGIN_DIR);
  EXPECT_EQ(options.env.at("ZEB_EXT_LIB_PATH"), VT_PLUGIN_DIR);
  EXPECT_EQ(options.env.at("healthcheck_interval"), "1");
  // One entry added and one erased show that edits to the defaults reach the process in both
  // directions.
  options.env["config"] = "/somewhere/config.json";
  options.env.erase("healthcheck_interval");
  GatewayProcess process(options);
  ASSERT_TRUE(process.wait_exit()) << process.transcript();
  unsetenv("VT_HARNESS_MUST_NOT_LEAK");

  std::set<std::string> expected;
  for (const auto& [name, value] : options.env) {
    expected.insert("environ " + name + "=" + value);
  }
  const std::vector<std::string> lines = process.lines();
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected) << process.transcript();
  // The set hides duplicates, so the number of lines is compared as well.
  EXPECT_EQ(lines.size(), expected.size());
}

TEST(GatewayProcessTest, SanitizerSettingsOfTheTestReachTheProcess) {
  const char* previous = std::getenv("ASAN_OPTIONS");
  // Copied because the setenv() below may invalidate the pointer that getenv() returned.
  const std::string saved = previous ? previous : "";
  setenv("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0", 1);
  // The variable is copied into options.env at this moment, so the test's own value can be
  // restored before the process starts.
  GatewayOptions options = stand_in({"env", "ASAN_OPTIONS"});
  previous ? setenv("ASAN_OPTIONS", saved.c_str(), 1) : unsetenv("ASAN_OPTIONS");
  GatewayProcess process(options);

  EXPECT_TRUE(process.wait_for_line("env ASAN_OPTIONS=detect_leaks=1:abort_on_error=0"))
      << process.transcript();
}

TEST(GatewayProcessTest, DataTmpfsReportsExactlyItsSizeAsAvailable) {
  const struct {
    std::string size;
    std::string expected;
  } cases[] = {
      {"10g", "data available 10737418240"},
      {"2g", "data available 2147483648"},
      {"1610612736", "data available 1610612736"},
      {"64m", "data available 67108864"},
  };
  // The suffixes are binary: "10g" is 10 * 1024^3 = 10737418240 bytes and "64m" is 64 * 1024^2 =
  // 67108864.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    GatewayOptions options = stand_in({"data-available"});
    options.data_size = c.size;
    GatewayProcess process(options);
    // The search text is only a prefix, but the whole line comes back, so the byte count is
    // compared too.
    EXPECT_EQ(process.wait_for_line("data available"), c.expected) << process.transcript();
  }
}

TEST(GatewayProcessTest, DataModeDecidesWhetherDataExists) {
  TempDir host_directory;
  const struct {
    DataMode mode;
    std::string expected;
  } cases[] = {
      {DataMode::kTmpfs, "data exists"},
      {DataMode::kHostDirectory, "data exists"},
      {DataMode::kMissing, "data missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    GatewayOptions options = stand_in({"data-exists"});
    options.data = c.mode;
    // Set in every case, though only kHostDirectory uses it.
    options.data_host_dir = host_directory.path();
    GatewayProcess process(options);
    EXPECT_EQ(process.wait_for_line("data"), c.expected) << process.transcript();
  }
}

TEST(GatewayProcessTest, FilesUnderDataArePrivateToTheProcessAndReachableByTheTest) {
  // The machine may or may not have a /data of its own, so the last check compares with this state
  // instead of expecting either.
  const bool machine_had_data = path_exists("/data");
  const size_t mounts_before = mount_count();
  // The script stops at "wait-file" until the test writes sub/ack, which keeps state.txt in place
  // while it is inspected.
  GatewayProcess process(stand_in(
      {"write", "state.txt", "hello", "wait-file", "sub/ack", "remove", "state.txt", "pause"}));

  ASSERT_TRUE(process.wait_for_data_file("state.txt")) << process.transcript();
  // Existence alone would not do, since the file may be seen before its content is written.
  ASSERT_TRUE(process.wait_for_data_file_containing("state.txt", "hello")) << process.transcript();
  ASSERT_TRUE(process.wait_for_line("wrote state.txt")) << process.transcript();
  EXPECT_EQ(process.read_data_file("state.txt"), "hello");
  EXPECT_FALSE(path_exists("/data/state.txt")) << "the machine's /data was written";
  EXPECT_EQ(mount_count(), mounts_before) << "a mount leaked out of the private namespace";

  // Creates the missing directory "sub" as well, and releases the script to remove state.txt.
  process.write_data_file("sub/ack", "ok");
  ASSERT_TRUE(process.wait_for_data_file_gone("state.txt")) << process.transcript();
  EXPECT_TRUE(process.wait_for_line("removed state.txt")) << process.transcript();
  EXPECT_EQ(path_exists("/data"), machine_had_data);
}

TEST(GatewayProcessTest, TestCanToggleAFileThatTheProcessWatches) {
  GatewayProcess process(
      stand_in({"wait-file", "healthy", "print", "seen healthy", "wait-gone", "healthy", "print",
                "lost healthy", "wait-file", "healthy", "print", "seen healthy", "pause"}));

  process.write_data_file("healthy");
  ASSERT_TRUE(process.wait_for_line("seen healthy")) << process.transcript();
  EXPECT_TRUE(process.remove_data_file("healthy"));
  // The second removal finds nothing, which is reported as false and not as an exception.
  EXPECT_FALSE(process.remove_data_file("healthy"));
  // The file must not return before the process has noticed its absence; a quick removal and
  // re-creation could fall between two of its looks.
  ASSERT_TRUE(process.wait_for_line("lost healthy")) << process.transcript();
  process.write_data_file("healthy");
  // The first "seen healthy" is still in the captured lines, so only a count of 2 proves the
  // second sighting.
  EXPECT_TRUE(process.wait_for_line_count("seen healthy", 2)) << process.transcript();
  EXPECT_EQ(process.count_lines("seen healthy"), 2u);
}

TEST(GatewayProcessTest, HostDirectoryDataOutlivesTheProcessForARestart) {
  TempDir host_directory;
  GatewayOptions first = stand_in({"write", "kept.txt", "v1"});
  first.data = DataMode::kHostDirectory;
  first.data_host_dir = host_directory.path();
  {
    GatewayProcess process(first);
    ASSERT_TRUE(process.wait_exit()) << process.transcript();
    // Readable after the exit because data_path() points at the host directory; a tmpfs would have
    // vanished with the process.
    EXPECT_EQ(process.read_data_file("kept.txt"), "v1");
  }
  EXPECT_EQ(read_file(host_directory.file("kept.txt")), "v1");

  // The copy keeps the same host directory and changes only the script, so the second process
  // reads what the first one left.
  GatewayOptions second = first;
  second.args = {"read", "kept.txt"};
  GatewayProcess restarted(second);
  EXPECT_TRUE(restarted.wait_for_line("read kept.txt v1")) << restarted.transcript();
}

TEST(GatewayProcessTest, ReportsHowTheProcessEnded) {
  // The `expected` initializers are exited, code, signal: {true, 3, 0} is "exited with 3", {false,
  // 0, SIGTERM} a death by that signal.
  const struct {
    std::string name;
    std::vector<std::string> steps;
    std::string ready_line;  // empty: no signal is sent
    int signal;
    ExitStatus expected;
  } cases[] = {
      {"exit code", {"exit", "3"}, "", 0, {true, 3, 0}},
      {"handled SIGTERM",
       {"wait-signal", "exit", "0"},
       "waiting for signal",
       SIGTERM,
       {true, 0, 0}},
      {"handled SIGINT", {"wait-signal", "exit", "4"}, "waiting for signal", SIGINT, {true, 4, 0}},
      {"killed by SIGTERM", {"pause"}, "pausing", SIGTERM, {false, 0, SIGTERM}},
      {"killed by SIGINT", {"pause"}, "pausing", SIGINT, {false, 0, SIGINT}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayProcess process(stand_in(c.steps));
    if (!c.ready_line.empty()) {
      // The ready line shows that the script has reached its wait, so the signal cannot arrive
      // while it is still starting.
      ASSERT_TRUE(process.wait_for_line(c.ready_line)) << process.transcript();
      EXPECT_TRUE(process.signal(c.signal));
    }
    auto status = process.wait_exit();
    ASSERT_TRUE(status) << process.transcript();
    // Comparing the descriptions makes a mismatch readable in the failure message.
    EXPECT_EQ(status->describe(), c.expected.describe());
    EXPECT_FALSE(process.running());
    // wait_exit() has reaped the process, so signal() refuses without calling kill() on a pid that
    // may be in use again.
    EXPECT_FALSE(process.signal(SIGTERM)) << "signal sent to a reaped process";
  }
}

TEST(GatewayProcessTest, SignalHandlerSeesTheSignalNumber) {
  GatewayProcess process(stand_in({"wait-signal"}));
  ASSERT_TRUE(process.wait_for_line("waiting for signal")) << process.transcript();
  process.signal(SIGINT);
  EXPECT_TRUE(process.wait_for_line("got signal " + std::to_string(SIGINT)))
      << process.transcript();
}

TEST(GatewayProcessTest, WaitExitGivesUpAtTheDeadlineAndKillStopsTheProcess) {
  GatewayProcess process(stand_in({"pause"}));
  ASSERT_TRUE(process.wait_for_line("pausing")) << process.transcript();

  // The script pauses until it is killed, so the short deadline must pass. Giving up neither stops
  // nor reaps the process, as the next two checks show.
  EXPECT_EQ(process.wait_exit(Duration(50)), std::nullopt);
  EXPECT_TRUE(process.running());
  EXPECT_EQ(process.exit_status(), std::nullopt);

  EXPECT_TRUE(process.kill_and_reap().killed_by(SIGKILL));
  EXPECT_FALSE(process.running());
  EXPECT_TRUE(process.exit_status()->killed_by(SIGKILL));
  EXPECT_THAT(process.transcript(), HasSubstr("killed by signal 9"));
}

TEST(GatewayProcessTest, DestructorKillsAndReapsARunningProcess) {
  // Kept outside the block because the object that knows the pid is gone when it is checked.
  pid_t pid;
  {
    GatewayProcess process(stand_in({"pause"}));
    ASSERT_TRUE(process.wait_for_line("pausing")) << process.transcript();
    pid = process.pid();
  }
  // A process that was not reaped would still be there as a zombie.
  EXPECT_EQ(kill(pid, 0), -1);
  // ESRCH means that no such process exists; one that exists but may not be signalled would give
  // EPERM.
  EXPECT_EQ(errno, ESRCH);
}

TEST(GatewayProcessTest, StartFailureNamesTheStepThatFailed) {
  // Names below this fresh directory are certain to be absent, unlike a fixed path on the machine.
  TempDir not_a_directory_parent;
  const struct {
    std::string name;
    GatewayOptions options;
    std::string expected;
  } cases[] = {
      {"missing binary",
       [] {
         GatewayOptions o = stand_in({});
         o.binary = "/nonexistent/vantrel";
         return o;
       }(),
       "exec /nonexistent/vantrel: No such file or directory"},
      {"bad tmpfs size",
       [] {
         GatewayOptions o = stand_in({});
         o.data_size = "lots";
         return o;
       }(),
       "mount a tmpfs of size lots on /data"},
      {"missing host directory",
       [&] {
         GatewayOptions o = stand_in({});
         o.data = DataMode::kHostDirectory;
         o.data_host_dir = not_a_directory_parent.file("absent");
         return o;
       }(),
       "data_host_dir is not a directory"},
      {"missing working directory",
       [&] {
         GatewayOptions o = stand_in({});
         o.working_dir = not_a_directory_parent.file("absent");
         return o;
       }(),
       "chdir " + not_a_directory_parent.file("absent")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      GatewayProcess process(c.options);
      // Reached only if the constructor did not throw; the transcript then shows what ran instead.
      ADD_FAILURE() << "started anyway: " << process.transcript();
    } catch (const std::runtime_error& error) {
      // Only a part of the message is required, so an error description may follow the name of the
      // step.
      EXPECT_THAT(error.what(), HasSubstr(c.expected));
    }
  }
}

TEST(TestHelpersTest, FreePortCanBeBoundOnLoopback) {
  const int port = pick_free_tcp_port();
  ASSERT_GT(port, 0);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // A successful bind shows that picking the port did not leave it occupied.
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
}

TEST(TestHelpersTest, MustFinishWaitsForTheWorkAndPassesItsExceptionOut) {
  bool ran = false;
  must_finish([&] { ran = true; });
  // `ran` is read right after the call, so it is true only if must_finish() waited for the work.
  EXPECT_TRUE(ran);
  EXPECT_THROW(must_finish([] { throw std::runtime_error("work failed"); }), std::runtime_error);
}

TEST(TestHelpersTest, MustFinishAbortsTheProgramWhenTheWorkHangs) {
  // The threadsafe style runs the test program anew for the death test instead of carrying on from
  // a plain fork, which is unreliable once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The temporary promise lives until the end of the full expression, so wait() gets neither a
  // value nor a broken promise and blocks for good.
  EXPECT_DEATH(must_finish([] { std::promise<void>().get_future().wait(); }, Duration(50)),
               "did not finish within the deadline");
}

TEST(TestHelpersTest, TempDirIsRemovedWithItsContents) {
  std::string path;
  {
    TempDir directory;
    path = directory.path();
    write_file(directory.file("a/b/c.txt"), "x");
    EXPECT_EQ(read_file(directory.file("a/b/c.txt")), "x");
    // The directory now belongs to `moved`: it keeps its path, still exists, and goes when the
    // block ends.
    TempDir moved = std::move(directory);
    EXPECT_EQ(moved.path(), path);
    EXPECT_TRUE(path_exists(path));
  }
  EXPECT_FALSE(path_exists(path));
}

TEST(TestHelpersTest, TempDirCanBeMadeUnderAGivenDirectory) {
  TempDir base;
  std::string path;
  {
    TempDir inside(base.path());
    path = inside.path();
    // rfind() with position 0 can match only at the start, so 0 means that the path begins with
    // this prefix.
    EXPECT_EQ(path.rfind(base.path() + "/vt-test-", 0), 0u) << path;
    EXPECT_TRUE(path_exists(path));
  }
  EXPECT_FALSE(path_exists(path));
  // A missing base directory is an error; it is not created on the way.
  EXPECT_THROW(TempDir(base.file("missing")), std::runtime_error);
}

TEST(TestHelpersTest, WriteFileFailsLoudly) {
  TempDir directory;
  write_file(directory.file("plain"), "x");
  // "plain" is a regular file, so no parent directory of that name can be made for "below".
  EXPECT_THROW(write_file(directory.file("plain/below"), "y"), std::runtime_error);
}

}  // namespace
}  // namespace vttest
