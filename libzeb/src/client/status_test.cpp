/*
 * Compares status_to_str with a table that pairs literal numbers with their texts. Because the
 * numbers are written out, renumbering a constant fails the test as surely as changing a text.
 */
#include <zeb/zeb.h>

#include <gtest/gtest.h>

namespace {

TEST(StatusText, EveryCodeHasItsText) {
  // The last four rows exercise the default: 0, -19 just past the lowest known code, and 1001 and
  // -1001, which are registry results.
  const struct {
    int code;
    const char* text;
  } codes[] = {
      {200, "Success"},
      {400, "Bad request"},
      {401, "Unauthorized"},
      {404, "Reference not found on remote"},
      {413, "Payload too large"},
      {501, "Not implemented"},
      {-1, "Node reference not found in registry"},
      {-2, "Transport not found"},
      {-3, "Unsupported method for transport"},
      {-4, "Connection failed"},
      {-5, "Remote error"},
      {-6, "Unable to deliver"},
      {-7, "Can't subscribe"},
      {-8, "Duplicate subscription"},
      {-9, "Invalid option"},
      {-10, "Connection error"},
      {-11, "Internal error"},
      {-12, "Timed out"},
      {-13, "General transport error"},
      {-14, "Memory allocation error"},
      {-15, "Null client handle"},
      {-16, "Null registry handle"},
      {-17, "Encountered registry error"},
      {-18, "Invalid Response"},
      {0, "Unknown status code"},
      {-19, "Unknown status code"},
      {1001, "Unknown status code"},
      {-1001, "Unknown status code"},
  };
  // The code is streamed so that a failure names its row.
  for (const auto& c : codes) EXPECT_STREQ(zeb::status_to_str(c.code), c.text) << c.code;
}

}  // namespace
