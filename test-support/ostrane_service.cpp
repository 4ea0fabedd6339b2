/*
 * Runs a Python gRPC service as a child process and talks to it through files in a temp directory.
 * start() writes the control file, spawns the child and waits for its port file; scripting calls
 * append JSON lines to the control file, and the service's answers come back as JSON lines in the
 * records file, which the query methods parse step by step. script_mutex_ guards the control file
 * and the commands replayed at a restart, mutex_ guards the parsed records. The process state
 * (pid_, status_) is changed without a lock.
 */
#include "ostrane_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "child_process.h"

using json = nlohmann::json;

namespace vttest {

namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// The exit code by which the child says that it could not bind its port. start() tries again on
// this code alone, so the script must not use it for other failures.
constexpr int kExitCannotBind = 3;
constexpr Duration kRebindPause{50};
constexpr size_t kDescribedBatches = 40;
constexpr size_t kDescribedLogBytes = 4000;
constexpr int kLastGrpcStatusCode = 16;  // UNAUTHENTICATED

const char* recording_name(OstraneRecording recording) {
  switch (recording) {
    case OstraneRecording::kIds:
      return "ids";
    case OstraneRecording::kCounts:
      return "counts";
    case OstraneRecording::kFull:
      break;
  }
  return "full";
}

// Each character adds six bits to buffer, and once eight or more are waiting the top eight leave
// as a byte. "TWE=" brings 19, 22 and 4: after the second, 12 bits are held and 'M' leaves; after
// the third, 10 bits and 'a' leaves; '=' ends the loop and the 2 spare bits are dropped.
std::string decode_base64(const std::string& text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') {
      break;
    }
    const size_t value = kAlphabet.find(c);
    if (value == std::string::npos) {
      throw std::runtime_error("bad base64 in the service's records");
    }
    // Bits already written out stay in buffer and are shifted off its top in time; at most 12 bits
    // count at once, so 32 are enough.
    buffer = (buffer << 6) | static_cast<uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

// Takes the number as seconds since the steady clock's epoch, so the service has to stamp its
// records from the same monotonic clock if they are to be compared with times taken in the test.
SteadyTime steady_time(double seconds) {
  return SteadyTime(
      std::chrono::duration_cast<SteadyTime::duration>(std::chrono::duration<double>(seconds)));
}

OstraneCallEnd call_end_of(const std::string& how) {
  if (how == "client_closed") {
    return OstraneCallEnd::kClientClosed;
  }
  if (how == "cancelled") {
    return OstraneCallEnd::kCancelled;
  }
  if (how == "status") {
    return OstraneCallEnd::kStatus;
  }
  // Also the result for a word that is none of the three above.
  return OstraneCallEnd::kShutdown;
}

const char* call_end_name(OstraneCallEnd end) {
  switch (end) {
    case OstraneCallEnd::kOpen:
      return "open";
    case OstraneCallEnd::kClientClosed:
      return "client closed";
    case OstraneCallEnd::kCancelled:
      return "cancelled";
    case OstraneCallEnd::kStatus:
      return "ended with status";
    case OstraneCallEnd::kShutdown:
      return "shut down";
  }
  return "?";
}

json reply_json(const OstraneReply& reply) {
  json out;
  switch (reply.kind) {
    case OstraneReply::Kind::kAcks:
      out["do"] = "acks";
      out["acks"] = reply.acks;
      break;
    case OstraneReply::Kind::kNoReply:
      out["do"] = "no_reply";
      break;
    case OstraneReply::Kind::kEndCall:
      out["do"] = "end_call";
      out["code"] = reply.code;
      out["message"] = reply.message;
      break;
    case OstraneReply::Kind::kShutdown:
      out["do"] = "shutdown";
      break;
  }
  // Relies on Duration counting in milliseconds.
  out["delay_ms"] = reply.delay.count();
  return out;
}

void append_line(const std::string& path, const std::string& line) {
  // O_APPEND puts the line at the current end of the file, after the commands sent earlier.
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw system_error("open " + path);
  }
  const std::string whole = line + "\n";
  // One write, so the service never sees half a command once it sees its end.
  const ssize_t written = write(fd, whole.data(), whole.size());
  // Saved because close may change errno before the error is built.
  const int error = errno;
  close(fd);
  if (written != static_cast<ssize_t>(whole.size())) {
    errno = error;
    throw system_error("append to " + path);
  }
}

