// Parsing of a URL text into its parts (RFC 3986 grammar, with the
// normalisations the library applies).

#include <zeb/url.h>

#include "ipv6.h"
#include "url_text.h"

#include <string_view>

namespace zeb {
namespace url_text {
namespace {

// Dotted digits longer than this are not an error. They fall through to the registered-name
// branch, so 255 ones parse as a name with ip_v 0, while 254 ones give ip_v 4.
constexpr std::size_t kMaxIpv4HostLength = 254;
constexpr std::uint32_t kMaxPort = 65535;

struct ParsedUrl {
  std::string scheme;
  std::string user_info;
  std::string host;
  std::string port;
  std::string path;
  std::vector<Url::KeyVal> query;
  std::string fragment;
  // -1 means the text had no authority at all. An authority sets it to 0, which stays for a name
  // or an empty host, then 4 or 6 for IP addresses, or the version digit of an IPvFuture literal.
  std::int8_t ip_v = -1;
};

// One parse of one text. Components are checked in the order they appear;
// user information, host, path and fragment are decoded only after every
// check passed, as the last step.
class UrlParser {
 public:
  // Only a view of the argument is kept, so the string must outlive the parser.
  explicit UrlParser(const std::string& text) : text_(text) {}

  // The first delimiter decides whether there is a scheme. In "abc?x:y" the "?" comes before the
  // colon, so "abc" is the path and the colon belongs to the query. The parser is good for one
  // call, because the result is moved out of it.
  ParsedUrl parse() {
    const std::size_t delimiter = text_.find_first_of(":/?#");
    if (delimiter == std::string_view::npos) {
      read_path(text_);
    } else if (text_[delimiter] == ':') {
      read_scheme(text_.substr(0, delimiter));
      if (delimiter + 1 < text_.size()) read_hierarchical(text_.substr(delimiter + 1));
    } else {
      read_hierarchical(text_);
    }
    finish();
    return std::move(parts_);
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw Url::parse_error(what + " in '" + std::string(text_) + "' is invalid");
  }
  // Quotes the offending part and hands over to the other overload, so fail("Port", "080") yields
  // "Port '080' in '<whole text>' is invalid".
  [[noreturn]] void fail(const std::string& what, std::string_view part) const {
    fail(what + " '" + std::string(part) + "'");
  }

  void read_scheme(std::string_view scheme) {
    if (!is_valid_scheme(scheme)) fail("Scheme");
    parts_.scheme = to_lower(scheme);
  }

  void read_hierarchical(std::string_view rest) {
    std::size_t path_start = 0;
    // substr clamps its length, so a rest shorter than two characters compares unequal without a
    // separate size check.
    if (rest.substr(0, 2) == "//") {
      std::size_t authority_end = rest.find_first_of("/?#", 2);
      if (authority_end == std::string_view::npos) authority_end = rest.size();
      read_authority(rest.substr(2, authority_end - 2));
      path_start = authority_end;
    }
    std::size_t path_end = rest.find_first_of("?#", path_start);
    if (path_end == std::string_view::npos) path_end = rest.size();
    read_path(rest.substr(path_start, path_end - path_start));
    if (path_end == rest.size()) return;

    // When the path ended at "#", that position already is the fragment mark. After a "?" the next
    // "#" ends the query, so a "?" inside a fragment is ordinary text.
    std::size_t fragment_mark = path_end;
    if (rest[path_end] == '?') {
      fragment_mark = rest.find('#', path_end + 1);
      if (fragment_mark == std::string_view::npos) fragment_mark = rest.size();
      read_query(rest.substr(path_end + 1, fragment_mark - path_end - 1));
    }
    if (fragment_mark < rest.size()) read_fragment(rest.substr(fragment_mark + 1));
  }

  void read_authority(std::string_view authority) {
    parts_.ip_v = 0;
    std::string_view host_and_port = authority;
    const std::size_t at = authority.find('@');
    if (at != std::string_view::npos) {
      user_info_ = authority.substr(0, at);
      if (!all_of_class(user_info_, kUserInfoChars)) fail("User info");
      host_and_port = authority.substr(at + 1);
    }
    if (host_and_port.empty()) return;
    if (host_and_port[0] == '[') {
      read_ip_literal(host_and_port);
    } else {
      read_name_or_ipv4(host_and_port);
    }
  }

  void read_ip_literal(std::string_view host_and_port) {
    const std::size_t close = host_and_port.find(']');
    if (close == std::string_view::npos) {
      throw Url::parse_error("Missing ] in '" + std::string(text_) + "'");
    }
    const std::string_view literal = host_and_port.substr(1, close - 1);
    // Just a lower-case "v", one hex digit and a dot select this form. "V1.a" and "v1" go on to
    // the IPv6 reader and fail there.
    if (literal.size() >= 3 && literal[0] == 'v' && is_hex_digit(literal[1]) && literal[2] == '.') {
      read_ip_future(hex_value(literal[1]), literal.substr(3));
    } else {
      auto canonical = canonical_ipv6(literal, Ipv6Rules::kLenient);
      if (!canonical) fail("Host address");
      // The canonical text is stored straight into the result. host_ stays empty, which tells
      // finish() to leave this host alone.
      parts_.host = *std::move(canonical);
      parts_.ip_v = 6;
    }
    // Anything after "]" that does not start a port is ignored.
    const std::string_view after = host_and_port.substr(close + 1);
    if (!after.empty() && after[0] == ':') read_port(after.substr(1));
  }

