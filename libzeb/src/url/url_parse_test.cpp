/*
 * Checks URL parsing through the public Url interface, mostly with tables of input texts and
 * expected parts. Accepting tests build a Url and read its getters, which parse on demand;
 * refusing tests go through a helper that calls parse_url directly and hands back the message.
 * Whole messages are compared, so their wording is pinned along with the order of the checks. Each
 * test builds its own values, and SCOPED_TRACE names the failing row in the looped tables.
 */
#include <zeb/url.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// The message of the parse error `text` raises, or "" when it parses.
std::string parse_error_of(const std::string& text) {
  try {
    Url(text).parse_url();
  } catch (const Url::parse_error& e) {
    return e.what();
  }
  return "";
}

// Flattens the entries into standard pairs, which compare with == and print in failure output.
// Order, duplicates and empty entries are kept, so the tables check those too.
Entries entries_of(const Url& url) {
  Entries entries;
  for (const Url::KeyVal& entry : url.query()) entries.emplace_back(entry.key, entry.val);
  return entries;
}

// Builds the message for errors that name just the component. Path, query, port and fragment
// errors also quote the offending part, so their tests assemble the text themselves.
std::string invalid(const std::string& what, const std::string& url) {
  return what + " in '" + url + "' is invalid";
}

TEST(UrlConstruction, HoldsTheTextUnparsedUntilAGetterAsks) {
  // The value is const, so this also shows that getters can trigger the parse on a const object.
  const Url url("MQTT-TCP://H:1883");
  EXPECT_EQ(url.scheme(), "mqtt-tcp");
  EXPECT_EQ(url.host(), "h");
  // The text getter composes the text from the parsed parts.
  EXPECT_EQ(url.url(), "mqtt-tcp://h:1883");
}

TEST(UrlConstruction, EmptyTextIsTheClearedValue) {
  const Url url("");
  EXPECT_EQ(url.ip_v(), -1);
  EXPECT_EQ(url.scheme(), "");
  EXPECT_EQ(url.path(), "");
  EXPECT_EQ(url.url(), "");
}

// The rows vary which of ":", "/", "?" and "#" comes first. "name:1883" is a scheme and a path,
// not a host and a port, because no "//" follows the colon. In "/p:q" the slash comes first, so
// the colon stays in the path.
TEST(UrlParse, SchemeTable) {
  struct Case {
    std::string text;
    std::string scheme;
    std::string path;
    int ip_v;
  };
  const std::vector<Case> cases = {
      {"mqtt-tcp://h:1883", "mqtt-tcp", "", 0},
      {"MQTT-TCP://Ab.Cd:1883/A", "mqtt-tcp", "/A", 0},
      {"a1+b-c.d:", "a1+b-c.d", "", -1},
      {"name:1883", "name", "1883", -1},
      {"urn:a:b", "urn", "a:b", -1},
      {"abc?x:y", "", "abc", -1},
      {"/p:q", "", "/p:q", -1},
      {"#f:x", "", "", -1},
      {"plain", "", "plain", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Url url(c.text);
    EXPECT_EQ(url.scheme(), c.scheme);
    EXPECT_EQ(url.path(), c.path);
    EXPECT_EQ(url.ip_v(), c.ip_v);
  }
}

TEST(UrlParse, SchemeErrorTable) {
  // ":x" covers the empty scheme: the colon is at position 0, so the text before it has no first
  // letter to accept.
  for (const std::string text : {"1abc:x", ":x", "a_b://h", "-a:", "a b:c"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_error_of(text), invalid("Scheme", text));
  }
}

// Rows with "//" expect ip_v of at least 0 even when the host is empty, and rows without it expect
// -1. The runs of 254 and 255 ones sit on either side of the longest text taken as IPv4. "1.2.3"
// has five characters, too few for IPv4, so it counts as a name.
TEST(UrlParse, AuthorityTable) {
  struct Case {
    std::string text;
    std::string user_info;
    std::string host;
    int ip_v;
    std::string port;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"mqtt-tcp://h:1883", "", "h", 0, "1883", ""},
      {"x://User:Pw@Host.Example/p", "User:Pw", "host.example", 0, "", "/p"},
      {"x://@h", "", "h", 0, "", ""},
      {"x://u@", "u", "", 0, "", ""},
      {"x://u@:80", "u", "", 0, "80", ""},
      {"x://", "", "", 0, "", ""},
      {"x:///p", "", "", 0, "", "/p"},
      {"x://h?q", "", "h", 0, "", ""},
      {"x://h#f", "", "h", 0, "", ""},
      {"x:/p", "", "", -1, "", "/p"},
      {"x:p/q", "", "", -1, "", "p/q"},
      {"//h/p", "", "h", 0, "", "/p"},
      // Dotted digits of 7 characters or more are IPv4; octets are not checked.
      {"tcp://10.0.0.1", "", "10.0.0.1", 4, "", ""},
      {"tcp://999.1.1.1", "", "999.1.1.1", 4, "", ""},
      {"tcp://1.2.3", "", "1.2.3", 0, "", ""},
      {"tcp://1234567", "", "1234567", 4, "", ""},
      {"tcp://" + std::string(254, '1'), "", std::string(254, '1'), 4, "", ""},
      {"tcp://" + std::string(255, '1'), "", std::string(255, '1'), 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Url url(c.text);
    EXPECT_EQ(url.user_info(), c.user_info);
    EXPECT_EQ(url.host(), c.host);
    EXPECT_EQ(url.ip_v(), c.ip_v);
    EXPECT_EQ(url.port(), c.port);
    EXPECT_EQ(url.path(), c.path);
  }
}

TEST(UrlParse, AuthorityErrorTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x://a%20b@h", "User info"},  {"x://a@b@h", "Host address"}, {"x://u[@h", "User info"},
      {"x://h_%41", "Host address"}, {"x://h%41", "Host address"},  {"x://h~x!y", ""},
      {"x://a b", "Host address"},   {"x://h\x80", "Host address"}, {"x://h[1]", "Host address"},
  };
  for (const auto& [text, what] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_error_of(text), what.empty() ? "" : invalid(what, text));
  }
}

