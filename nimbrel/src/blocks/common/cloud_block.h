#pragma once
// CloudBlock: the base of the blocks that take MQTT messages through the
// data-plane client and deliver them to a cloud service (TIMESERIES,
// OSTRANE). It holds what those blocks share:
//   - the client: its registry of planes and rules, its logger
//     "<log_name>.zeb" at the block's level, and the claim on its MQTT
//     client id;
//   - the subscriptions: the block thread subscribes every topic, retrying
//     each second until all are subscribed, and then ends; the block is
//     unhealthy while a topic is left. The first failure is logged in full,
//     then one line a minute with the count; the topics subscribed are named
//     at info;
//   - the check, once the client is made, that a loaded transport serves the
//     scheme of every plane's address;
//   - the store-and-forward directory "<data_dir>/<name>/store-forward",
//     the check that the block name can be one directory, and the reading
//     of the disk budget ("store_forward": "max_store_size",
//     "max_store_size_units");
//   - the block's metrics: metric_labels() ({block, type}) for whatever the
//     block exposes, and metrics() for what it does with the messages it
//     receives;
//   - the words for the health page (health_reason): subscriptions not made,
//     then whatever the block's parts registered under its name with
//     vtr::metrics::HealthReasons (its forwarder: queue full, out of space,
//     back-off in force).
// Where the blocks' log lines or errors differ, each block passes its own.
//
// A derived block frees the client (close_client) in its own destructor,
// before anything a message callback touches is gone.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <vantrel/config_block.h>
#include <vantrel/metrics/gateway_metrics.h>
#include <vantrel/metrics/metrics.h>
#include <vantrel/mqtt_client_claims.h>
#include <vantrel/util/failure_streak.h>
#include <zeb/registry.h>
#include <zeb/zeb.h>

#include "blocks/block_config_checks.h"
#include "blocks/common/disk_names.h"

namespace cloudblock {

inline constexpr const char* kStoreForwardConfigKey = "store_forward";
inline constexpr const char* kMaxStoreSizeKey = "max_store_size";
inline constexpr const char* kMaxStoreSizeUnitsKey = "max_store_size_units";
inline constexpr const char* kClientIdPath = "mqtt.client_id";

// How a block reads "store_forward.max_store_size".
struct StoreSizeRules {
  // In the error on units other than bytes: "... when passed to the <kind>
  // block".
  const char* block_kind;
  // True: any JSON number or boolean, as the block accessors read an
  // integer; false: only a JSON number, with fractions cut and values past
  // the 64-bit range saturated.
  bool accessor_numbers;
  // Appended to the setting's path for a negative size.
  const char* negative_problem;
  // Appended to the setting's path for a size of 0, checked before the
  // units; null: 0 passes.
  const char* zero_problem;
};

// "store_forward.max_store_size" of the block configuration `config` (0 when
// absent), with "max_store_size_units" checked to be bytes ("b" in any
// case). Throws std::invalid_argument for a size of the wrong type or out of
// range and std::runtime_error for other units, naming the block.
uint64_t read_max_store_size(const nlohmann::json& config, const std::string& block_name,
                             const StoreSizeRules& rules);

// How a block reports a name that cannot be one directory.
enum class BlockNameRule {
  // Refuses "", ".", "..", and names holding '/' or NUL; the error shows the
  // name as given.
  kPlain,
  // Refuses control characters too; the error shows the name with unusual
  // bytes escaped, and why it is refused.
  kExplained,
};

// Throws std::invalid_argument "Block name \"<name>\" cannot name a
// store-and-forward directory[: <why>]" when `name` cannot be one directory.
void check_block_name(const std::string& name, BlockNameRule rule);

// "<data_dir>/<name>/store-forward".
std::string store_forward_dir(const std::string& data_dir, const std::string& name);

}  // namespace cloudblock

