#include "cloud_block.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include <vantrel/config_values.h>
#include <vantrel/metrics/health_reasons.h>
#include <zeb/client.h>
#include <zeb/log_helpers.h>

namespace cloudblock {

namespace {

using nlohmann::json;

constexpr const char* kByteUnits = "b";

const vtr::ConfigPath kStoreForwardPath(kStoreForwardConfigKey);

std::string lower_case(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The size as the block accessors read an integer setting: a boolean is 0
// or 1, a fraction is cut.
uint64_t read_size_as_accessor(const json& value, const std::string& path,
                               const StoreSizeRules& rules) {
  const uint64_t size = vtr::config_text::read_value<uint64_t>(path, value);
  if (value.is_number() && value < 0) throw std::invalid_argument(path + rules.negative_problem);
  return size;
}

uint64_t read_size_as_number(const json& value, const std::string& path,
                             const StoreSizeRules& rules) {
  if (!value.is_number()) {
    throw std::invalid_argument(path + ": type must be number, but is " + value.type_name());
  }
  const std::optional<uint64_t> size = vtr::read_unsigned(value, vtr::kTruncateAndSaturate);
  if (!size) throw std::invalid_argument(path + rules.negative_problem);
  return *size;
}

void check_byte_units(const json& store_forward, const std::string& block_name,
                      const StoreSizeRules& rules) {
  const std::string units = lower_case(vtr::ConfigBlock::get_config_value_default<std::string>(
      store_forward, kStoreForwardPath, kMaxStoreSizeUnitsKey, "B"));
  if (units == kByteUnits) return;
  throw std::runtime_error(std::string("max_store_size_units must be \"b\" or \"B\" when passed "
                                       "to the ") +
                           rules.block_kind + " block. Actual value in \"" + block_name +
                           "\" block: \"" + units +
                           "\". Was this image not built on top of the libvantrel image?");
}

}  // namespace

uint64_t read_max_store_size(const json& store_forward, const std::string& block_name,
                             const StoreSizeRules& rules) {
  const std::string path = kStoreForwardPath.of(kMaxStoreSizeKey);
  uint64_t size = 0;
  if (const json* value = vtr::config_text::find_member(store_forward, kMaxStoreSizeKey)) {
    size = rules.accessor_numbers ? read_size_as_accessor(*value, path, rules)
                                  : read_size_as_number(*value, path, rules);
  }
  if (size == 0 && rules.zero_problem != nullptr) {
    throw std::invalid_argument(path + rules.zero_problem);
  }
  check_byte_units(store_forward, block_name, rules);
  return size;
}

void check_block_name(const std::string& name, BlockNameRule rule) {
  const std::string prefix = "Block name \"";
  const std::string refusal = "\" cannot name a store-and-forward directory";
  if (rule == BlockNameRule::kPlain) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
      throw std::invalid_argument(prefix + name + refusal);
    }
    return;
  }
  const std::string problem = disk_name_problem(name);
  if (!problem.empty())
    throw std::invalid_argument(prefix + printable(name) + refusal + ": " + problem);
}

std::string store_forward_dir(const std::string& data_dir, const std::string& name) {
  return data_dir + "/" + name + "/store-forward";
}

}  // namespace cloudblock

namespace {

constexpr std::chrono::milliseconds kSubscribeRetryPause{1000};

}  // namespace

CloudBlock::CloudBlock(const char* name, const char* type, nlohmann::json config,
                       std::string data_dir, SubscriptionTexts texts,
                       const std::vector<vtr::metrics::Rejection>& rejections)
    : vtr::ConfigBlock(name, std::move(config)),
      data_dir_(std::move(data_dir)),
      texts_(texts),
      type_(type != nullptr ? type : ""),
      metrics_(metric_labels(), vtr::metrics::Registry::instance(), rejections) {}

vtr::metrics::Labels CloudBlock::metric_labels() const {
  return vtr::metrics::block_labels(get_name(), type_);
}

std::string CloudBlock::health_reason() {
  std::string reason;
  const size_t left = topics_left_;
  if (!subscriptions_healthy_ && left > 0) {
    reason = "MQTT subscription not made for " + std::to_string(left) +
             (left == 1 ? " topic" : " topics");
  }
  const std::string parts = vtr::metrics::HealthReasons::instance().reason_for(get_name());
  if (!reason.empty() && !parts.empty()) reason += "; ";
  return reason + parts;
}

CloudBlock::~CloudBlock() { close_client(); }

void CloudBlock::claim_client_id(const blockcfg::BrokerEndpoint& broker,
                                 const std::string& client_id) {
  if (client_id.empty()) return;
  client_claim_ =
      vtr::MqttClientClaim::take(broker.text(), client_id, get_name(), cloudblock::kClientIdPath);
}

