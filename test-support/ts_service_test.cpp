// The time-series websocket service, driven by a plain websocket client.
#include "ts_service.h"

#include <gtest/gtest.h>

#include <cpprest/ws_client.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

using web::websockets::client::websocket_client;
using web::websockets::client::websocket_client_config;
using web::websockets::client::websocket_outgoing_message;

// Headers for the handshake have to be in the config before the client is built, since the
// handshake goes out during connect(). The mixed-case name lets the first test look it up as
// "x-test" and "X-TEST" and so check that the service's lookup ignores case.
websocket_client_config with_test_header() {
  websocket_client_config config;
  config.headers().add("X-Test", "yes");
  return config;
}

// A connected client that closes its connection when it goes. A client left
// open is destroyed later, on the library's own thread, and the process then
// hangs at exit while the library joins that thread.
class ConnectedClient : public websocket_client {
 public:
  // Blocks until the handshake is over; wait() rethrows a failed connect, so a refused or
  // unreachable service shows up as an exception from this constructor. The destructor below does
  // not run in that case, as the object was never completed.
  explicit ConnectedClient(const std::string& address) : websocket_client(with_test_header()) {
    connect(web::uri(address)).wait();
  }
  ~ConnectedClient() {
    // An exception leaving a destructor ends the process, so a failed close must be swallowed
    // here.
    try {
      close().wait();
    } catch (...) {
      // the service closed it already
    }
  }
  ConnectedClient(const ConnectedClient&) = delete;
  ConnectedClient& operator=(const ConnectedClient&) = delete;
};

// Sends `text` and returns the reply's text. The receive is asked for first:
// the client drops a reply that arrives while none is pending once the
// connection has closed.
std::string upload(websocket_client& client, const std::string& text) {
  auto reply = client.receive();
  websocket_outgoing_message message;
  message.set_utf8_message(text);
  client.send(message).wait();
  // Two waits: the outer get() blocks until a message arrives and rethrows if the connection ends
  // first, the inner one reads the message's body.
  return reply.get().extract_string().get();
}

// "ws://" in place of the transport's own scheme.
std::string ws_address(const vttest::TsService& service, const std::string& path = "/") {
  return service.address(service.secure() ? "wss" : "ws", path);
}

TEST(TsService, AnswersAcceptedByDefaultAndRecordsHandshakeAndMessages) {
  vttest::TsService service;
  ConnectedClient client(ws_address(service, "/ingest?zone=1"));
  EXPECT_EQ(upload(client, "first"), R"({"statusCode": 202})");
  EXPECT_EQ(upload(client, "second"), R"({"statusCode": 202})");

  ASSERT_EQ(service.connection_count(), 1u);
  const auto connection = service.connections()[0];
  EXPECT_EQ(connection.path, "/ingest?zone=1");
  EXPECT_TRUE(connection.accepted);
  EXPECT_EQ(connection.header("x-test"), "yes");
  EXPECT_EQ(connection.header_count("X-TEST"), 1u);
  EXPECT_FALSE(connection.header("Authorization"));
  EXPECT_EQ(service.message_texts(), (std::vector<std::string>{"first", "second"}));
  // "first" is 5 bytes and "second" 6, so 11; the replies are not counted.
  EXPECT_EQ(service.byte_count(), 11u);
  EXPECT_EQ(service.open_connection_count(), 1u);
}

TEST(TsService, UsesQueuedRepliesOnceThenTheDefault) {
  vttest::TsService service;
  service.set_default_reply(vttest::TsReply::status(503));
  // These five answer the first five uploads in order: 413, the raw text, 202.7, the echo, then
  // 400 after 100 ms. The sixth upload finds the queue empty and gets the default 503.
  service.queue_replies({vttest::TsReply::status(413), vttest::TsReply::raw("not json"),
                         vttest::TsReply::status_literal("202.7"), vttest::TsReply::echo(),
                         vttest::TsReply::status(400).after(vttest::Duration(100))});
  ConnectedClient client(ws_address(service));
  EXPECT_EQ(upload(client, "a"), R"({"statusCode": 413})");
  EXPECT_EQ(upload(client, "b"), "not json");
  EXPECT_EQ(upload(client, "c"), R"({"statusCode": 202.7})");
  // The echo returns the upload itself, so the 401 here comes from the client's own text.
  EXPECT_EQ(upload(client, R"({"statusCode":401})"), R"({"statusCode":401})");
  EXPECT_EQ(upload(client, "e"), R"({"statusCode": 400})");
  EXPECT_EQ(upload(client, "f"), R"({"statusCode": 503})");
  service.set_default_reply(vttest::TsReply::status(202));
  EXPECT_EQ(upload(client, "g"), R"({"statusCode": 202})");
  EXPECT_EQ(service.message_count(), 7u);
}