  void read_ip_future(int version, std::string_view address) {
    if (!all_of_class(address, kUserInfoChars)) fail("Host address");
    // Versions 0, 4 and 6 would read as a name, IPv4 or IPv6 host.
    if (version == 0 || version == 4 || version == 6) fail("Host address");
    // Unlike a name, this host keeps its letter case, because lower_case_host_ is not set. An
    // empty address passes, so "[vf.]" gives an empty host and version 15.
    host_ = address;
    parts_.ip_v = static_cast<std::int8_t>(version);
  }

  void read_name_or_ipv4(std::string_view host_and_port) {
    const std::size_t colon = host_and_port.find(':');
    const std::string_view name = host_and_port.substr(0, colon);
    if (name.size() >= kMinIpv4HostLength && name.size() <= kMaxIpv4HostLength &&
        is_dotted_digits(name)) {
      // Octets are not checked here.
      host_ = name;
      parts_.ip_v = 4;
    } else if (!name.empty()) {
      if (!all_of_class(name, kRegNameChars)) fail("Host address");
      host_ = name;
      lower_case_host_ = true;
    }
    // A colon with nothing after it still reaches read_port, which refuses the empty text.
    if (colon != std::string_view::npos) read_port(host_and_port.substr(colon + 1));
  }

  void read_port(std::string_view port) {
    const char* cursor = port.data();
    const char* end = cursor + port.size();
    // Both tests are needed: the number reader stops after a leading zero or at the first
    // non-digit, so "080" and "1x" are caught because text remains.
    if (!parse_bounded_uint(cursor, end, kMaxPort) || cursor != end) fail("Port", port);
    parts_.port = port;
  }

  void read_path(std::string_view path) {
    if (!all_of_class(path, kPathChars)) fail("Path", path);
    path_ = path;
  }

  void read_query(std::string_view query) {
    // Without this return the loop would add one empty entry for "x:?". A lone separator, as in
    // "x:?&", does give two empty entries.
    if (query.empty()) return;
    std::size_t start = 0;
    while (true) {
      const std::size_t end = query.find_first_of(";&", start);
      read_query_entry(query.substr(start, end == std::string_view::npos ? end : end - start));
      if (end == std::string_view::npos) return;
      start = end + 1;
    }
  }

  void read_query_entry(std::string_view entry) {
    // Only the first "=" separates, so "k=v=w" has the value "v=w". With no "=", the key is the
    // whole entry and the value is empty.
    const std::size_t equals = entry.find('=');
    const std::string_view key = entry.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : entry.substr(equals + 1);
    if (!all_of_class(key, kQueryChars)) fail("Query key", key);
    if (!all_of_class(value, kQueryChars)) fail("Query value", value);
    // Query entries are decoded at once, so a bad escape here is reported before the fragment is
    // checked.
    parts_.query.push_back({decode_query_component(key), decode_query_component(value)});
  }

  void read_fragment(std::string_view fragment) {
    if (!all_of_class(fragment, kQueryChars)) fail("Fragment", fragment);
    fragment_ = fragment;
  }

  // Order matters here. The path is normalised after decoding, so "%2E%2E" acts as ".." and "%2F"
  // as a separator.
  void finish() {
    parts_.user_info = decode_percent(user_info_);
    // An IPv6 host is already in the result, and an unconditional assignment would wipe it.
    if (!host_.empty()) parts_.host = decode_percent(host_);
    if (lower_case_host_) parts_.host = to_lower(parts_.host);
    parts_.path = normalize_path(decode_percent(path_));
    parts_.fragment = decode_percent(fragment_);
  }

  std::string_view text_;
  ParsedUrl parts_;
  // Raw texts, decoded by finish().
  std::string_view user_info_;
  std::string_view host_;
  std::string_view path_;
  std::string_view fragment_;
  bool lower_case_host_ = false;
};

}  // namespace
}  // namespace url_text
}  // namespace zeb

Url::parse_error::~parse_error() = default;
Url::build_error::~build_error() = default;

void Url::parse_url() const {
  using namespace zeb::url_text;
  if (url_.empty()) {
    reset();
    return;
  }
  if (url_.size() > kMaxUrlLength) throw parse_error("URI is longer than 8000 characters");
  // Parsing into a local means a throw leaves every member as it was, with parsed_ unset.
  ParsedUrl parts = UrlParser(url_).parse();
  scheme_ = std::move(parts.scheme);
  user_info_ = std::move(parts.user_info);
  host_ = std::move(parts.host);
  port_ = std::move(parts.port);
  path_ = std::move(parts.path);
  query_ = std::move(parts.query);
  fragment_ = std::move(parts.fragment);
  ip_v_ = parts.ip_v;
  parsed_ = true;
  built_ = false;
}
