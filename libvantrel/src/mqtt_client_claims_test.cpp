/*
 * Exercises claims through their public interface: refusal of a duplicate, independence of other
 * pairs, release at the end of a claim, transfer by move, and a race between threads. The table
 * outlives each test, so the tests rely on their claims ending with their scope.
 */
#include <vantrel/mqtt_client_claims.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing::HasSubstr;
using vtr::MqttClientClaim;

// Tries a claim and gives the error text, or an empty string when it was granted. A granted claim
// is a temporary that ends with its statement, so the attempt leaves the pair free again.
std::string refusal(const std::string& broker, const std::string& id, const std::string& block) {
  try {
    MqttClientClaim::take(broker, id, block, "mqtt.client_id");
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(MqttClientClaim, SecondClaimOfAnIdOnOneBrokerIsRefusedNamingTheHolder) {
  const MqttClientClaim first =
      MqttClientClaim::take("127.0.0.1:1883", "gw", "a", "mqtt.client_id");
  EXPECT_EQ(refusal("127.0.0.1:1883", "gw", "b"),
            "mqtt.client_id \"gw\" is already used on broker 127.0.0.1:1883 by block 'a'");
}

TEST(MqttClientClaim, OtherBrokerOrOtherIdIsFree) {
  const MqttClientClaim first =
      MqttClientClaim::take("127.0.0.1:1883", "gw", "a", "mqtt.client_id");
  struct Case {
    const char* broker;
    const char* id;
  };
  // Broker and id are compared as plain text: the port and the case of the id count, and localhost
  // is not resolved to 127.0.0.1.
  for (const Case& c : std::vector<Case>{{"127.0.0.1:1884", "gw"},
                                         {"localhost:1883", "gw"},
                                         {"127.0.0.1:1883", "GW"},
                                         {"127.0.0.1:1883", "gw2"}}) {
    EXPECT_EQ(refusal(c.broker, c.id, "b"), "") << c.broker << " " << c.id;
  }
}

TEST(MqttClientClaim, EndOfTheHolderFreesTheId) {
  { const MqttClientClaim first = MqttClientClaim::take("h:1", "gw", "a", "mqtt.client_id"); }
  EXPECT_EQ(refusal("h:1", "gw", "b"), "");
  MqttClientClaim moved_from = MqttClientClaim::take("h:1", "gw", "a", "mqtt.client_id");
  MqttClientClaim holder = std::move(moved_from);
  EXPECT_FALSE(moved_from.held());
  EXPECT_TRUE(holder.held());
  // The move must not have freed the pair: the entry still carries the name given to take.
  EXPECT_THAT(refusal("h:1", "gw", "b"), HasSubstr("by block 'a'"));
  // Overwriting the holder with an empty claim gives up the pair before the variable's scope ends.
  holder = MqttClientClaim();
  EXPECT_EQ(refusal("h:1", "gw", "b"), "");
}

// Blocks are built on one thread, but the table must hold under any caller.
TEST(MqttClientClaim, ConcurrentClaimsOfOneIdLeaveExactlyOneHolder) {
  constexpr int kThreads = 8;
  std::vector<std::string> errors(kThreads);
  // Each thread writes its own slot, so the vectors need no lock. The slots also keep the winning
  // claim alive past the join; were it to end inside the thread, a later thread could win as well.
  std::vector<MqttClientClaim> claims(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      try {
        claims[i] = MqttClientClaim::take("h:2", "gw", "b" + std::to_string(i), "mqtt.client_id");
      } catch (const std::invalid_argument& e) {
        errors[i] = e.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  int held = 0;
  for (const auto& claim : claims) held += claim.held() ? 1 : 0;
  EXPECT_EQ(held, 1);
}

}  // namespace
