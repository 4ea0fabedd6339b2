/*
 * Drives a Python service as a child process over a socket pair, with one JSON line for a command
 * and one for its answer. Methods that touch the shared state lock mutex_ and call the _locked
 * helpers, which expect it to be held; the wait methods take no lock because the methods they poll
 * do. The default reply, the handshake settings and the fetched records live in this object, so
 * they outlast a stop. Records arrive only when sync_locked asks for them, which is why stopping
 * asks once more before the kill.
 */
#include "ts_service.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "child_process.h"

extern char** environ;

namespace vttest {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kPython = "/usr/bin/python3";
constexpr Duration kControlTimeout{15000};

bool same_name(const std::string& a, const std::string& b) {
  // Header names ignore case. Comparing sizes first keeps "Host" from matching "Hostname", whose
  // first four letters are equal.
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Environment of the service: ours, without what would point Debian's
// python at another installation's modules.
std::vector<std::string> service_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.rfind("PYTHONHOME=", 0) == 0 || text.rfind("PYTHONPATH=", 0) == 0) {
      continue;
    }
    env.push_back(text);
  }
  return env;
}

}  // namespace

// --- TsReply ----------------------------------------------------------------------

TsReply TsReply::status(long long code) {
  return TsReply(Json{{"kind", "status"}, {"status", code}}.dump());
}

// The number is pasted in as text, so a test can use spellings that the JSON library would not
// print for an integer, such as 2.02e2.
TsReply TsReply::status_literal(const std::string& number) {
  return raw("{\"statusCode\": " + number + "}");
}

// The text travels as a JSON string, so it need not be JSON itself, but dump() throws when it is
// not valid UTF-8.
TsReply TsReply::raw(const std::string& text) {
  return TsReply(Json{{"kind", "raw"}, {"text", text}}.dump());
}

TsReply TsReply::echo() { return TsReply(Json{{"kind", "echo"}}.dump()); }

TsReply TsReply::no_reply() { return TsReply(Json{{"kind", "none"}}.dump()); }

TsReply TsReply::close() { return TsReply(Json{{"kind", "close"}}.dump()); }

// Works on a copy, so calls can be chained: status(202).after(Duration(50)).then_close() holds the
// status, delay_ms 50 and close_after. A second after() replaces the first delay.
TsReply TsReply::after(Duration delay) const {
  Json action = Json::parse(json_);
  action["delay_ms"] = delay.count();
  return TsReply(action.dump());
}

TsReply TsReply::then_close() const {
  Json action = Json::parse(json_);
  action["close_after"] = true;
  return TsReply(action.dump());
}

// --- records ------------------------------------------------------------------------

std::optional<std::string> TsConnection::header(const std::string& name) const {
  // The first match wins; header_count tells whether a name came more than once.
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

size_t TsConnection::header_count(const std::string& name) const {
  return std::count_if(headers.begin(), headers.end(),
                       [&](const auto& header) { return same_name(header.first, name); });
}

TsServiceOptions TsServiceOptions::secure(const TestCertificates& certs) {
  TsServiceOptions options;
  options.cert_file = certs.cert_file();
  options.key_file = certs.key_file();
  return options;
}

// --- TsService ------------------------------------------------------------------------

TsService::TsService(TsServiceOptions options)
    : options_(std::move(options)),
      port_(options_.port),
      default_reply_(TsReply::status(202).json()) {
  // If this throws, the destructor does not run, so start_locked has to clean up its own child and
  // sockets.
  std::lock_guard<std::mutex> lock(mutex_);
  start_locked();
}

TsService::~TsService() {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_locked();
}

int TsService::port() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return port_;
}

std::string TsService::address(const std::string& scheme, const std::string& path) const {
  const std::string host = secure() ? "localhost" : "127.0.0.1";
  return scheme + "://" + host + ":" + std::to_string(port()) + path;
}

void TsService::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pid_ < 0) {
    start_locked();
  }
}

void TsService::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_locked();
}

bool TsService::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pid_ >= 0;
}

void TsService::start_locked() {
  int fds[2];
  // Close-on-exec keeps both ends out of programs started by exec; the child's dup2 copies on
  // stdin and stdout lack the flag and stay open.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw system_error("socketpair");
  }
  // port_ is the requested port at first and the reported one after a good start, so a restart
  // asks for the same port again.
  std::vector<std::string> args = {kPython, VT_TS_SERVICE_SCRIPT, "--port", std::to_string(port_)};
  if (!options_.cert_file.empty()) {
    args.insert(args.end(), {"--cert", options_.cert_file, "--key", options_.key_file});
  }
  if (!options_.keep_bodies) {
    args.push_back("--no-bodies");
  }
  // The strings and pointer arrays are built before the fork, because allocating in the child
  // could hang on a lock that another thread held.
  std::vector<std::string> env = service_environment();
  std::vector<char*> argv = exec_pointers(args);
  std::vector<char*> envp = exec_pointers(env);

  const pid_t pid = fork();
  if (pid < 0) {
    const int error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    errno = error;
    throw system_error("fork");
  }
  if (pid == 0) {
    // Only system calls between fork and exec.
    if (dup2(fds[1], STDIN_FILENO) < 0 || dup2(fds[1], STDOUT_FILENO) < 0) {
      _exit(126);
    }
    execve(kPython, argv.data(), envp.data());
    _exit(127);
  }
  ::close(fds[1]);
  // Set before the first read, so that stop_locked in the handler below finds a child to kill and
  // reap.
  pid_ = pid;
  control_fd_ = fds[0];
  received_.clear();
  connections_this_run_ = 0;
  open_connections_ = 0;

  try {
    // The service sends this line unasked once it is up; later lines answer a command.
    const Json ready = Json::parse(read_line_locked(options_.start_timeout));
    if (!ready.value("ready", false)) {
      throw std::runtime_error("unexpected first line");
    }
    port_ = ready.at("port").get<int>();
    send_script_locked();
  } catch (const std::exception& error) {
    // This tries a last sync first, so a silent service can add up to kControlTimeout to the
    // failure.
    stop_locked();
    throw std::runtime_error(std::string("time-series service did not start: ") + error.what());
  }
}

