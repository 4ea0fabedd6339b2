/*
 * Tests the setters of Url, the composing of its text, printing, assignment, clearing and the free
 * function split. Parsing is put off until a part or the text is needed, so many cases build a Url
 * from text, change or read it, and compare the composed result. Tables hold the input beside the
 * expected outcome, and SCOPED_TRACE names the failing row. Errors are compared by their full
 * message, which ties these tests to the exact wording in the library.
 */
#include <zeb/url.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The message of the error `change` raises on `url`, or "" when it succeeds.
template <typename Error>
std::string error_of(const std::function<void()>& change) {
  // Only the named error type is caught. Another exception escapes and fails the test, so a
  // parse_error can't pass for a build_error.
  try {
    change();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

std::string build_error_of(const std::string& text) {
  Url url(text);
  // The constructor does not parse, so both parsing and composing happen inside the checked call.
  return error_of<Url::build_error>([&] { url.build_url(); });
}

std::string printed(const Url& url) {
  std::ostringstream out;
  url.output(out);
  return out.str();
}

TEST(UrlSetters, SchemeLowerCasesAndDropsTheDefaultPort) {
  Url url("tlts://h:80/a");
  // Port 80 is ordinary under "tlts" but the default under "http", so this change clears the
  // stored port. The switch back to "tlts" below shows that it stays gone.
  url.scheme("HTTP");
  EXPECT_EQ(url.scheme(), "http");
  EXPECT_EQ(url.port(), "");
  EXPECT_EQ(url.url(), "http://h/a");
  url.scheme("tlts");
  EXPECT_EQ(url.port(), "");
  EXPECT_EQ(url.url(), "tlts://h/a");

  Url secure("tltss://h:443");
  secure.scheme("https");
  EXPECT_EQ(secure.port(), "");
  Url other("tlts://h:443");
  // 443 is the default of "https" alone, so under "http" it is kept.
  other.scheme("http");
  EXPECT_EQ(other.port(), "443");
}

TEST(UrlSetters, SchemeEqualToTheCurrentOneChangesNothing) {
  // The default-port rule runs only when the scheme changes.
  Url url("http://h:80/a");
  // Lower-casing gives the scheme already stored, and the setter returns before it looks at the
  // port.
  url.scheme("HTTP");
  EXPECT_EQ(url.port(), "80");
}

TEST(UrlSetters, TimeSeriesSchemeRewrite) {
  Url url("TLTSS://Ingest.Example:8443/v1/stream?zone=a");
  // 8443 is not a default port, so it survives. The lower-case host comes from parsing the old
  // text, not from the scheme setter.
  url.scheme("wss");
  EXPECT_EQ(url.url(), "wss://ingest.example:8443/v1/stream?zone=a");
}

TEST(UrlSetters, PortTable) {
  struct Case {
    std::string url;
    std::string port;
    std::string stored;
  };
  // An empty `stored` means the port is the scheme's default. Port 0 and the upper bound 65535 are
  // both accepted.
  const std::vector<Case> accepted = {
      {"https://h", "443", ""}, {"https://h", "80", "80"},   {"http://h", "80", ""},
      {"x://h", "0", "0"},      {"x://h", "65535", "65535"},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.url + " " + c.port);
    Url url(c.url);
    url.port(c.port);
    EXPECT_EQ(url.port(), c.stored);
  }
  // The refused values cover one above the maximum, leading zeros, empty text, stray characters,
  // and 2^32, which would wrap to 0 in 32 bits. Declaring the loop variable as std::string
  // converts the literals, so the expected message can be joined with '+'.
  for (const std::string port : {"65536", "007", "", "00", "1a", " 1", "4294967296"}) {
    SCOPED_TRACE(port);
    Url url("x://h:1");
    EXPECT_EQ(error_of<Url::parse_error>([&] { url.port(port); }), "Invalid port '" + port + "'");
    // A refused port must leave the earlier one in place.
    EXPECT_EQ(url.port(), "1");
  }
}

TEST(UrlSetters, HostTable) {
  struct Case {
    std::string host;
    unsigned char ip_v;
    std::string stored;
    int stored_ip_v;
    std::string composed;
  };
  // The given version matters only when it is not 0, 4 or 6, so "a" with 6 is stored as a name and
  // an address given with 4 as IPv6. In "1:2:3:4:5:6:7::" the gap stands for one group, and a
  // single zero is written as "0". Versions 26 and 127 appear in hexadecimal as 1a and 7f. An
  // empty host removes the whole authority, leaving "x:".
  const std::vector<Case> cases = {
      {"x1", 0, "x1", 0, "x://x1"},
      {"Ab-C", 0, "ab-c", 0, "x://ab-c"},
      {"a", 6, "a", 0, "x://a"},
      {"10.0.0.255", 0, "10.0.0.255", 4, "x://10.0.0.255"},
      {"0.0.0.0", 6, "0.0.0.0", 4, "x://0.0.0.0"},
      {"2001:DB8::1", 0, "2001:db8::1", 6, "x://[2001:db8::1]"},
      {"::ffff:1.2.3.4", 4, "::ffff:1.2.3.4", 6, "x://[::ffff:1.2.3.4]"},
      {"1::", 6, "1::", 6, "x://[1::]"},
      {"1:2:3:4:5:6:7::", 0, "1:2:3:4:5:6:7:0", 6, "x://[1:2:3:4:5:6:7:0]"},
      // Six full groups and a dotted tail take 45 characters.
      {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", 6,
       "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", 6,
       "x://[ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255]"},
      {"AB:c.1", 7, "AB:c.1", 7, "x://[v7.AB:c.1]"},
      {"ab", 26, "ab", 26, "x://[v1a.ab]"},
      {"ab", 127, "ab", 127, "x://[v7f.ab]"},
      {"", 0, "", -1, "x:"},
      {"", 200, "", -1, "x:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + std::to_string(c.ip_v));
    // Each row starts from another host, so a setter that did nothing would be noticed.
    Url url("x://old");
    url.host(c.host, c.ip_v);
    EXPECT_EQ(url.host(), c.stored);
    EXPECT_EQ(url.ip_v(), c.stored_ip_v);
    EXPECT_EQ(url.url(), c.composed);
  }
}

TEST(UrlSetters, HostErrorTable) {
  struct Case {
    std::string host;
    unsigned char ip_v;
    std::string error;
  };
  // One character over the limit. The letter 'a' is also a hexadecimal digit, so the expected
  // message shows that length is checked before the kind of host.
  const std::string long_name(254, 'a');
  const std::vector<Case> cases = {
      {long_name, 0, "Host is longer than 253 characters"},
      {"10.0.0.256", 0, "Invalid IPv4 address"},
      {"10.0.0.01", 0, "Invalid IPv4 address"},
      {"1.2.3.4.5", 0, "Invalid IPv4 address"},
      {"1..2.3.4", 0, "Invalid IPv4 address"},
      {"1.2.3", 0, "Invalid IPv6 address"},
      {"cafe", 0, "Invalid IPv6 address"},
      {"1:2:3:4:5:6:7:8:9", 6, "Invalid IPv6 address"},
      {"1:2:3:4:5:6:7:8::", 6, "Invalid IPv6 address"},
      {"1::2::3", 6, "Invalid IPv6 address"},
      {"12345::", 6, "Invalid IPv6 address"},
      {":1::", 6, "Invalid IPv6 address"},
      {"1::2:", 6, "Invalid IPv6 address"},
      {"1:2:3", 6, "Invalid IPv6 address"},
      {"::1.2.3.04", 6, "Invalid IPv6 address"},
      {"::256.1.1.1", 6, "Invalid IPv6 address"},
      {"1:2:3:4:5:1.2.3.4", 6, "Invalid IPv6 address"},
      {"1.2.3.4::", 6, "Invalid IPv6 address"},
      {"a", 7, "Invalid IPvFuture address"},
      {"a-b", 7, "Invalid IPvFuture address"},
      // The version must fit the signed 8-bit field.
      {"ab", 128, "Invalid IPvFuture address"},
      {"ab", 255, "Invalid IPvFuture address"},
      {"a_b!", 0, ""},
      {"a b", 0, "Invalid host"},
      {"a%20b", 0, "Invalid host"},
      {"g:b", 4, "Invalid host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + std::to_string(c.ip_v));
    Url url("x://old:1");
    const std::string error = error_of<Url::parse_error>([&] { url.host(c.host, c.ip_v); });
    EXPECT_EQ(error, c.error.empty() ? "" : c.error + " '" + c.host + "'");
    if (!c.error.empty()) {
      // The host is classified before anything is stored, so a refusal keeps both the old name and
      // its version.
      EXPECT_EQ(url.host(), "old");
      EXPECT_EQ(url.ip_v(), 0);
    }
  }
}

TEST(UrlSetters, PathIsNormalisedButNeitherCheckedNorDecoded) {
  Url url("x://h");
  url.path("a/./b/../c");
  EXPECT_EQ(url.path(), "a/c");
  // The setter takes a path without a leading slash, and the conflict with the host shows only
  // when the text is composed.
  EXPECT_EQ(error_of<Url::build_error>([&] { url.build_url(); }),
            "Path must start with '/' when host is not empty");
  // The setter takes '%' as a plain character, not as the start of an escape, so it is stored as
  // given and composed as "%25".
  url.path("/a b%");
  EXPECT_EQ(url.path(), "/a b%");
  EXPECT_EQ(url.url(), "x://h/a%20b%25");
}

TEST(UrlSetters, LengthLimitTable) {
  Url url("x://h/p#f");
  // The slash and 7999 letters make exactly 8000, the longest path accepted.
  EXPECT_NO_THROW(url.path("/" + std::string(7999, 'p')));
  EXPECT_NO_THROW(url.user_info(std::string(256, 'u')));
  EXPECT_NO_THROW(url.fragment(std::string(256, 'f')));
  // The letter 'h' is not a hexadecimal digit, so this is a name. The same length of 'a' would be
  // tried as an IPv6 address and refused.
  EXPECT_NO_THROW(url.host(std::string(253, 'h')));
  // The copy keeps the state with all four parts at their limits. The refused calls below must
  // leave the original composing the same text.
  const Url before = url;

  const std::string path(8001, 'p');
  const std::string user_info(257, 'u');
  const std::string fragment(257, 'f');
  EXPECT_EQ(error_of<Url::parse_error>([&] { url.path(path); }),
            "Path is longer than 8000 characters '" + path + "'");
  EXPECT_EQ(error_of<Url::parse_error>([&] { url.user_info(user_info); }),
            "User info is longer than 256 characters '" + user_info + "'");
  EXPECT_EQ(error_of<Url::parse_error>([&] { url.fragment(fragment); }),
            "Fragment is longer than 256 characters '" + fragment + "'");
  EXPECT_EQ(url.url(), before.url());
}

TEST(UrlSetters, SchemeErrors) {
  Url url("x://h");
  // Covers an empty scheme, a first character that is not a letter, and characters not allowed
  // later on.
  for (const std::string scheme : {"", "1x", "a_b", "a:", "-"}) {
    SCOPED_TRACE(scheme);
    EXPECT_EQ(error_of<Url::parse_error>([&] { url.scheme(scheme); }),
              "Invalid scheme '" + scheme + "'");
  }
  EXPECT_EQ(url.scheme(), "x");
}

TEST(UrlSetters, UserInfoAndFragmentAreEncodedWhenComposed) {
  Url url("x://h/p");
  // Parts are stored raw and encoded on composing. The '@' must be escaped, since it would
  // otherwise end the user info early, while ':' stays plain. In the fragment '#' and '%' are
  // escaped but '/' and '?' are not.
  url.user_info("a b:c@").fragment("f g#%/?");
  EXPECT_EQ(url.url(), "x://a%20b:c%40@h/p#f%20g%23%25/?");
}

TEST(UrlSetters, SettersChainAndMarkTheTextStaleOnlyOnChange) {
  Url url("x://h/p");
  EXPECT_EQ(url.url(), "x://h/p");
  // Of these four calls only the first port() changes a part: "X" is lower-cased to the stored
  // scheme, and the host and the second port equal what is there.
  url.scheme("X").host("h").port("1").port("1");
  EXPECT_EQ(url.url(), "x://h:1/p");
}

TEST(UrlSetters, SetterOnAnUnparsableTextThrowsItsParseErrorAndChangesNothing) {
  // Constructing from bad text succeeds. The error comes from the first setter, which has to parse
  // the old text before it can change one part.
  Url url("x://h:99999/p");
  EXPECT_EQ(error_of<Url::parse_error>([&] { url.path("/q"); }),
            "Port '99999' in 'x://h:99999/p' is invalid");
  // The failed parse is not taken as done, so each later setter meets the same error.
  EXPECT_THROW(url.scheme("y"), Url::parse_error);
  EXPECT_THROW(url.host("h"), Url::parse_error);
  // Clearing discards the bad text and counts as parsed, so the setters work again.
  url.clear();
  url.scheme("y").host("h").port("2").path("/q").user_info("u").fragment("f");
  EXPECT_EQ(url.url(), "y://u@h:2/q#f");
}

TEST(UrlBuild, QueryEncodingTable) {
  // '=' is escaped in a key but plain in a value, while '&', ';' and '+' from escapes are escaped
  // again in both. A raw '+' and "%2B" each come back as written. ';' separates entries on input
  // but is written as '&', and an empty query loses its '?'.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x:?a+b=x=y&c", "x:?a+b=x=y&c"},
      {"x:?k%26%3D%3B%2B", "x:?k%26%3D%3B%2B"},
      {"x:?v=%26%3B%2B=", "x:?v=%26%3B%2B="},
      {"x:?a=;b=", "x:?a&b"},
      {"x:?a/b?c:d@e!=%25%23%C3%A9", "x:?a/b?c:d@e!=%25%23%C3%A9"},
      {"x:?", "x:"},
  };
  for (const auto& [text, composed] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Url(text).url(), composed);
  }
}

TEST(UrlBuild, CompositionTable) {
  // Port 80 disappears under "http" but stays under "https" and "ws". "%7E" is composed as a plain
  // '~', whereas the space stays escaped. The colon in "a/b:c" comes after a slash, so the path
  // can't be mistaken for a scheme.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"MQTT-TCP://User@Broker:1883/A/./B", "mqtt-tcp://User@broker:1883/A/B"},
      {"http://h:80/p", "http://h/p"},
      {"https://h:443", "https://h"},
      {"https://h:80", "https://h:80"},
      {"ws://[2001:DB8:0:0:0:0:0:1]:80/", "ws://[2001:db8::1]:80/"},
      {"ws://[vA.abc]", "ws://[va.abc]"},
      {"tcp://10.0.0.1", "tcp://10.0.0.1"},
      {"x:///p", "x:/p"},
      {"//h", "//h"},
      {"x:/%7Ea%20", "x:/~a%20"},
      {"x:#a%23b", "x:#a%23b"},
      {"a/b:c", "a/b:c"},
  };
  for (const auto& [text, composed] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Url(text).url(), composed);
  }
}

