/*
 * Keeps one table for the process of which block holds which client id on which broker, and
 * refuses a second claim of a held pair. take enters the pair and returns the object that owns the
 * entry; release, run by the destructor and by move assignment, erases it. Moving a claim passes
 * the ownership on without touching the table. The table is read and written under its mutex.
 */
#include <vantrel/mqtt_client_claims.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace vtr {

namespace {

using ClaimKey = std::pair<std::string, std::string>;  // broker, client id

// Claims of the process: (broker, client id) -> name of the block holding it.
struct ClaimTable {
  std::mutex mutex;
  std::map<ClaimKey, std::string> holders;
};

// A function-local static is built on first use, under the language's own lock, so threads may
// race to the first claim.
ClaimTable& claim_table() {
  static ClaimTable table;
  return table;
}

}  // namespace

MqttClientClaim MqttClientClaim::take(const std::string& broker, const std::string& client_id,
                                      const std::string& block_name, const std::string& setting) {
  ClaimTable& table = claim_table();
  std::lock_guard<std::mutex> lock(table.mutex);
  // emplace leaves an existing entry as it is, so on refusal entry->second still names the earlier
  // holder.
  const auto [entry, inserted] = table.holders.emplace(ClaimKey{broker, client_id}, block_name);
  if (!inserted) {
    throw std::invalid_argument(setting + " \"" + client_id + "\" is already used on broker " +
                                broker + " by block '" + entry->second + "'");
  }
  return MqttClientClaim(broker, client_id);
}

MqttClientClaim::MqttClientClaim(MqttClientClaim&& other) noexcept
    : broker_(std::move(other.broker_)),
      client_id_(std::move(other.client_id_)),
      held_(std::exchange(other.held_, false)) {}

MqttClientClaim& MqttClientClaim::operator=(MqttClientClaim&& other) noexcept {
  if (this != &other) {
    // Has to come first, while broker_ and client_id_ still name the entry this object holds.
    release();
    broker_ = std::move(other.broker_);
    client_id_ = std::move(other.client_id_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

MqttClientClaim::~MqttClientClaim() { release(); }

void MqttClientClaim::release() noexcept {
  if (!held()) return;
  ClaimTable& table = claim_table();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.holders.erase(ClaimKey{broker_, client_id_});
  held_ = false;
}

}  // namespace vtr
