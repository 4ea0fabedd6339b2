#include "mqtt_connect_failure.h"

#include "transport/connect_error_text.h"

#include <mosquitto.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>

namespace zebt_mqtt {

std::string connect_failure_reason(int rc, int error_number, bool tcp_established) {
  if (rc == MOSQ_ERR_EAI || rc == MOSQ_ERR_LOOKUP) {
    // libmosquitto leaves getaddrinfo's code in errno.
    return std::string("name not resolved (") + gai_strerror(error_number) + ")";
  }
  if (rc == MOSQ_ERR_ERRNO) {
    if (const char* reason = zeb::connect_error_reason(error_number)) {
      return reason;
    }
  }
  if (tcp_established) {
    return "not MQTT: the peer closed the connection or sent something that is not a CONNACK";
  }
  if (rc == MOSQ_ERR_ERRNO && error_number != 0) {
    return std::strerror(error_number);
  }
  return mosquitto_strerror(rc);
}

std::string connack_refusal_reason(int return_code) {
  switch (return_code) {
    case 1:
      return "refused by the broker: unacceptable protocol version";
    case 2:
      return "refused by the broker: client id rejected";
    case 3:
      return "refused by the broker: broker unavailable";
    case 4:
      return "refused by the broker: bad user name or password";
    case 5:
      return "refused by the broker: not authorised";
    default:
      return "refused by the broker: return code " + std::to_string(return_code);
  }
}

std::string connect_timeout_reason(std::chrono::milliseconds bound, bool tcp_established) {
  const std::string after = "timed out after " + std::to_string(bound.count()) + " ms: ";
  return after +
         (tcp_established ? "no CONNACK from the peer" : "the TCP connect did not complete");
}

}  // namespace zebt_mqtt
