/*
 * Runs a real mosquitto process on a loopback port and captures its stderr as log lines.
 * launch_once forks the broker on the Spawner's thread, starts a reader thread for the log and
 * waits until the port accepts connections; stop_locked ends the process and joins the reader.
 * control_mutex_ puts starts and stops in sequence, while pid_mutex_ and log_mutex_ guard the pid
 * and the log separately, so running() and the log queries can be used during a restart. The
 * constructor picks the port, and later starts keep it.
 */
#include "mosquitto_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <future>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "child_process.h"

namespace vttest {

namespace {

constexpr const char* kBrokerBinary = "/usr/sbin/mosquitto";
// Looked for in the broker's log to tell a port clash, which is worth another try, from other
// failed starts.
constexpr const char* kPortTaken = "Address already in use";
constexpr int kPortAttempts = 20;
constexpr Duration kReadyTimeout{15000};
constexpr Duration kTermTimeout{5000};
constexpr Duration kTermResend{200};
constexpr Duration kSamePortRetryTimeout{5000};

// True when a TCP connection to 127.0.0.1:port is accepted.
bool accepts_connections(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// The child's side of the fork: system calls only, then exec.
[[noreturn]] void run_broker_child(pid_t parent, int null_fd, int stderr_fd, int error_fd,
                                   char* const argv[]) {
  if (!die_with_parent(parent)) {
    _exit(127);
  }
  // The copies made by dup2 don't carry close-on-exec, so they stay open in the broker while the
  // original descriptors close.
  if (dup2(null_fd, STDIN_FILENO) < 0 || dup2(null_fd, STDOUT_FILENO) < 0 ||
      dup2(stderr_fd, STDERR_FILENO) < 0) {
    _exit(127);
  }
  reset_signals();
  execv(argv[0], argv);
  // Reached only if execv failed. errno is saved before write can change it, and launch_once reads
  // it from the other end of the pipe. _exit leaves the exit handlers and stdio buffers inherited
  // from the parent alone.
  const int error = errno;
  ssize_t ignored = write(error_fd, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

}  // namespace

// Forks the broker from a thread that lives as long as the MosquittoBroker,
// because PR_SET_PDEATHSIG fires when the forking *thread* ends: a restart
// called from a short-lived test thread would otherwise kill the broker as
// soon as that thread returned.
class MosquittoBroker::Spawner {
 public:
  Spawner() : thread_([this] { serve(); }) {}
  ~Spawner() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // Runs `job` on the spawner's thread and waits for it; its exception passes out.
  void run(std::function<void()> job) {
    // The task stores an exception from the job in its future, and get() throws it again in the
    // caller. Because get() also blocks until the job is done, a job may capture the caller's
    // locals by reference, as launch_once does.
    std::packaged_task<void()> task(std::move(job));
    std::future<void> done = task.get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(task));
    }
    wake_.notify_all();
    done.get();
  }

 private:
  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return quit_ || !jobs_.empty(); });
      // Tested instead of quit_, so jobs already queued still run before the thread ends.
      if (jobs_.empty()) {
        return;
      }
      std::packaged_task<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      // The job runs unlocked, so other callers can queue work meanwhile.
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<void()>> jobs_;
  bool quit_ = false;
  // Declared last: the thread starts in the constructor and uses the members above at once, so
  // they must be built before it.
  std::thread thread_;
};

MosquittoBroker::MosquittoBroker(BrokerOptions options)
    : options_(std::move(options)), spawner_(std::make_unique<Spawner>()) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  start_locked(true);
}

MosquittoBroker::~MosquittoBroker() {
  std::lock_guard<std::mutex> lock(control_mutex_);
  // Also joins reader_; destroying a thread that is still joinable would terminate the program.
  stop_locked();
}

int MosquittoBroker::port() const {
  std::lock_guard<std::mutex> lock(control_mutex_);
  return port_;
}

std::string MosquittoBroker::address() const {
  return "mqtt-tcp://127.0.0.1:" + std::to_string(port());
}

std::string MosquittoBroker::config_path() const { return dir_.file("mosquitto.conf"); }

bool MosquittoBroker::running() const {
  std::lock_guard<std::mutex> lock(pid_mutex_);
  if (pid_ <= 0) {
    return false;
  }
  // WNOWAIT: look without reaping, so stop() still finds the pid to reap.
  siginfo_t info{};
  // With WNOHANG a living child leaves si_pid at 0, which is why info starts zeroed; an ended one
  // puts its pid there.
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return false;
  }
  return info.si_pid == 0;
}

void MosquittoBroker::stop() {
  std::lock_guard<std::mutex> lock(control_mutex_);
  stop_locked();
}

void MosquittoBroker::start() {
  std::lock_guard<std::mutex> lock(control_mutex_);
  start_locked(false);
}

void MosquittoBroker::restart() {
  std::lock_guard<std::mutex> lock(control_mutex_);
  stop_locked();
  start_locked(false);
}

