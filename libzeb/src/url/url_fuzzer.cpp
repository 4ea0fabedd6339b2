// libFuzzer harness for Url. For every input: parsing either succeeds or
// throws Url::parse_error (anything else escapes and stops the fuzzer); a
// successful parse yields well-formed parts; the path and IPv6 normalisations
// are idempotent; IPv6 canonical text agrees with inet_ntop; and a value
// composed from parsed parts parses back to the same parts.

#include <zeb/url.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "url_fuzzer: %s\n  detail: '", what);
  std::fwrite(detail.data(), 1, detail.size(), stderr);
  std::fprintf(stderr, "'\n");
  std::abort();
}

void check(bool condition, const char* what, const std::string& detail) {
  if (!condition) fail(what, detail);
}

bool is_lower_alpha(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Matches [a-z][a-z0-9+.-]*.
bool is_normal_scheme(const std::string& scheme) {
  if (scheme.empty() || !is_lower_alpha(scheme[0])) return false;
  for (char c : scheme) {
    if (!is_lower_alpha(c) && !is_digit(c) && c != '+' && c != '.' && c != '-') return false;
  }
  return true;
}

bool is_canonical_port(const std::string& port) {
  if (port.empty()) return true;
  if (port.size() > 5 || (port[0] == '0' && port.size() > 1)) return false;
  for (char c : port) {
    if (!is_digit(c)) return false;
  }
  return std::stoul(port) <= 65535;
}

bool has_dot_segment(const std::string& path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

bool has_upper_case(const std::string& text) {
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

bool is_ip_text(const std::string& text) {
  for (char c : text) {
    if (!is_hex_digit(c) && c != ':' && c != '.') return false;
  }
  return true;
}

bool is_dotted_digits(const std::string& text) {
  for (char c : text) {
    if (!is_digit(c) && c != '.') return false;
  }
  return true;
}

std::string normalized_path(const std::string& path) {
  Url url;
  url.path(path);
  return url.path();
}

// Every part but the port and ip_v, which the round trip compares apart.
bool same_parts(const Url& a, const Url& b) {
  if (a.query().size() != b.query().size()) return false;
  for (std::size_t i = 0; i < a.query().size(); ++i) {
    if (a.query()[i].key != b.query()[i].key || a.query()[i].val != b.query()[i].val) return false;
  }
  return a.scheme() == b.scheme() && a.user_info() == b.user_info() && a.host() == b.host() &&
         a.path() == b.path() && a.fragment() == b.fragment();
}

void check_parts(const Url& url, const std::string& text) {
  check(url.scheme().empty() || is_normal_scheme(url.scheme()), "scheme not normal", text);
  check(is_canonical_port(url.port()), "port not canonical", text);
  if (url.ip_v() == -1) {
    check(url.host().empty() && url.user_info().empty() && url.port().empty(),
          "authority parts without authority", text);
  }
  if (url.ip_v() == 0) check(!has_upper_case(url.host()), "upper case in host name", text);
  check(!has_dot_segment(url.path()), "dot segment left in path", text);
}

void check_normalisations_are_idempotent(const Url& url, const std::string& text) {
  check(normalized_path(url.path()) == url.path(), "path normalisation not idempotent", text);
  if (url.ip_v() == 6) {
    const Url again("x://[" + url.host() + "]");
    check(again.host() == url.host(), "IPv6 normalisation not idempotent", text);
  }
}

// Composing the parts of a parsed value and parsing the result gives the same
// parts, except where composition is lossy or refuses on purpose:
//   - An authority with an empty host ("x:///p", "x://", "//", "[vf.]") is
//     written without "//", so it reads back with ip_v -1 instead of 0 (or
//     the IPvFuture version).
//   - Port 80 under "http" and 443 under "https" are left out of the text, so
//     "http://h:80" reads back without a port.
//   - Composition refuses, and nothing is compared, for: a ':' in the first
//     segment of a path without host ("urn:a:b", "./a:b"); an empty query
//     entry, or one without key ("x:?a&&b", "x:?a&", "x:?=v"); user info or
//     a port with an empty host ("x://u@", "x://:1").
//   - The composed text can be a few characters longer than the input (IPv6
//     canonical text writes a group that "::" stood for as "0" and adds "::"
//     for groups left out), so an input near 8000 characters may compose to
//     a text over the limit, which is then refused for its length.
// Everything else that changes in the text keeps the parts: case of scheme
// and host name, text after "]" that is not a port, a "?" with no query,
// percent-encoding, and dot segments.
void check_round_trip(const Url& url, const std::string& text) {
  std::string composed;
  try {
    composed = url.url();
  } catch (const Url::build_error&) {
    return;
  }
  const Url again(composed);
  try {
    again.parse_url();
  } catch (const Url::parse_error& e) {
    if (composed.size() > 8000) return;
    fail("composed text does not parse", text + "' -> '" + composed + "': " + e.what());
  }
  check(same_parts(url, again), "round trip changed the parts", text + "' -> '" + composed);
  const bool default_port = (url.scheme() == "http" && url.port() == "80") ||
                            (url.scheme() == "https" && url.port() == "443");
  check(again.port() == (default_port ? std::string() : url.port()), "round trip changed the port",
        text + "' -> '" + composed);
  if (url.host().empty()) {
    check(again.ip_v() == -1, "authority without host composed", text + "' -> '" + composed);
  } else {
    check(again.ip_v() == url.ip_v(), "round trip changed ip_v", text + "' -> '" + composed);
  }
  check(again.url() == composed, "composition not a fixed point", composed);
}

void check_url(const std::string& text) {
  const Url url(text);
  try {
    url.parse_url();
  } catch (const Url::parse_error&) {
    return;
  }
  check_parts(url, text);
  check_normalisations_are_idempotent(url, text);
  check_round_trip(url, text);
}

// The input taken as an IPv6 address: the host setter (RFC 4291) accepts
// exactly what inet_pton accepts, the lenient literal parse accepts it too,
// and both give inet_ntop's text where inet_ntop writes plain hexadecimal
// (it writes IPv4-compatible and -mapped addresses with a dotted tail).
void check_ipv6_text(const std::string& text) {
  if (text.size() < 2 || text.size() > 253 || !is_ip_text(text)) return;
  in6_addr address;
  const bool valid = inet_pton(AF_INET6, text.c_str(), &address) == 1;

  if (!(text.size() >= 7 && is_dotted_digits(text))) {
    Url set;
    bool accepted = true;
    try {
      set.host(text, 6);
    } catch (const Url::parse_error&) {
      accepted = false;
    }
    check(accepted == valid, "host setter and inet_pton disagree", text);
    if (accepted) check(set.ip_v() == 6, "IPv6 host stored with another ip_v", text);
  }

  const Url literal("x://[" + text + "]");
  try {
    literal.parse_url();
  } catch (const Url::parse_error&) {
    check(!valid, "literal refused though inet_pton accepts it", text);
    return;
  }
  check(literal.ip_v() == 6, "literal not IPv6", text);
  if (!valid) return;
  Url set;
  set.host(text, 6);
  check(set.host() == literal.host(), "host setter and literal parse disagree", text);
  char printed[INET6_ADDRSTRLEN];
  check(inet_ntop(AF_INET6, &address, printed, sizeof printed) != nullptr, "inet_ntop", text);
  const std::string expected = printed;
  if (text.find('.') == std::string::npos && expected.find('.') == std::string::npos) {
    check(literal.host() == expected, "canonical text differs from inet_ntop", text);
  }
}

void check_path_setter(const std::string& text) {
  if (text.size() > 8000) return;
  const std::string once = normalized_path(text);
  check(!has_dot_segment(once), "dot segment left by path setter", text);
  check(normalized_path(once) == once, "path setter not idempotent", text);
}

// The first byte as the host setter's ip_v: a version that is stored must be
// the one given, never another value.
void check_host_setter(const std::string& text) {
  if (text.empty()) return;
  const auto version = static_cast<unsigned char>(text[0]);
  Url url;
  try {
    url.host(text.substr(1), version);
  } catch (const Url::parse_error&) {
    return;
  }
  const int stored = url.ip_v();
  check(stored == -1 || stored == 0 || stored == 4 || stored == 6 || stored == version,
        "host setter stored another ip_v", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_url(text);
  check_ipv6_text(text);
  check_path_setter(text);
  check_host_setter(text);
  return 0;
}