TEST(TsService, ClosesOnRequest) {
  vttest::TsService service;
  // The queue belongs to the service, not to a connection: the first entry answers "a" on the
  // first client, the second answers "b" on the next one.
  service.queue_replies({vttest::TsReply::status(202).then_close(), vttest::TsReply::close()});
  ConnectedClient first(ws_address(service));
  EXPECT_EQ(upload(first, "a"), R"({"statusCode": 202})");
  // The reply can reach the client before the service has finished closing, so the count is waited
  // for, not read once.
  EXPECT_TRUE(service.wait_for_open_connections(0));

  ConnectedClient second(ws_address(service));
  websocket_outgoing_message message;
  message.set_utf8_message("b");
  // Sent outside the expectation, so that a failing send is not mistaken for the expected failure
  // of the receive.
  second.send(message).wait();
  EXPECT_ANY_THROW(second.receive().get());
  EXPECT_TRUE(service.wait_for_open_connections(0));

  ConnectedClient third(ws_address(service));
  // The service must count this connection as open before it is told to close all of them. After
  // close_connections() no wait is needed, since it returns once the closes are done.
  ASSERT_TRUE(service.wait_for_open_connections(1));
  service.close_connections();
  EXPECT_EQ(service.open_connection_count(), 0u);
  EXPECT_EQ(service.message_texts(), (std::vector<std::string>{"a", "b"}));
}

TEST(TsService, RefusesHandshakes) {
  vttest::TsService service;
  service.refuse_handshakes(401);
  EXPECT_ANY_THROW(ConnectedClient{ws_address(service)});
  // A refused attempt is recorded too, which is why the accepted client further down is at index
  // 1.
  ASSERT_EQ(service.connection_count(), 1u);
  EXPECT_FALSE(service.connections()[0].accepted);

  service.refuse_handshakes(0);
  ConnectedClient client(ws_address(service));
  EXPECT_EQ(upload(client, "a"), R"({"statusCode": 202})");
  EXPECT_TRUE(service.connections()[1].accepted);
}

TEST(TsService, RestartsOnTheSamePortKeepingRecordsAndScript) {
  vttest::TsService service;
  const int port = service.port();
  service.set_default_reply(vttest::TsReply::status(401));
  {
    ConnectedClient client(ws_address(service));
    EXPECT_EQ(upload(client, "before"), R"({"statusCode": 401})");
  }
  service.stop();
  EXPECT_FALSE(service.running());
  EXPECT_ANY_THROW(ConnectedClient{ws_address(service)});

  // Queued after stop(), because stop() drops unused replies. This one is held until start() and
  // answers "after"; "again" then gets the default 401 set before the outage.
  service.queue_replies({vttest::TsReply::status(413)});
  service.start();
  EXPECT_EQ(service.port(), port);
  ConnectedClient client(ws_address(service));
  EXPECT_EQ(upload(client, "after"), R"({"statusCode": 413})");
  EXPECT_EQ(upload(client, "again"), R"({"statusCode": 401})");

  const auto messages = service.messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].text, "before");
  EXPECT_EQ(messages[1].text, "after");
  // Ids continue across the restart: the first run used 0, so the second run's client gets 1. The
  // failed attempt in between reached no service and took no id.
  EXPECT_NE(messages[0].connection, messages[1].connection);
  EXPECT_EQ(service.connections().back().id, messages[2].connection);
}

TEST(TsService, CountsWithoutBodies) {
  vttest::TsServiceOptions options;
  options.keep_bodies = false;
  vttest::TsService service(options);
  ConnectedClient client(ws_address(service));
  upload(client, std::string(300 * 1024, 'x'));
  ASSERT_EQ(service.message_count(), 1u);
  EXPECT_EQ(service.messages()[0].size, 300u * 1024);
  EXPECT_TRUE(service.messages()[0].text.empty());
  service.clear_records();
  EXPECT_EQ(service.message_count(), 0u);
}

// Load tools time the last delivery by it, against their own steady clock.
TEST(TsService, StampsEachMessageWithItsArrivalOnTheSteadyClock) {
  vttest::TsService service;
  ConnectedClient client(ws_address(service));
  // upload() returns only after the reply, so each message must have arrived between the clock
  // readings on either side of it.
  const auto before = std::chrono::steady_clock::now();
  upload(client, "first");
  const auto between = std::chrono::steady_clock::now();
  upload(client, "second");
  const auto after = std::chrono::steady_clock::now();
  const auto messages = service.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_LE(before, messages[0].received);
  EXPECT_LE(messages[0].received, between);
  EXPECT_LE(between, messages[1].received);
  EXPECT_LE(messages[1].received, after);
}

TEST(TsService, ServesTlsWithTheTestCertificate) {
  vttest::TestCertificates certs;
  vttest::TsService service(vttest::TsServiceOptions::secure(certs));
  // Has to be set before the client connects, as OpenSSL takes its default CA file from this
  // variable.
  setenv("SSL_CERT_FILE", certs.ca_file().c_str(), 1);
  ConnectedClient client(ws_address(service));
  EXPECT_EQ(upload(client, "secure"), R"({"statusCode": 202})");
  // Closes while the first CA is still set. The destructor calls close() again later and ignores
  // any exception from it.
  client.close().wait();

  setenv("SSL_CERT_FILE", certs.other_ca_file().c_str(), 1);
  // The service and its certificate are unchanged; only the CA the client trusts differs, so the
  // failure comes from certificate checking.
  EXPECT_ANY_THROW(ConnectedClient{ws_address(service)});
  // The environment is shared by the whole process, so later tests would otherwise inherit this
  // CA.
  unsetenv("SSL_CERT_FILE");
}

}  // namespace
