// A stand-in for the Ostrane event service on loopback: a real gRPC server of
// tolvan.ostrane.Publisher (test-support/ostrane_service.py, run with
// /usr/bin/python3 and python3-grpcio) that records every call and batch it
// receives and answers each exchange as the test scripts it.
//
// Link the CMake target vt_test_support and include "ostrane_service.h".
//
// Typical use:
//
//   vttest::OstraneService service;                // TLS on a free port; throws on failure
//   setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", service.ca_file().c_str(), 1);
//   config["ostrane"]["transport_addr"] = service.address();   // "grpcs://127.0.0.1:PORT"
//   service.push_reply("alarms", vttest::OstraneReply::ack(vttest::kAckFailed));
//   service.set_default_reply(vttest::OstraneReply::ack(vttest::kAckAccepted));
//   ... run the block ...
//   ASSERT_TRUE(service.wait_for_messages("alarms", 3)) << service.describe();
//   for (const vttest::OstraneMessage& m : service.messages("alarms")) ...
//   EXPECT_EQ(service.calls()[0].metadata_value("authorization"), "token");
//   service.stop();                                // orderly stop (SIGTERM)
//   service.start();                               // again, on the same port
//
// Why a separate process: the generated code of the schema may exist only once
// in a process ("File already exists in database"), and a test that loads the
// block plug-in already has the plug-in's copy. This launcher therefore decodes
// nothing itself: the service writes what it receives as JSON lines, and the
// launcher appends the script to a control file that the service reads before
// every decision.
//
// TLS: the server certificate is made at construction (TestCertificates), for
// "localhost" and 127.0.0.1. A client trusts it through ca_file(), e.g. with
// GRPC_DEFAULT_SSL_ROOTS_FILE_PATH (gRPC reads that once per process) or
// SslCredentialsOptions::pem_root_certs. other_ca_file() is a CA that signed
// nothing here, for the case that must fail.
//
// Scripting: each exchange (one PublishRequest in, one reply out) and each new
// call takes one reply. For a call on topic T (the call's "topic" metadata) the
// service uses the first reply queued for T, else the first queued for every
// topic, else T's default, else the default for every topic, else an ACCEPTED
// ack (for a new call: go on). A script change applies to every request sent
// after the call that made it returns. Replies already being served (a delay, a
// call held with no_reply) are not changed. A restart (start() after stop() or
// kill(), or after a scripted shutdown) keeps the defaults and drops the queued
// replies that were not used.
//
// Records: batches are recorded before they are answered, so once a client has
// its acknowledgement the batch is in batches(). Calls, batches and ends are
// kept across restarts (OstraneCall::run tells the runs apart). Every getter
// reads what the service wrote so far; the wait_for_* helpers poll them.
//
// Recording modes (OstraneServiceOptions::recording): kFull keeps every message
// (id, body, zone, topic, timestamp); at load-test rates (about 24 exchanges/s
// of 1 MiB batches) that is too slow for Python, so kIds keeps only the ids and
// kCounts only the count, byte size and first and last id of each batch.
//
// The service process gets SIGKILL if the thread that started it exits
// (PR_SET_PDEATHSIG): start it from the test's main thread. Member functions
// are safe to call from any thread, except the process controls (start(),
// stop(), kill(), running(), wait_stopped()), which must not run concurrently
// with each other.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gateway_process.h"
#include "test_certificates.h"
#include "test_helpers.h"

namespace vttest {

// The acknowledgement statuses of the schema (AckStatus).
inline constexpr int kAckAccepted = 0;
inline constexpr int kAckBadRequest = 1;
inline constexpr int kAckRequestTooLarge = 2;
inline constexpr int kAckFailed = 3;

// gRPC status codes a script often ends a call with.
inline constexpr int kGrpcUnknown = 2;  // the service's "topic does not exist"
inline constexpr int kGrpcResourceExhausted = 8;
inline constexpr int kGrpcInternal = 13;

// What the service does with one exchange (or, for the call-start script, with
// a new call before it reads the first request).
struct OstraneReply {
  enum class Kind {
    kAcks,      // one PublishResponse with one Ack per entry of `acks`, after `delay`;
                // at call start: go on with the call after `delay`
    kNoReply,   // answer nothing; the call stays open until the client or a stop ends it
    kEndCall,   // end the call with status `code` (0 to 16; 0 ends it with OK at
                // once) and `message`, after `delay`
    kShutdown,  // stop the whole service at once (the batch is recorded first)
  };
  Kind kind = Kind::kAcks;
  std::vector<int> acks{kAckAccepted};  // any int: 7 is an unknown status
  Duration delay{0};
  int code = 0;
  std::string message;

