#include "gateway_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/prctl.h>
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

namespace fs = std::filesystem;

namespace vttest {

namespace {

constexpr const char* kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kPassedThrough[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                          "TSAN_OPTIONS"};
// Size of the tmpfs that holds the process's private root: only mount points.
constexpr const char* kRootTmpfsOptions = "size=1m,mode=755";
constexpr size_t kTranscriptLines = 200;
constexpr Duration kOutputDrainTimeout{5000};

std::runtime_error system_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// One top-level entry of the machine's "/" to recreate in the private root.
struct RootEntry {
  enum Kind { kDirectory, kFile, kSymlink } kind;
  std::string source;       // "/usr"
  std::string destination;  // "<root>/usr"
  std::string link_target;  // for kSymlink
  std::string failure;      // what to report when recreating it fails
};

// Everything the child does between fork and exec, prepared by the parent so
// that the child makes system calls only (no allocation after fork).
struct ChildPlan {
  pid_t parent = 0;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int error_fd = -1;
  std::string root;
  std::string root_clone;  // the root's own mount as seen again through the bound /tmp
  std::vector<RootEntry> entries;
  DataMode data = DataMode::kTmpfs;
  std::string data_mount_point;
  std::string data_tmpfs_options;
  std::string data_host_dir;
  std::string working_dir;
  std::string mount_root_failure;
  std::string data_failure;
  std::string chdir_failure;
  std::string exec_failure;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

[[noreturn]] void child_fail(const ChildPlan& plan, const char* what) {
  const int error = errno;
  // Best effort: the parent reports a short read as an unknown failure.
  ssize_t ignored = write(plan.error_fd, &error, sizeof error);
  ignored = write(plan.error_fd, what, std::strlen(what));
  (void)ignored;
  _exit(127);
}

bool recreate_entry(const RootEntry& entry) {
  switch (entry.kind) {
    case RootEntry::kSymlink:
      return symlink(entry.link_target.c_str(), entry.destination.c_str()) == 0;
    case RootEntry::kDirectory:
      return mkdir(entry.destination.c_str(), 0755) == 0 &&
             mount(entry.source.c_str(), entry.destination.c_str(), nullptr, MS_BIND | MS_REC,
                   nullptr) == 0;
    case RootEntry::kFile: {
      const int fd = open(entry.destination.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) {
        return false;
      }
      close(fd);
      return mount(entry.source.c_str(), entry.destination.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
  }
  return false;
}

bool mount_data(const ChildPlan& plan) {
  switch (plan.data) {
    case DataMode::kMissing:
      return true;
    case DataMode::kTmpfs:
      return mkdir(plan.data_mount_point.c_str(), 0755) == 0 &&
             mount("tmpfs", plan.data_mount_point.c_str(), "tmpfs", 0,
                   plan.data_tmpfs_options.c_str()) == 0;
    case DataMode::kHostDirectory:
      return mkdir(plan.data_mount_point.c_str(), 0755) == 0 &&
             mount(plan.data_host_dir.c_str(), plan.data_mount_point.c_str(), nullptr, MS_BIND,
                   nullptr) == 0;
  }
  return false;
}

void reset_signals() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    ::signal(signal_number, SIG_DFL);  // fails harmlessly for SIGKILL, SIGSTOP
  }
}

[[noreturn]] void run_child(const ChildPlan& plan) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != plan.parent) {
    _exit(127);
  }
  if (dup2(plan.stdin_fd, STDIN_FILENO) < 0 || dup2(plan.stdout_fd, STDOUT_FILENO) < 0 ||
      dup2(plan.stderr_fd, STDERR_FILENO) < 0) {
    child_fail(plan, "redirect stdin, stdout and stderr");
  }
  if (unshare(CLONE_NEWNS) != 0) {
    child_fail(plan, "unshare the mount namespace");
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    child_fail(plan, "make all mounts private");
  }
  if (mount("tmpfs", plan.root.c_str(), "tmpfs", 0, kRootTmpfsOptions) != 0) {
    child_fail(plan, plan.mount_root_failure.c_str());
  }
  for (const RootEntry& entry : plan.entries) {
    if (!recreate_entry(entry)) {
      child_fail(plan, entry.failure.c_str());
    }
  }
  umount2(plan.root_clone.c_str(), MNT_DETACH);  // absent when the root is not under a bound dir
  if (!mount_data(plan)) {
    child_fail(plan, plan.data_failure.c_str());
  }
  if (chroot(plan.root.c_str()) != 0) {
    child_fail(plan, "chroot into the private root");
  }
  if (chdir(plan.working_dir.c_str()) != 0) {
    child_fail(plan, plan.chdir_failure.c_str());
  }
  reset_signals();
  execve(plan.argv[0], plan.argv.data(), plan.envp.data());
  child_fail(plan, plan.exec_failure.c_str());
}

std::vector<RootEntry> plan_root_entries(const std::string& root) {
  std::vector<RootEntry> entries;
  for (const fs::directory_entry& item : fs::directory_iterator("/")) {
    const std::string name = item.path().filename().string();
    if (name == "data") {
      continue;
    }
    RootEntry entry;
    entry.source = "/" + name;
    entry.destination = root + "/" + name;
    const fs::file_status status = item.symlink_status();
    if (fs::is_symlink(status)) {
      entry.kind = RootEntry::kSymlink;
      entry.link_target = fs::read_symlink(item.path()).string();
      entry.failure = "create link " + entry.destination;
    } else if (fs::is_directory(status)) {
      entry.kind = RootEntry::kDirectory;
      entry.failure = "bind " + entry.source + " on " + entry.destination;
    } else if (fs::is_regular_file(status)) {
      entry.kind = RootEntry::kFile;
      entry.failure = "bind " + entry.source + " on " + entry.destination;
    } else {
      continue;  // sockets, devices and pipes have no business at the top level
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Owns one file descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Pipe make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    throw system_error("pipe2");
  }
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

ExitStatus decode_wait_status(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.exited = true;
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  return status;
}

// Reads the child's report from the error pipe: empty when exec succeeded.
std::string read_child_failure(int error_fd) {
  std::string report;
  char buffer[512];
  for (;;) {
    const ssize_t n = read(error_fd, buffer, sizeof buffer);
    if (n > 0) {
      report.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  if (report.empty()) {
    return report;
  }
  int error = 0;
  if (report.size() < sizeof error) {
    return "unknown failure before exec";
  }
  std::memcpy(&error, report.data(), sizeof error);
  return report.substr(sizeof error) + ": " + std::strerror(error);
}

void append_lines(std::ostringstream& out, const std::vector<std::string>& lines) {
  const size_t skipped = lines.size() > kTranscriptLines ? lines.size() - kTranscriptLines : 0;
  if (skipped > 0) {
    out << "(" << skipped << " earlier lines omitted)\n";
  }
  for (size_t i = skipped; i < lines.size(); ++i) {
    out << lines[i] << "\n";
  }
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

std::string ExitStatus::describe() const {
  if (exited) {
    return "exited with " + std::to_string(code);
  }
  return "killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
}

GatewayProcess::GatewayProcess(GatewayOptions options) : options_(std::move(options)) {
  try {
    start();
  } catch (...) {
    shut_down();
    throw;
  }
}

GatewayProcess::~GatewayProcess() { shut_down(); }

void GatewayProcess::shut_down() {
  if (pid_ > 0) {
    kill_and_reap();
    finish_output(kOutputDrainTimeout);
  }
  if (reader_.joinable()) {
    const uint64_t one = 1;
    ssize_t ignored = write(stop_reader_fd_, &one, sizeof one);
    (void)ignored;
    reader_.join();
  }
  if (stop_reader_fd_ >= 0) {
    close(stop_reader_fd_);
    stop_reader_fd_ = -1;
  }
}

std::string GatewayProcess::config_path() const {
  return options_.config_json ? scratch_.file("config.json") : std::string();
}

void GatewayProcess::start() {
  if (options_.data == DataMode::kHostDirectory && !fs::is_directory(options_.data_host_dir)) {
    throw std::runtime_error("data_host_dir is not a directory: \"" + options_.data_host_dir +
                             "\"");
  }

  ChildPlan plan;
  plan.parent = getpid();
  plan.root = scratch_.file("root");
  if (mkdir(plan.root.c_str(), 0755) != 0) {
    throw system_error("mkdir " + plan.root);
  }
  plan.root_clone = plan.root + plan.root;
  plan.entries = plan_root_entries(plan.root);
  plan.mount_root_failure = "mount a tmpfs for the private root on " + plan.root;
  plan.data = options_.data;
  plan.data_mount_point = plan.root + "/data";
  plan.data_tmpfs_options = "size=" + options_.data_size + ",mode=755";
  plan.data_host_dir = options_.data_host_dir;
  plan.data_failure = options_.data == DataMode::kTmpfs
                          ? "mount a tmpfs of size " + options_.data_size + " on /data"
                          : "bind " + options_.data_host_dir + " on /data";
  plan.working_dir = options_.working_dir.empty() ? scratch_.path() : options_.working_dir;
  plan.chdir_failure = "chdir " + plan.working_dir;
  plan.exec_failure = "exec " + options_.binary;

  plan.args.push_back(options_.binary);
  if (options_.config_json) {
    write_file(config_path(), *options_.config_json);
    plan.args.push_back("-f");
    plan.args.push_back(config_path());
  }
  plan.args.insert(plan.args.end(), options_.args.begin(), options_.args.end());
  for (const auto& [name, value] : options_.env) {
    plan.env.push_back(name + "=" + value);
  }
  for (std::string& arg : plan.args) {
    plan.argv.push_back(arg.data());
  }
  plan.argv.push_back(nullptr);
  for (std::string& entry : plan.env) {
    plan.envp.push_back(entry.data());
  }
  plan.envp.push_back(nullptr);

  stop_reader_fd_ = eventfd(0, EFD_CLOEXEC);
  if (stop_reader_fd_ < 0) {
    throw system_error("eventfd");
  }
  UniqueFd null_input(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_input.get() < 0) {
    throw system_error("open /dev/null");
  }
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  Pipe error = make_pipe();
  plan.stdin_fd = null_input.get();
  plan.stdout_fd = out.write_end.get();
  plan.stderr_fd = err.write_end.get();
  plan.error_fd = error.write_end.get();

  const pid_t child = fork();
  if (child == 0) {
    run_child(plan);
  }
  if (child < 0) {
    throw system_error("fork");
  }
  pid_ = child;
  null_input.reset();
  out.write_end.reset();
  err.write_end.reset();
  error.write_end.reset();

  const std::string failure = read_child_failure(error.read_end.get());
  const int stdout_fd = out.read_end.release();
  const int stderr_fd = err.read_end.release();
  reader_ = std::thread([this, stdout_fd, stderr_fd] { read_output(stdout_fd, stderr_fd); });
  if (!failure.empty()) {
    throw std::runtime_error("cannot start " + options_.binary + ": " + failure);
  }
}

void GatewayProcess::read_output(int stdout_fd, int stderr_fd) {
  pollfd fds[3] = {{stdout_fd, POLLIN, 0}, {stderr_fd, POLLIN, 0}, {stop_reader_fd_, POLLIN, 0}};
  const Stream streams[2] = {Stream::kStdout, Stream::kStderr};
  int open_streams = 2;
  char buffer[4096];
  while (open_streams > 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (fds[2].revents != 0) {
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      Captured& target = captured(streams[i]);
      if (n > 0) {
        target.partial.append(buffer, static_cast<size_t>(n));
        size_t newline;
        while ((newline = target.partial.find('\n')) != std::string::npos) {
          target.lines.push_back(target.partial.substr(0, newline));
          target.partial.erase(0, newline + 1);
        }
      } else {
        if (!target.partial.empty()) {
          target.lines.push_back(std::move(target.partial));
          target.partial.clear();
        }
        target.closed = true;
        close(fds[i].fd);
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open_streams;
      }
      output_changed_.notify_all();
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0) {
      close(fds[i].fd);
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  stdout_.closed = stderr_.closed = true;
  output_changed_.notify_all();
}

bool GatewayProcess::scan_lines(Stream stream, Duration timeout,
                                const std::function<bool(const std::string&)>& take) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  const Captured& source = captured(stream);
  size_t checked = 0;
  for (;;) {
    for (; checked < source.lines.size(); ++checked) {
      if (take(source.lines[checked])) {
        return true;
      }
    }
    const bool more = !source.closed && output_changed_.wait_until(lock, deadline, [&] {
      return source.closed || source.lines.size() > checked;
    });
    if (!more) {
      return false;
    }
  }
}

GatewayProcess::Captured& GatewayProcess::captured(Stream stream) {
  return stream == Stream::kStdout ? stdout_ : stderr_;
}

const GatewayProcess::Captured& GatewayProcess::captured(Stream stream) const {
  return stream == Stream::kStdout ? stdout_ : stderr_;
}

std::vector<std::string> GatewayProcess::lines(Stream stream) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return captured(stream).lines;
}

size_t GatewayProcess::count_lines(const std::string& text, Stream stream) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto& all = captured(stream).lines;
  return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& line) {
    return line.find(text) != std::string::npos;
  }));
}

std::optional<std::string> GatewayProcess::wait_for_line(const std::string& text, Stream stream,
                                                         Duration timeout) const {
  std::optional<std::string> found;
  scan_lines(stream, timeout, [&](const std::string& line) {
    if (line.find(text) == std::string::npos) {
      return false;
    }
    found = line;
    return true;
  });
  return found;
}

bool GatewayProcess::wait_for_line_count(const std::string& text, size_t count, Stream stream,
                                         Duration timeout) const {
  if (count == 0) {
    return true;
  }
  size_t found = 0;
  return scan_lines(stream, timeout, [&](const std::string& line) {
    if (line.find(text) != std::string::npos) {
      ++found;
    }
    return found >= count;
  });
}

std::string GatewayProcess::transcript() const {
  std::ostringstream out;
  out << "process " << options_.binary << " (pid " << pid_ << "): ";
  const std::optional<ExitStatus> status = exit_status();
  out << (status ? status->describe() : "still running") << "\n";
  std::lock_guard<std::mutex> lock(mutex_);
  out << "--- stdout ---\n";
  append_lines(out, stdout_.lines);
  out << "--- stderr ---\n";
  append_lines(out, stderr_.lines);
  return out.str();
}

std::string GatewayProcess::data_path(const std::string& relative) const {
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
  return fs::remove(data_path(relative), ignored);
}

std::optional<std::string> GatewayProcess::read_data_file(const std::string& relative) const {
  return read_file(data_path(relative));
}

bool GatewayProcess::signal(int signal) const {
  std::lock_guard<std::mutex> lock(reap_mutex_);
  return pid_ > 0 && !status_ && kill(pid_, signal) == 0;
}

bool GatewayProcess::try_reap(bool block) {
  std::lock_guard<std::mutex> lock(reap_mutex_);
  if (status_ || pid_ <= 0) {
    return status_.has_value();
  }
  int raw = 0;
  pid_t result;
  do {
    result = waitpid(pid_, &raw, block ? 0 : WNOHANG);
  } while (result < 0 && errno == EINTR);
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
  finish_output(std::max(left, Duration(100)));
  return exit_status();
}

ExitStatus GatewayProcess::kill_and_reap() {
  signal(SIGKILL);
  try_reap(true);
  return exit_status().value_or(ExitStatus{});
}

std::optional<ExitStatus> GatewayProcess::exit_status() const {
  std::lock_guard<std::mutex> lock(reap_mutex_);
  return status_;
}

void GatewayProcess::finish_output(Duration timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  output_changed_.wait_for(lock, timeout, [this] { return stdout_.closed && stderr_.closed; });
}

}  // namespace vttest