// A new process knows nothing of earlier settings, so they are sent again. The lock stays held
// throughout, so other callers reach the service only after that.
void TsService::send_script_locked() {
  request_locked(Json{{"cmd", "default"}, {"action", Json::parse(default_reply_)}}.dump());
  request_locked(Json{
      {"cmd", "handshake"}, {"status", handshake_status_}, {"delay_ms", handshake_delay_.count()}}
                     .dump());
  if (!queued_while_stopped_.empty()) {
    Json actions = Json::array();
    for (const auto& reply : queued_while_stopped_) {
      actions.push_back(Json::parse(reply));
    }
    // Cleared before the request, so these replies are handed over at most once, even if the
    // request throws.
    queued_while_stopped_.clear();
    request_locked(Json{{"cmd", "queue"}, {"actions", actions}}.dump());
  }
}

void TsService::stop_locked() {
  if (pid_ < 0) {
    return;
  }
  try {
    // Records still in the service would die with it, so they are fetched while it runs.
    sync_locked();
  } catch (const std::exception&) {
    // A service that no longer answers loses what it had not handed over.
  }
  // SIGKILL cannot be caught, so the script gets no chance to say goodbye to its clients. Waiting
  // for the process afterwards means it is gone before a new one starts.
  kill(pid_, SIGKILL);
  waitpid_retrying(pid_, nullptr, 0);
  ::close(control_fd_);
  control_fd_ = -1;
  pid_ = -1;
  received_.clear();
  // Ids are counted per process, so later ones are shifted. After a first run with 3 connections,
  // id n of the second run is recorded as n + 3.
  connection_base_ += connections_this_run_;
  connections_this_run_ = 0;
  open_connections_ = 0;
}

std::string TsService::read_line_locked(Duration timeout) {
  // Fixed once, so that data trickling in does not extend the wait.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // A recv can bring more than one line or only part of one. The rest stays in received_, and a
    // complete line is returned even when the deadline has passed.
    const size_t end = received_.find('\n');
    if (end != std::string::npos) {
      std::string line = received_.substr(0, end);
      received_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now()).count();
    if (left <= 0) {
      throw std::runtime_error("time-series service did not answer in time");
    }
    pollfd poll_fd{control_fd_, POLLIN, 0};
    const int ready = poll(&poll_fd, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) {
      throw system_error("poll on the service's control socket");
    }
    // A timeout or a signal goes back to the top, where the remaining time is worked out again.
    if (ready <= 0) {
      continue;
    }
    char buffer[65536];
    const ssize_t got = recv(control_fd_, buffer, sizeof buffer, 0);
    // End of stream means the service has exited: the parent closed its own copy of the child's
    // end after the fork.
    if (got == 0) {
      throw std::runtime_error("time-series service ended");
    }
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        continue;
      }
      throw system_error("read from the service's control socket");
    }
    received_.append(buffer, static_cast<size_t>(got));
  }
}

// Holding the lock from the command to its answer keeps the two paired, as answers carry nothing
// here to match them by.
std::string TsService::request_locked(const std::string& command) {
  if (pid_ < 0) {
    throw std::runtime_error("time-series service is stopped");
  }
  const std::string line = command + "\n";
  size_t sent = 0;
  while (sent < line.size()) {
    // MSG_NOSIGNAL turns writing to a dead service into an error to throw, instead of a SIGPIPE
    // that would end the test program.
    const ssize_t n = send(control_fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw system_error("write to the service's control socket");
    }
    // send may take only part of the line; the loop goes on from there.
    sent += static_cast<size_t>(n);
  }
  std::string answer = read_line_locked(kControlTimeout);
  const Json parsed = Json::parse(answer);
  if (!parsed.value("ok", false)) {
    throw std::runtime_error("time-series service refused " + command + ": " +
                             parsed.value("error", std::string("?")));
  }
  // An accepted command refreshes both counters, whatever it was for; a field left out counts as
  // 0.
  connections_this_run_ = parsed.value("connections", size_t{0});
  open_connections_ = parsed.value("open", size_t{0});
  return answer;
}

