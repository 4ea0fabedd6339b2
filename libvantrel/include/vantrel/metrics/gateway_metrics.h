#pragma once
// Every metric family the gateway exposes, and the small sets of metrics that
// the blocks and transports hold. Names follow the Prometheus conventions:
// prefix "vantrel_", "_total" for counters, base units (seconds, bytes).
//
// Labels: a block's metrics carry block="<block name>" and type="<block
// type>" (block_labels); a store-and-forward lane of OSTRANE adds
// topic="<Ostrane topic>"; an MQTT connection's carry broker="<host>:<port>"
// and client_id="<client id>" (never user information or a password).
//
// Each set registers its series when constructed and removes them when
// destroyed; a default-constructed set counts but shows nothing. Every
// update is a relaxed atomic operation.

#include <cstddef>
#include <string>
#include <vector>

#include <vantrel/metrics/metrics.h>

namespace vtr::metrics {

// ---- the process ----------------------------------------------------------------
extern const Family kProcessCpuSeconds;      // process_cpu_seconds_total, counter
extern const Family kProcessStartTime;       // process_start_time_seconds, gauge
extern const Family kProcessResidentMemory;  // process_resident_memory_bytes, gauge
extern const Family kProcessOpenFds;         // process_open_fds, gauge
extern const Family kBuildInfo;              // gauge 1, label version
extern const Family kProcessThreads;         // gauge

// ---- a block's health {block, type} ------------------------------------------------
extern const Family kBlockHealthy;  // gauge, 1 or 0 as the last health check found

// ---- a block's messages -----------------------------------------------------------
extern const Family kMessagesReceived;  // counter {block, type}
extern const Family kMessagesAccepted;  // counter {block, type}
extern const Family kMessagesRejected;  // counter {block, type, reason}
extern const Family kBatchesClosed;     // counter {block, type}

// ---- a store-and-forward lane ({block, type} and, for OSTRANE, topic) ---------------
extern const Family kBatchesUploaded;  // counter
extern const Family kBatchesRetried;   // counter
extern const Family kBatchesSplit;     // counter
extern const Family kBatchesDropped;   // counter
extern const Family kUploadedBytes;    // counter, bytes
extern const Family kUploadDuration;   // histogram, seconds
extern const Family kQueueBytes;       // gauge, bytes
extern const Family kQueueRecords;     // gauge
extern const Family kQueueLimit;       // gauge, bytes
extern const Family kBackoff;          // gauge, seconds

// ---- damage found in a lane's disk queue (the lane's labels) ------------------------
extern const Family kQueueDamagedSpans;    // counter
extern const Family kQueueDamagedRecords;  // counter

// ---- OSTRANE -------------------------------------------------------------------------
extern const Family kOstraneAcks;  // counter {block, type, topic, status}

// ---- an MQTT connection {broker, client_id} ------------------------------------------
extern const Family kMqttConnected;     // gauge, 1 while connected
extern const Family kMqttReconnects;    // counter
extern const Family kMqttHeldMessages;  // gauge

// Every family above, in the order listed.
std::vector<const Family*> all_families();

// {{"block", name}, {"type", type}}.
Labels block_labels(const std::string& name, const std::string& type);
// `labels` with {name, value} added at the end.
Labels with_label(Labels labels, const std::string& name, const std::string& value);

// Why a block refused a received message.
enum class Rejection { kNotJson, kInvalidTimeseries, kTooBig };
// Every reason, in the order above.
std::vector<Rejection> all_rejections();
// The label value of a rejection: "not_json", "invalid_timeseries", "too_big".
const char* rejection_label(Rejection reason);

// What a block does with the messages it receives.
class BlockMetrics {
 public:
  BlockMetrics() = default;
  // Shows a rejected series for each of `reasons`, the ones the block can
  // give; a rejection for another reason counts but shows nothing.
  explicit BlockMetrics(const Labels& block, Registry& registry = Registry::instance(),
                        const std::vector<Rejection>& reasons = all_rejections());

  // One message in from the subscription.
  CounterHandle received;
  // Taken into a batch.
  CounterHandle accepted;
  // A batch closed (full, or by the batching interval).
  CounterHandle batches_closed;
  // Refused, and why.
  void rejected(Rejection reason) const noexcept;

 private:
  CounterHandle rejected_[3];
};

// The first acknowledgement of a published batch, by its status.
enum class AckStatus { kAccepted, kBadRequest, kRequestTooLarge, kFailed, kUnrecognised };
// "accepted", "bad_request", "request_too_large", "failed", "unrecognised".
const char* ack_status_label(AckStatus status);

// One Ostrane topic's acknowledgements.
class OstraneAckMetrics {
 public:
  OstraneAckMetrics() = default;
  OstraneAckMetrics(const Labels& block, const std::string& topic,
                    Registry& registry = Registry::instance());

  void acked(AckStatus status) const noexcept;

 private:
  CounterHandle by_status_[5];
};

// One MQTT connection of a transport.
class MqttConnectionMetrics {
 public:
  MqttConnectionMetrics() = default;
  // `broker`: "<host>:<port>" as connected to, without user information.
  MqttConnectionMetrics(const std::string& broker, const std::string& client_id,
                        Registry& registry = Registry::instance());

  // The broker accepted the connection (true) or it was lost (false).
  void set_connected(bool connected) const noexcept { connected_.set(connected ? 1 : 0); }
  // A connection made again after it was lost.
  void reconnected() const noexcept { reconnects_.add(); }
  // Messages held for a persistent session (received before a callback
  // stood ready to take them).
  void set_held_messages(size_t count) const noexcept { held_.set(static_cast<double>(count)); }

 private:
  GaugeHandle connected_;
  CounterHandle reconnects_;
  GaugeHandle held_;
};

}  // namespace vtr::metrics
