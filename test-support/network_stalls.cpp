/*
 * Sets up loopback sockets that stall their clients without any code running: nothing here
 * accepts, reads or replies, so the kernel's own queueing decides how far a client gets. One peer
 * fills its accept queue, one leaves room in it, and the third binds UDP port 53 on random
 * 127.x.y.z addresses and writes a resolv.conf that names them. The constructors do all the work
 * and the destructors close the sockets.
 */
#include "network_stalls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

namespace vttest {

namespace {

constexpr int kDnsPort = 53;
constexpr int kDnsServerCount = 3;
constexpr int kAddressAttempts = 50;

sockaddr_in ipv4_address(const std::string& host, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton takes dotted numbers only, so a name such as "localhost" ends here too.
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + host);
  }
  return address;
}

std::runtime_error socket_error(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// A TCP socket listening on 127.0.0.1:`port` (0: a free port) with the given
// backlog; returns the socket and stores the port it got.
int listen_on_loopback(int port, int backlog, int* bound_port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw socket_error("socket");
  }
  const int on = 1;
  // Lets the bind succeed while old connections of the port are still in TIME_WAIT, as after a
  // broker that has just stopped.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = ipv4_address("127.0.0.1", port);
  socklen_t length = sizeof address;
  // getsockname overwrites the requested port in address, so a request for 0 comes back as the
  // port the kernel chose.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The error is built before close, which may change errno.
    const std::runtime_error error = socket_error("listen on 127.0.0.1:" + std::to_string(port));
    close(fd);
    throw error;
  }
  *bound_port = ntohs(address.sin_port);
  return fd;
}

std::string random_loopback_address(std::mt19937& random) {
  std::uniform_int_distribution<int> octet(1, 254);
  return "127." + std::to_string(octet(random)) + "." + std::to_string(octet(random)) + "." +
         std::to_string(octet(random));
}

// A UDP socket bound to `host`:53, or -1 when the address is taken.
int bind_dns_socket(const std::string& host) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    throw socket_error("socket");
  }
  const sockaddr_in address = ipv4_address(host, kDnsPort);
  // An address that this process already holds fails to bind as well, so the addresses kept are
  // distinct without a separate check.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// ---- DroppingListener ----------------------------------------------------------

DroppingListener::DroppingListener(int port) {
  listener_ = listen_on_loopback(port, 0, &port_);
  // A backlog of 0 still queues one connection; a few more make sure the
  // queue is full.
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because once the queue is full a blocking connect would hang this constructor.
    // For the same reason the result of connect is not checked: a connect still in progress is the
    // normal case.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      continue;
    }
    const sockaddr_in target = ipv4_address("127.0.0.1", port_);
    connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    fillers_.push_back(fd);
  }
}

DroppingListener::~DroppingListener() { close_all(); }

std::string DroppingListener::address() const {
  return "mqtt-tcp://127.0.0.1:" + std::to_string(port_);
}

void DroppingListener::close_all() {
  for (const int fd : fillers_) {
    close(fd);
  }
  fillers_.clear();
  if (listener_ >= 0) {
    close(listener_);
  }
  listener_ = -1;
}

// ---- SilentListener --------------------------------------------------------------

SilentListener::SilentListener() { listener_ = listen_on_loopback(0, 128, &port_); }

SilentListener::~SilentListener() { close(listener_); }

// ---- SilentDnsServers -------------------------------------------------------------

SilentDnsServers::SilentDnsServers() {
  std::mt19937 random(std::random_device{}());
  // A taken address costs one attempt and another is drawn, so the loop ends after 50 draws even
  // when port 53 cannot be bound at all.
  for (int attempt = 0; attempt < kAddressAttempts && sockets_.size() < kDnsServerCount;
       ++attempt) {
    const std::string host = random_loopback_address(random);
    if (host == "127.0.0.1") {
      continue;
    }
    const int fd = bind_dns_socket(host);
    if (fd >= 0) {
      sockets_.push_back(fd);
      addresses_.push_back(host);
    }
  }
  if (sockets_.size() < kDnsServerCount) {
    // The destructor does not run when the constructor throws, so the sockets bound so far are
    // closed here.
    close_all();
    throw std::runtime_error("cannot bind port 53 on three loopback addresses");
  }
  std::string conf;
  for (const std::string& host : addresses_) {
    conf += "nameserver " + host + "\n";
  }
  resolv_conf_path_ = dir_.file("resolv.conf");
  write_file(resolv_conf_path_, conf);
}

SilentDnsServers::~SilentDnsServers() { close_all(); }

void SilentDnsServers::close_all() {
  for (const int fd : sockets_) {
    close(fd);
  }
  sockets_.clear();
}

}  // namespace vttest