void MosquittoBroker::restart_with(BrokerOptions options) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  stop_locked();
  options_ = std::move(options);
  // Written after the old broker has ended and before the new one reads it; port_ is unchanged.
  write_config();
  start_locked(false);
}

void MosquittoBroker::write_config() {
  std::ostringstream config;
  config << "listener " << port_ << " 127.0.0.1\n"
         << "allow_anonymous " << (options_.allow_anonymous ? "true" : "false") << "\n"
         << "log_dest stderr\n"
         << "user root\n";
  if (options_.persistence) {
    config << "persistence true\n"
           << "persistence_location " << dir_.path() << "/\n";
  } else {
    config << "persistence false\n";
  }
  // Comes last, and the added newline ends the final line even if the caller's text lacks one.
  config << options_.extra_config << "\n";
  write_file(config_path(), config.str());
}

// The caller holds control_mutex_. Does nothing if the broker already runs.
void MosquittoBroker::start_locked(bool may_change_port) {
  if (running()) {
    return;
  }
  stop_locked();  // reaps a broker that ended on its own and joins its reader
  if (may_change_port) {
    // Another process can take the port between the pick and the broker's bind, so a clash leads
    // to a new port and a new config. Other failures leave launch_once as exceptions and end the
    // loop.
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
      port_ = pick_free_tcp_port();
      write_config();
      if (launch_once()) {
        return;
      }
    }
    throw std::runtime_error("mosquitto found no free port after " + std::to_string(kPortAttempts) +
                             " attempts:\n" + log());
  }
  // Here the port must stay the same, so a clash is waited out. The deadline is checked after a
  // failed launch, so at least one attempt is made.
  const auto deadline = std::chrono::steady_clock::now() + kSamePortRetryTimeout;
  while (!launch_once()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("mosquitto cannot listen on port " + std::to_string(port_) +
                               " again:\n" + log());
    }
    std::this_thread::sleep_for(Duration(50));
  }
}

// Makes one attempt: true when the broker is ready, false only for a port clash, an exception for
// anything else. When it returns false, the process has been reaped and the reader joined, so the
// caller can launch again.
bool MosquittoBroker::launch_once() {
  std::vector<std::string> args = {kBrokerBinary, "-c", config_path()};
  // Built before the fork, since allocating memory in the child of a multithreaded process can
  // deadlock.
  const std::vector<char*> argv = exec_pointers(args);

  // log_pipe carries the broker's stderr, and error_pipe reports a failed exec. O_CLOEXEC is set
  // as the pipes are made, so a program started by another thread at that moment doesn't inherit
  // them.
  int log_pipe[2];
  int error_pipe[2];
  if (pipe2(log_pipe, O_CLOEXEC) != 0) {
    throw system_error("pipe2");
  }
  if (pipe2(error_pipe, O_CLOEXEC) != 0) {
    close(log_pipe[0]);
    close(log_pipe[1]);
    throw system_error("pipe2");
  }
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) {
    for (int fd : {log_pipe[0], log_pipe[1], error_pipe[0], error_pipe[1]}) {
      close(fd);
    }
    throw system_error("open /dev/null");
  }

  pid_t child = -1;
  int fork_errno = 0;
  spawner_->run([&] {
    const pid_t parent = getpid();
    child = fork();
    if (child == 0) {
      run_broker_child(parent, null_fd, log_pipe[1], error_pipe[1], argv.data());
    }
    // errno belongs to each thread, so it is copied here and put back on the calling thread before
    // system_error.
    fork_errno = errno;
  });
  close(null_fd);
  // The write ends must be closed in this process, or the reads below and in read_log would never
  // see end of file.
  close(log_pipe[1]);
  close(error_pipe[1]);
  if (child < 0) {
    close(log_pipe[0]);
    close(error_pipe[0]);
    errno = fork_errno;
    throw system_error("fork");
  }
  {
    std::lock_guard<std::mutex> lock(pid_mutex_);
    pid_ = child;
  }

  int exec_errno = 0;
  ssize_t got;
  do {
    // Blocks until the exec settles: success closes the child's write end and gives 0 bytes,
    // failure delivers a whole int.
    got = read(error_pipe[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  close(error_pipe[0]);

  size_t first_line;
  {
    std::lock_guard<std::mutex> lock(log_mutex_);
    // Marks where this launch's output begins. With 12 lines already logged, the search for a port
    // clash starts at index 12 and ignores clashes from earlier attempts.
    first_line = log_lines_.size();
    reader_done_ = false;
  }
  const int log_fd = log_pipe[0];
  // The reader takes over log_fd and closes it at the end.
  reader_ = std::thread([this, log_fd] { read_log(log_fd); });

  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    // Reaps the child and joins the reader before throwing. errno is set afterwards because this
    // cleanup may change it.
    stop_locked();
    errno = exec_errno;
    throw system_error(std::string("exec ") + kBrokerBinary);
  }

  const int port = port_;
  bool ended = false;
  const bool ready = wait_until(
      [&] {
        if (!running()) {
          ended = true;
          return true;
        }
        // Asked again after connecting, because another process may hold the port and accept the
        // connection while this broker is ending. If so, the next round sees that it ended.
        return accepts_connections(port) && running();
      },
      kReadyTimeout);
  if (ready && !ended) {
    return true;
  }
  stop_locked();  // reaps it and collects its last words
  bool port_taken = false;
  {
    // stop_locked has joined the reader, so the lines of this launch are complete.
    std::lock_guard<std::mutex> lock(log_mutex_);
    port_taken = std::any_of(
        log_lines_.begin() + static_cast<std::ptrdiff_t>(first_line), log_lines_.end(),
        [](const std::string& line) { return line.find(kPortTaken) != std::string::npos; });
  }
  if (port_taken) {
    return false;
  }
  throw std::runtime_error(std::string("mosquitto ") +
                           (ended ? "ended while starting" : "was not ready in time") +
                           " on port " + std::to_string(port) + ":\n" + log());
}

void MosquittoBroker::read_log(int fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // Locked only after read returns, so log queries aren't held up while the broker is silent.
    std::lock_guard<std::mutex> lock(log_mutex_);
    if (n <= 0) {
      // At end of file, text without a newline becomes a last line, so a final message isn't lost.
      if (!partial_line_.empty()) {
        log_lines_.push_back(std::move(partial_line_));
        partial_line_.clear();
      }
      reader_done_ = true;
      log_changed_.notify_all();
      break;
    }
    partial_line_.append(buffer, static_cast<size_t>(n));
    size_t newline;
    // A read may end in mid-line. "abc\nde" stores "abc" and keeps "de"; a following "f\n" then
    // completes "def".
    while ((newline = partial_line_.find('\n')) != std::string::npos) {
      log_lines_.push_back(partial_line_.substr(0, newline));
      partial_line_.erase(0, newline + 1);
    }
    log_changed_.notify_all();
  }
  close(fd);
}

