// A connect that fails names the websocket address it tried and why, with
// real peers on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "network_stalls.h"
#include "test_certificates.h"
#include "test_helpers.h"
#include "tolvan_ts_test_support.h"
#include "ts_service.h"

namespace {

using tolvan_ts_test::CapturedLog;
using tolvan_ts_test::make_entry;
using tolvan_ts_test::Plugin;

// A peer that lives as long as the case; the transport address that reaches
// it and the websocket address the log names.
struct Peer {
  // Owns the listener or service whatever its type, since a shared_ptr<void> still runs the
  // original destructor. Null when nothing has to be kept running.
  std::shared_ptr<void> keep;
  std::string address;
  std::string logged_address;
};

Peer local(std::shared_ptr<void> keep, const char* scheme, int port) {
  const std::string rest = "://127.0.0.1:" + std::to_string(port) + "/ts";
  const bool secure = std::string(scheme) == "tltss";
  return {std::move(keep), scheme + rest, (secure ? "wss" : "ws") + rest};
}

// Trusts only a CA that signed nothing here while it lives.
struct UntrustedService {
  // Declared before the service, which is configured from these certificates and is destroyed
  // first.
  vttest::TestCertificates certs;
  vttest::TsService service{vttest::TsServiceOptions::secure(certs)};
  // The variable is process-wide, so it must be set before the client loads its trusted
  // certificates and removed before the next case.
  UntrustedService() { setenv("SSL_CERT_FILE", certs.other_ca_file().c_str(), 1); }
  ~UntrustedService() { unsetenv("SSL_CERT_FILE"); }
};

struct FailureCase {
  const char* name;
  // A function, so that the peer starts when its case runs and not when the cases are registered.
  std::function<Peer()> make_peer;
  const char* reason;
};

// Found by GoogleTest through the argument's type; without it a failure would print the raw bytes
// of the struct.
void PrintTo(const FailureCase& failure, std::ostream* out) { *out << failure.name; }

// Nothing listens on a port just picked as free, so the connect is refused at once and no peer is
// kept.
Peer closed_port() { return local(nullptr, "tlts", vttest::pick_free_tcp_port()); }

Peer blackhole() {
  auto listener = std::make_shared<vttest::DroppingListener>();
  return local(listener, "tltss", listener->port());
}

// Unlike the blackhole, TCP connects here and the TLS handshake goes unanswered, which gives the
// time-out a different reason.
Peer silent_peer() {
  auto listener = std::make_shared<vttest::SilentListener>();
  return local(listener, "tltss", listener->port());
}

// Names under .invalid are reserved and never resolve, so no peer is needed.
Peer unresolvable_name() {
  return {nullptr, "tlts://ts.vt-test.invalid:8080/ts", "ws://ts.vt-test.invalid:8080/ts"};
}

Peer untrusted_certificate() {
  auto service = std::make_shared<UntrustedService>();
  const std::string rest = "://localhost:" + std::to_string(service->service.port()) + "/ts";
  return {service, "tltss" + rest, "wss" + rest};
}

Peer refusing_service() {
  auto service = std::make_shared<vttest::TsService>();
  service->refuse_handshakes(403);
  return local(service, "tlts", service->port());
}

class TolvanTsConnectFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(TolvanTsConnectFailureTest, NamesTheAddressAndTheReason) {
  // Declared first and so destroyed last: the peer, and any SSL_CERT_FILE it set, outlasts the
  // transport.
  const Peer peer = GetParam().make_peer();
  CapturedLog log(std::string("connect-failure-") + GetParam().name);
  const Plugin::TransportPtr transport = Plugin::instance().make(log.handle());
  // The 1 s here is the "after 1 s" in the two time-out reasons.
  auto target = make_entry(peer.address, R"({"timeout":1})");
  std::string data = R"({"body":[]})";

  // All the cases give the same status, so only the log tells the reasons apart.
  EXPECT_EQ(transport->set("timeseriessender", target.get(), data.data(), data.size()), -4);

  const std::string line =
      "TOLVAN TIMESERIES: cannot connect to " + peer.logged_address + ": " + GetParam().reason;
  // Exactly one such line per failed connect, so a reason logged twice fails as well.
  EXPECT_EQ(log.count(line), 1u) << log.text();
  EXPECT_TRUE(log.contains("TOLVAN TIMESERIES: CONNECT ERROR")) << log.text();
}

// The names become part of the test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Peers, TolvanTsConnectFailureTest,
    ::testing::Values(
        FailureCase{"ClosedPort", closed_port, "connection refused"},
        FailureCase{"Blackhole", blackhole, "timed out after 1 s: no TCP connection"},
        FailureCase{"SilentPeer", silent_peer,
                    "timed out after 1 s: no answer to the TLS handshake"},
        FailureCase{"UnresolvableName", unresolvable_name,
                    "name not resolved (Name or service not known)"},
        FailureCase{"UntrustedCertificate", untrusted_certificate,
                    "TLS: certificate verify failed: unable to get local issuer certificate"},
        FailureCase{"RefusedHandshake", refusing_service,
                    "the service refused the websocket handshake (HTTP status other than 101)"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

}  // namespace