// The expected hosts pin the canonical form: lower case, no leading zeros, and the longest run of
// zero groups shortened. In "1:0:1:0:0:1:0:0" two runs of two tie and the first is shortened,
// giving "1:0:1::1:0:0". In "1:0:0:2:0:0:0:3" the later run of three wins, and the single zero in
// "1:0:2:3:4:5:6:7" stays.
TEST(UrlParse, IpLiteralTable) {
  struct Case {
    std::string text;
    std::string host;
    int ip_v;
    std::string port;
  };
  const std::vector<Case> cases = {
      {"ws://[2001:DB8:0:0:0:0:0:1]:80/", "2001:db8::1", 6, "80"},
      {"ws://[1:0:1:0:0:1:0:0]", "1:0:1::1:0:0", 6, ""},
      {"ws://[1:0:2:3:4:5:6:7]", "1:0:2:3:4:5:6:7", 6, ""},
      {"ws://[0:0:1:2:3:4:5:6]", "::1:2:3:4:5:6", 6, ""},
      {"ws://[1:0:0:2:0:0:0:3]", "1:0:0:2::3", 6, ""},
      {"ws://[::]", "::", 6, ""},
      {"ws://[::1]", "::1", 6, ""},
      {"ws://[1::]", "1::", 6, ""},
      {"ws://[0000:0000:0000:0000:0000:0000:0000:0000]", "::", 6, ""},
      {"ws://[00ab:0:0:0:0:0:0:0]", "ab::", 6, ""},
      {"ws://[::FFFF:10.0.0.1]", "::ffff:10.0.0.1", 6, ""},
      {"ws://[1:2:3:4:5:6:7.8.9.10]", "1:2:3:4:5:6:7.8.9.10", 6, ""},
      {"ws://[::999.1.1.1]", "::999.1.1.1", 6, ""},
      // Lenient forms a literal has always been allowed: missing groups are
      // zero at the end, and "::" may stand for no group at all.
      {"ws://[1:2:3]", "1:2:3::", 6, ""},
      {"ws://[:1]", "::1", 6, ""},
      {"ws://[1:2:3:4::5:6:7:8]", "1:2:3:4:5:6:7:8", 6, ""},
      // Text after "]" that does not start a port is ignored.
      {"ws://[::1]junk:80/p", "::1", 6, ""},
      {"ws://[vA.abc]", "abc", 10, ""},
      {"ws://[v1.Mixed:Case]:8", "Mixed:Case", 1, "8"},
      {"ws://[vf.]", "", 15, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Url url(c.text);
    EXPECT_EQ(url.host(), c.host);
    EXPECT_EQ(url.ip_v(), c.ip_v);
    EXPECT_EQ(url.port(), c.port);
  }
}

TEST(UrlParse, IpLiteralErrorTable) {
  // The literal between the brackets is 255 characters long: 252 zeros and then "::1".
  const std::string too_long = "ws://[" + std::string(252, '0') + "::1]";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ws://[]", "Host address"},
      {"ws://[1]", "Host address"},
      {"ws://[::g]", "Host address"},
      {"ws://[v1.a%20]", "Host address"},
      {"ws://[v1.a[b]", "Host address"},
      {"ws://[V1.a]", "Host address"},
      {"ws://[v1]", "Host address"},
      // IPvFuture versions that would read as another kind of host.
      {"ws://[v0.a]", "Host address"},
      {"ws://[v4.a]", "Host address"},
      {"ws://[v6.a]", "Host address"},
      // More than eight groups, several "::", over-long groups, misplaced IPv4.
      {"ws://[1:2:3:4:5:6:7:8:9]", "Host address"},
      {"ws://[1:2:3:4:5:6:7:8::9]", "Host address"},
      {"ws://[1::2::3]", "Host address"},
      {"ws://[:::]", "Host address"},
      {"ws://[12345::]", "Host address"},
      {"ws://[::123456]", "Host address"},
      {"ws://[1.2.3.4::1]", "Host address"},
      {"ws://[::1.2.3]", "Host address"},
      {"ws://[1:2:3:4:5:6:7:1.2.3.4]", "Host address"},
      {"ws://[::1.2.3.4.5.6.7.8.9]", "Host address"},
      {too_long, "Host address"},
  };
  for (const auto& [text, what] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_error_of(text), invalid(what, text));
  }
  EXPECT_EQ(parse_error_of("ws://[::1"), "Missing ] in 'ws://[::1'");
  // The authority ends at the first "/", so the closing bracket after it is never seen and the
  // literal counts as unclosed.
  EXPECT_EQ(parse_error_of("ws://[::1/]"), "Missing ] in 'ws://[::1/]'");
}

