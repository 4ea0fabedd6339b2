/*
 * Launches an executable in its sandbox, follows its output and collects its exit status.
 * Construction gathers paths, arguments and descriptors into a ChildSetup, starts the child from
 * it and hands the read ends of the pipes to the output capture, which then answers the line
 * queries. Reaping goes through try_reap(), which stores the status under reap_mutex_; signal()
 * takes the same lock. Files under /data are reached by path from the test's side, so most of
 * those helpers need the process alive unless a host directory backs them.
 */
#include "gateway_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "child_process.h"
#include <posix/file_handle.h>

namespace fs = std::filesystem;

namespace vttest {

namespace {

constexpr const char* kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kPassedThrough[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                          "TSAN_OPTIONS"};
// Bounds the wait at shutdown: a descendant that inherited a pipe could keep it open after the
// process itself is dead.
constexpr Duration kOutputDrainTimeout{5000};

nimbrel::PipeEnds pipe_or_throw() {
  nimbrel::PipeEnds ends = nimbrel::make_pipe();
  // Checking one end is enough, since make_pipe() opens both or neither.
  if (!ends.read_end.is_open()) {
    throw system_error("pipe2");
  }
  return ends;
}

}  // namespace

std::string default_gateway_binary() { return std::string(VT_BUILD_DIR) + "/host/vantrel"; }

std::map<std::string, std::string> default_gateway_env() {
  std::map<std::string, std::string> env = {
      {"PATH", kSystemPath},
      {"VT_EXT_LIB_PATH", VT_PLUGIN_DIR},
      {"ZEB_EXT_LIB_PATH", VT_PLUGIN_DIR},
      {"healthcheck_interval", "1"},
  };
  for (const char* name : kPassedThrough) {
    if (const char* value = std::getenv(name)) {
      env[name] = value;
    }
  }
  return env;
}

GatewayProcess::GatewayProcess(GatewayOptions options) : options_(std::move(options)) {
  // A constructor that throws never gets its destructor run, so a child already started has to be
  // killed here.
  try {
    start();
  } catch (...) {
    shut_down();
    throw;
  }
}

GatewayProcess::~GatewayProcess() { shut_down(); }

void GatewayProcess::shut_down() {
  // pid_ is still -1 when start() failed before the launch; then there is nothing to kill or
  // drain. Otherwise the kill comes first, as it is what makes the output end.
  if (pid_ > 0) {
    kill_and_reap();
    output_.wait_until_ended(kOutputDrainTimeout);
  }
  output_.stop();
}

std::string GatewayProcess::config_path() const {
  return options_.config_json ? scratch_.file("config.json") : std::string();
}

void GatewayProcess::start() {
  // Checked before anything is created, so a wrong path gives a plain message instead of a failed
  // mount.
  if (options_.data == DataMode::kHostDirectory && !fs::is_directory(options_.data_host_dir)) {
    throw std::runtime_error("data_host_dir is not a directory: \"" + options_.data_host_dir +
                             "\"");
  }

  ChildSetup setup;
  setup.binary = options_.binary;
  setup.root = scratch_.file("root");
  if (mkdir(setup.root.c_str(), 0755) != 0) {
    throw system_error("mkdir " + setup.root);
  }
  setup.data = options_.data;
  setup.data_size = options_.data_size;
  setup.data_host_dir = options_.data_host_dir;
  setup.file_binds = options_.file_binds;
  setup.working_dir = options_.working_dir.empty() ? scratch_.path() : options_.working_dir;
  // By convention the first argument is the program itself. With a configuration the vector
  // becomes binary, "-f", config path, then the test's own arguments.
  setup.args.push_back(options_.binary);
  if (options_.config_json) {
    write_file(config_path(), *options_.config_json);
    setup.args.push_back("-f");
    setup.args.push_back(config_path());
  }
  setup.args.insert(setup.args.end(), options_.args.begin(), options_.args.end());
  for (const auto& [name, value] : options_.env) {
    setup.env.push_back(name + "=" + value);
  }

  const nimbrel::FileHandle null_input = nimbrel::FileHandle::open("/dev/null", O_RDONLY);
  if (!null_input.is_open()) {
    throw system_error("open /dev/null");
  }
  nimbrel::PipeEnds out;
  if (options_.stdout_path.empty()) {
    out = pipe_or_throw();
  } else {
    // Opened without O_CREAT, so the file must exist already. out.read_end stays closed in this
    // case, leaving the capture no stdout to read.
    out.write_end = nimbrel::FileHandle::open(options_.stdout_path, O_WRONLY);
    if (!out.write_end.is_open()) {
      throw system_error("open " + options_.stdout_path + " for stdout");
    }
  }
  nimbrel::PipeEnds err = pipe_or_throw();
  // `setup` borrows bare descriptor numbers, so the handles behind them must stay open until
  // start_sandboxed_child() has returned.
  setup.stdin_fd = null_input.get();
  setup.stdout_fd = out.write_end.get();
  setup.stderr_fd = err.write_end.get();

  pid_ = start_sandboxed_child(setup);
  // A pipe reports end of file only when its last write end is closed; with these copies open, the
  // reader would never see the child's output end.
  out.write_end.reset();
  err.write_end.reset();
  output_.start(std::move(out.read_end), std::move(err.read_end));
}

std::vector<std::string> GatewayProcess::lines(Stream stream) const {
  return output_.lines(stream);
}

size_t GatewayProcess::count_lines(const std::string& text, Stream stream) const {
  return output_.count_lines(text, stream);
}

std::optional<std::string> GatewayProcess::wait_for_line(const std::string& text, Stream stream,
                                                         Duration timeout) const {
  return output_.wait_for_line(text, stream, timeout);
}

bool GatewayProcess::wait_for_line_count(const std::string& text, size_t count, Stream stream,
                                         Duration timeout) const {
  return output_.wait_for_line_count(text, count, stream, timeout);
}

std::string GatewayProcess::transcript() const {
  std::ostringstream out;
  out << "process " << options_.binary << " (pid " << pid_ << "): ";
  // Nothing is reaped here, so a process that has ended but was not yet waited for shows as "still
  // running".
  const std::optional<ExitStatus> status = exit_status();
  out << (status ? status->describe() : "still running") << "\n";
  output_.append_transcript(out);
  return out.str();
}

void GatewayProcess::close_stdout() { output_.close_stream(Stream::kStdout); }

std::string GatewayProcess::data_path(const std::string& relative) const {
  // The path under /proc follows the process's own root: pid 42 and "a/b" give
  // /proc/42/root/data/a/b.
  std::string base = options_.data == DataMode::kHostDirectory
                         ? options_.data_host_dir
                         : "/proc/" + std::to_string(pid_) + "/root/data";
  return relative.empty() ? base : base + "/" + relative;
}

bool GatewayProcess::wait_for_data_file(const std::string& relative, Duration timeout) const {
  return wait_for_path(data_path(relative), timeout);
}

bool GatewayProcess::wait_for_data_file_containing(const std::string& relative,
                                                   const std::string& text,
                                                   Duration timeout) const {
  return wait_until(
      [&] {
        // The file is read afresh on every poll; one that is missing so far just means waiting on.
        const std::optional<std::string> content = read_data_file(relative);
        return content && content->find(text) != std::string::npos;
      },
      timeout);
}

bool GatewayProcess::wait_for_data_file_gone(const std::string& relative, Duration timeout) const {
  return wait_for_path_gone(data_path(relative), timeout);
}

void GatewayProcess::write_data_file(const std::string& relative,
                                     const std::string& content) const {
  write_file(data_path(relative), content);
}

bool GatewayProcess::remove_data_file(const std::string& relative) const {
  std::error_code ignored;
  // The error_code overload does not throw for a failed removal, so false covers both an absent
  // file and one that could not be removed.
  return fs::remove(data_path(relative), ignored);
}

std::optional<std::string> GatewayProcess::read_data_file(const std::string& relative) const {
  return read_file(data_path(relative));
}

bool GatewayProcess::signal(int signal) const {
  std::lock_guard<std::mutex> lock(reap_mutex_);
  // An unreaped process keeps its pid even after it has ended, so under the lock kill() cannot hit
  // a stranger.
  return pid_ > 0 && !status_ && kill(pid_, signal) == 0;
}

bool GatewayProcess::try_reap(bool block) {
  std::lock_guard<std::mutex> lock(reap_mutex_);
  // A stored status is final, and waiting again for that pid would fail. The pid_ test matters
  // too: waitpid(-1) would reap any child of the test.
  if (status_ || pid_ <= 0) {
    return status_.has_value();
  }
  int raw = 0;
  // With WNOHANG a child that still runs gives 0, which differs from pid_. A blocking call keeps
  // the mutex until the child ends, so signal() from another thread waits as well.
  const pid_t result = waitpid_retrying(pid_, &raw, block ? 0 : WNOHANG);
  if (result != pid_) {
    return false;
  }
  status_ = decode_wait_status(raw);
  return true;
}

bool GatewayProcess::running() { return !try_reap(false); }

std::optional<ExitStatus> GatewayProcess::wait_exit(Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!wait_until([this] { return try_reap(false); }, timeout)) {
    return std::nullopt;
  }
  const auto left =
      std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
  // The process's end and the end of its output are separate events, so the reader gets time to
  // catch up. With a timeout of 5000 and the exit seen at 4970, 30 are left and the minimum of 100
  // applies.
  output_.wait_until_ended(std::max(left, Duration(100)));
  return exit_status();
}

ExitStatus GatewayProcess::kill_and_reap() {
  signal(SIGKILL);
  // Runs whatever signal() returned: SIGKILL cannot be caught or blocked, so the blocking wait
  // ends, and a process that had ended earlier keeps its real status.
  try_reap(true);
  return exit_status().value_or(ExitStatus{});
}

std::optional<ExitStatus> GatewayProcess::exit_status() const {
  std::lock_guard<std::mutex> lock(reap_mutex_);
  return status_;
}

}  // namespace vttest
