/*
 * Builds MQTT load for a broker on the loopback address and measures what a process spends.
 * Workload renders messages as JSON, StampedMessages reuses the text of message 0, and
 * FastPublisher frames payloads into a buffer that goes out over the descriptor from connect_mqtt.
 * The sampling functions share none of that state: they read /proc afresh on each call, and its
 * CPU figures are running totals, so the usage over a span is the difference of two samples.
 */
#include "load_common.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

namespace vtload {

namespace {

using nlohmann::json;

json tag_of(const Workload& workload, int tag, json datapoints) {
  json value = {{"name", "pump.sensor" + std::to_string(tag)},
                {"datapoints", std::move(datapoints)}};
  value["attributes"] = {{"site", "north"}, {"pad", workload.attributes_pad}};
  return value;
}

// The remaining-length field of an MQTT fixed header.
void append_length(std::string& out, size_t length) {
  // Seven bits a byte, lowest first, the top bit meaning that more follow: 321 gives 0xC1 0x02.
  // Length 0 still needs its one byte, hence do-while.
  do {
    unsigned char byte = length % 128;
    length /= 128;
    if (length > 0) byte |= 0x80;
    out += static_cast<char>(byte);
  } while (length > 0);
}

// Fields of /proc/<pid>/stat after the command name, numbered as proc(5) does.
std::vector<std::string> stat_fields(const std::string& path) {
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  // The command name may itself hold spaces and parentheses, so only the last ')' surely ends it.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return fields;
  fields = {"", "", ""};  // pid, comm, and so field 3 sits at index 3
  std::istringstream rest(text.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// The value of a "Name:   value kB" line of a status file, 0 when absent.
long long status_value(const std::string& path, const std::string& name) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // Matching at the line's start keeps "voluntary_ctxt_switches" from finding the
    // "nonvoluntary_ctxt_switches" line.
    if (line.rfind(name + ":", 0) == 0) return std::atoll(line.c_str() + name.size() + 1);
  }
  return 0;
}

}  // namespace

int connect_mqtt(int port, const std::string& client) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("cannot make a socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A list of characters keeps the zero bytes, where a string literal would end at the first.
  std::string connect = {'\x10', 0, 0, 4, 'M', 'Q', 'T', 'T', 4, 2, 0, 60};
  connect += static_cast<char>(client.size() >> 8);
  connect += static_cast<char>(client.size() & 0xff);
  connect += client;
  // The length leaves out the two fixed header bytes: "loadpub" makes 21 bytes in all, so 19. One
  // length byte reaches 127, which allows client ids of up to 115 bytes.
  connect[1] = static_cast<char>(connect.size() - 2);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::write(fd, connect.data(), connect.size()) != static_cast<ssize_t>(connect.size())) {
    ::close(fd);
    throw std::runtime_error("cannot connect to the broker");
  }
  // The caller now owns the descriptor, and the broker's CONNACK is still to be read from it.
  return fd;
}

std::string Workload::message(long long index) const {
  json body = json::array();
  for (int t = 0; t < tags; ++t) {
    json datapoints = json::array();
    for (int d = 0; d < datapoints_per_tag; ++d) {
      // All tags of a message carry the same timestamps: with two datapoints per tag, index 3
      // gives base + 6 and base + 7.
      datapoints.push_back({kBaseTimestamp + index * datapoints_per_tag + d, 1.5});
    }
    body.push_back(tag_of(*this, t, datapoints));
  }
  return json{{"messageId", 1}, {"body", body}}.dump();
}

size_t Workload::datapoint_cost() { return json({kBaseTimestamp, 1.5}).dump().size() + 1; }

size_t Workload::batch_overhead() const {
  json body = json::array();
  for (int t = 0; t < tags; ++t) body.push_back(tag_of(*this, t, {{kBaseTimestamp, 1.5}}));
  const size_t one_each = json{{"body", body}, {"messageId", "nimbrel-batch"}}.dump().size();
  // A tag's n datapoints have n - 1 commas but are charged n, 20 bytes apiece with the comma.
  // Subtracting the full cost here makes up for that, so overhead + 20 * datapoints is the exact
  // length when each tag has at least one.
  return one_each - static_cast<size_t>(tags) * datapoint_cost();
}

Workload one_tag_131() {
  // The message is 122 bytes with an empty pad, and each 'x' adds one byte, so nine are added.
  Workload w{"131-byte one-tag messages", 1, 1, ""};
  while (w.message(0).size() < 131) w.attributes_pad += 'x';
  return w;
}