TEST(UrlParse, PortTable) {
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"mqtt-tcp://h:0", "0"}, {"mqtt-tcp://h:65535", "65535"}, {"mqtt-tcp://h:80/p", "80"},
      {"http://h:80", "80"},   {"ws://[::1]:1", "1"},
  };
  for (const auto& [text, port] : accepted) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Url(text).port(), port);
  }
  // The two longest numbers are 2^32 and 2^64 + 1. They would wrap to 0 and 1 in 32-bit and 64-bit
  // arithmetic, so they show that the bound is applied before overflow. "1:2" is refused as a
  // whole because the host ends at the first colon.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"mqtt-tcp://h:", ""},
      {"mqtt-tcp://h:65536", "65536"},
      {"mqtt-tcp://h:080", "080"},
      {"mqtt-tcp://h:00", "00"},
      {"mqtt-tcp://h:4294967296", "4294967296"},
      {"mqtt-tcp://h:18446744073709551617", "18446744073709551617"},
      {"mqtt-tcp://h:1x", "1x"},
      {"mqtt-tcp://h:-1", "-1"},
      {"mqtt-tcp://h:1:2", "1:2"},
      {"ws://[::1]:", ""},
      {"ws://[::1]:99999", "99999"},
  };
  for (const auto& [text, port] : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_error_of(text), "Port '" + port + "' in '" + text + "' is invalid");
  }
}

// The last segment decides the trailing slash: "/a/b/." keeps one and "/a/b/.." does not. Steps
// above the start are dropped, so "/../../a" gives "/a". The rows with "%2E" and "%2F" show that
// escapes are decoded before segments are formed.
TEST(UrlParse, PathNormalisationTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/./b/../c", "/a/c"},
      {"/a/b/", "/a/b/"},
      {"/a/b/.", "/a/b/"},
      {"/a/b/..", "/a"},
      {"a//b", "a/b"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {".", ""},
      {"..", ""},
      {"./a", "a"},
      {"a/..", ""},
      {"a/../", ""},
      {"/", "/"},
      {"/a/%2E%2E/b", "/b"},
      {"/a%2Fb", "/a/b"},
      {"/A%20b:@!$", "/A b:@!$"},
      {"/.a/..b/...", "/.a/..b/..."},
  };
  for (const auto& [text, path] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Url(text).path(), path);
  }
  EXPECT_EQ(Url("mqtt-tcp://h/a%2Fb").path(), "/a/b");
}

// The quoted part is the raw path as written, including its leading slash and without the query
// that follows.
TEST(UrlParse, PathErrorTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x://h/a b", "/a b"},     {"a b", "a b"}, {"x:a\"b", "a\"b"}, {"x://h/[", "/["},
      {"x://h/\x01?q", "/\x01"},
  };
  for (const auto& [text, path] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_error_of(text), "Path '" + path + "' in '" + text + "' is invalid");
  }
}

