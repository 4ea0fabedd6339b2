// What the load tools share: the 131-byte time-series workload, a cheap
// QoS 0 publisher that writes its own MQTT packets, and readings of a
// process's CPU time and memory from /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

namespace vtload {

using Clock = std::chrono::steady_clock;

constexpr long long kBaseTimestamp = 1700000000000;  // 13 digits, as every timestamp here

// A message shape and how its datapoints show in a batch.
struct Workload {
  std::string label;
  int tags;
  int datapoints_per_tag;
  std::string attributes_pad;  // to bring one-tag messages to their size

  // The message of `index`: its datapoints' timestamps count up from
  // kBaseTimestamp + index * datapoints_per_tag.
  std::string message(long long index) const;
  size_t datapoints_per_message() const { return static_cast<size_t>(tags * datapoints_per_tag); }
  // Length of one datapoint's dump plus its comma.
  static size_t datapoint_cost();
  // Bytes of a batch besides its datapoints.
  size_t batch_overhead() const;
};

// One tag, one datapoint, padded to 131 bytes.
Workload one_tag_131();

// The messages of a workload of one datapoint each, made by writing the
// index's timestamp into one prepared text instead of building JSON per
// message. Equal to Workload::message(index) for every index.
class StampedMessages {
 public:
  explicit StampedMessages(const Workload& workload);
  // Valid until the next call.
  const std::string& at(long long index);

 private:
  std::string text_;
  size_t digits_at_ = 0;
};

// Opens a TCP connection to the broker on 127.0.0.1:port and sends an MQTT
// 3.1.1 CONNECT (clean session, keep-alive 60 s); returns the descriptor.
// Throws std::runtime_error when it cannot.
int connect_mqtt(int port, const std::string& client_id);

// A QoS 0 publisher that writes its PUBLISH packets itself, many to a
// write, so that the publishing side costs little next to the gateway.
class FastPublisher {
 public:
  // Connects to the broker on 127.0.0.1:port and waits for its CONNACK;
  // throws std::runtime_error when refused.
  explicit FastPublisher(int port, const std::string& client_id = "loadpub");
  ~FastPublisher();
  FastPublisher(const FastPublisher&) = delete;
  FastPublisher& operator=(const FastPublisher&) = delete;

  // Queues one packet; writes once 64 KiB are queued.
  void publish(const std::string& topic, const std::string& payload);
  // Writes whatever is queued.
  void flush();

 private:
  int fd_;
  std::string out_;
};

struct ProcessSample {
  double cpu_seconds = 0;   // utime + stime, threads that ended included
  double rss_mib = 0;       // VmRSS
  double peak_rss_mib = 0;  // VmHWM
};

ProcessSample sample(pid_t pid);

// Finer readings for quiet spells, summed over the threads alive now: CPU time
// from the scheduler's statistics (nanoseconds, where /proc/<pid>/stat counts
// whole clock ticks), and voluntary context switches, each one a time a thread
// went to sleep and so was woken again.
struct ThreadsSample {
  double cpu_seconds = 0;
  long long sleeps = 0;
};

ThreadsSample sample_threads(pid_t pid);

// utime + stime in seconds per thread name, threads of one name summed; only
// threads alive now.
std::map<std::string, double> cpu_by_thread_name(pid_t pid);

}  // namespace vtload
