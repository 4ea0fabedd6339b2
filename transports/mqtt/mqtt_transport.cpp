/*
 * Publishes and subscribes through libmosquitto, keeping one connection for each plane. Both
 * requests go through connection_for, which finds the plane's connection in conns or has
 * open_connection make one, and then use the plain pointers it hands out. Those stay usable
 * because entries leave conns only in the destructor. create_mutex_ is held for a whole connect
 * attempt and conns_mutex_ only for short looks at shared state, so create_mutex_ is taken first.
 * An interrupt sets a flag and wakes the handlers; the flag is checked again wherever a new
 * handler could have missed it.
 */
#include "mqtt_transport.h"

#include <zeb/client_funcs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string_view>
#include <vector>

namespace zebt_mqtt {

namespace {

constexpr int kKeepAliveSeconds = 5;
// The largest payload MQTT can carry.
constexpr std::size_t kMaxPayload = 268435455;

void destroy_handle(mosquitto* mosq) { mosquitto_destroy(mosq); }

}  // namespace

const char* MQTTTransport::schemes[] = {"mqtt-tcp", nullptr};

MQTTTransport::MQTTTransport(int id, void* log) : BaseTransport(id), log(log) {}

MQTTTransport::~MQTTTransport() {
  // Every thread is asked to stop first, so that they wind down together.
  for (auto& entry : conns) {
    entry.second.handler->stop();
  }
  for (auto& entry : conns) {
    MQTTHandles& handles = entry.second;
    // The thread must have ended before its handler goes, and the handler, which was given the raw
    // mosq pointer, goes before the handle. MQTTHandles does not free mosq itself.
    handles.handler->join();
    handles.handler.reset();
    destroy_handle(handles.mosq);
  }
  conns.clear();
}

int MQTTTransport::set_option(const char* key, const char* value) {
  if (key == nullptr || value == nullptr || std::strcmp(key, zeb::kInterruptOption) != 0 ||
      std::strcmp(value, "1") != 0) {
    return 1;
  }
  // Setting the flag and walking the handlers under one lock leaves no gap: a handler registered
  // earlier is woken here, a later one meets the flag in set_connecting or connection_for.
  std::lock_guard<std::mutex> lock(conns_mutex_);
  interrupted_ = true;
  for (auto& entry : conns) {
    entry.second.handler->interrupt();
  }
  if (connecting_ != nullptr) {
    connecting_->interrupt();
  }
  return 1;
}

void MQTTTransport::set_connecting(MqttConnection* handler) {
  std::lock_guard<std::mutex> lock(conns_mutex_);
  connecting_ = handler;
  if (handler != nullptr && interrupted_) {
    handler->interrupt();
  }
}

const char* MQTTTransport::get_transport_name() { return "MQTT"; }

const char** MQTTTransport::get_schemes() { return schemes; }

int MQTTTransport::get_supported_methods() { return zeb::kMethodPub | zeb::kMethodSub; }

zeb::ConnectionMetadata MQTTTransport::connection_metadata(const char* /*ref*/, void* /*rule*/) {
  zeb::ConnectionMetadata metadata;
  metadata.healthy(true);
  return metadata;
}

int MQTTTransport::free_msg(zeb::Msg* msg) {
  if (msg != nullptr) {
    std::free(msg->data);
    delete msg;
  }
  return 1;
}

zeb::Status MQTTTransport::pub(const char* ref, void* rule, char* data, std::size_t len) {
  try {
    // Null data is accepted with len 0, which publishes an empty payload. The upper bound also
    // keeps the cast to int exact, as 268435455 is below 2147483647.
    if (ref == nullptr || rule == nullptr || (data == nullptr && len > 0) || len > kMaxPayload) {
      return zeb::kInvalidOption;
    }
    Connection connection;
    // This value stands when connection_for gives up because of an interrupt, as that path writes
    // no status.
    zeb::Status failure = zeb::kConnectionFailed;
    if (!connection_for(rule, &connection, &failure)) {
      return failure;
    }
    zeb::log_debug(log, "MQTT: Publishing with QOS: %d", connection.qos);
    // Does not wait for the broker: kOk means that libmosquitto accepted the message, not that it
    // was delivered.
    const int rc = mosquitto_publish(connection.mosq, nullptr, ref, static_cast<int>(len), data,
                                     connection.qos, false);
    return rc == MOSQ_ERR_SUCCESS ? zeb::kOk : zeb::kUnableToDeliver;
  } catch (const std::exception& error) {
    zeb::log_error(log, "MQTT: Publish failed: %s", error.what());
  } catch (...) {
    zeb::log_error(log, "MQTT: Publish failed");
  }
  return zeb::kUnableToDeliver;
}

zeb::Status MQTTTransport::sub(const char* ref, void* rule, zeb::sub_callback_t cb, void* user) {
  try {
    if (ref == nullptr || rule == nullptr) {
      return zeb::kInvalidOption;
    }
    zeb::log_debug(log, "MQTT: Got a SUB for %s", ref);
    Connection connection;
    zeb::Status failure = zeb::kConnectionFailed;
    if (!connection_for(rule, &connection, &failure)) {
      return failure;
    }
    return subscribe(ref, connection, cb, user);
  } catch (const std::exception& error) {
    zeb::log_error(log, "MQTT: Subscription failed: %s", error.what());
  } catch (...) {
    zeb::log_error(log, "MQTT: Subscription failed");
  }
  return zeb::kCannotSubscribe;
}

zeb::Status MQTTTransport::subscribe(const char* ref, const Connection& connection,
                                     zeb::sub_callback_t cb, void* user) {
  zeb::log_debug(log, "MQTT: Looking for callback for client %p",
                 static_cast<void*>(connection.mosq));
  MqttConnection& handler = *connection.handler;
  // A quick answer only. Two callers can both pass it with the same ref, so the result of
  // add_subscription decides.
  if (handler.has_subscription(ref)) {
    return zeb::kDuplicateSubscription;
  }
  // Rejects malformed filters before anything is recorded: a/+/b passes, while a/#/b fails because
  // # must come last.
  if (mosquitto_sub_topic_check(ref) != MOSQ_ERR_SUCCESS) {
    return zeb::kCannotSubscribe;
  }
  zeb::log_debug(log, "MQTT: Subscribing to %s with qos: %d", ref, connection.qos);
  // Recorded before SUBSCRIBE goes out: retained messages follow the SUBACK
  // at once and must find their subscriber.
  if (!handler.add_subscription(ref, cb, user)) {
    return zeb::kDuplicateSubscription;
  }
  const int rc = handler.subscribe_and_wait(ref, connection.qos);
  if (rc != MOSQ_ERR_SUCCESS) {
    // If the entry stayed, a later attempt on the same ref would be turned away as a duplicate.
    handler.remove_subscription(ref);
    if (rc == kSubscriptionRefused) {
      zeb::log_warn(log, "MQTT: The broker refused the subscription to %s", ref);
    } else if (rc == MOSQ_ERR_TIMEOUT) {
      zeb::log_warn(log, "MQTT: The broker did not confirm the subscription to %s", ref);
    } else if (rc == kInterrupted) {
      zeb::log_debug(log, "MQTT: Subscription to %s given up: stopping", ref);
    } else {
      zeb::log_debug(log, "MQTT: Can't subscribe to %s: %s", ref, mosquitto_strerror(rc));
    }
    return zeb::kCannotSubscribe;
  }
  zeb::log_debug(log, "MQTT: Sub userdata %p", user);
  return zeb::kOk;
}

bool MQTTTransport::find_connection(const char* plane_id, Connection* connection) {
  std::lock_guard<std::mutex> lock(conns_mutex_);
  const auto found = conns.find(std::string_view(plane_id));
  if (found == conns.end()) {
    return false;
  }
  *connection = {found->second.qos, found->second.mosq, found->second.handler.get()};
  return true;
}

bool MQTTTransport::connection_for(void* rule, Connection* connection, zeb::Status* failure) {
  const char* plane_id = zeb_get_plane_id(rule);
  if (plane_id == nullptr) {
    *failure = zeb::kInvalidOption;
    return false;
  }
  zeb::log_debug(log, "MQTT: Looking for conn: %s", plane_id);
  if (find_connection(plane_id, connection)) {
    return true;
  }
  if (interrupted_) {
    return false;  // stopping: no new connection
  }
  // Held until the connection is up or has failed, so callers that need a new connection take
  // turns, even for different planes. Requests on an existing connection have already returned
  // above.
  std::lock_guard<std::mutex> creating(create_mutex_);
  if (find_connection(plane_id, connection)) {
    return true;  // made by another caller meanwhile
  }
  // The wait for create_mutex_ may have lasted a whole connect attempt, with the interrupt
  // arriving during it.
  if (interrupted_) {
    return false;
  }
  const std::optional<MqttConnConfig> config = read_conn_config(rule, log, failure);
  if (!config) {
    return false;
  }
  zeb::log_debug(log, "MQTT: No conn found, creating");
  MQTTHandles handles;
  if (!open_connection(*config, &handles)) {
    *failure = zeb::kConnectionFailed;
    return false;
  }
  *connection = {handles.qos, handles.mosq, handles.handler.get()};
  // An interrupt that falls between set_connecting(nullptr) in open_connection and this lock finds
  // the handler neither in connecting_ nor in conns, hence one more look at the flag.
  std::lock_guard<std::mutex> lock(conns_mutex_);
  if (interrupted_) {
    handles.handler->interrupt();  // came after the connect was accepted
  }
  // The move transfers the unique_ptr, not the MqttConnection behind it, so the pointer already
  // copied to *connection stays valid.
  conns.emplace(config->plane_id, std::move(handles));
  return true;
}

std::shared_ptr<ConnectReport> MQTTTransport::report_for(const MqttConnConfig& config) {
  // A reference to the map's own slot, which operator[] creates empty, so the assignment below
  // keeps the report for the plane's next attempt.
  std::shared_ptr<ConnectReport>& report = reports_[config.plane_id];
  if (!report) {
    report = std::make_shared<ConnectReport>(&log, config.address_for_log, config.client_id);
  }
  return report;
}

bool MQTTTransport::open_connection(const MqttConnConfig& config, MQTTHandles* handles) {
  // Null lets libmosquitto make up an id, which it allows only for a clean session; otherwise
  // mosquitto_new fails with EINVAL.
  const char* client_id = config.client_id.empty() ? nullptr : config.client_id.c_str();
  // Declared before handler, so that on an early exit the handler is destroyed before the handle
  // it points to.
  std::unique_ptr<mosquitto, void (*)(mosquitto*)> mosq(
      mosquitto_new(client_id, config.clean_session, nullptr), destroy_handle);
  if (!mosq) {
    zeb::log_debug(log, "MQTT: Error creating mosq conn: errno: %s", std::strerror(errno));
    return false;
  }
  // The connection becomes the handle's user data, which its callbacks get.
  auto handler = std::make_unique<MqttConnection>(
      this, mosq.get(), &log, !config.clean_session, ConnectionTimings{}, config.address_for_log,
      vtr::metrics::MqttConnectionMetrics(config.broker_label, config.client_id),
      report_for(config));
  zeb::log_debug(log, "MQTT: add_callback_handler: %p", static_cast<void*>(mosq.get()));
  zeb::log_debug(log, "MQTT: Adding callback: %p", static_cast<void*>(mosq.get()));

  set_connecting(handler.get());
  // Undoes the steps above when the connection does not come up.
  auto abandon = [&] {
    // Unregistering comes first: an interrupt arriving after the reset would otherwise call a
    // destroyed handler.
    set_connecting(nullptr);
    handler->join();
    handler.reset();
  };

  zeb::log_debug(log, "MQTT: Connecting to %s:%d", config.host.c_str(), config.port);
  int rc = handler->begin_connect(config.host, config.port, kKeepAliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS) {
    const int error = errno;
    zeb::log_debug(log, "MQTT: Couldn't connect mosq_err:%d errno: %s (%d)", rc,
                   std::strerror(error), error);
    abandon();
    return false;
  }
  rc = handler->loop_start(config.qos);
  if (rc != MOSQ_ERR_SUCCESS) {
    zeb::log_debug(log, "MQTT: Can't start net loop: Code: %d", rc);
    abandon();
    return false;
  }
  rc = handler->wait_connected();
  if (rc == kInterrupted) {
    zeb::log_debug(log, "MQTT: Connect given up: stopping");
    abandon();
    return false;
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    zeb::log_debug(log, "MQTT: Couldn't connect mosq_err:%d (%s)", rc, mosquitto_strerror(rc));
    abandon();
    return false;
  }
  set_connecting(nullptr);
  handles->qos = config.qos;
  handles->mosq = mosq.release();
  handles->handler = std::move(handler);
  zeb::log_debug(log, "MQTT: Created connection %s", config.address_for_log.c_str());
  return true;
}

}  // namespace zebt_mqtt