// Everything the child needs, prepared before fork: after it, only system calls.
struct SpawnPlan {
  pid_t parent = 0;
  int log_fd = -1;
  int null_fd = -1;
  std::vector<std::string> args;
  std::vector<std::string> env;
  // argv and envp are built from args and env, so those two have to be final first and must stay
  // untouched until execve.
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// Runs between fork and execve. It leaves through _exit, so the parent's exit handlers and
// buffered output are not run a second time in the child. Code 127 differs from kExitCannotBind,
// so start() reports it instead of trying again.
[[noreturn]] void run_child(const SpawnPlan& plan) {
  if (!die_with_parent(plan.parent)) {
    _exit(127);
  }
  // The copies made by dup2 do not inherit close-on-exec, so descriptors 0 to 2 survive execve
  // while the originals, opened with O_CLOEXEC, close.
  if (dup2(plan.null_fd, STDIN_FILENO) < 0 || dup2(plan.log_fd, STDOUT_FILENO) < 0 ||
      dup2(plan.log_fd, STDERR_FILENO) < 0) {
    _exit(127);
  }
  // Ignored signals and the signal mask carry over execve, so this has to come before it.
  reset_signals();
  execve(plan.argv[0], plan.argv.data(), plan.envp.data());
  _exit(127);
}

}  // namespace

// --- OstraneReply -------------------------------------------------------------

OstraneReply OstraneReply::ack(int status, Duration delay) {
  OstraneReply reply;
  // kind keeps its default, which has to be kAcks for reply_json to send the status.
  reply.acks = {status};
  reply.delay = delay;
  return reply;
}

OstraneReply OstraneReply::acks_of(std::vector<int> statuses) {
  OstraneReply reply;
  reply.acks = std::move(statuses);
  return reply;
}

OstraneReply OstraneReply::no_reply() {
  OstraneReply reply;
  reply.kind = Kind::kNoReply;
  reply.acks.clear();
  return reply;
}

OstraneReply OstraneReply::end_call(int code, std::string message, Duration delay) {
  // Checked here so that a wrong code fails in the test that wrote it: 16 passes, 17 throws. 0 is
  // allowed and ends the call with OK.
  if (code < 0 || code > kLastGrpcStatusCode) {
    throw std::invalid_argument("not a gRPC status code: " + std::to_string(code));
  }
  OstraneReply reply;
  reply.kind = Kind::kEndCall;
  reply.acks.clear();
  reply.code = code;
  reply.message = std::move(message);
  reply.delay = delay;
  return reply;
}

OstraneReply OstraneReply::shutdown() {
  OstraneReply reply;
  reply.kind = Kind::kShutdown;
  reply.acks.clear();
  return reply;
}

// Returns the first match when a key is repeated. The comparison is exact, and gRPC carries
// metadata keys in lower case, so ask for them that way.
std::optional<std::string> OstraneCall::metadata_value(const std::string& key) const {
  for (const auto& [name, value] : metadata) {
    if (name == key) {
      return value;
    }
  }
  return std::nullopt;
}

// --- process ------------------------------------------------------------------

OstraneService::OstraneService(OstraneServiceOptions options)
    : options_(std::move(options)),
      records_path_(dir_.file("records.jsonl")),
      control_path_(dir_.file("control.jsonl")),
      port_path_(dir_.file("port")),
      log_path_(dir_.file("service.log")),
      port_(options_.port) {
  // 0 is allowed and asks for a free port; start() then stores the one received.
  if (port_ < 0 || port_ > 65535) {
    throw std::runtime_error("port out of range: " + std::to_string(port_));
  }
  if (options_.tls) {
    certificates_.emplace();
  }
  // Emptied once here and not in start(), so records of earlier runs outlive a restart and
  // records_offset_ keeps pointing at the right place.
  write_file(records_path_, "");
  start();
}

// Kills at once instead of asking with SIGTERM, then waits, so that no child or zombie is left
// when the members, the temp directory among them, are destroyed.
OstraneService::~OstraneService() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    try_reap(true);
  }
}

const std::string& OstraneService::ca_file() const {
  static const std::string kNone;
  return certificates_ ? certificates_->ca_file() : kNone;
}

const std::string& OstraneService::other_ca_file() const {
  static const std::string kNone;
  return certificates_ ? certificates_->other_ca_file() : kNone;
}

std::string OstraneService::target() const { return "127.0.0.1:" + std::to_string(port_); }