void TsService::sync_locked() {
  if (pid_ < 0) {
    return;
  }
  // Records are appended without looking for duplicates, so an answer must list only what earlier
  // ones did not.
  const Json answer = Json::parse(request_locked(R"({"cmd":"records"})"));
  for (const auto& record : answer.at("new_connections")) {
    TsConnection connection;
    connection.id = connection_base_ + record.at("id").get<size_t>();
    connection.path = record.at("path").get<std::string>();
    for (const auto& header : record.at("headers")) {
      connection.headers.emplace_back(header.at(0).get<std::string>(),
                                      header.at(1).get<std::string>());
    }
    connection.accepted = record.at("accepted").get<bool>();
    connections_.push_back(std::move(connection));
  }
  for (const auto& record : answer.at("new_messages")) {
    TsMessage message;
    message.connection = connection_base_ + record.at("connection").get<size_t>();
    message.size = record.at("size").get<size_t>();
    // "at" is in seconds and is taken as time since the steady clock's epoch, so the script's
    // clock must share that epoch. 12.5 becomes a point 12.5 s after it.
    message.received = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(record.at("at").get<double>())));
    // Without a "text" field the message keeps an empty text, but its size still counts.
    if (const auto text = record.find("text"); text != record.end()) {
      message.text = text->get<std::string>();
    }
    bytes_ += message.size;
    messages_.push_back(std::move(message));
  }
}

void TsService::set_default_reply(const TsReply& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stored even while stopped; send_script_locked passes it on at the next start.
  default_reply_ = reply.json();
  if (pid_ >= 0) {
    request_locked(Json{{"cmd", "default"}, {"action", Json::parse(default_reply_)}}.dump());
  }
}

void TsService::queue_replies(const std::vector<TsReply>& replies) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Held back until the next start. Replies queued on a running service are not kept here and end
  // with its process.
  if (pid_ < 0) {
    for (const auto& reply : replies) {
      queued_while_stopped_.push_back(reply.json());
    }
    return;
  }
  Json actions = Json::array();
  for (const auto& reply : replies) {
    actions.push_back(Json::parse(reply.json()));
  }
  request_locked(Json{{"cmd", "queue"}, {"actions", actions}}.dump());
}

void TsService::refuse_handshakes(int http_status) {
  std::lock_guard<std::mutex> lock(mutex_);
  handshake_status_ = http_status;
  if (pid_ >= 0) {
    // The command carries both settings, so changing the status repeats the current delay, and
    // delay_handshakes does the reverse.
    request_locked(Json{
        {"cmd", "handshake"}, {"status", handshake_status_}, {"delay_ms", handshake_delay_.count()}}
                       .dump());
  }
}

void TsService::delay_handshakes(Duration delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  handshake_delay_ = delay;
  if (pid_ >= 0) {
    request_locked(Json{
        {"cmd", "handshake"}, {"status", handshake_status_}, {"delay_ms", handshake_delay_.count()}}
                       .dump());
  }
}

void TsService::close_connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pid_ >= 0) {
    request_locked(R"({"cmd":"close_all"})");
  }
}

std::vector<TsConnection> TsService::connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  sync_locked();
  // A copy made under the lock, so the caller can read it while other threads go on.
  return connections_;
}

std::vector<TsMessage> TsService::messages() {
  std::lock_guard<std::mutex> lock(mutex_);
  sync_locked();
  return messages_;
}

std::vector<std::string> TsService::message_texts() {
  std::lock_guard<std::mutex> lock(mutex_);
  sync_locked();
  std::vector<std::string> texts;
  texts.reserve(messages_.size());
  for (const auto& message : messages_) {
    texts.push_back(message.text);
  }
  return texts;
}

size_t TsService::message_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  sync_locked();
  return messages_.size();
}

size_t TsService::connection_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  sync_locked();
  // Counts the records since the last clear_records(), across restarts, unlike
  // connections_this_run_.
  return connections_.size();
}

size_t TsService::open_connection_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pid_ >= 0) {
    // The ping is sent for the counters that come with its answer. A stopped service gives 0,
    // which stop_locked has set.
    request_locked(R"({"cmd":"ping"})");
  }
  return open_connections_;
}

size_t TsService::byte_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  sync_locked();
  return bytes_;
}

bool TsService::wait_for_messages(size_t count, Duration timeout) {
  // The lock is taken anew for a poll and free in between, so other threads can script the service
  // meanwhile. An exception from a dead service ends the wait.
  return wait_until([&] { return message_count() >= count; }, timeout);
}

bool TsService::wait_for_open_connections(size_t count, Duration timeout) {
  // Tests for equality, so it can also wait for connections to go away, down to 0.
  return wait_until([&] { return open_connection_count() == count; }, timeout);
}

void TsService::clear_records() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Fetches what the service still holds so that it is dropped too, instead of turning up as new
  // after the clear. connection_base_ is left alone, so ids go on counting.
  sync_locked();
  connections_.clear();
  messages_.clear();
  bytes_ = 0;
}

}  // namespace vttest
