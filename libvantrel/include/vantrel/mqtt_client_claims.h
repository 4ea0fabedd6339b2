#pragma once
// One MQTT client id per broker in the whole process.
//
// A broker lets only one connection use a client id: a second connection
// with the same id takes the session over from the first, back and forth,
// and messages are lost on the way. Every block that connects with a client
// id therefore claims it for its broker while it is being built, and keeps
// the claim for as long as it lives. A second claim of the same id on the
// same broker is refused with an error that names the block holding it.
//
// Brokers are compared by the text the block gives (host in lower case and
// port): "localhost:1883" and "127.0.0.1:1883" count as two brokers, since
// names are not resolved when a configuration is read.
//
// The table lives in libvantrel, which every block plug-in shares, so
// blocks of different plug-ins see one another's claims.

#include <string>
#include <utility>

namespace vtr {

class MqttClientClaim {
 public:
  // Holds nothing.
  MqttClientClaim() = default;
  // Claims `client_id` on `broker` for `block_name`. Throws
  // std::invalid_argument "<setting> \"<client id>\" is already used on broker
  // <broker> by block '<holder>'" when another live block holds it;
  // `setting` names the key the id came from ("mqtt.client_id").
  static MqttClientClaim take(const std::string& broker, const std::string& client_id,
                              const std::string& block_name, const std::string& setting);

  MqttClientClaim(MqttClientClaim&& other) noexcept;
  MqttClientClaim& operator=(MqttClientClaim&& other) noexcept;
  MqttClientClaim(const MqttClientClaim&) = delete;
  MqttClientClaim& operator=(const MqttClientClaim&) = delete;
  // Gives the id free again.
  ~MqttClientClaim();

  bool held() const { return held_; }

 private:
  MqttClientClaim(std::string broker, std::string client_id)
      : broker_(std::move(broker)), client_id_(std::move(client_id)), held_(true) {}
  void release() noexcept;

  std::string broker_;
  std::string client_id_;
  bool held_ = false;
};

}  // namespace vtr