std::string OstraneService::address() const {
  return options_.tls ? "grpcs://" + target() : target();
}

void OstraneService::start() {
  // A child that ended by itself is reaped by this check, so start() also works after a crash
  // without a stop() before it.
  if (pid_ > 0 && !try_reap(false)) {
    throw std::runtime_error("the Ostrane service is already running");
  }
  {
    std::lock_guard<std::mutex> lock(script_mutex_);
    // The control file is written anew with the defaults only. Replies pushed for a limited number
    // of times do not carry over to the new run.
    std::string control;
    for (const std::string& line : persistent_commands_) {
      control += line + "\n";
    }
    write_file(control_path_, control);
  }
  // Raised once per start(), not per attempt. Records are keyed by run and call, so calls of a new
  // process do not collide with those of the one before.
  ++run_;
  const auto deadline = std::chrono::steady_clock::now() + kDefaultTimeout;
  for (;;) {
    // A port file left by an earlier run would make the wait below succeed at once with an old
    // port.
    unlink(port_path_.c_str());
    spawn();
    bool exited = false;
    // Ends on either outcome, so a child that dies early does not cost the whole time-out; exited
    // tells the two apart.
    const bool ready = wait_until([&] {
      if (path_exists(port_path_)) {
        return true;
      }
      exited = try_reap(false);
      return exited;
    });
    if (ready && !exited) {
      break;
    }
    const bool port_taken = exited && status_ && status_->exited_with(kExitCannotBind);
    // Neither a port nor an exit came in time. The child is removed first, so the throw below
    // leaves none running.
    if (!exited) {
      ::kill(pid_, SIGKILL);
      try_reap(true);
    }
    // Only a fixed port that is taken is worth another try, since its holder may let go of it
    // soon. With port 0 the kernel picks a free one, so the same failure is final.
    if (!port_taken || port_ == 0 || std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("the Ostrane service did not start (" +
                               (status_ ? status_->describe() : std::string("no port in time")) +
                               "):\n" + log());
    }
    std::this_thread::sleep_for(kRebindPause);
  }
  const std::optional<std::string> text = read_file(port_path_);
  int bound = 0;
  // atoi gives 0 for text without a number, so an empty file is refused along with a port such as
  // 70000. The file is read once, so the service must have its whole content in place when it
  // appears.
  if (!text || (bound = std::atoi(text->c_str())) <= 0 || bound > 65535) {
    throw std::runtime_error("the Ostrane service wrote no valid port:\n" + log());
  }
  // Kept for later runs: a service first started with port 0 comes back on the same port after a
  // restart, and clients can reconnect to the same address.
  port_ = bound;
}

// Builds the strings and pointer arrays and opens the descriptors before fork, because the test
// process may have other threads and the child could then deadlock on a lock, such as the
// allocator's, that one of them held.
void OstraneService::spawn() {
  SpawnPlan plan;
  plan.parent = getpid();
  plan.args = {kPython,         VT_OSTRANE_SERVICE_SCRIPT,
               "--port",        std::to_string(port_),
               "--port-file",   port_path_,
               "--records",     records_path_,
               "--control",     control_path_,
               "--record-mode", recording_name(options_.recording),
               "--run",         std::to_string(run_)};
  if (options_.tls) {
    plan.args.insert(plan.args.end(),
                     {"--cert", certificates_->cert_file(), "--key", certificates_->key_file()});
  } else {
    plan.args.push_back("--plaintext");
  }
  // The child gets these variables and nothing else, so Python settings in the environment of the
  // test do not reach it.
  plan.env = {std::string("PATH=") + kSystemPath,
              std::string("PYTHONPATH=") + VT_OSTRANE_PYTHON_DIR, "PYTHONDONTWRITEBYTECODE=1",
              "PYTHONUNBUFFERED=1"};
  plan.argv = exec_pointers(plan.args);
  plan.envp = exec_pointers(plan.env);

  // Appending keeps the output of earlier runs, so log() covers all of them.
  plan.log_fd = open(log_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (plan.log_fd < 0) {
    throw system_error("open " + log_path_);
  }
  plan.null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (plan.null_fd < 0) {
    close(plan.log_fd);
    throw system_error("open /dev/null");
  }
  const pid_t child = fork();
  if (child == 0) {
    run_child(plan);
  }
  // The two closes may change errno before the result of fork is checked.
  const int fork_error = errno;
  close(plan.log_fd);
  close(plan.null_fd);
  if (child < 0) {
    errno = fork_error;
    throw system_error("fork");
  }
  pid_ = child;
  // Clears the exit status of the previous child, so that start() judges this attempt by its own.
  status_.reset();
}

// Returns true when no child is left, which includes the case that none was started. With block
// set it waits for the end; otherwise it returns false while the child runs.
bool OstraneService::try_reap(bool block) {
  if (pid_ <= 0) {
    return true;
  }
  int raw = 0;
  const pid_t result = waitpid_retrying(pid_, &raw, block ? 0 : WNOHANG);
  if (result == 0) {
    return false;
  }
  // If waitpid fails, the child counts as gone with a default status, so loops that wait for its
  // end still finish.
  status_ = result == pid_ ? decode_wait_status(raw) : ExitStatus{};
  // Once reaped, the number may be given to another process, so it must not be signalled again.
  pid_ = -1;
  return true;
}

void OstraneService::stop(Duration timeout) {
  if (pid_ <= 0) {
    return;
  }
  ::kill(pid_, SIGTERM);
  // Polling reaps the child as soon as it ends; kill() is the fallback when SIGTERM has no effect
  // within the time-out.
  if (!wait_until([this] { return try_reap(false); }, timeout)) {
    kill();
  }
}

// Inside the class the plain name means this method, so the system call has to be written with a
// leading ::.
void OstraneService::kill() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    try_reap(true);
  }
}

