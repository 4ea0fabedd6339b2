// The endpoint as an HTTP client sees it: what it serves, what it refuses.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <posix/file_handle.h>

#include "http_get.h"
#include "metrics/metrics_endpoint.h"
#include "test_helpers.h"

namespace {

using vtr::metrics::ListenAddress;
using vtr::metrics::MetricsEndpoint;

// A TCP connection to 127.0.0.1:`port`; not open when it fails.
nimbrel::FileHandle connect_to(int port) {
  // The descriptor is owned by the handle from the start, so each return path below either hands
  // it to the caller or leaves it to the handle.
  nimbrel::FileHandle socket_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!socket_fd.is_open() ||
      connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return nimbrel::FileHandle();
  }
  return socket_fd;
}

// Each test gets an endpoint of its own on a free loopback port, with two canned pages: a metrics
// text that can be made to fail once, and a health page that reports 503. Requests go through
// request(), which speaks real HTTP to port_.
class MetricsEndpointTest : public testing::Test {
 protected:
  MetricsEndpointTest() { start(); }

  // A separate void method because gtest's ASSERT macros return from the function they stand in,
  // which a constructor does not allow.
  void start() {
    MetricsEndpoint::Pages pages;
    pages.metrics = [this] {
      // One shot: the flag is cleared before the throw, so the request after the failing one gets
      // the normal page again.
      if (fail_next) {
        fail_next = false;
        throw std::runtime_error("render failed");
      }
      return std::string("test_up 1\n");
    };
    pages.health = [] { return MetricsEndpoint::Page{503, "{\"healthy\":false}\n"}; };
    // A port found free can be taken by another process before the endpoint binds it, so up to
    // three ports are tried. `pages` is passed as a copy, not moved, because a second attempt
    // needs it again.
    for (int attempt = 0; attempt < 3 && !endpoint_; ++attempt) {
      port_ = vttest::pick_free_tcp_port();
      try {
        endpoint_ = std::make_unique<MetricsEndpoint>(ListenAddress{"127.0.0.1", port_}, pages,
                                                      vtlog::get_log_safe("none"));
      } catch (const std::runtime_error&) {
        // The port was taken meanwhile; pick another.
      }
    }
    ASSERT_TRUE(endpoint_);
  }

  std::optional<vttest::HttpReply> request(const std::string& method, const std::string& target,
                                           const std::vector<std::string>& headers = {},
                                           const std::string& body = "") {
    return vttest::http_request(port_, method, target, headers, body);
  }

  // Atomic because the test's thread sets it and the server's thread reads and clears it. Declared
  // before endpoint_, so it outlives the server whose page maker uses it.
  std::atomic<bool> fail_next{false};
  int port_ = 0;
  std::unique_ptr<MetricsEndpoint> endpoint_;
};

// The query string takes no part in choosing the page: "/metrics?name=x" gives the same answer as
// "/metrics".
TEST_F(MetricsEndpointTest, MetricsAreServedInTheExpositionFormat) {
  for (const char* target : {"/metrics", "/metrics?name=x"}) {
    const auto reply = request("GET", target);
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(reply->body, "test_up 1\n");
  }
}

// The 503 comes from the Page the health callback returns, and the body must still arrive whole
// with it.
TEST_F(MetricsEndpointTest, HealthIsServedAsJsonWithThePagesStatus) {
  const auto reply = request("GET", "/health");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->header("Content-Type"), "application/json");
  EXPECT_EQ(reply->body, "{\"healthy\":false}\n");
}

// One request and the status it must get; `name` becomes the last part of the test's name, so it
// has to be unique and alphanumeric.
struct RefusalCase {
  const char* name;
  const char* method;
  std::string target;
  std::vector<std::string> headers;
  std::string body;
  int status;
};

class MetricsEndpointRefusal : public MetricsEndpointTest,
                               public testing::WithParamInterface<RefusalCase> {};

// The second request shows that a refusal costs at most its own connection, not the server.
TEST_P(MetricsEndpointRefusal, AnswersWithTheStatusAndServesOnAfterwards) {
  const RefusalCase& c = GetParam();
  const auto reply = request(c.method, c.target, c.headers, c.body);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, c.status);
  if (c.status == 405) {
    EXPECT_EQ(reply->header("Allow"), "GET");
  }
  const auto after = request("GET", "/metrics");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// The cases sit just past each rule. Post announces two bytes yet expects 405, so the method is
