/*
 * Checks the matching of one topic against one filter with a table, then the choice TopicRouter
 * makes between its keys. Each router test fills its own router through set() and reads it back
 * through route(), so no state passes between tests. A null route means that no key applies and
 * the message is dropped.
 */
#include "topic_router.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// An empty level still counts as a level, so "s/+" matches "s/" and "+/x" matches "/x". "a/b+" is
// malformed and fails even against the identical topic.
TEST(TopicFilterTest, MatchesAsMqttDoes) {
  const struct {
    const char* filter;
    const char* topic;
    bool matches;
  } cases[] = {
      {"s/#", "s", true},         {"s/#", "s/a/b", true},    {"s/+", "s/a/b", false},
      {"s/+", "s/a", true},       {"s/+", "s/", true},       {"+/x", "/x", true},
      {"#", "a/b", true},         {"#", "$SYS/x", false},    {"+/x", "$SYS/x", false},
      {"$SYS/#", "$SYS/x", true}, {"a/#/b", "a/x/b", false}, {"a/b+", "a/b+", false},
      {"a/+/c", "a/b/c", true},   {"a/+/c", "a/b/d", false}, {"a/b", "a/b", true},
      {"a/b", "a/b/c", false},    {"a/b/c", "a/b", false},   {"", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ostrane::topic_matches_filter(c.filter, c.topic), c.matches)
        << c.filter << " vs " << c.topic;
  }
}

// '#' sorts before '+', so "plant/#" takes "plant/pump/temp" although "plant/+/temp" is narrower.
TEST(TopicRouterTest, ExactKeyWinsThenFirstFilterInKeyOrder) {
  ostrane::TopicRouter router;
  router.set("plant/#", "all");
  router.set("plant/+/temp", "temps");
  router.set("plant/boiler/temp", "boiler");
  router.set("other", "misc");

  const struct {
    const char* topic;
    const char* routed;  // null: dropped
  } cases[] = {
      {"plant/boiler/temp", "boiler"},  // exact
      {"plant/pump/temp", "all"},       // "plant/#" sorts before "plant/+/temp"
      {"plant", "all"},
      {"other", "misc"},
      {"other/x", nullptr},
      {"elsewhere", nullptr},
  };
  for (const auto& c : cases) {
    const std::string* routed = router.route(c.topic);
    if (c.routed == nullptr) {
      EXPECT_EQ(routed, nullptr) << c.topic;
    } else {
      // Stops the test here on null, since the next line dereferences the pointer.
      ASSERT_NE(routed, nullptr) << c.topic;
      EXPECT_EQ(*routed, c.routed) << c.topic;
    }
  }
}

// Four calls leave two keys, and the replaced filter must show through route() too.
TEST(TopicRouterTest, LaterEntryForTheSameKeyWins) {
  ostrane::TopicRouter router;
  router.set("a", "first");
  router.set("a/+", "filter-first");
  router.set("a", "second");
  router.set("a/+", "filter-second");
  EXPECT_EQ(*router.route("a"), "second");
  EXPECT_EQ(*router.route("a/x"), "filter-second");
  EXPECT_EQ(router.entries().size(), 2u);
}

}  // namespace