// Not a pure query: an ended child is reaped here and its status stored.
bool OstraneService::running() { return !try_reap(false); }

bool OstraneService::wait_stopped(Duration timeout) {
  return wait_until([this] { return try_reap(false); }, timeout);
}

std::string OstraneService::log() const { return read_file(log_path_).value_or(""); }

// --- script -------------------------------------------------------------------

void OstraneService::send_command(const std::string& line, bool persists) {
  // One lock covers the append and the list, so the replay in start() has the same order as the
  // file, and a default set later still comes after the one it replaces.
  std::lock_guard<std::mutex> lock(script_mutex_);
  append_line(control_path_, line);
  if (persists) {
    persistent_commands_.push_back(line);
  }
}

// The setters and pushes below all end here. op says whether the reply stays ("set_default") or is
// used a number of times ("push"), kind whether it answers an exchange or the start of a call. A
// null topic pointer becomes JSON null. push_reply("a", reply, 2) gives op "push", kind
// "exchange", topic "a" and times 2.
void OstraneService::script(const char* op, const char* kind, const std::string* topic,
                            const OstraneReply& reply, int times) {
  if (times < 1) {
    throw std::invalid_argument("times must be at least 1");
  }
  json command = {{"op", op}, {"kind", kind}, {"reply", reply_json(reply)}, {"times", times}};
  command["topic"] = topic ? json(*topic) : json(nullptr);
  const bool persists = std::strcmp(op, "set_default") == 0;
  // Without indentation the dump stays on one line, as the line-based control file needs, and
  // newlines inside strings are escaped. The replace handler swaps invalid UTF-8 for a substitute
  // character, where the default would throw.
  send_command(command.dump(-1, ' ', false, json::error_handler_t::replace), persists);
}

void OstraneService::set_default_reply(const OstraneReply& reply) {
  // The 1 only satisfies the check on times.
  script("set_default", "exchange", nullptr, reply, 1);
}

void OstraneService::set_default_reply(const std::string& topic, const OstraneReply& reply) {
  script("set_default", "exchange", &topic, reply, 1);
}

void OstraneService::push_reply(const OstraneReply& reply, int times) {
  script("push", "exchange", nullptr, reply, times);
}

void OstraneService::push_reply(const std::string& topic, const OstraneReply& reply, int times) {
  script("push", "exchange", &topic, reply, times);
}

void OstraneService::set_call_start(const OstraneReply& reply) {
  script("set_default", "call", nullptr, reply, 1);
}

void OstraneService::set_call_start(const std::string& topic, const OstraneReply& reply) {
  script("set_default", "call", &topic, reply, 1);
}

void OstraneService::push_call_start(const OstraneReply& reply, int times) {
  script("push", "call", nullptr, reply, times);
}

void OstraneService::push_call_start(const std::string& topic, const OstraneReply& reply,
                                     int times) {
  script("push", "call", &topic, reply, times);
}