// judged before the body. 9223372036854775808 is 2^63, one more than a signed 64-bit integer
// holds. The filler of 9000 bytes exceeds the 8192 of kConnectionMemory by itself, and the long
// target is 1 + 1100 = 1101 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, MetricsEndpointRefusal,
    testing::Values(
        RefusalCase{"OtherPath", "GET", "/", {}, "", 404},
        RefusalCase{"PathBelowMetrics", "GET", "/metrics/x", {}, "", 404},
        RefusalCase{"Post", "POST", "/metrics", {"Content-Length: 2"}, "{}", 405},
        RefusalCase{"Delete", "DELETE", "/health", {}, "", 405},
        RefusalCase{"Head", "HEAD", "/metrics", {}, "", 405},
        RefusalCase{"Trace", "TRACE", "/metrics", {"Cookie: a=b"}, "", 405},
        RefusalCase{"Options", "OPTIONS", "*", {}, "", 405},
        RefusalCase{"AnyBody", "GET", "/metrics", {"Content-Length: 2"}, "{}", 413},
        RefusalCase{
            "ChunkedBody", "GET", "/metrics", {"Transfer-Encoding: chunked"}, "0\r\n\r\n", 413},
        RefusalCase{"LengthNotANumber", "GET", "/metrics", {"Content-Length: 1x"}, "", 400},
        RefusalCase{"LengthNegative", "GET", "/metrics", {"Content-Length: -1"}, "", 400},
        RefusalCase{
            "LengthPast2To63", "GET", "/metrics", {"Content-Length: 9223372036854775808"}, "", 400},
        RefusalCase{
            "LengthTwice", "GET", "/metrics", {"Content-Length: 0", "Content-Length: 0"}, "", 400},
        RefusalCase{
            "HeadPast8KiB", "GET", "/metrics", {"X-Filler: " + std::string(9000, 'a')}, "", 431},
        RefusalCase{"LongTarget", "GET", "/" + std::string(1100, 'q'), {}, "", 414}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// It is the announced length that counts, not the presence of the header.
TEST_F(MetricsEndpointTest, AZeroContentLengthIsNoBody) {
  const auto reply = request("GET", "/metrics", {"Content-Length: 0"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

struct LimitCase {
  unsigned long long descriptors;
  unsigned connections;
};

class ConnectionLimit : public testing::TestWithParam<LimitCase> {};

// Calls the pure function with made-up limits, so the result does not depend on the limit of the
// process running the test.
TEST_P(ConnectionLimit, StaysFarBelowTheDescriptorLimit) {
  EXPECT_EQ(vtr::metrics::connection_limit(GetParam().descriptors), GetParam().connections);
}

// 1048576 / 16 = 65536 is cut to 64, 1024 / 16 is exactly 64, and 512 / 16 = 32 is used as it is.
// 20 / 16 rounds down to 1, and 0 is raised to 1 so that one connection stays possible.
INSTANTIATE_TEST_SUITE_P(Cases, ConnectionLimit,
                         testing::Values(LimitCase{1048576, 64}, LimitCase{1024, 64},
                                         LimitCase{512, 32}, LimitCase{20, 1}, LimitCase{0, 1}));

// An exception from a page maker must end as a 500 for that client and go no further, as it is
// thrown on the server's side.
TEST_F(MetricsEndpointTest, FailingPageIsAnInternalErrorAndTheNextRequestIsServed) {
  fail_next = true;
  const auto failed = request("GET", "/metrics");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  const auto next = request("GET", "/metrics");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

// The fixture's endpoint already listens on port_, so a second one on the same address must fail
// in its constructor.
TEST_F(MetricsEndpointTest, TakenPortIsRefusedWithAnError) {
  MetricsEndpoint::Pages pages{[] { return std::string(); },
                               [] { return MetricsEndpoint::Page{}; }};
  EXPECT_THROW(
      MetricsEndpoint(ListenAddress{"127.0.0.1", port_}, pages, vtlog::get_log_safe("none")),
      std::runtime_error);
}

// Connections that hold on (idle, or in the middle of a head) do not hold
// up the stop.
TEST_F(MetricsEndpointTest, StopIsNotHeldUpByOpenConnections) {
  std::vector<nimbrel::FileHandle> held;
  // 80 is more than the 64 connections one address may hold. The surplus ones still connect, since
  // they are accepted before being closed.
  for (int i = 0; i < 80; ++i) {
    held.push_back(connect_to(port_));
    ASSERT_TRUE(held.back().is_open());
  }
  // No blank line ends this head, so the server is left waiting for the rest of it.
  const std::string half_head = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-A: b";
  ASSERT_EQ(write(held.front().get(), half_head.data(), half_head.size()),
            static_cast<ssize_t>(half_head.size()));
  // One second is well below kIdleSeconds, so a stop that waited for the idle timeout would fail
  // here.
  vttest::must_finish([&] { endpoint_.reset(); }, vttest::Duration(1000));
}

TEST_F(MetricsEndpointTest, StopClosesTheListeningPort) {
  endpoint_.reset();
  EXPECT_FALSE(vttest::http_get(port_, "/metrics", vttest::Duration(1000)));
}

}  // namespace
