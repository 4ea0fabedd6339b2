// Entry points of the zebt_mqtt plug-in.
#include <mosquitto.h>
#include <zeb/zeb.h>

#include <mutex>

#include "mqtt_transport.h"

namespace {

// Serialises libmosquitto's initialisation and clean-up across the loaders
// that share this library.
std::mutex init_lock;

}  // namespace

extern "C" {

zeb::Transport* init_transport(int id, void* log) {
  try {
    std::lock_guard<std::mutex> lock(init_lock);
    if (mosquitto_lib_init() != MOSQ_ERR_SUCCESS) {
      return nullptr;
    }
    try {
      return new zebt_mqtt::MQTTTransport(id, log);
    } catch (...) {
      mosquitto_lib_cleanup();
      return nullptr;
    }
  } catch (...) {
    return nullptr;
  }
}

const char* get_version() {
  return " { \"ext_name\":\"mqtt\", \"zeb_int_ver\":1, \"ext_ver\":[1,0,0,0] }";
}

int cleanup_transport(zeb::Transport* transport) {
  if (transport == nullptr) {
    return 1;
  }
  delete transport;
  try {
    std::lock_guard<std::mutex> lock(init_lock);
    mosquitto_lib_cleanup();
  } catch (...) {
    // A lock that cannot be taken leaves the library initialised; harmless.
  }
  return 1;
}

}  // extern "C"