void OstraneService::reset_script() {
  std::lock_guard<std::mutex> lock(script_mutex_);
  append_line(control_path_, R"({"op":"reset"})");
  // Forgets the defaults as well, so a later start() replays none of them.
  persistent_commands_.clear();
}

// --- records ------------------------------------------------------------------

void OstraneService::refresh_locked() const {
  // The caller holds mutex_, since both records_ and records_offset_ move on here although the
  // method is const.
  std::ifstream in(records_path_, std::ios::binary);
  if (!in) {
    return;
  }
  in.seekg(static_cast<std::streamoff>(records_offset_));
  std::string fresh((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  // Takes complete lines only. With "aa\nbb\nc" it takes "aa" and "bb" and leaves start at 6, so
  // the offset grows by 6 and "c" waits for its newline.
  for (size_t end; (end = fresh.find('\n', start)) != std::string::npos; start = end + 1) {
    take_record(fresh.substr(start, end - start));
  }
  records_offset_ += start;  // a last line without its end is read again next time
}

// A "call" record opens a call, an "end" record closes one, and any other event is read as a
// batch. Both later kinds need the record of their call to have come first.
void OstraneService::take_record(const std::string& line) const {
  const json record = json::parse(line);
  const std::string event = record.at("event");
  const std::pair<int, int> key{record.at("run").get<int>(), record.at("call").get<int>()};
  const SteadyTime at = steady_time(record.at("at").get<double>());
  Records& r = records_;
  if (event == "call") {
    OstraneCall call;
    call.run = key.first;
    call.id = key.second;
    call.topic = record.at("topic");
    for (const json& pair : record.at("metadata")) {
      call.metadata.emplace_back(pair.at(0), pair.at(1));
    }
    call.opened = at;
    // Stores the position the call is about to get. Calls are only appended, so positions stay
    // valid, while pointers would break when the vector grows.
    r.call_index[key] = r.calls.size();
    r.calls.push_back(std::move(call));
    return;
  }
  const auto found = r.call_index.find(key);
  if (found == r.call_index.end()) {
    throw std::runtime_error("the service recorded an unknown call: " + line.substr(0, 200));
  }
  OstraneCall& call = r.calls[found->second];
  if (event == "end") {
    call.end = call_end_of(record.at("how"));
    call.code = record.at("code");
    call.message = record.at("message");
    call.ended = at;
    return;
  }
  OstraneBatch batch;
  // This is the position in calls(), not the number the service gave: after a run with three
  // calls, the first call of the next run is 3.
  batch.call = found->second;
  batch.run = key.first;
  batch.topic = record.at("topic");
  batch.count = record.at("count");
  batch.bytes = record.at("bytes");
  batch.reply = record.at("reply");
  batch.error = record.value("error", "");
  batch.decoded = batch.reply != "undecodable";
  batch.received = at;
  // How much a batch record holds varies: whole messages, ids alone, or just the first and last
  // id. ids is filled in the first two cases, first_id and last_id in all three when the service
  // supplies them.
  if (const auto messages = record.find("messages"); messages != record.end()) {
    for (const json& m : *messages) {
      OstraneMessage message;
      message.id = m.at("id");
      message.body = decode_base64(m.at("body"));
      message.zone_id = m.at("zone_id");
      message.topic = m.at("topic");
      message.has_timestamp = m.at("has_timestamp");
      message.seconds = m.at("seconds");
      message.nanos = m.at("nanos");
      batch.ids.push_back(message.id);
      batch.messages.push_back(std::move(message));
    }
  } else if (const auto ids = record.find("ids"); ids != record.end()) {
    batch.ids = ids->get<std::vector<std::string>>();
  }
  if (!batch.ids.empty()) {
    batch.first_id = batch.ids.front();
    batch.last_id = batch.ids.back();
  } else {
    batch.first_id = record.value("first_id", "");
    batch.last_id = record.value("last_id", "");
  }
  ++call.batches;
  // Adds the count the service reported, not the size of ids, so the totals hold for records
  // without ids too. This has to happen before batch is moved away below.
  r.message_counts[batch.topic] += batch.count;
  r.total_messages += batch.count;
  r.batches.push_back(std::move(batch));
}

std::vector<OstraneCall> OstraneService::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  refresh_locked();
  // Returned as a copy made under the lock, so the caller can go through it while other threads
  // read further records.
  return records_.calls;
}

std::vector<OstraneBatch> OstraneService::batches() const {
  std::lock_guard<std::mutex> lock(mutex_);
  refresh_locked();
  return records_.batches;
}

std::vector<OstraneBatch> OstraneService::batches(const std::string& topic) const {
  std::lock_guard<std::mutex> lock(mutex_);
  refresh_locked();
  std::vector<OstraneBatch> out;
  for (const OstraneBatch& batch : records_.batches) {
    if (batch.topic == topic) {
      out.push_back(batch);
    }
  }
  return out;
}

std::vector<OstraneMessage> OstraneService::messages(const std::string& topic) const {
  std::lock_guard<std::mutex> lock(mutex_);
  refresh_locked();
  std::vector<OstraneMessage> out;
  for (const OstraneBatch& batch : records_.batches) {
    if (batch.topic == topic) {
      // Batches recorded without their messages add nothing, so the result can be empty while
      // message_count() is not 0.
      out.insert(out.end(), batch.messages.begin(), batch.messages.end());
    }
  }
  return out;
}

size_t OstraneService::message_count(const std::string& topic) const {
  std::lock_guard<std::mutex> lock(mutex_);
  refresh_locked();
  // find leaves the map alone, where operator[] would add an entry for an unknown topic.
  const auto found = records_.message_counts.find(topic);
  return found == records_.message_counts.end() ? 0 : found->second;
}

size_t OstraneService::message_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  refresh_locked();
  return records_.total_messages;
}

