// Time-series websocket service for tests: a real websocket server on
// 127.0.0.1 (ts_service.py, run with Debian's /usr/bin/python3 and
// python3-websockets) that plays the time-series ingestion service. It
// records the handshake headers of every connection and every message it
// receives, and answers each message from a script that the test can change
// while the service runs.
//
// Link the CMake target vt_test_support and include "ts_service.h".
//
// Typical use:
//
//   vttest::TsService service;                        // ws on a free port, answers 202
//   std::string address = service.address("tlts");   // "tlts://127.0.0.1:<port>/"
//   ... upload through the transport ...
//   service.queue_replies({vttest::TsReply::status(413)});  // the next upload: 413
//   service.set_default_reply(vttest::TsReply::status(503));  // then 503 until changed
//   ASSERT_TRUE(service.wait_for_messages(3));
//   EXPECT_EQ(service.messages()[2].text, "...");
//   EXPECT_EQ(service.connections()[0].header("Authorization"), "bearer abc");
//
// Secure websocket ("wss"), with certificates made at test time:
//
//   vttest::TestCertificates certs;
//   vttest::TsService service(vttest::TsServiceOptions::secure(certs));
//   setenv("SSL_CERT_FILE", certs.ca_file().c_str(), 1);  // the client trusts the CA
//   std::string address = service.address("tltss");      // "tltss://localhost:<port>/"
//
// Outages: stop() kills the service, start() runs it again on the same port.
// Everything recorded before the stop stays readable; connection ids keep
// counting across restarts. The default reply and the handshake settings
// carry over to the restarted service; replies queued but not yet used are
// dropped by stop().
//
// How an upload is answered: a reply queued with queue_replies() is used once,
// in order; when none is left, the default reply (initially status 202, what
// the service answers for an accepted upload) answers. Messages on one
// connection are answered one after another; a delayed reply delays only its
// own connection.
//
// The service ends by itself when the launcher's control socket closes, so a
// crashed test leaves no process behind. All member functions are safe to call
// from any thread; they throw std::runtime_error when the service cannot be
// started or stops answering its control socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_certificates.h"
#include "test_helpers.h"

namespace vttest {

// One scripted answer to an upload.
class TsReply {
 public:
  // Answers {"statusCode": code}.
  static TsReply status(long long code);
  // Answers {"statusCode": <number>} with the number written as given, e.g.
  // "202.7", "1e30", "99999999999", "-1".
  static TsReply status_literal(const std::string& number);
  // Answers `text` exactly as given: "not json", "[1,2]", "{}" ...
  static TsReply raw(const std::string& text);
  // Answers with the received message itself (its own "statusCode", if any).
  static TsReply echo();
  // Records the message and answers nothing.
  static TsReply no_reply();
  // Records the message and closes the connection without answering.
  static TsReply close();

  // The same reply, sent only after `delay` (also delays a close).
  TsReply after(Duration delay) const;
  // The same reply, after which the service closes the connection.
  TsReply then_close() const;

  // The script entry as the service reads it (a JSON object).
  const std::string& json() const { return json_; }

 private:
  explicit TsReply(std::string json) : json_(std::move(json)) {}
  std::string json_;
};

// One connection attempt, in the order the service saw them.
struct TsConnection {
  size_t id = 0;     // 0, 1, 2 ... counted across restarts
  std::string path;  // request target of the handshake: "/", "/api/v1?x=1"
  // Handshake request headers as received, in order, with their letter case.
  std::vector<std::pair<std::string, std::string>> headers;
  bool accepted = true;  // false when the handshake was refused

  // Value of the first header named `name` (compared without regard to
  // case), or nullopt when there is none.
  std::optional<std::string> header(const std::string& name) const;
  // Number of headers named `name` (compared without regard to case).
  size_t header_count(const std::string& name) const;
};

// One received message, in the order the service received them.
struct TsMessage {
  size_t connection = 0;  // TsConnection::id of the connection that sent it
  size_t size = 0;        // bytes received
  std::string text;       // the text (empty when bodies are not kept)
  // When the service took it in (its CLOCK_MONOTONIC, the clock of
  // std::chrono::steady_clock), e.g. to time the last delivery of a load run.
  std::chrono::steady_clock::time_point received;
};

struct TsServiceOptions {
  // Serve wss with this certificate chain and key (empty: plain ws).
  std::string cert_file;
  std::string key_file;
  // Port to listen on; 0 picks a free one. stop()/start() keep it.
  int port = 0;
  // False: count messages and bytes but keep no text (for load tools).
  bool keep_bodies = true;
  // How long the service may take to start listening.
  Duration start_timeout = kDefaultTimeout;

