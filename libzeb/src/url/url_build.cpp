// Setters, composition of the URL text from the parts, and the value
// operations of Url.

#include <zeb/url.h>

#include "ipv6.h"
#include "url_text.h"

#include <limits>

namespace zeb {
namespace url_text {
namespace {

// The messages passed to refuse() spell out these limits as literal numbers, so a changed limit
// needs its message changed too.
constexpr std::size_t kMaxUserInfoLength = 256;
constexpr std::size_t kMaxHostLength = 253;
constexpr std::size_t kMinIpAddressLength = 2;
constexpr std::size_t kMaxFragmentLength = 256;
constexpr std::uint32_t kMaxPort = 65535;

bool is_default_port(const std::string& scheme, const std::string& port) {
  // Just these two pairs count. Port 80 under "ws" or 443 under "http" is an ordinary port and
  // stays in the text.
  return (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
}

bool is_port_number(const std::string& text) {
  const char* cursor = text.data();
  const char* end = cursor + text.size();
  // Comparing the cursor with the end demands that the number takes up the whole text, so "1a" is
  // refused.
  return parse_bounded_uint(cursor, end, kMaxPort) && cursor == end;
}

bool is_address_text(const std::string& text) {
  if (text.size() < kMinIpAddressLength) return false;
  for (char c : text) {
    if (!is_hex_digit(c) && c != ':' && c != '.') return false;
  }
  return true;
}

// `ip_v` is -1 for no host, 0 for a registered name, 4 or 6 for those address kinds, and otherwise
// the IPvFuture version.
struct HostValue {
  std::string host;
  std::int8_t ip_v;
};

// The refused text is quoted in full in the message. Since this does not return, callers go on as
// if their check had passed.
[[noreturn]] void refuse(const std::string& what, const std::string& text) {
  throw Url::parse_error(what + " '" + text + "'");
}

// Classifies a host given to the setter: empty, dotted IPv4, IPvFuture
// (any version but 0, 4 and 6), IPv6, or registered name, in that order.
HostValue classify_host(const std::string& text, unsigned char version) {
  if (text.size() > kMaxHostLength) refuse("Host is longer than 253 characters", text);
  // Empty text clears the host whatever version was given, which is why this comes before the
  // version is looked at.
  if (text.empty()) return {std::string(), -1};
  if (text.size() >= kMinIpv4HostLength && is_dotted_digits(text)) {
    if (!is_dotted_quad(text)) refuse("Invalid IPv4 address", text);
    return {text, 4};
  }
  // Versions 0, 4 and 6 are treated alike: from here on the text alone decides the kind, so
  // "2001:db8::1" given with 4 is still stored as 6.
  if (version != 0 && version != 4 && version != 6) {
    // The version must fit the signed 8-bit field it is kept in.
    if (version > std::numeric_limits<std::int8_t>::max() || !is_address_text(text)) {
      refuse("Invalid IPvFuture address", text);
    }
    return {text, static_cast<std::int8_t>(version)};
  }
  // Text made up of hexadecimal digits, ':' and '.' is committed to IPv6 here. "cafe" is therefore
  // an invalid address and not a name, while "a" is below the two-character minimum and goes on as
  // a name.
  if (is_address_text(text)) {
    auto canonical = canonical_ipv6(text, Ipv6Rules::kStrict);
    if (!canonical) refuse("Invalid IPv6 address", text);
    return {*std::move(canonical), 6};
  }
  if (!all_of_class(text, kRegNameChars)) refuse("Invalid host", text);
  return {to_lower(text), 0};
}

void append_host(std::string& out, const std::string& host, std::int8_t ip_v) {
  static constexpr char kLowerHex[] = "0123456789abcdef";
  if (ip_v == 0 || ip_v == 4) {
    out += host;
  } else if (ip_v == 6) {
    out += '[' + host + ']';
  } else {
    // Going through the unsigned 8-bit type keeps the shift and the mask on a value from 0 to 255.
    // Version 26 is 0x1a and is written "[v1a.", and version 7 gets one digit, "[v7.".
    const auto version = static_cast<unsigned>(static_cast<std::uint8_t>(ip_v));
    out += "[v";
    if (version >= 16) out += kLowerHex[version >> 4];
    out += kLowerHex[version & 0xF];
    out += '.' + host + ']';
  }
}

bool first_segment_has_colon(const std::string& path) {
  const std::size_t colon = path.find(':');
  // With no '/' in the path, find returns npos, the largest value, so a colon anywhere counts. In
  // "a/b:c" the colon is at 3 and the slash at 1, so it does not.
  return colon != std::string::npos && colon < path.find('/');
}

// Stores `value` in `part`; the text becomes stale only when the part changes.
void replace_part(std::string& part, std::string value, bool& built) {
  if (value == part) return;
  part = std::move(value);
  built = false;
}

void append_query(std::string& out, const std::vector<Url::KeyVal>& query) {
  out += '?';
  for (std::size_t i = 0; i < query.size(); ++i) {
    const Url::KeyVal& entry = query[i];
    if (entry.key.empty()) {
      throw Url::build_error(i == 0 ? "First query entry has no key" : "A query entry has no key");
    }
    if (i > 0) out += '&';
    append_query_encoded(out, entry.key, QueryPart::kKey);
    // An empty value is written without '=', so the entries "a=" and "b=" come out as "a&b".
    if (!entry.val.empty()) {
      out += '=';
      append_query_encoded(out, entry.val, QueryPart::kValue);
    }
  }
}

}  // namespace
}  // namespace url_text
}  // namespace zeb

using namespace zeb::url_text;

Url& Url::scheme(const std::string& scheme) {
  // The argument is checked before the stored text is parsed, so with both invalid the error names
  // the argument. Either error leaves the parts as they were.
  if (!is_valid_scheme(scheme)) refuse("Invalid scheme", scheme);
  ensure_parsed();
  std::string lowered = to_lower(scheme);
  if (lowered == scheme_) return *this;
  scheme_ = std::move(lowered);
  if (is_default_port(scheme_, port_)) port_.clear();
  built_ = false;
  return *this;
}

Url& Url::user_info(const std::string& user_info) {
  if (user_info.size() > kMaxUserInfoLength) {
    refuse("User info is longer than 256 characters", user_info);
  }
  ensure_parsed();
  replace_part(user_info_, user_info, built_);
  return *this;
}

Url& Url::host(const std::string& host, unsigned char ip_v) {
  HostValue value = classify_host(host, ip_v);
  ensure_parsed();
  // Both fields are compared because the same text can be of two kinds: "1::" is IPv6 with version
  // 6 but IPvFuture with version 7.
  if (value.host != host_ || value.ip_v != ip_v_) {
    host_ = std::move(value.host);
    ip_v_ = value.ip_v;
    built_ = false;
  }
  return *this;
}

Url& Url::port(const std::string& port) {
  if (!is_port_number(port)) refuse("Invalid port", port);
  ensure_parsed();
  // A default port is stored as empty. Empty input itself was refused above, so it can't be used
  // to remove a port.
  replace_part(port_, is_default_port(scheme_, port) ? std::string() : port, built_);
  return *this;
}

Url& Url::path(const std::string& path) {
  if (path.size() > kMaxUrlLength) refuse("Path is longer than 8000 characters", path);
  ensure_parsed();
  // The value is compared after normalising, so setting "a/./c" over "a/c" keeps the current text.
  // The length limit above applies to the path as given.
  replace_part(path_, normalize_path(path), built_);
  return *this;
}

Url& Url::fragment(const std::string& fragment) {
  if (fragment.size() > kMaxFragmentLength) {
    refuse("Fragment is longer than 256 characters", fragment);
  }
  ensure_parsed();
  replace_part(fragment_, fragment, built_);
  return *this;
}

// Composes into a local string and stores it last, so a build_error part way leaves the old text
// and the stale mark in place, and the next call tries again. It can run on a const value, and it
// passes on a parse_error from ensure_parsed.
void Url::build_url() const {
  ensure_parsed();
  std::string text;
  text.reserve(url_.size() + 16);
  if (!scheme_.empty()) text += scheme_ + ':';
  if (!host_.empty()) {
    text += "//";
    if (!user_info_.empty()) {
      append_encoded(text, user_info_, kUserInfoPlain);
      text += '@';
    }
    append_host(text, host_, ip_v_);
    if (!port_.empty() && !is_default_port(scheme_, port_)) text += ':' + port_;
    // Host "h" and path "a" would run together as "ha". The path setter accepts such a path,
    // because the host may still change before the text is needed.
    if (!path_.empty() && path_[0] != '/') {
      throw build_error("Path must start with '/' when host is not empty");
    }
  } else {
    if (!user_info_.empty()) throw build_error("User info defined, but host is empty");
    if (!port_.empty()) throw build_error("Port defined, but host is empty");
    // A relative "a:b" would read back as scheme "a". The check does not look at the scheme, so
    // "urn:a:b" is refused as well.
    if (first_segment_has_colon(path_)) {
      throw build_error("The first segment of the relative path can't contain ':'");
    }
  }
  append_encoded(text, path_, kPathPlain);
  if (!query_.empty()) append_query(text, query_);
  if (!fragment_.empty()) {
    text += '#';
    append_encoded(text, fragment_, kQueryPlain);
  }
  url_ = std::move(text);
  built_ = true;
}

std::ostream& Url::output(std::ostream& out) const {
  // Fetching the text before the first write means that an error in composing it leaves the stream
  // untouched.
  const std::string& text = url();
  out << "Url:{url(" << text << ")";
  if (!scheme_.empty()) out << " scheme(" << scheme_ << ")";
  if (!user_info_.empty()) out << " user_info(" << user_info_ << ")";
  // The test is on the version and not on the host, so an authority with an empty host still
  // prints "host()". The cast to int makes the stream print a number, as an 8-bit integer would
  // come out as a character.
  if (ip_v_ != -1) out << " host(" << host_ << ") IPv(" << static_cast<int>(ip_v_) << ")";
  if (!port_.empty()) out << " port(" << port_ << ")";
  if (!path_.empty()) out << " path(" << path_ << ")";
  if (!query_.empty()) {
    out << " query(";
    for (std::size_t i = 0; i < query_.size(); ++i) {
      if (i > 0) out << ' ';
      out << "<key(" << query_[i].key << ") val(" << query_[i].val << ")>";
    }
    out << ")";
  }
  if (!fragment_.empty()) out << "fragment(" << fragment_ << ") ";
  return out << "}";
}

// The text is taken over only where it is current for the parts taken over;
// otherwise the old text stays, marked stale, and is composed anew on demand.
Url& Url::assign(const Url& other) {
  if (this == &other) return *this;
  // An unparsed source has only its text to give. The copied parsed_ flag then has the target's
  // own parts read anew from that text.
  if (other.parsed_) {
    scheme_ = other.scheme_;
    user_info_ = other.user_info_;
    host_ = other.host_;
    port_ = other.port_;
    path_ = other.path_;
    query_ = other.query_;
    fragment_ = other.fragment_;
    ip_v_ = other.ip_v_;
  }
  if (!other.parsed_ || other.built_) url_ = other.url_;
  parsed_ = other.parsed_;
  built_ = other.built_;
  return *this;
}

Url& Url::assign(Url&& other) noexcept {
  // Moving a string onto itself may leave it with any content, so self-assignment has to stop
  // here.
  if (this == &other) return *this;
  if (other.parsed_) {
    scheme_ = std::move(other.scheme_);
    user_info_ = std::move(other.user_info_);
    host_ = std::move(other.host_);
    port_ = std::move(other.port_);
    path_ = std::move(other.path_);
    query_ = std::move(other.query_);
    fragment_ = std::move(other.fragment_);
    ip_v_ = other.ip_v_;
  }
  if (!other.parsed_ || other.built_) url_ = std::move(other.url_);
  parsed_ = other.parsed_;
  built_ = other.built_;
  return *this;
}

Url& Url::clear() {
  reset();
  return *this;
}

void Url::reset() const {
  scheme_.clear();
  user_info_.clear();
  host_.clear();
  port_.clear();
  path_.clear();
  query_.clear();
  fragment_.clear();
  url_.clear();
  ip_v_ = -1;
  // Empty parts match the empty text, so both flags are set. Later setters then have nothing to
  // parse, which makes a value usable again after its text failed to parse.
  parsed_ = true;
  built_ = true;
}