TEST(UrlBuild, BuildErrorTable) {
  // These texts parse but can't be composed. "./a:b" fails because normalising removes the "./"
  // and leaves "a:b". "x:?a&" has an empty entry after the separator. In "x:/a:b" the leading
  // slash makes the colon harmless, hence no error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x://u@", "User info defined, but host is empty"},
      {"x://:80", "Port defined, but host is empty"},
      {"urn:a:b", "The first segment of the relative path can't contain ':'"},
      {"./a:b", "The first segment of the relative path can't contain ':'"},
      {"x:?=v", "First query entry has no key"},
      {"x:?a&&b", "A query entry has no key"},
      {"x:?a&", "A query entry has no key"},
      {"x:/a:b", ""},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(build_error_of(text), error);
  }
}

TEST(UrlBuild, FailedBuildKeepsFailingUntilAPartChanges) {
  Url url("x://:80/p");
  EXPECT_THROW(url.url(), Url::build_error);
  // The second call fails as the first did, because a failed build leaves the text marked stale.
  // It also shows that callers may catch the error as std::runtime_error.
  EXPECT_THROW(url.url(), std::runtime_error);
  // Adding a host gives the port something to belong to, so the same value now composes.
  url.host("h");
  EXPECT_EQ(url.url(), "x://h:80/p");
}

