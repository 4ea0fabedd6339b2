#pragma once
// A loopback address that drops connection attempts: a listening socket whose
// accept queue is full and never drained, so the kernel ignores further SYNs
// and a connect neither succeeds nor fails until it times out.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace mqtttest {

class DroppingListener {
 public:
  // On `port`, or on a free port when 0.
  explicit DroppingListener(int port = 0) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(port);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 0) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      const std::string reason = std::strerror(errno);
      close_all();
      throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                               reason);
    }
    port_ = ntohs(address.sin_port);
    // A backlog of 0 still queues one connection; a few more make sure the
    // queue is full.
    for (int i = 0; i < 4; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in target = loopback(port_);
      connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target);
      fillers_.push_back(fd);
    }
  }
  ~DroppingListener() { close_all(); }
  DroppingListener(const DroppingListener&) = delete;
  DroppingListener& operator=(const DroppingListener&) = delete;

  int port() const { return port_; }
  std::string address() const { return "mqtt-tcp://127.0.0.1:" + std::to_string(port_); }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
  }
  void close_all() {
    for (int fd : fillers_) close(fd);
    fillers_.clear();
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
  }

  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace mqtttest