  // One Ack with `status` (kAckAccepted ... or any other value), after `delay`.
  static OstraneReply ack(int status, Duration delay = Duration{0});
  // One Ack per status, in order; an empty list gives a response with no Ack.
  static OstraneReply acks_of(std::vector<int> statuses);
  static OstraneReply empty_response() { return acks_of({}); }
  static OstraneReply no_reply();
  // Throws std::invalid_argument for a code outside 0 to 16.
  static OstraneReply end_call(int code, std::string message, Duration delay = Duration{0});
  static OstraneReply shutdown();
};

enum class OstraneRecording { kFull, kIds, kCounts };

struct OstraneServiceOptions {
  bool tls = true;  // false: plaintext (a client then needs insecure credentials)
  OstraneRecording recording = OstraneRecording::kFull;
  int port = 0;  // 0: a free port
};

// One message of a batch, as decoded by the service (kFull).
struct OstraneMessage {
  std::string id;
  std::string body;  // the bytes as sent, NUL bytes included
  std::string zone_id;
  std::string topic;
  bool has_timestamp = false;
  int64_t seconds = 0;
  int32_t nanos = 0;
};

enum class OstraneCallEnd {
  kOpen,          // still running (or the service was killed while it ran)
  kClientClosed,  // the client half-closed; the call ended with status OK
  kCancelled,     // the client cancelled it, or the connection went away
  kStatus,        // the service ended it with `code` and `message` (the script, or
                  // status 13 for a request that did not decode)
  kShutdown,      // the service stopped (SIGTERM or a scripted shutdown) while it ran
};

using SteadyTime = std::chrono::steady_clock::time_point;

struct OstraneCall {
  int run = 0;        // 1 for the first start, 2 after the first restart ...
  int id = 0;         // 1, 2 ... within the run
  std::string topic;  // the "topic" metadata value, empty when none was sent
  // Every metadata entry the server saw, in order (gRPC adds "user-agent";
  // values of "-bin" keys are base64).
  std::vector<std::pair<std::string, std::string>> metadata;
  SteadyTime opened;
  OstraneCallEnd end = OstraneCallEnd::kOpen;
  int code = 0;         // for kStatus
  std::string message;  // for kStatus
  SteadyTime ended;     // when end != kOpen
  size_t batches = 0;   // requests received on the call