// A bare "?" gives no entries, while each separator adds one, even an empty one. In "%41%62=%2B+"
// the escaped plus stays a plus and the bare one becomes a space.
TEST(UrlParse, QueryTable) {
  const std::vector<std::pair<std::string, Entries>> cases = {
      {"mqtt-tcp://h/?a=1&b=x+y;c=%3D&&d",
       {{"a", "1"}, {"b", "x y"}, {"c", "="}, {"", ""}, {"d", ""}}},
      {"x:?k=v=w", {{"k", "v=w"}}},
      {"x:?", {}},
      {"x:?a&", {{"a", ""}, {"", ""}}},
      {"x:?&", {{"", ""}, {"", ""}}},
      {"x:?=v", {{"", "v"}}},
      {"x:?a/b?c:d@e", {{"a/b?c:d@e", ""}}},
      {"x:?%41%62=%2B+", {{"Ab", "+ "}}},
      {"x:?a=1#f=2", {{"a", "1"}}},
      {"abc?x:y", {{"x:y", ""}}},
  };
  for (const auto& [text, entries] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(entries_of(Url(text)), entries);
  }
}

// The third row has a good entry before the bad one, so it shows that checking goes on past the
// first separator.
TEST(UrlParse, QueryErrorTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x:?a b=1", "Query key 'a b'"},
      {"x:?a=1 2", "Query value '1 2'"},
      {"x:?ok&[=1", "Query key '['"},
      {"x:?a=[", "Query value '['"},
  };
  for (const auto& [text, what] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_error_of(text), what + " in '" + text + "' is invalid");
  }
}

// "?" and "/" are allowed inside a fragment, but a second "#" is not.
TEST(UrlParse, FragmentTable) {
  EXPECT_EQ(Url("mqtt-tcp://h/#frag?x").fragment(), "frag?x");
  EXPECT_EQ(Url("x:#a%20b/c:@").fragment(), "a b/c:@");
  EXPECT_EQ(Url("x:#").fragment(), "");
  EXPECT_EQ(parse_error_of("x:#a b"), "Fragment 'a b' in 'x:#a b' is invalid");
  EXPECT_EQ(parse_error_of("x:#a#b"), "Fragment 'a#b' in 'x:#a#b' is invalid");
}

// These messages do not quote the URL, since the decoder sees just the component it was given. The
// rows cover a missing digit, a digit that is not hex and an escape cut off by the end of the
// text, in path, query and fragment.
TEST(UrlParse, PercentEncodingTable) {
  for (const std::string text :
       {"mqtt-tcp://h/%zz", "x:/%", "x:/a%4", "x:/%4g", "x:?a=%", "x:?%G0", "x:#%"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_error_of(text), "Invalid percent encoding");
  }
  // Decoding works byte by byte, so three escapes become the three bytes of one UTF-8 character.
  EXPECT_EQ(Url("x:/%e2%82%AC").path(), "/\xe2\x82\xac");
  // The length is given because a string built from the literal alone would stop at the zero byte.
  EXPECT_EQ(Url("x:/%00").path(), std::string("/\0", 2));
}

TEST(UrlParse, LengthLimitIs8000Characters) {
  const std::string prefix = "x://h/";
  const std::string longest = prefix + std::string(8000 - prefix.size(), 'a');
  // The slash that ends the prefix belongs to the path, hence the extra one: 7994 letters and a
  // slash make 7995.
  EXPECT_EQ(Url(longest).path().size(), 8000 - prefix.size() + 1);
  EXPECT_EQ(parse_error_of(longest + "a"), "URI is longer than 8000 characters");
}

TEST(UrlParse, ErrorsAreChecksInTextOrderBeforeDecoding) {
  // The path's bad escape is decoded last, after the query was checked.
  EXPECT_EQ(parse_error_of("x:/%zz?a b"), "Query key 'a b' in 'x:/%zz?a b' is invalid");
  // The path also holds a forbidden space, but the authority is read first, so the port is the
  // error reported.
  EXPECT_EQ(parse_error_of("x://h:99999/a b"), "Port '99999' in 'x://h:99999/a b' is invalid");
}

TEST(UrlParse, FailedParseLeavesTheValueAndFailsAgain) {
  // Every getter has to throw, not just the first: a failed parse must not mark the value as
  // parsed, or later getters would return empty parts.
  Url url("x://h:99999");
  EXPECT_THROW(url.host(), Url::parse_error);
  EXPECT_THROW(url.port(), Url::parse_error);
  // A parse error is also an invalid_argument for callers that catch that.
  EXPECT_THROW(url.scheme(), std::invalid_argument);
}

}  // namespace
