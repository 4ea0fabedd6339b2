/*
 * Starts real brokers and probes them with a hand-written MQTT CONNECT over a raw socket, so the
 * checks do not lean on an MQTT client library. The probe boils an attempt down to one value: 0
 * when the broker accepts, 5 when it refuses as not authorised, nullopt when no usable answer
 * arrives. The tests set that value beside the broker's state, log and generated configuration to
 * check starting, stopping, restarting on the same port, changed options and a start that fails.
 */
#include "mosquitto_broker.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

namespace vttest {
namespace {

using ::testing::HasSubstr;

// Sends an MQTT 3.1.1 CONNECT (clean session, client id "probe") and returns
// the CONNACK return code, or nullopt when no connection or no CONNACK came.
std::optional<int> connack_code(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::nullopt;
  }
  // Bounds each recv to five seconds, so a peer that accepts but never answers gives nullopt
  // instead of hanging the test.
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  std::optional<int> code;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // The second byte, 17, counts what follows it: 10 bytes of header (2 + 4 for the name, 1
    // level, 1 flags, 2 keep-alive) and 7 of payload (2 length bytes and the 5 of the id). A
    // longer id has to raise both 17 and 0x05.
    const unsigned char connect_packet[] = {0x10, 17,   0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02,
                                            0x00, 0x3C, 0x00, 0x05, 'p', 'r', 'o', 'b', 'e'};
    unsigned char reply[4] = {};
    size_t got = 0;
    if (send(fd, connect_packet, sizeof connect_packet, MSG_NOSIGNAL) ==
        static_cast<ssize_t>(sizeof connect_packet)) {
      ssize_t n;
      // TCP may deliver the four bytes in pieces. A closed connection (0) or a time-out (-1) ends
      // the loop with got below 4, which leaves the code unset.
      while (got < sizeof reply && (n = recv(fd, reply + got, sizeof reply - got, 0)) > 0) {
        got += static_cast<size_t>(n);
      }
    }
    if (got == sizeof reply && reply[0] == 0x20 && reply[1] == 0x02) {
      code = reply[3];
    }
  }
  close(fd);
  return code;
}

TEST(MosquittoBrokerTest, StartsOnALoopbackPortAndAcceptsAnMqttClient) {
  MosquittoBroker broker;

  EXPECT_GT(broker.port(), 0);
  EXPECT_EQ(broker.address(), "mqtt-tcp://127.0.0.1:" + std::to_string(broker.port()));
  EXPECT_TRUE(broker.running());
  EXPECT_EQ(connack_code(broker.port()), 0) << broker.log();
  EXPECT_TRUE(broker.wait_for_log_count("New client connected", 1)) << broker.log();
  const std::string config = read_file(broker.config_path()).value_or("");
  EXPECT_THAT(config, HasSubstr("listener " + std::to_string(broker.port()) + " 127.0.0.1\n"));
  EXPECT_THAT(config, HasSubstr("allow_anonymous true\n"));
}

TEST(MosquittoBrokerTest, StopClosesThePortAndStartOpensTheSamePortAgain) {
  MosquittoBroker broker;
  const int port = broker.port();

  broker.stop();
  EXPECT_FALSE(broker.running());
  EXPECT_EQ(connack_code(port), std::nullopt);

  broker.start();
  EXPECT_EQ(broker.port(), port);
  EXPECT_EQ(connack_code(port), 0) << broker.log();

  broker.restart();
  EXPECT_EQ(broker.port(), port);
  EXPECT_EQ(connack_code(port), 0) << broker.log();
  // The log spans all runs, so three matches stand for the constructor, start() and restart().
  EXPECT_TRUE(broker.wait_for_log_count(" running", 3)) << broker.log();
}

TEST(MosquittoBrokerTest, RestartFromAShortLivedThreadKeepsTheBrokerRunning) {
  MosquittoBroker broker;

  // PR_SET_PDEATHSIG fires when the forking thread ends, not the process, so the join has to come
  // before the checks.
  std::thread([&] { broker.restart(); }).join();

  // The forking thread has ended; the broker must not have died with it.
  EXPECT_TRUE(broker.running());
  EXPECT_EQ(connack_code(broker.port()), 0) << broker.log();
}

TEST(MosquittoBrokerTest, StopRightAfterStartEndsTheBrokerPromptly) {
  MosquittoBroker broker;

  // From the second round on the broker is already stopped, so restart() only starts it, and the
  // time covers one start and a stop sent straight after it.
  for (int round = 0; round < 5; ++round) {
    const auto started = std::chrono::steady_clock::now();
    broker.restart();
    broker.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << broker.log();
  }
}

TEST(MosquittoBrokerTest, ABrokerWithoutAnonymousAccessRefusesTheConnection) {
  BrokerOptions options;
  options.allow_anonymous = false;
  MosquittoBroker broker(options);

  EXPECT_EQ(connack_code(broker.port()), 5) << broker.log();  // not authorised
}

TEST(MosquittoBrokerTest, RestartWithNewOptionsKeepsThePort) {
  MosquittoBroker broker;
  const int port = broker.port();

  BrokerOptions refusing;
  refusing.allow_anonymous = false;
  broker.restart_with(refusing);

  EXPECT_EQ(broker.port(), port);
  EXPECT_EQ(connack_code(port), 5) << broker.log();
}

TEST(MosquittoBrokerTest, ExtraConfigAndPersistenceReachTheConfigFile) {
  BrokerOptions options;
  options.persistence = true;
  options.extra_config = "max_queued_messages 5000\n";
  MosquittoBroker broker(options);

  const std::string config = read_file(broker.config_path()).value_or("");
  EXPECT_THAT(config, HasSubstr("persistence true\n"));
  EXPECT_THAT(config, HasSubstr("persistence_location "));
  EXPECT_THAT(config, HasSubstr("max_queued_messages 5000\n"));
  EXPECT_EQ(connack_code(broker.port()), 0) << broker.log();
}

TEST(MosquittoBrokerTest, ABadConfigurationIsReportedWithTheBrokerLog) {
  BrokerOptions options;
  options.extra_config = "no_such_option 1\n";

  // The constructor is expected to throw, so FAIL() runs only if the broker came up.
  try {
    MosquittoBroker broker(options);
    FAIL() << "a broker with a bad configuration started";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("no_such_option"));
  }
}

}  // namespace
}  // namespace vttest