// True once there is no child left to wait for, false if it still runs and block is false. pid_ is
// cleared under the same lock as the wait, so stop_locked can't signal a pid that was reaped and
// given to another process.
bool MosquittoBroker::reap(bool block) {
  std::lock_guard<std::mutex> lock(pid_mutex_);
  if (pid_ <= 0) {
    return true;
  }
  int raw = 0;
  const pid_t result = waitpid_retrying(pid_, &raw, block ? 0 : WNOHANG);
  if (result == pid_ || (result < 0 && errno == ECHILD)) {
    pid_ = -1;
    return true;
  }
  return false;
}

void MosquittoBroker::stop_locked() {
  // SIGTERM is sent again until the broker ends: one that arrives while the
  // broker is still starting can be lost (it resets its run flag after
  // installing its handlers).
  const auto deadline = std::chrono::steady_clock::now() + kTermTimeout;
  // With no process left, this goes straight on to the join. Otherwise SIGTERM goes out about
  // every 200 ms, and after 5 seconds SIGKILL ends the broker and a blocking reap collects it.
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      {
        std::lock_guard<std::mutex> lock(pid_mutex_);
        if (pid_ > 0) {
          kill(pid_, SIGKILL);
        }
      }
      reap(true);
      break;
    }
    {
      std::lock_guard<std::mutex> lock(pid_mutex_);
      if (pid_ > 0) {
        kill(pid_, SIGTERM);
      }
    }
    wait_until([this] { return reap(false); }, kTermResend);
  }
  if (reader_.joinable()) {
    reader_.join();  // the pipe closes with the process
  }
}

std::string MosquittoBroker::log() const {
  std::lock_guard<std::mutex> lock(log_mutex_);
  std::string all;
  for (const std::string& line : log_lines_) {
    all += line;
    all += '\n';
  }
  return all;
}

// Counts matching lines, not occurrences, over all launches of this object.
size_t MosquittoBroker::count_log_lines(const std::string& text) const {
  std::lock_guard<std::mutex> lock(log_mutex_);
  return static_cast<size_t>(
      std::count_if(log_lines_.begin(), log_lines_.end(),
                    [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

bool MosquittoBroker::wait_for_log_count(const std::string& text, size_t count,
                                         Duration timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(log_mutex_);
  // The index of the first line not yet examined. Lines are only ever appended, so each is
  // searched once and found carries over between wakeups.
  size_t checked = 0;
  size_t found = 0;
  for (;;) {
    for (; checked < log_lines_.size(); ++checked) {
      if (log_lines_[checked].find(text) != std::string::npos) {
        ++found;
      }
    }
    if (found >= count) {
      return true;
    }
    // The log may grow again after a restart, so wait on time alone.
    if (log_changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // Lines may have been added before the lock was regained after the timeout, so they are
      // counted before giving up.
      for (; checked < log_lines_.size(); ++checked) {
        if (log_lines_[checked].find(text) != std::string::npos) {
          ++found;
        }
      }
      return found >= count;
    }
  }
}

}  // namespace vttest
