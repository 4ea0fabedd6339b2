// Peers on loopback that never finish what a client starts, for tests of what
// a process does while its requests hang and how fast it stops meanwhile:
//
//   DroppingListener   an address whose connect never completes (a TCP
//                      blackhole: the SYNs are dropped);
//   SilentListener     an address whose connect completes at once, after which
//                      nothing ever answers (no TLS handshake, no websocket
//                      upgrade, no HTTP/2 settings);
//   SilentDnsServers   three name servers that take every query and never
//                      answer, with a resolv.conf naming them, to show to a
//                      sandboxed process as its /etc/resolv.conf
//                      (GatewayOptions::file_binds). A name that is not in
//                      /etc/hosts then resolves neither to an address nor to
//                      a failure until the resolver's time-outs have run out
//                      (well over 30 s with the default settings).
//
// Link the CMake target vt_test_support and include "network_stalls.h". Each
// is RAII: the sockets close when the object goes; none runs a thread. They
// throw std::runtime_error when their sockets cannot be set up.
#pragma once

#include <string>
#include <vector>

#include "test_helpers.h"

namespace vttest {

// A listening socket on 127.0.0.1 whose accept queue is full and never
// drained, so the kernel ignores further SYNs: a connect neither succeeds nor
// fails until the client gives up.
class DroppingListener {
 public:
  // On `port`, or on a free port when 0 (a port a broker just left, for
  // example, to turn a stopped broker into a blackholed one).
  explicit DroppingListener(int port = 0);
  ~DroppingListener();
  DroppingListener(const DroppingListener&) = delete;
  DroppingListener& operator=(const DroppingListener&) = delete;

  int port() const { return port_; }
  // "mqtt-tcp://127.0.0.1:<port>", the transport address of an MQTT plane.
  std::string address() const;

 private:
  void close_all();

  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// A listening socket on 127.0.0.1 with room in its accept queue that never
// accepts: the kernel completes each connect and keeps what the client sends,
// and no byte ever comes back.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
};

// Three UDP sockets bound to port 53 on distinct loopback addresses
// (127.x.y.z, picked at random so that tests can run in parallel), which are
// never read.
class SilentDnsServers {
 public:
  SilentDnsServers();
  ~SilentDnsServers();
  SilentDnsServers(const SilentDnsServers&) = delete;
  SilentDnsServers& operator=(const SilentDnsServers&) = delete;

  const std::vector<std::string>& addresses() const { return addresses_; }
  // A resolv.conf with one "nameserver" line per address, and nothing else.
  const std::string& resolv_conf_path() const { return resolv_conf_path_; }

  // A host name that only a name server could resolve.
  static constexpr const char* kUnresolvableHost = "service.vt-test-stall.example";

 private:
  void close_all();

  TempDir dir_;
  std::vector<int> sockets_;
  std::vector<std::string> addresses_;
  std::string resolv_conf_path_;
};

}  // namespace vttest
