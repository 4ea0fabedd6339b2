#include <zeb/redaction.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

TEST(RedactText, ReplacesUserInformationOfEveryAddress) {
  struct Case {
    const char* text;
    const char* redacted;
  };
  const Case cases[] = {
      {"mqtt-tcp://broker:1883", "mqtt-tcp://broker:1883"},
      {"mqtt-tcp://user:pw@broker:1883/a", "mqtt-tcp://***@broker:1883/a"},
      {"mqtt-tcp://@broker", "mqtt-tcp://***@broker"},
      {"x://a@b@host", "x://***@host"},
      // Malformed: the last "@" before the address ends still closes it.
      {"x://user:pa/ss@host", "x://***@host"},
      {"Missing ] in 'mqtt-tcp://u:p@[::1'", "Missing ] in 'mqtt-tcp://***@[::1'"},
      {R"({"a":"x://u:p@h","b":"y://k@l"})", R"({"a":"x://***@h","b":"y://***@l"})"},
      {"no address here", "no address here"},
      {"://@", "://***@"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(zeb::redact_text(c.text), c.redacted) << c.text;
}

// A line holding JSON text, whole or cut off, shows no header value.
TEST(RedactText, MasksTheValuesOfHeadersMembers) {
  struct Case {
    const char* text;
    const char* redacted;
  };
  const Case cases[] = {
      {R"(in: {"headers":{"X-Key":"hdr-secret-42","B":"x}y"},"timeout":30})",
       R"(in: {"headers":{"B":"***","X-Key":"***"},"timeout":30})"},
      {R"({"headers" : { "X-Key" : "a\"b" } , "proxy_url":"http://bob:pw@p"})",
       R"({"headers" : {"X-Key":"***"} , "proxy_url":"http://***@p"})"},
      {R"({"headers":"Bearer abc","n":1})", R"({"headers":"***","n":1})"},
      {R"({"headers":["Authorization: Bearer abc"]})", R"({"headers":["***"]})"},
      {R"({"headers":5})", R"({"headers":5})"},
      // Cut off, or written inside a JSON string: masked to the end.
      {R"(x {"headers":{"X-Key":"hdr-sec)", R"(x {"headers":***)"},
      {R"("{\"headers\":{\"X-Key\":\"hdr-secret\"}}")", R"("{\"headers\":***)"},
      {R"("{\"headers\":\"hdr-secret\",\"n\":1}")", R"("{\"headers\":\"***\",\"n\":1}")"},
      // Only the member name counts, not the word.
      {"the headers: X-Key hdr", "the headers: X-Key hdr"},
      {R"({"my_headers":{"a":"b"}})", R"({"my_headers":{"a":"b"}})"},
      {R"({"headers":)", R"({"headers":)"},
  };
  for (const Case& c : cases) EXPECT_EQ(zeb::redact_text(c.text), c.redacted) << c.text;
}

TEST(RedactText, DeeplyNestedHeadersAreMaskedWithoutReadingThem) {
  const std::string text =
      R"({"headers":)" + std::string(100000, '[') + "\"s\"" + std::string(100000, ']') + "}";
  EXPECT_EQ(zeb::redact_text(text), R"({"headers":***)");
}

TEST(RedactJson, MasksHeadersAndAddressUserInformation) {
  const auto value = nlohmann::json::parse(
      R"({"headers":{"Authorization":"Bearer x","n":1,"deep":{"k":["v"]}},)"
      R"("proxy_url":"http://u:p@proxy:3128","list":["ws://a:b@h"],"qos":1,"flag":true})");
  EXPECT_EQ(
      zeb::redact_json(value),
      nlohmann::json::parse(
          R"({"headers":{"Authorization":"***","n":"***","deep":{"k":["***"]}},)"
          R"("proxy_url":"http://***@proxy:3128","list":["ws://***@h"],"qos":1,"flag":true})"));
  EXPECT_EQ(zeb::redact_json(nlohmann::json::parse(R"({"headers":"Bearer x"})")),
            nlohmann::json::parse(R"({"headers":"***"})"));
}

TEST(RedactExceptionMessage, DropsTheQuotedInput) {
  std::string message;
  try {
    const auto parsed = nlohmann::json::parse(R"({"headers":{"Authorization":"Bearer secret)"
                                              "\x01\"}}");
    message = parsed.dump();
  } catch (const nlohmann::json::parse_error& e) {
    message = e.what();
  }
  ASSERT_NE(message.find("secret"), std::string::npos);
  const std::string redacted = zeb::redact_exception_message(message);
  EXPECT_EQ(redacted.find("secret"), std::string::npos);
  EXPECT_NE(redacted.find("last read: '***'"), std::string::npos);
}

}  // namespace