class CloudBlock : public vtr::ConfigBlock {
 public:
  // The log lines of the subscription loop; each format takes the topic.
  struct SubscriptionTexts {
    const char* needs_connect;  // debug, before every attempt
    const char* unsuccessful;   // error, after a failed attempt
    // Error for an attempt that threw, with the topic and the exception's
    // text; null: counted as a failure without a line of its own.
    const char* threw;
    // True: a failure ends the round, the topics after it wait for the next.
    bool one_failure_per_round;
  };

  ~CloudBlock() override;

  // Subscribes every topic still to subscribe, each second, until none is
  // left; then the block thread ends.
  void service_func() override;

  // One message of a subscription, on the transport's thread. Takes
  // ownership of `msg`. Never throws.
  virtual void sub_callback(const char* source, const char* topic, zeb::_Msg* msg) = 0;

  // Subscriptions not made, then the reasons the block's parts give.
  std::string health_reason() override;

  // The block's type, as its plug-in names it.
  const std::string& block_type() const { return type_; }
  // {block: name, type: type}, the labels of every metric of the block.
  vtr::metrics::Labels metric_labels() const;
  // What the block does with received messages; safe from any thread.
  const vtr::metrics::BlockMetrics& metrics() const { return metrics_; }

 protected:
  struct Plane {
    const char* name;
    std::string config;  // JSON text
  };
  struct Rule {
    const char* plane;
    int methods;  // zeb::MethodMask bits
    const char* node_ref;
  };

  // `type`: the block type its plug-in names; `rejections`: the reasons for
  // refusing a message that the block can give.
  CloudBlock(
      const char* name, const char* type, nlohmann::json config, std::string data_dir,
      SubscriptionTexts texts,
      const std::vector<vtr::metrics::Rejection>& rejections = vtr::metrics::all_rejections());

  // Claims `client_id` on `broker` for this block until the block is gone;
  // nothing for an empty id. Throws when another live block holds it.
  void claim_client_id(const blockcfg::BrokerEndpoint& broker, const std::string& client_id);
  // Creates the client logger, the registry with `planes`, the client, and
  // then the registry's `rules`. Throws std::invalid_argument naming
  // "<plane>.transport_addr" when no transport plug-in serves the scheme of
  // a plane's address (the plane names its configuration object), with the
  // plug-in directories searched.
  void create_client(const std::vector<Plane>& planes, const std::vector<Rule>& rules);
  // Frees the client: no message callback runs after it returns.
  void close_client();
  zeb::IClient* client() const { return client_.get(); }

  // The topics to subscribe, at the quality of service `qos` (for the log).
  void set_topics(const std::map<std::string, bool>& topics, int qos) {
    pending_topics_ = topics;
    qos_ = qos;
  }
  bool subscriptions_healthy() const { return subscriptions_healthy_; }

  std::string store_forward_dir() const;

  // Ends the client's waits at once.
  void quit_requested() override;

 private:
  struct ClientDeleter {
    void operator()(zeb::IClient* client) const { zeb::freeClient(client); }
  };

  // Tries every topic still to subscribe; true when none is left.
  bool subscribe_pending_topics();
  // A failed attempt to subscribe `topic`: in full when the first of a run,
  // then one line a minute with the count, else at debug.
  void log_subscription_failure(const std::string& topic, int status);
  // Throws when no loaded transport serves the scheme of a rule's plane.
  void check_transports() const;
  // The status of one attempt to subscribe `topic`.
  int subscribe(const std::string& topic);
  static void deliver(const char* source, const char* topic, zeb::_Msg* msg, void* user);

  // Released last, once the client has disconnected.
  vtr::MqttClientClaim client_claim_;
  std::string data_dir_;
  SubscriptionTexts texts_;
  std::unique_ptr<zeb::RegistryFile> registry_;
  std::unique_ptr<zeb::IClient, ClientDeleter> client_;
  std::map<std::string, bool> pending_topics_;
  int qos_ = 0;
  // Failed attempts to subscribe, since the last round that subscribed all.
  vtr::FailureStreak subscription_failures_;
  std::atomic<bool> subscriptions_healthy_{true};
  // Topics left to subscribe after the last round.
  std::atomic<size_t> topics_left_{0};
  std::string type_;
  vtr::metrics::BlockMetrics metrics_;
};
