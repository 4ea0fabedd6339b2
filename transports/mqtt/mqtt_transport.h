#pragma once
// The MQTT transport: publishes and subscribes on MQTT brokers over plain TCP,
// one connection per plane, opened on the plane's first request.

#include <mosquitto.h>
#include <zeb/log_helpers.h>
#include <zeb/zeb.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "mqtt_conn_config.h"
#include "mqtt_connection.h"

namespace zebt_mqtt {

class MQTTTransport : public zeb::BaseTransport {
 public:
  // `log`: the loader's logger handle, used for every line of the transport.
  MQTTTransport(int id, void* log);
  // Stops every connection's network thread (also in a back-off or a
  // connect attempt) and releases the connections. No subscriber is called
  // after it returns.
  ~MQTTTransport() override;

  const char* get_transport_name() override;
  const char** get_schemes() override;
  int get_supported_methods() override;
  // "interrupt" = "1": the owner is stopping. A connect or subscribe waiting
  // for the broker ends at once (-4, -7); no new connection is made and no
  // SUBSCRIBE is sent afterwards (-4 or -7 at once), while a publish on an
  // existing connection, which never waits, still goes out. Messages keep
  // arriving until the transport is destroyed. Other keys are ignored; 1.
  int set_option(const char* key, const char* value) override;
  zeb::Status pub(const char* ref, void* rule, char* data, std::size_t len) override;
  zeb::Status sub(const char* ref, void* rule, zeb::sub_callback_t cb, void* user) override;
  // Healthy, whatever the state of the connections.
  zeb::ConnectionMetadata connection_metadata(const char* ref, void* rule) override;
  // Frees the payload with `free` and the record with `delete`; 1.
  int free_msg(zeb::Msg* msg) override;

  static const char* schemes[];

 private:
  struct MQTTHandles {
    int qos = 0;
    mosquitto* mosq = nullptr;
    std::unique_ptr<MqttConnection> handler;
  };
  // What a request needs of a connection; valid while the transport lives.
  struct Connection {
    int qos = 0;
    mosquitto* mosq = nullptr;
    MqttConnection* handler = nullptr;
  };

  // The connection of the rule's plane, made on first use. On failure the
  // status to return (-4 cannot connect, -9 unusable plane configuration).
  bool connection_for(void* rule, Connection* connection, zeb::Status* failure);
  bool find_connection(const char* plane_id, Connection* connection);
  // Creates, connects and starts one connection; nothing is left behind on
  // failure.
  bool open_connection(const MqttConnConfig& config, MQTTHandles* handles);
  zeb::Status subscribe(const char* ref, const Connection& connection, zeb::sub_callback_t cb,
                        void* user);

  // Marks `handler` as the connection being made, so that an interrupt
  // reaches it; null when done.
  void set_connecting(MqttConnection* handler);

  // What the log says of each plane's connection, kept across the
  // connections made while a broker stays away; guarded by create_mutex_.
  std::shared_ptr<ConnectReport> report_for(const MqttConnConfig& config);

  std::map<std::string, std::shared_ptr<ConnectReport>> reports_;
  std::map<std::string, MQTTHandles, std::less<>> conns;
  void* log;
  std::mutex conns_mutex_;  // guards conns, connecting_ and interrupted_ (held briefly)
  MqttConnection* connecting_ = nullptr;
  std::atomic<bool> interrupted_{false};
  std::mutex create_mutex_;  // one connection is created at a time
};

}  // namespace zebt_mqtt
