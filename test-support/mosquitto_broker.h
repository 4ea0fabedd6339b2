// A real MQTT broker for tests: runs /usr/sbin/mosquitto on a free loopback
// port with a generated configuration, captures what it logs and lets a test
// stop, start and restart it on the same port (for outage tests).
//
// Link the CMake target vt_test_support and include "mosquitto_broker.h".
//
// Typical use:
//
//   vttest::MosquittoBroker broker;             // starts it; throws on failure
//   std::string address = broker.address();     // "mqtt-tcp://127.0.0.1:<port>"
//   ... connect clients to 127.0.0.1:broker.port() ...
//   broker.restart();                           // same port, ready again on return
//   EXPECT_EQ(broker.count_log_lines("New connection from"), 2u) << broker.log();
//   // the destructor stops the broker and reaps it
//
// How the broker is run:
// - Its configuration (written to a private temp directory, removed at
//   destruction) holds `listener <port> 127.0.0.1`, `allow_anonymous true`
//   (see BrokerOptions::allow_anonymous), `log_dest stderr`, `user root` (so it
//   keeps root and can use the temp directory), `persistence` as asked, and
//   then BrokerOptions::extra_config.
// - The port is picked free on 127.0.0.1; when the broker reports "Address
//   already in use" (another process took it first), a new port is picked and
//   the start is tried again.
// - Ready means a TCP connection to the port succeeds while the broker runs;
//   there is no fixed sleep. That probe shows in the log as a "New connection
//   from" whose client closes at once (count "New client connected" or
//   "not authorised" to count real clients).
// - It gets SIGKILL when the test process dies (PR_SET_PDEATHSIG, tied to a
//   thread this object owns), so a crashed test leaves no broker behind.
// - stdin and stdout are /dev/null; stderr, where it logs, is captured line by
//   line for log(), count_log_lines() and wait_for_log_count(), over all runs.
//
// All member functions are safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_helpers.h"

namespace vttest {

struct BrokerOptions {
  // true: `persistence true` with a `persistence_location` in the broker's
  // private temp directory, so queued QoS >= 1 messages survive a restart.
  bool persistence = false;
  // false: `allow_anonymous false` with no password file, so the broker
  // answers every CONNECT with "not authorised" (a broker that refuses).
  bool allow_anonymous = true;
  // Appended to the generated mosquitto.conf, e.g. "max_queued_messages 5000\n".
  std::string extra_config;
};

class MosquittoBroker {
 public:
  // Picks a free loopback port, writes the configuration and starts the
  // broker; returns once it is ready. Throws std::runtime_error (with the
  // broker's log) when it cannot be started.
  explicit MosquittoBroker(BrokerOptions options = {});
  // Stops the broker (SIGTERM, then SIGKILL after a deadline) and reaps it.
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  int port() const;
  // "mqtt-tcp://127.0.0.1:<port>", the transport address of a plane.
  std::string address() const;
  // Path of the generated configuration file.
  std::string config_path() const;
  // True while the broker process runs.
  bool running() const;

  // Stops the broker now: SIGTERM, SIGKILL if it has not ended within a few
  // seconds, then reaped. Connections drop; the port is closed. No-op when
  // stopped already.
  void stop();
  // Starts the broker again on the same port and waits until it is ready.
  // Throws std::runtime_error on failure. No-op when it runs.
  void start();
  // stop() then start().
  void restart();
  // stop(), then start on the same port with new options (for example a
  // broker that refuses clients after it accepted them).
  void restart_with(BrokerOptions options);

  // Everything the broker wrote to stderr so far, over all runs, one line
  // per line.
  std::string log() const;
  // Number of log lines so far (all runs) that contain `text`.
  size_t count_log_lines(const std::string& text) const;
  // Waits until at least `count` log lines contain `text`.
  bool wait_for_log_count(const std::string& text, size_t count,
                          Duration timeout = kDefaultTimeout) const;

 private:
  class Spawner;

  void write_config();
  // One attempt to run the broker: false when it ended because the port was
  // taken; throws on any other failure.
  bool launch_once();
  void read_log(int fd);
  bool reap(bool block);
  void stop_locked();
  void start_locked(bool may_change_port);

  BrokerOptions options_;
  TempDir dir_;
  std::unique_ptr<Spawner> spawner_;
  mutable std::mutex control_mutex_;  // serialises start and stop
  int port_ = 0;
  mutable std::mutex pid_mutex_;
  pid_t pid_ = -1;  // guarded by pid_mutex_; -1 when not running
  std::thread reader_;
  mutable std::mutex log_mutex_;
  mutable std::condition_variable log_changed_;
  std::vector<std::string> log_lines_;  // guarded by log_mutex_
  std::string partial_line_;            // guarded by log_mutex_
  bool reader_done_ = true;             // guarded by log_mutex_
};

}  // namespace vttest
