// Whole-process test harness: runs a real executable (by default the vantrel
// gateway) in a private mount namespace with its own "/data", captures its
// output and lets a test wait for lines and files, signal it and collect its
// exit status.
//
// Link the CMake target vt_test_support and include "gateway_process.h".
// Tests must run as root (they need mount namespaces).
//
// Typical use:
//
//   vttest::GatewayOptions options;              // gateway, 2g tmpfs on /data
//   options.config_json = R"({"blocks": {}})";  // written to a file, passed as -f
//   options.data_size = "10g";
//   vttest::GatewayProcess gateway(options);     // starts it; throws on failure
//   ASSERT_TRUE(gateway.wait_for_data_file("isHealthy")) << gateway.transcript();
//   ASSERT_TRUE(gateway.wait_for_line("Starting block chain")) << gateway.transcript();
//   gateway.signal(SIGTERM);
//   auto status = gateway.wait_exit();
//   ASSERT_TRUE(status) << gateway.transcript();
//   EXPECT_TRUE(status->exited_with(0)) << gateway.transcript();
//   // the destructor SIGKILLs and reaps whatever still runs
//
// How the process is run:
// - It gets a root directory of its own: a private mount namespace whose "/"
//   shows every top-level entry of the machine's "/" (bind mounts, so the
//   build tree, /tmp, /proc, /dev ... are all the same) except "/data". In
//   place of "/data" it gets, by `GatewayOptions::data`:
//     DataMode::kTmpfs          a fresh tmpfs of `data_size` (the default);
//     DataMode::kHostDirectory  a bind mount of the test's `data_host_dir`;
//     DataMode::kMissing        nothing: "/data" does not exist.
//   The machine's own "/data" is never mounted, read or written, and no mount
//   is visible outside the process. A tmpfs reports exactly its size as
//   available space: "10g" shows 10737418240 bytes.
// - While the process runs, its "/data" is reachable from the test at
//   data_path(): /proc/<pid>/root/data/... for a tmpfs (it vanishes with the
//   process), or the host directory itself for kHostDirectory (it outlives the
//   process, e.g. to restart on the same store-and-forward data).
// - Every other path is the machine's own (unless `file_binds` shows a file
//   of the test in place of a machine file), so config files, plug-in
//   directories and TempDirs of the test can be handed over as they are (keep
//   them outside /data). A file the process writes elsewhere, e.g. a health
//   file moved by the `healthcheck_path` variable into a TempDir, is watched
//   with wait_for_path() / wait_for_path_gone() of test_helpers.h.
// - Its environment is exactly `GatewayOptions::env` (nothing is inherited
//   from the test except what default_gateway_env() copies, see there).
// - stdin is /dev/null; stdout and stderr are captured separately, line by
//   line, by a reader thread (output_capture.h); stdout may go to a file or
//   FIFO instead (`GatewayOptions::stdout_path`). The child itself is set up
//   in sandboxed_child.h.
// - Its working directory is `working_dir`, by default scratch_dir().
// - It gets SIGKILL if the thread that started it exits (PR_SET_PDEATHSIG),
//   so a crashed test leaves no process behind: start and own processes from
//   the test's main thread (or from a thread that outlives them).
//
// All member functions are safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"  // ExitStatus
#include "output_capture.h"
#include "sandboxed_child.h"
#include "test_helpers.h"

namespace vttest {

// Path of the gateway executable of this build tree ($build/host/vantrel).
std::string default_gateway_binary();

// The environment a process starts with unless the test changes it:
//   PATH                  a fixed system PATH
//   VT_EXT_LIB_PATH       the build's plug-in directory (VT_PLUGIN_DIR)
//   ZEB_EXT_LIB_PATH      the build's plug-in directory (VT_PLUGIN_DIR)
//   healthcheck_interval  "1"
// plus ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS and TSAN_OPTIONS when the
// test itself has them, so sanitizer settings reach sanitized children.
std::map<std::string, std::string> default_gateway_env();

struct GatewayOptions {
  // Executable to run.
  std::string binary = default_gateway_binary();
  // When set, written to scratch_dir()/config.json and passed as
  // "-f <that path>" before `args`.
  std::optional<std::string> config_json;
  // Further command-line arguments (after the -f pair, if any).
  std::vector<std::string> args;
  // The complete environment. Add, change or erase entries as needed.
  std::map<std::string, std::string> env = default_gateway_env();
  DataMode data = DataMode::kTmpfs;
  // Size of the tmpfs for DataMode::kTmpfs, in the mount option's syntax:
  // "10g", "64m", "1610612736" (bytes). Memory is used only as files fill it.
  std::string data_size = "2g";
  // Existing directory to show as "/data" for DataMode::kHostDirectory.
  std::string data_host_dir;
  // Files of the machine shown in place of others inside the process's root
  // (sandboxed_child.h), e.g. {resolv_conf_path, "/etc/resolv.conf"}.
  std::vector<FileBind> file_binds;
  // Working directory of the process; empty = scratch_dir().
  std::string working_dir;
  // When not empty, standard output goes to this file instead of being
  // captured, and lines() of kStdout stays empty. It is opened for writing
  // when the process starts, so a FIFO needs a reader first (the test's own,
  // opened with O_NONBLOCK, which it need never read).
  std::string stdout_path;
};

class GatewayProcess {
 public:
  // Starts the process. Throws std::runtime_error naming the failed step when
  // the namespace, the mounts or the exec cannot be set up (for example a
  // binary that does not exist).
  explicit GatewayProcess(GatewayOptions options = {});
  // Kills (SIGKILL) and reaps the process if it still runs.
  ~GatewayProcess();
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  pid_t pid() const { return pid_; }
  const GatewayOptions& options() const { return options_; }
  // A temp directory owned by this object, removed at destruction. Holds
  // config.json when `config_json` was given; the default working directory.
  const std::string& scratch_dir() const { return scratch_.path(); }
  // Path of the written configuration file (empty without `config_json`).
  std::string config_path() const;