bool OstraneService::wait_for_batches(size_t count, Duration timeout) const {
  return wait_until(
      [&] {
        // Locked anew for each check, so other threads can query between the polls.
        std::lock_guard<std::mutex> lock(mutex_);
        refresh_locked();
        return records_.batches.size() >= count;
      },
      timeout);
}

bool OstraneService::wait_for_messages(const std::string& topic, size_t count,
                                       Duration timeout) const {
  // message_count() takes mutex_ itself; holding it here as well would deadlock.
  return wait_until([&] { return message_count(topic) >= count; }, timeout);
}

bool OstraneService::wait_for_call_end(size_t index, Duration timeout) const {
  return wait_until(
      [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        refresh_locked();
        // An index beyond the calls seen so far means that the call has not opened yet, and the
        // wait goes on. Indexes run over all runs.
        return index < records_.calls.size() && records_.calls[index].end != OstraneCallEnd::kOpen;
      },
      timeout);
}

std::string OstraneService::describe() const {
  std::ostringstream out;
  // Held to the end, so the text below reads records_ directly; calls() or batches() would lock
  // mutex_ a second time.
  std::lock_guard<std::mutex> lock(mutex_);
  refresh_locked();
  out << "Ostrane service at " << target() << ", run " << run_ << ", " << records_.calls.size()
      << " call(s), " << records_.batches.size() << " batch(es)\n";
  for (size_t i = 0; i < records_.calls.size(); ++i) {
    const OstraneCall& call = records_.calls[i];
    out << "  call " << i << " (run " << call.run << ") topic \"" << call.topic
        << "\": " << call.batches << " batch(es), " << call_end_name(call.end);
    if (call.end == OstraneCallEnd::kStatus) {
      out << " " << call.code << " \"" << call.message << "\"";
    }
    out << "; metadata";
    for (const auto& [key, value] : call.metadata) {
      // gRPC libraries add this entry by themselves, so it says nothing about what the client
      // under test sent.
      if (key != "user-agent") {
        out << " " << key << "=\"" << value << "\"";
      }
    }
    out << "\n";
  }
  // The comparison keeps the unsigned subtraction from wrapping: 45 batches skip 5, while 10 skip
  // none.
  const size_t skipped =
      records_.batches.size() > kDescribedBatches ? records_.batches.size() - kDescribedBatches : 0;
  if (skipped > 0) {
    out << "  (" << skipped << " earlier batches omitted)\n";
  }
  for (size_t i = skipped; i < records_.batches.size(); ++i) {
    const OstraneBatch& batch = records_.batches[i];
    out << "  batch " << i << " on call " << batch.call << " topic \"" << batch.topic
        << "\": " << batch.count << " message(s) [" << batch.first_id << " .. " << batch.last_id
        << "], replied " << batch.reply << "\n";
  }
  std::string text = log();
  // Keeps the end of the log, where the latest output stands.
  if (text.size() > kDescribedLogBytes) {
    text = "..." + text.substr(text.size() - kDescribedLogBytes);
  }
  out << "service log:\n" << text;
  return out.str();
}

}  // namespace vttest