StampedMessages::StampedMessages(const Workload& workload) : text_(workload.message(0)) {
  if (workload.datapoints_per_message() != 1) {
    throw std::invalid_argument("stamped messages hold one datapoint each");
  }
  digits_at_ = text_.find(std::to_string(kBaseTimestamp));
  if (digits_at_ == std::string::npos) throw std::logic_error("no timestamp in the message");
}

const std::string& StampedMessages::at(long long index) {
  long long value = kBaseTimestamp + index;
  // Writes all 13 digits from the last to the first, so nothing of the previous index remains and
  // the text keeps its length. Index 7 ends in ...0007.
  for (size_t i = 13; i-- > 0; value /= 10)
    text_[digits_at_ + i] = static_cast<char>('0' + value % 10);
  return text_;
}

FastPublisher::FastPublisher(int port, const std::string& client_id)
    : fd_(connect_mqtt(port, client_id)) {
  char connack[4];
  // Byte 3 is the CONNACK's return code, 0 for accepted. The destructor does not run when a
  // constructor throws, so the descriptor is closed here.
  if (::read(fd_, connack, sizeof connack) != 4 || connack[3] != 0) {
    ::close(fd_);
    throw std::runtime_error("broker refused the publisher");
  }
}

FastPublisher::~FastPublisher() {
  try {
    // Sends what is still queued ahead of the DISCONNECT; an exception leaving a destructor would
    // end the program.
    flush();
  } catch (const std::exception&) {
    // The broker is gone; nothing is left to tell it.
  }
  const char disconnect[2] = {'\xe0', 0};
  (void)!::write(fd_, disconnect, 2);
  ::close(fd_);
}

void FastPublisher::publish(const std::string& topic, const std::string& payload) {
  out_ += '\x30';
  // QoS 0 packets carry no packet identifier, so the length covers just the two topic length
  // bytes, the topic and the payload.
  append_length(out_, 2 + topic.size() + payload.size());
  out_ += static_cast<char>(topic.size() >> 8);
  out_ += static_cast<char>(topic.size() & 0xff);
  out_ += topic;
  out_ += payload;
  // A smaller remainder stays queued until flush() or the destructor.
  if (out_.size() >= 64 * 1024) flush();
}

void FastPublisher::flush() {
  size_t at = 0;
  while (at < out_.size()) {
    const ssize_t n = ::write(fd_, out_.data() + at, out_.size() - at);
    // A signal may interrupt the write before any byte is taken; a partial write moves `at` on and
    // the loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the broker stopped taking messages");
    at += static_cast<size_t>(n);
  }
  out_.clear();
}

ProcessSample sample(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  ProcessSample s;
  const std::vector<std::string> fields = stat_fields(dir + "/stat");
  // An unreadable stat file gives no fields, which leaves the CPU time at 0. Fields 14 and 15 are
  // in clock ticks: 300 ticks at 100 a second are 3 s.
  if (fields.size() > 15) {
    const double ticks = std::stod(fields[14]) + std::stod(fields[15]);
    s.cpu_seconds = ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  s.rss_mib = static_cast<double>(status_value(dir + "/status", "VmRSS")) / 1024.0;
  s.peak_rss_mib = static_cast<double>(status_value(dir + "/status", "VmHWM")) / 1024.0;
  return s;
}

ThreadsSample sample_threads(pid_t pid) {
  ThreadsSample s;
  // With an error code, a missing task directory gives an empty loop instead of an exception.
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    long long running_ns = 0;
    // A thread can end between the listing and this read; it then adds nothing.
    if (schedstat >> running_ns) s.cpu_seconds += static_cast<double>(running_ns) / 1e9;
    s.sleeps += status_value(task.path() / "status", "voluntary_ctxt_switches");
  }
  return s;
}

std::map<std::string, double> cpu_by_thread_name(pid_t pid) {
  std::map<std::string, double> seconds;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream comm_file(task.path() / "comm");
    std::string name;
    std::getline(comm_file, name);
    const std::vector<std::string> fields = stat_fields(task.path() / "stat");
    // Skips a thread that ended after it was listed, before its name gets an entry.
    if (fields.size() <= 15) continue;
    const double ticks = std::stod(fields[14]) + std::stod(fields[15]);
    seconds[name] += ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return seconds;
}

}  // namespace vtload