void CloudBlock::create_client(const std::vector<Plane>& planes, const std::vector<Rule>& rules) {
  const std::string client_log_name = log_name + ".zeb";
  zeb::create_stdout_log(client_log_name.c_str());
  zeb::set_log_level(client_log_name.c_str(), vtr::read_log_level(config));
  registry_ = std::make_unique<zeb::RegistryFile>(client_log_name.c_str());
  for (const Plane& plane : planes) registry_->add_plane(plane.name, plane.config.c_str());
  client_.reset(zeb::makeClient(registry_.get(), client_log_name.c_str()));
  for (const Rule& rule : rules)
    registry_->append_rule(rule.plane, rule.methods, rule.node_ref, "");
  check_transports();
}

void CloudBlock::check_transports() const {
  for (const auto& rule : registry_->rules) {
    if (client_->serves_scheme(rule->scheme.c_str())) continue;
    const std::vector<std::string> searched = client_->transport_directories();
    throw std::invalid_argument(
        rule->plane_id + ".transport_addr: no transport plug-in serves the scheme \"" +
        cloudblock::printable(rule->scheme) + "\"; " +
        (searched.empty()
             ? std::string("no plug-in directory was searched: ZEB_EXT_LIB_PATH names none")
             : "plug-in directories searched: " + cloudblock::name_some(searched, 8)));
  }
}

void CloudBlock::close_client() { client_.reset(); }

std::string CloudBlock::store_forward_dir() const {
  return cloudblock::store_forward_dir(data_dir_, name);
}

void CloudBlock::quit_requested() {
  if (client_) client_->interrupt();
}

void CloudBlock::service_func() {
  for (;;) {
    if (quit_flag) return;
    const bool done = subscribe_pending_topics();
    subscriptions_healthy_ = done;
    if (wait_for_quit(kSubscribeRetryPause) || done) return;
  }
}

bool CloudBlock::subscribe_pending_topics() {
  bool all_subscribed = true;
  const auto count_left = [this] {
    topics_left_ =
        static_cast<size_t>(std::count_if(pending_topics_.begin(), pending_topics_.end(),
                                          [](const auto& topic) { return topic.second; }));
  };
  std::vector<std::string> subscribed;
  for (auto& [topic, pending] : pending_topics_) {
    if (!pending) continue;
    vtlog::log_debug(_log, texts_.needs_connect, topic.c_str());
    const int status = subscribe(topic);
    pending = status != zeb::kOk;
    if (!pending) {
      subscribed.push_back(topic);
      continue;
    }
    all_subscribed = false;
    // Unhealthy from the failure on, not only once the round is over.
    subscriptions_healthy_ = false;
    log_subscription_failure(topic, status);
    if (texts_.one_failure_per_round) break;
  }
  count_left();
  // The round that subscribes the last topic ends a run of failures.
  std::string after;
  if (all_subscribed) {
    const auto ended = subscription_failures_.succeeded();
    if (ended && ended->failures > 0) {
      after = ", after " + vtr::count_of(ended->failures, "failed attempt") + " in " +
              vtr::describe_duration(ended->lasted);
    }
  }
  if (!subscribed.empty()) {
    vtlog::log_info(_log, "Subscribed to %zu MQTT %s with qos %d: %s%s", subscribed.size(),
                    subscribed.size() == 1 ? "topic" : "topics", qos_,
                    cloudblock::name_some(subscribed).c_str(), after.c_str());
  }
  return all_subscribed;
}

void CloudBlock::log_subscription_failure(const std::string& topic, int status) {
  const auto due = subscription_failures_.failed();
  if (due && due->first) {
    vtlog::log_error(_log, texts_.unsuccessful, topic.c_str());
    vtlog::log_error(_log, "\tZEB Error: %s", zeb::status_to_str(status));
    vtlog::log_error(_log, "\tZEB Code:  %d", status);
    return;
  }
  if (due) {
    char headline[512];
    std::snprintf(headline, sizeof headline, texts_.unsuccessful, topic.c_str());
    vtlog::log_error(_log, "%s (%s, code %d; %s since the last report, failing for %s)", headline,
                     zeb::status_to_str(status), status,
                     vtr::count_of(due->since_last, "failed attempt").c_str(),
                     vtr::describe_duration(due->lasted).c_str());
    return;
  }
  vtlog::log_debug(_log, texts_.unsuccessful, topic.c_str());
  vtlog::log_debug(_log, "\tZEB Error: %s", zeb::status_to_str(status));
  vtlog::log_debug(_log, "\tZEB Code:  %d", status);
}

int CloudBlock::subscribe(const std::string& topic) {
  try {
    return client_->sub(topic.c_str(), &CloudBlock::deliver, this);
  } catch (const std::exception& e) {
    if (texts_.threw != nullptr) vtlog::log_error(_log, texts_.threw, topic.c_str(), e.what());
  } catch (...) {
  }
  return zeb::kInternalError;
}

void CloudBlock::deliver(const char* source, const char* topic, zeb::_Msg* msg, void* user) {
  if (user == nullptr) {
    zeb::freeMsg(msg);
    return;
  }
  static_cast<CloudBlock*>(user)->sub_callback(source, topic, msg);
}
