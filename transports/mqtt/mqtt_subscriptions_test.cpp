// Matching topics against recorded filters, and the messages held back until
// a subscription for them is recorded.
#include "mqtt_subscriptions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zebt_mqtt {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Clock = std::chrono::steady_clock;

void callback_a(const char*, const char*, zeb::Msg*, void*) {}
void callback_b(const char*, const char*, zeb::Msg*, void*) {}

int user_1 = 1;
int user_2 = 2;

TEST(SubscriptionTableTest, EachMatchingSubscriberOnceWhateverTheOverlap) {
  SubscriptionTable table;
  const Subscriber a1{callback_a, &user_1};
  const Subscriber a2{callback_a, &user_2};
  const Subscriber b1{callback_b, &user_1};
  ASSERT_TRUE(table.add("sensors/#", a1));
  ASSERT_TRUE(table.add("sensors/+/temp", a1));
  ASSERT_TRUE(table.add("sensors/x/temp", a2));
  ASSERT_TRUE(table.add("+/x/#", b1));
  ASSERT_TRUE(table.add("plain", a1));

  const struct {
    const char* topic;
    std::vector<Subscriber> expected;
  } cases[] = {
      {"sensors/x/temp", {b1, a1, a2}},                     // filters in byte order: "+/x/#" first
      {"sensors/y/temp", {a1}},         {"sensors", {a1}},  // "#" also matches the parent level
      {"sensors/x", {b1, a1}},          {"plain", {a1}},   {"plain/sub", {}}, {"$SYS/sensors", {}},
  };
  std::vector<Subscriber> matched;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    EXPECT_EQ(table.match(c.topic, matched), !c.expected.empty());
    EXPECT_EQ(matched, c.expected);
  }
}

TEST(SubscriptionTableTest, AddRefusesADuplicateAndRemoveForgets) {
  SubscriptionTable table;
  const auto version = table.version();
  ASSERT_TRUE(table.add("a/b", {callback_a, nullptr}));
  EXPECT_GT(table.version(), version);
  EXPECT_FALSE(table.add("a/b", {callback_b, nullptr}));
  EXPECT_TRUE(table.contains("a/b"));
  EXPECT_FALSE(table.contains("a/+"));

  std::vector<Subscriber> matched;
  ASSERT_TRUE(table.match("a/b", matched));
  EXPECT_EQ(matched, std::vector<Subscriber>({{callback_a, nullptr}}));

  table.remove("a/b");
  EXPECT_FALSE(table.contains("a/b"));
  EXPECT_FALSE(table.match("a/b", matched));
  EXPECT_THAT(table.filters(), IsEmpty());
}

TEST(SubscriptionTableTest, FiltersComeInByteOrder) {
  SubscriptionTable table;
  for (const char* filter : {"b", "a/#", "B", "a"}) table.add(filter, {});
  EXPECT_THAT(table.filters(), ElementsAre("B", "a", "a/#", "b"));
}

std::vector<std::string> topics_of(const std::vector<HeldMessages::Message>& messages) {
  std::vector<std::string> topics;
  for (const auto& message : messages) topics.push_back(message.topic);
  return topics;
}

TEST(HeldMessagesTest, ReleasesMatchingMessagesInOrderAndKeepsTheRest) {
  HeldMessages held({});
  const Clock::time_point now = Clock::now();
  std::vector<HeldMessages::Message> dropped;
  auto drop = [&](const HeldMessages::Message& m) { dropped.push_back(m); };
  held.hold("a", "1", 1, now, drop);
  held.hold("b", "2", 1, now, drop);
  held.hold("a", std::string("x\0y", 3).data(), 3, now, drop);

  std::vector<HeldMessages::Message> released;
  held.release([&](const HeldMessages::Message& m) {
    if (m.topic != "a") return false;
    released.push_back(m);
    return true;
  });

  EXPECT_THAT(topics_of(released), ElementsAre("a", "a"));
  EXPECT_EQ(released[1].payload, std::string("x\0y", 3));
  EXPECT_EQ(held.size(), 1u);
  EXPECT_THAT(dropped, IsEmpty());
}

TEST(HeldMessagesTest, BoundsDropTheOldestFirst) {
  const struct {
    const char* name;
    HeldMessages::Limits limits;
    size_t kept;
  } cases[] = {
      {"count", {3, 1u << 20, std::chrono::milliseconds(60000)}, 3},
      {"bytes", {100, 8, std::chrono::milliseconds(60000)}, 4},  // 2 bytes each
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldMessages held(c.limits);
    std::vector<HeldMessages::Message> dropped;
    for (int i = 0; i < 6; ++i) {
      const std::string topic = std::to_string(i);
      held.hold(topic.c_str(), "p", 1, Clock::now(),
                [&](const HeldMessages::Message& m) { dropped.push_back(m); });
    }
    EXPECT_EQ(held.size(), c.kept);
    ASSERT_EQ(dropped.size(), 6 - c.kept);
    EXPECT_EQ(dropped.front().topic, "0");
  }
}

TEST(HeldMessagesTest, ExpiresMessagesOlderThanTheAgeBound) {
  HeldMessages held({10, 1024, std::chrono::milliseconds(1000)});
  const Clock::time_point start = Clock::now();
  auto ignore = [](const HeldMessages::Message&) {};
  held.hold("old", "", 0, start, ignore);
  held.hold("new", "", 0, start + std::chrono::milliseconds(600), ignore);

  std::vector<HeldMessages::Message> expired;
  held.expire(start + std::chrono::milliseconds(1200),
              [&](const HeldMessages::Message& m) { expired.push_back(m); });

  EXPECT_THAT(topics_of(expired), ElementsAre("old"));
  EXPECT_EQ(held.size(), 1u);
}

}  // namespace
}  // namespace zebt_mqtt
