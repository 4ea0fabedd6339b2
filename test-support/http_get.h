// A plain HTTP/1.0 request to a server on 127.0.0.1, for tests that read an
// HTTP endpoint (the gateway's metrics, a Prometheus server's API). It sends
// the request as given and reads the answer until the server closes.
//
// Link the CMake target vt_test_support and include "http_get.h".
//
//   auto reply = vttest::http_request(port, "GET", "/metrics");
//   ASSERT_TRUE(reply) << "no answer";
//   EXPECT_EQ(reply->status, 200);
//   EXPECT_EQ(reply->header("Content-Type"), "text/plain; ...");
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_helpers.h"

namespace vttest {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;

  // The first header named `name` (compared without regard to case).
  std::optional<std::string> header(const std::string& name) const;
};

// Sends "<method> <target> HTTP/1.0" with a Host header, `extra_headers`
// (complete lines without the end of line) and `body`, and reads the reply.
// nullopt when the connection fails or no complete reply comes within
// `timeout`.
std::optional<HttpReply> http_request(int port, const std::string& method,
                                      const std::string& target,
                                      const std::vector<std::string>& extra_headers = {},
                                      const std::string& body = "",
                                      Duration timeout = kDefaultTimeout);

// "GET" of `target`.
std::optional<HttpReply> http_get(int port, const std::string& target,
                                  Duration timeout = kDefaultTimeout);

// `text` percent-encoded for a query string.
std::string url_encode(const std::string& text);

}  // namespace vttest