  // --- output ---------------------------------------------------------------
  // Every complete line seen so far (without the end of line). After the
  // process has been reaped, also a last line that had no end of line.
  std::vector<std::string> lines(Stream stream = Stream::kStdout) const;
  // Number of lines seen so far that contain `text`.
  size_t count_lines(const std::string& text, Stream stream = Stream::kStdout) const;
  // Waits until some line (seen at any time since start) contains `text`;
  // returns the first such line, or nullopt at the deadline or when the
  // stream has ended without one.
  std::optional<std::string> wait_for_line(const std::string& text, Stream stream = Stream::kStdout,
                                           Duration timeout = kDefaultTimeout) const;
  // Waits until at least `count` lines contain `text` (for a line that must
  // appear again: n = count_lines(text), act, wait_for_line_count(text, n + 1)).
  bool wait_for_line_count(const std::string& text, size_t count, Stream stream = Stream::kStdout,
                           Duration timeout = kDefaultTimeout) const;
  // Everything captured plus the exit status, for assertion messages:
  //   ASSERT_TRUE(p.wait_for_line("x")) << p.transcript();
  std::string transcript() const;
  // Closes the test's end of the captured standard output, as a log reader
  // that goes away would: the process's next writes there fail with EPIPE
  // (or kill it by SIGPIPE). The lines seen so far stay.
  void close_stdout();

  // --- files under the process's /data ---------------------------------------
  // Path through which the test reaches "/data/<relative>" of the process
  // (see the top of this file). Empty `relative` gives the directory itself.
  std::string data_path(const std::string& relative = "") const;
  // Waits until the file exists. It may still be empty or half written: to
  // read what the process writes, wait for its content (below) or for a line
  // the process prints after writing.
  bool wait_for_data_file(const std::string& relative, Duration timeout = kDefaultTimeout) const;
  // Waits until the file exists and its content contains `text`.
  bool wait_for_data_file_containing(const std::string& relative, const std::string& text,
                                     Duration timeout = kDefaultTimeout) const;
  bool wait_for_data_file_gone(const std::string& relative,
                               Duration timeout = kDefaultTimeout) const;
  // Creates or replaces the file (and missing parent directories); throws on failure.
  void write_data_file(const std::string& relative, const std::string& content = "") const;
  // Removes the file if present; true when something was removed.
  bool remove_data_file(const std::string& relative) const;
  std::optional<std::string> read_data_file(const std::string& relative) const;

  // --- signals and exit -------------------------------------------------------
  // Sends `signal` while the process has not been reaped; false afterwards.
  bool signal(int signal) const;
  // True until the process has ended (it is reaped by this call if it has).
  bool running();
  // Waits for the process to end and reaps it; nullopt at the deadline. After
  // a successful wait all of its output is in lines().
  std::optional<ExitStatus> wait_exit(Duration timeout = kDefaultTimeout);
  // SIGKILL, then reap. Returns how it ended (also when it had ended before).
  ExitStatus kill_and_reap();
  // The exit status once reaped.
  std::optional<ExitStatus> exit_status() const;

 private:
  void start();
  void shut_down();
  bool try_reap(bool block);

  GatewayOptions options_;
  TempDir scratch_;
  pid_t pid_ = -1;
  mutable std::mutex reap_mutex_;     // held while reaping, so signals never hit a reused pid
  std::optional<ExitStatus> status_;  // guarded by reap_mutex_
  OutputCapture output_;
};

}  // namespace vttest