  // The first value sent under `key`, or nullopt.
  std::optional<std::string> metadata_value(const std::string& key) const;
};

struct OstraneBatch {
  size_t call = 0;  // index of its call in calls()
  int run = 0;
  std::string topic;  // the call's "topic" metadata
  size_t count = 0;   // messages in the batch
  size_t bytes = 0;   // encoded size of the request
  std::string reply;  // what the service did: "acks 0", "acks 0,3", "acks " (empty
                      // response), "acks 0 after 200 ms", "status 2", "no reply",
                      // "shutdown", or "undecodable" (see `decoded`)
  // False when the request did not decode (say, a string field holding invalid
  // UTF-8): `error` tells why, `count` is 0, and the call ended with status 13
  // "Exception deserializing request!", as gRPC's own decoding would end it.
  bool decoded = true;
  std::string error;
  SteadyTime received;
  std::vector<OstraneMessage> messages;  // kFull
  std::vector<std::string> ids;          // kFull and kIds
  std::string first_id;                  // every mode ("" for an empty batch)
  std::string last_id;
};

class OstraneService {
 public:
  // Starts the service and waits (up to kDefaultTimeout) until it serves.
  // Throws std::runtime_error, with the service's output, when it cannot start.
  explicit OstraneService(OstraneServiceOptions options = {});
  // Kills (SIGKILL) and reaps the service if it still runs.
  ~OstraneService();
  OstraneService(const OstraneService&) = delete;
  OstraneService& operator=(const OstraneService&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:PORT": a gRPC target for a channel made by the test.
  std::string target() const;
  // The block's "transport_addr": "grpcs://127.0.0.1:PORT" with TLS, else target().
  std::string address() const;
  // The CA files (TLS only; empty in plaintext).
  const std::string& ca_file() const;
  const std::string& other_ca_file() const;
  const OstraneServiceOptions& options() const { return options_; }

  // --- process -----------------------------------------------------------------
  // Orderly stop: SIGTERM, then waits up to `timeout` (SIGKILL after it). Open
  // calls end with UNAVAILABLE at the client and kShutdown in the records.
  void stop(Duration timeout = Duration{5000});
  // Abrupt stop: SIGKILL. Open calls stay kOpen in the records.
  void kill();
  // Starts it again on the same port (retrying while the port is still taken,
  // up to kDefaultTimeout); throws std::runtime_error when it cannot.
  void start();
  // True while the process runs (a scripted shutdown ends it by itself).
  bool running();
  bool wait_stopped(Duration timeout = kDefaultTimeout);
  pid_t pid() const { return pid_; }
  // Everything the service printed (all runs), for assertion messages.
  std::string log() const;

  // --- script ------------------------------------------------------------------
  // The reply to every exchange that nothing queued covers.
  void set_default_reply(const OstraneReply& reply);
  void set_default_reply(const std::string& topic, const OstraneReply& reply);
  // Queues `reply` for the next `times` exchanges.
  void push_reply(const OstraneReply& reply, int times = 1);
  void push_reply(const std::string& topic, const OstraneReply& reply, int times = 1);
  // The same for new calls: kEndCall refuses the call before it reads anything
  // (what the service does for a topic it does not know), kNoReply holds it,
  // kAcks lets it go on after `delay`.
  void set_call_start(const OstraneReply& reply);
  void set_call_start(const std::string& topic, const OstraneReply& reply);
  void push_call_start(const OstraneReply& reply, int times = 1);
  void push_call_start(const std::string& topic, const OstraneReply& reply, int times = 1);
  // Back to the start: every exchange ACCEPTED, every call goes on.
  void reset_script();

  // --- records -----------------------------------------------------------------
  std::vector<OstraneCall> calls() const;
  std::vector<OstraneBatch> batches() const;
  std::vector<OstraneBatch> batches(const std::string& topic) const;
  // The messages of every batch on calls for `topic`, in order of arrival
  // (a batch sent twice shows twice). Only with kFull.
  std::vector<OstraneMessage> messages(const std::string& topic) const;
  size_t message_count(const std::string& topic) const;  // every mode
  size_t message_count() const;                          // all topics, every mode
  bool wait_for_batches(size_t count, Duration timeout = kDefaultTimeout) const;
  bool wait_for_messages(const std::string& topic, size_t count,
                         Duration timeout = kDefaultTimeout) const;
  // Waits until call `index` of calls() exists and has ended.
  bool wait_for_call_end(size_t index, Duration timeout = kDefaultTimeout) const;
  // Calls, batches (without bodies) and the end of the log, for assertion messages.
  std::string describe() const;

 private:
  struct Records {
    std::vector<OstraneCall> calls;
    std::vector<OstraneBatch> batches;
    std::map<std::pair<int, int>, size_t> call_index;  // (run, id) -> index in calls
    std::map<std::string, size_t> message_counts;      // topic -> messages
    size_t total_messages = 0;
  };

  void spawn();
  bool try_reap(bool block);
  void send_command(const std::string& line, bool persists);
  void script(const char* op, const char* kind, const std::string* topic, const OstraneReply& reply,
              int times);
  // Reads what the service appended since the last call; mutex_ held.
  void refresh_locked() const;
  void take_record(const std::string& line) const;

  OstraneServiceOptions options_;
  std::optional<TestCertificates> certificates_;  // made only for TLS
  TempDir dir_;
  std::string records_path_;
  std::string control_path_;
  std::string port_path_;
  std::string log_path_;
  int port_ = 0;
  int run_ = 0;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;  // of the last run, once reaped

  mutable std::mutex script_mutex_;
  std::vector<std::string> persistent_commands_;  // replayed on restart; guarded by script_mutex_

  mutable std::mutex mutex_;
  mutable Records records_;            // guarded by mutex_
  mutable size_t records_offset_ = 0;  // guarded by mutex_
};

}  // namespace vttest