TEST(UrlOutput, PrintsTheTextAndTheNonEmptyParts) {
  EXPECT_EQ(printed(Url("x:p")), "Url:{url(x:p) scheme(x) path(p)}");
  EXPECT_EQ(printed(Url("HTTP://u:p@H:8080/a%20b?k=v&e#F%20x")),
            "Url:{url(http://u:p@h:8080/a%20b?k=v&e#F%20x) scheme(http) user_info(u:p) host(h) "
            "IPv(0) port(8080) path(/a b) query(<key(k) val(v)> <key(e) val()>)fragment(F x) }");
  // The authority is present but empty: it is missing from the composed text, yet the host is
  // printed with version 0. Empty text has version -1 and prints no host.
  EXPECT_EQ(printed(Url("x:///")), "Url:{url(x:/) scheme(x) host() IPv(0) path(/)}");
  EXPECT_EQ(printed(Url("ws://[::1]")), "Url:{url(ws://[::1]) scheme(ws) host(::1) IPv(6)}");
  EXPECT_EQ(printed(Url("")), "Url:{url()}");
}

TEST(UrlAssign, CopyTakesTheTextOnlyWhenItIsCurrent) {
  Url changed("x://h/p");
  changed.path("/q");  // parsed, text stale
  Url target("y://old");
  target.assign(changed);
  EXPECT_EQ(target.path(), "/q");
  EXPECT_EQ(target.url(), "x://h/q");

  const Url unparsed("X://H");
  target.assign(unparsed);
  EXPECT_EQ(target.host(), "h");

  Url built("x://h/r");
  built.url();
  target = built;
  EXPECT_EQ(target.url(), "x://h/r");
  // Assigning a value to itself must keep both text and parts.
  target.assign(target);
  EXPECT_EQ(target.url(), "x://h/r");
}

