#pragma once
// Why a connect attempt to a broker failed, in words a user can act on:
// "connection refused", "name not resolved (...)", "not MQTT: ...".

#include <chrono>
#include <string>

namespace zebt_mqtt {

// A failure reported by libmosquitto while connecting: `rc` is its result,
// `error_number` the errno that came with it (for MOSQ_ERR_EAI the resolver's
// code). `tcp_established`: the TCP connection had come up, so the peer
// answered at the socket level.
std::string connect_failure_reason(int rc, int error_number, bool tcp_established);

// The broker answered CONNACK with this non-zero return code.
std::string connack_refusal_reason(int return_code);

// No CONNACK came within `bound`.
std::string connect_timeout_reason(std::chrono::milliseconds bound, bool tcp_established);

}  // namespace zebt_mqtt
