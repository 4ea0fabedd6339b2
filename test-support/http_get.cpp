/*
 * Speaks just enough HTTP/1.0 over a loopback TCP socket to send one request and collect one
 * reply. http_request builds the request text and sends it, read_reply gathers bytes until
 * complete() is satisfied, and parse_reply then turns the whole text into an HttpReply. Each
 * request opens its own socket and shares no state with others. A failure to connect, send, read
 * or parse comes back as nullopt, without a reason.
 */
#include "http_get.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <posix/file_handle.h>

namespace vttest {

namespace {

using Clock = std::chrono::steady_clock;

// Checking is_open() here lets http_request pass on the result of ::socket() unchecked.
bool connect_loopback(const nimbrel::FileHandle& socket, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return socket.is_open() &&
         connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool send_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return; otherwise SIGPIPE could end
    // the whole test process.
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Gives nullopt until the blank line after the headers has arrived, so complete() can call it on
// partial data. The body is whatever has come so far and may still be short.
std::optional<HttpReply> parse_reply(const std::string& data) {
  const size_t head_end = data.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  std::istringstream head(data.substr(0, head_end));
  std::string status_line;
  std::getline(head, status_line);
  HttpReply reply;
  // The version numbers are read but not stored, so they don't count as conversions: "HTTP/1.0 200
  // OK" yields 1 and status 200.
  if (std::sscanf(status_line.c_str(), "HTTP/%*d.%*d %d", &reply.status) != 1) return std::nullopt;
  std::string line;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // For a value of spaces only, find_first_not_of gives npos and the erase empties it.
    value.erase(0, value.find_first_not_of(' '));
    reply.headers.emplace_back(line.substr(0, colon), value);
  }
  reply.body = data.substr(head_end + 4);
  return reply;
}

bool same_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The reply is complete: the server closed, or the body has reached the
// announced Content-Length.
bool complete(const std::string& data, bool closed) {
  // A close ends the reply even if no full head came; the last parse_reply in http_request then
  // gives nullopt.
  if (closed) return true;
  const std::optional<HttpReply> reply = parse_reply(data);
  if (!reply) return false;
  const std::optional<std::string> length = reply->header("Content-Length");
  // Without a Content-Length only the server's close ends the reply.
  return length && reply->body.size() >= std::strtoull(length->c_str(), nullptr, 10);
}

// The reply, read until complete; false at the deadline or on an error.
bool read_reply(int fd, Clock::time_point deadline, std::string* data) {
  char buffer[16384];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The time left is worked out anew each round, so the timeout bounds the whole reply and not
    // each wait. Stopping at zero also keeps a negative value from poll, which would wait forever.
    if (left <= 0) return false;
    pollfd waiting{fd, POLLIN, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n > 0) data->append(buffer, static_cast<size_t>(n));
    if (complete(*data, n == 0)) return true;
  }
}

}  // namespace

std::optional<std::string> HttpReply::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<HttpReply> http_request(int port, const std::string& method,
                                      const std::string& target,
                                      const std::vector<std::string>& extra_headers,
                                      const std::string& body, Duration timeout) {
  // Taken before connecting, so time spent on connecting and sending is deducted from the wait for
  // the reply.
  const auto deadline = Clock::now() + timeout;
  const nimbrel::FileHandle socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!connect_loopback(socket, port)) return std::nullopt;
  std::string request =
      method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const std::string& header : extra_headers) request += header + "\r\n";
  // No Content-Length is added for the body; a caller can pass one in extra_headers.
  request += "\r\n" + body;
  if (!send_all(socket.get(), request)) return std::nullopt;
  std::string data;
  if (!read_reply(socket.get(), deadline, &data)) return std::nullopt;
  return parse_reply(data);
}

std::optional<HttpReply> http_get(int port, const std::string& target, Duration timeout) {
  return http_request(port, "GET", target, {}, "", timeout);
}

std::string url_encode(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string encoded;
  // The unsigned type keeps bytes from 0x80 up non-negative for isalnum and the table index: 0xC3
  // gives kHex[12] and kHex[3], so "%C3".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0xF];
    }
  }
  return encoded;
}

}  // namespace vttest
