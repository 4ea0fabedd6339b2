// Which texts of metrics_address the endpoint listens on, and why the others
// are refused.

#include <gtest/gtest.h>

#include <string>

#include "metrics/listen_address.h"

namespace {

using vtr::metrics::parse_listen_address;

// One row of the table: a text, and either the URI it must give or the reason for its refusal. The
// name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct AddressCase {
  const char* name;
  const char* text;
  const char* uri;      // "" when refused
  const char* problem;  // the reason when refused
};

class MetricsAddress : public testing::TestWithParam<AddressCase> {};

TEST_P(MetricsAddress, ListensWhereItSaysOrRefusesWithTheReason) {
  const AddressCase& c = GetParam();
  std::string problem;
  const auto address = parse_listen_address(c.text, &problem);
  if (*c.uri != '\0') {
    // ASSERT rather than EXPECT, because the next line dereferences the optional and must not run
    // after a refusal.
    ASSERT_TRUE(address) << problem;
    EXPECT_EQ(address->uri(), c.uri);
  } else {
    // The streamed uri() is evaluated only if the expectation fails, which is just when there is
    // an address to dereference.
    EXPECT_FALSE(address) << address->uri();
    EXPECT_EQ(problem, c.problem);
  }
}

// These repeat the parser's texts word for word, since whole strings are compared; new wording
// there has to be copied here.
constexpr const char* kPortRange = "the port must be a number from 1 to 65535";
constexpr const char* kForm = "expected <address>:<port>, [<IPv6 address>]:<port> or <port>";
constexpr const char* kIpv4 = "the address must be an IPv4 address or localhost";

// The rows pin both edges of the port range: 1 and 65535 pass, 0 and 65536 do not. The long run of
// nines must be refused without an exception from the conversion. "10.1" fails because inet_pton
// wants all four parts, and "::1:9464" fails on its second colon before a port is read.
INSTANTIATE_TEST_SUITE_P(
    Cases, MetricsAddress,
    testing::Values(AddressCase{"Loopback", "127.0.0.1:9464", "http://127.0.0.1:9464/", ""},
                    AddressCase{"AllInterfaces", "0.0.0.0:9464", "http://0.0.0.0:9464/", ""},
                    AddressCase{"PortOnly", "9464", "http://127.0.0.1:9464/", ""},
                    AddressCase{"ColonPort", ":9464", "http://127.0.0.1:9464/", ""},
                    AddressCase{"Localhost", "localhost:1", "http://127.0.0.1:1/", ""},
                    AddressCase{"HighestPort", "127.0.0.1:65535", "http://127.0.0.1:65535/", ""},
                    AddressCase{"PortZero", "127.0.0.1:0", "", kPortRange},
                    AddressCase{"PortPastRange", "127.0.0.1:65536", "", kPortRange},
                    AddressCase{"PortManyDigits", "99999999999999999999", "", kPortRange},
                    AddressCase{"PortSigned", "127.0.0.1:+80", "", kPortRange},
                    AddressCase{"PortMissing", "127.0.0.1:", "", kPortRange},
                    AddressCase{"PortWithSpace", " 9464", "", kPortRange},
                    AddressCase{"HostName", "metrics.example:9464", "", kIpv4},
                    AddressCase{"ShortIpv4", "10.1:9464", "", kIpv4},
                    AddressCase{"Ipv6", "[::1]:9464", "",
                                "IPv6 addresses cannot be served, use an IPv4 address"},
                    AddressCase{"BadIpv6", "[x]:9464", "", "not an IPv6 address"},
                    AddressCase{"Ipv6WithoutBrackets", "::1:9464", "", kForm},
                    AddressCase{"BracketWithoutPort", "[::1]", "", kForm}),
    [](const testing::TestParamInfo<AddressCase>& info) { return info.param.name; });

}  // namespace