  // wss with the server certificate of `certs`.
  static TsServiceOptions secure(const TestCertificates& certs);
};

class TsService {
 public:
  // Starts the service and waits until it listens; throws on failure.
  explicit TsService(TsServiceOptions options = {});
  // Stops the service if it runs.
  ~TsService();
  TsService(const TsService&) = delete;
  TsService& operator=(const TsService&) = delete;

  // --- where it listens --------------------------------------------------------
  int port() const;
  bool secure() const { return !options_.cert_file.empty(); }
  // A transport address for the service: `scheme` + "://" + host + ":" + port
  // + `path`. The host is "localhost" for a secure service (the certificate
  // names it) and "127.0.0.1" otherwise.
  std::string address(const std::string& scheme, const std::string& path = "/") const;

  // --- outages -------------------------------------------------------------------
  // Collects what the service recorded, then kills it (SIGKILL) and reaps it:
  // open connections drop without a close handshake. Nothing if not running.
  void stop();
  // Runs the service again on the same port and waits until it listens.
  // Nothing if it runs.
  void start();
  bool running() const;

  // --- the script ------------------------------------------------------------------
  // The reply for every upload that finds no queued reply.
  void set_default_reply(const TsReply& reply);
  // Replies for the next uploads, used once each, in order, after those
  // already queued.
  void queue_replies(const std::vector<TsReply>& replies);
  // Refuses every new handshake with this HTTP status (e.g. 401); 0 accepts.
  void refuse_handshakes(int http_status);
  // Holds every new handshake for `delay` before answering it (0: none).
  void delay_handshakes(Duration delay);
  // Closes every open connection (a clean close) and returns once the
  // closes are done, or after 3 s.
  void close_connections();

  // --- what it recorded --------------------------------------------------------------
  std::vector<TsConnection> connections();
  std::vector<TsMessage> messages();
  // The texts of messages(), in order.
  std::vector<std::string> message_texts();
  size_t message_count();
  size_t connection_count();
  // Connections open right now (0 while stopped).
  size_t open_connection_count();
  // Bytes received in all messages.
  size_t byte_count();
  // Waits until at least `count` messages have arrived.
  bool wait_for_messages(size_t count, Duration timeout = kDefaultTimeout);
  // Waits until exactly `count` connections are open.
  bool wait_for_open_connections(size_t count, Duration timeout = kDefaultTimeout);
  // Forgets every recorded connection and message (counters restart at 0,
  // connection ids keep counting).
  void clear_records();

 private:
  void start_locked();
  void stop_locked();
  // Sends one command and returns the service's answer; throws when the
  // service does not answer in time or reports an error.
  std::string request_locked(const std::string& command);
  std::string read_line_locked(Duration timeout);
  // Fetches the connections and messages recorded since the last fetch.
  void sync_locked();
  void send_script_locked();

  TsServiceOptions options_;
  mutable std::mutex mutex_;
  pid_t pid_ = -1;
  int control_fd_ = -1;   // socket to the service's standard input and output
  std::string received_;  // control bytes read but not yet consumed
  int port_ = 0;
  std::string default_reply_;  // TsReply::json() of the default reply
  int handshake_status_ = 0;
  Duration handshake_delay_{0};
  std::vector<std::string> queued_while_stopped_;
  size_t connection_base_ = 0;       // connections counted by earlier runs
  size_t connections_this_run_ = 0;  // as last reported by the service
  size_t open_connections_ = 0;      // as last reported by the service
  size_t bytes_ = 0;
  std::vector<TsConnection> connections_;
  std::vector<TsMessage> messages_;
};

}  // namespace vttest
