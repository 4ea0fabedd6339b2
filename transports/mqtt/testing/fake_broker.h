#pragma once
// A scripted stand-in for a broker, for answers a real mosquitto never gives:
// no CONNACK at all, bytes that are not MQTT, a SUBACK that refuses (0x80),
// or no SUBACK. It speaks
// just enough MQTT 3.1.1 for one client at a time: CONNECT, SUBSCRIBE,
// PINGREQ and DISCONNECT.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mqtttest {

class FakeBroker {
 public:
  struct Script {
    bool answer_connect = true;
    // The SUBACK return code for each SUBSCRIBE, in order; once used up,
    // SUBSCRIBEs go unanswered.
    std::deque<uint8_t> suback_codes;
    // When not empty: sent instead of CONNACK, after which the connection
    // closes.
    std::string connect_reply;
  };

  explicit FakeBroker(Script script) : script_(std::move(script)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("fake broker cannot listen");
    }
    port_ = ntohs(address.sin_port);
    stop_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeBroker() {
    const uint64_t one = 1;
    ssize_t ignored = write(stop_, &one, sizeof one);
    (void)ignored;
    thread_.join();
    close(stop_);
    close(listener_);
  }
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  std::string address() const { return "mqtt-tcp://127.0.0.1:" + std::to_string(port_); }
  int connects() const { return connects_; }
  int subscribes() const { return subscribes_; }

 private:
  // Waits until `fd` is readable; false when asked to stop.
  bool readable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
    while (poll(fds, 2, -1) < 0) {
    }
    return fds[1].revents == 0;
  }

  bool read_exact(int fd, uint8_t* out, size_t size) {
    size_t got = 0;
    while (got < size) {
      if (!readable(fd)) return false;
      const ssize_t n = recv(fd, out + got, size - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }

  // One packet: its first byte and its body; false when the client is gone.
  bool read_packet(int fd, uint8_t* first, std::vector<uint8_t>* body) {
    if (!read_exact(fd, first, 1)) return false;
    size_t length = 0;
    for (int shift = 0; shift < 28; shift += 7) {
      uint8_t digit = 0;
      if (!read_exact(fd, &digit, 1)) return false;
      length |= static_cast<size_t>(digit & 0x7F) << shift;
      if ((digit & 0x80) == 0) break;
    }
    body->resize(length);
    return length == 0 || read_exact(fd, body->data(), length);
  }

  void send_all(int fd, std::vector<uint8_t> bytes) {
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  void serve_client(int fd) {
    uint8_t first = 0;
    std::vector<uint8_t> body;
    while (read_packet(fd, &first, &body)) {
      switch (first >> 4) {
        case 1:  // CONNECT
          ++connects_;
          if (!script_.connect_reply.empty()) {
            send_all(fd, {script_.connect_reply.begin(), script_.connect_reply.end()});
            return;
          }
          if (script_.answer_connect) send_all(fd, {0x20, 0x02, 0x00, 0x00});
          break;
        case 8: {  // SUBSCRIBE: packet id, then the filters
          ++subscribes_;
          if (script_.suback_codes.empty() || body.size() < 2) break;
          const uint8_t code = script_.suback_codes.front();
          script_.suback_codes.pop_front();
          send_all(fd, {0x90, 0x03, body[0], body[1], code});
          break;
        }
        case 12:  // PINGREQ
          send_all(fd, {0xD0, 0x00});
          break;
        case 14:  // DISCONNECT
          return;
        default:
          break;
      }
    }
  }

  void serve() {
    while (readable(listener_)) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve_client(fd);
      close(fd);
    }
  }

  Script script_;  // used by the serving thread only
  int listener_ = -1;
  int stop_ = -1;
  int port_ = 0;
  std::atomic<int> connects_{0};
  std::atomic<int> subscribes_{0};
  std::thread thread_;
};

}  // namespace mqtttest