TEST(UrlAssign, MoveTakesPartsAndFlags) {
  Url source("x://h/p");
  // Leaves the source parsed with a stale text, so the move has to carry the parts and the stale
  // mark for the new port to appear.
  source.port("9");
  Url target("y:");
  target.assign(std::move(source));
  EXPECT_EQ(target.url(), "x://h:9/p");
  Url moved_again(std::move(target));
  EXPECT_EQ(moved_again.port(), "9");
}

TEST(UrlClear, GivesAnEmptyParsedAndCurrentValue) {
  Url url("x://u@h:1/p?q#f");
  url.clear();
  EXPECT_EQ(url.url(), "");
  EXPECT_EQ(url.ip_v(), -1);
  EXPECT_EQ(url.host(), "");
  EXPECT_TRUE(url.query().empty());
  // This text has not been parsed when it is cleared. Without clear(), reading the port would
  // raise a parse error.
  Url broken("x://h:99999");
  broken.clear();
  EXPECT_EQ(broken.port(), "");
}

TEST(Split, DropsEmptyPiecesTable) {
  using Pieces = std::vector<std::string>;
  // Leading, trailing and doubled separators add no empty pieces, so empty text and ":::" both
  // give an empty list. The slashes in "/x/y:" stay, because only the given character separates.
  const std::vector<std::pair<std::string, Pieces>> cases = {
      {":a::b:", {"a", "b"}}, {"", {}}, {":::", {}}, {"a", {"a"}}, {"a:b", {"a", "b"}},
      {"/x/y:", {"/x/y"}},
  };
  for (const auto& [text, pieces] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(zeb::split(text, ':'), pieces);
  }
}

}  // namespace
