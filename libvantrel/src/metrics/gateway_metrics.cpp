/*
 * Defines the gateway's metric families and the small objects that hold one block's or one
 * connection's counters and gauges. Constructors register their series under a fixed label set, so
 * later events only index an array or use a stored handle and need no lookup by name. Enum values
 * serve both as array indexes and, through the label functions, as label texts. The families are
 * namespace-scope constants, and all_families hands out pointers to them.
 */
#include <vantrel/metrics/gateway_metrics.h>

#include <iterator>
#include <utility>

namespace vtr::metrics {

namespace {

// Upload times from a local service's few milliseconds to a time-out.
const std::vector<double> kUploadBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                            0.5,   1,    2.5,   5,    10,  30};

// Source of all_rejections; a new reason must be added here and to rejection_label.
constexpr Rejection kRejections[] = {Rejection::kNotJson, Rejection::kInvalidTimeseries,
                                     Rejection::kTooBig};
// The acknowledgement constructor walks this list, so a status missing here would get no
// registered counter.
constexpr AckStatus kAckStatuses[] = {AckStatus::kAccepted, AckStatus::kBadRequest,
                                      AckStatus::kRequestTooLarge, AckStatus::kFailed,
                                      AckStatus::kUnrecognised};

}  // namespace

// The process's own, under the names every Prometheus client library gives
// them.
const Family kProcessCpuSeconds{"process_cpu_seconds_total",
                                "Total user and system CPU time spent in seconds.", Type::kCounter};
const Family kProcessStartTime{"process_start_time_seconds",
                               "Start time of the process since unix epoch in seconds.",
                               Type::kGauge};
const Family kProcessResidentMemory{"process_resident_memory_bytes",
                                    "Resident memory size in bytes.", Type::kGauge};
const Family kProcessOpenFds{"process_open_fds", "Number of open file descriptors.", Type::kGauge};
// The information sits in the label, which is why the value stays constant.
const Family kBuildInfo{"vantrel_build_info", "The gateway's version (label version); always 1.",
                        Type::kGauge};
const Family kProcessThreads{"vantrel_process_threads", "Threads of the process.", Type::kGauge};

// Holds its value between two checks, so it can lag behind the block's present state.
const Family kBlockHealthy{"vantrel_block_healthy",
                           "1 when the block reported healthy at the last health check, else 0.",
                           Type::kGauge};

const Family kMessagesReceived{"vantrel_messages_received_total",
                               "Messages the block received from its subscriptions.",
                               Type::kCounter};
const Family kMessagesAccepted{"vantrel_messages_accepted_total",
                               "Received messages the block took into a batch.", Type::kCounter};
// The reason label comes from rejection_label, whose texts must match the ones listed in this
// help.
const Family kMessagesRejected{
    "vantrel_messages_rejected_total",
    "Received messages the block refused, by reason (not_json, invalid_timeseries, too_big).",
    Type::kCounter};
const Family kBatchesClosed{"vantrel_batches_closed_total",
                            "Batches the block closed for storing and sending.", Type::kCounter};

// Counts refusals for good as well as successes, so it shows batches that are finished with, not
// batches the service accepted.
const Family kBatchesUploaded{"vantrel_batches_uploaded_total",
                              "Stored batches the service took or refused for good.",
                              Type::kCounter};
// Counts attempts, not batches: one batch that fails three times before it gets through adds
// three.
const Family kBatchesRetried{"vantrel_batches_retried_total",
                             "Attempts at a stored batch that failed and will be tried again.",
                             Type::kCounter};
const Family kBatchesSplit{"vantrel_batches_split_total",
                           "Stored batches the service refused as a whole, sent in parts.",
                           Type::kCounter};
const Family kBatchesDropped{"vantrel_batches_dropped_total",
                             "Stored batches that could not be read and were dropped unsent.",
                             Type::kCounter};
const Family kUploadedBytes{"vantrel_uploaded_bytes_total",
                            "Bytes of the stored batches uploaded (taken, refused for good, or "
                            "sent in parts).",
                            Type::kCounter};
// kUploadBuckets must stay defined above this line: objects in one source file are initialised in
// order of definition, and the buckets have to exist when this family is built.
const Family kUploadDuration{"vantrel_upload_duration_seconds",
                             "Time of one attempt at sending a stored batch, in seconds.",
                             Type::kHistogram, kUploadBuckets};
const Family kQueueBytes{"vantrel_queue_bytes",
                         "Bytes held in the disk queue, record headers included.", Type::kGauge};
const Family kQueueRecords{"vantrel_queue_records", "Batches held in the disk queue.",
                           Type::kGauge};
const Family kQueueLimit{"vantrel_queue_limit_bytes", "The disk queue's limit, in bytes.",
                         Type::kGauge};
// A gauge, because the delay can fall back to 0.
const Family kBackoff{"vantrel_backoff_seconds",
                      "The back-off in force before the next attempt, in seconds; 0 when none.",
                      Type::kGauge};

const Family kQueueDamagedSpans{
    "vantrel_queue_damaged_spans_total",
    "Damaged spans of the disk queue's files skipped since the queue was opened, at recovery or "
    "when read.",
    Type::kCounter};
const Family kQueueDamagedRecords{
    "vantrel_queue_damaged_records_total",
    "Stored batches dropped unsent because they failed their checksum when read.", Type::kCounter};

// Carries a topic label besides status, so each topic of a block has its own five series.
const Family kOstraneAcks{
    "vantrel_ostrane_acks_total",
    "First acknowledgements of published batches, by status (accepted, bad_request, "
    "request_too_large, failed, unrecognised).",
    Type::kCounter};

const Family kMqttConnected{"vantrel_mqtt_connected",
                            "1 while the MQTT connection is accepted by the broker, else 0.",
                            Type::kGauge};
const Family kMqttReconnects{"vantrel_mqtt_reconnects_total",
                             "MQTT connections made again after they were lost.", Type::kCounter};
const Family kMqttHeldMessages{
    "vantrel_mqtt_held_messages",
    "Messages of a persistent session held until their subscription stands.", Type::kGauge};

// The pointers stay valid because the families live as long as the program. The list is kept by
// hand: a family defined above but left out here is absent from the result.
std::vector<const Family*> all_families() {
  return {&kProcessCpuSeconds, &kProcessStartTime,  &kProcessResidentMemory, &kProcessOpenFds,
          &kBuildInfo,         &kProcessThreads,    &kBlockHealthy,          &kMessagesReceived,
          &kMessagesAccepted,  &kMessagesRejected,  &kBatchesClosed,         &kBatchesUploaded,
          &kBatchesRetried,    &kBatchesSplit,      &kBatchesDropped,        &kUploadedBytes,
          &kUploadDuration,    &kQueueBytes,        &kQueueRecords,          &kQueueLimit,
          &kBackoff,           &kQueueDamagedSpans, &kQueueDamagedRecords,   &kOstraneAcks,
          &kMqttConnected,     &kMqttReconnects,    &kMqttHeldMessages};
}

// The base set that the per-block series build on; with_label adds reason, topic or status to it.
Labels block_labels(const std::string& name, const std::string& type) {
  return {{"block", name}, {"type", type}};
}

// Takes the labels by value, so the caller's set stays as it was and can be extended again for the
// next series. Nothing checks whether the name is already there.
Labels with_label(Labels labels, const std::string& name, const std::string& value) {
  labels.emplace_back(name, value);
  return labels;
}

// The switch has no default, which lets compilers warn about an enumerator left out; the return
// after it covers values outside the enum.
const char* rejection_label(Rejection reason) {
  switch (reason) {
    case Rejection::kNotJson:
      return "not_json";
    case Rejection::kInvalidTimeseries:
      return "invalid_timeseries";
    case Rejection::kTooBig:
      return "too_big";
  }
  return "unknown";
}

// A value outside the enum gets the same label as kUnrecognised, in line with the fallback in
// acked().
const char* ack_status_label(AckStatus status) {
  switch (status) {
    case AckStatus::kAccepted:
      return "accepted";
    case AckStatus::kBadRequest:
      return "bad_request";
    case AckStatus::kRequestTooLarge:
      return "request_too_large";
    case AckStatus::kFailed:
      return "failed";
    case AckStatus::kUnrecognised:
      return "unrecognised";
  }
  return "unrecognised";
}

// For a block that can refuse messages on every ground; its constructor also takes a shorter list.
std::vector<Rejection> all_rejections() {
  return std::vector<Rejection>(std::begin(kRejections), std::end(kRejections));
}

// Registers a rejection counter just for the reasons given, so a block exposes no series for a
// refusal it can't make. The other slots keep their default-constructed state.
BlockMetrics::BlockMetrics(const Labels& block, Registry& registry,
                           const std::vector<Rejection>& reasons)
    : received(registry.counter(kMessagesReceived, block)),
      accepted(registry.counter(kMessagesAccepted, block)),
      batches_closed(registry.counter(kBatchesClosed, block)) {
  for (Rejection reason : reasons) {
    // The enumerator's number is the slot, and rejected() uses the same rule to find it again.
    rejected_[static_cast<int>(reason)] =
        registry.counter(kMessagesRejected, with_label(block, "reason", rejection_label(reason)));
  }
}

void BlockMetrics::rejected(Rejection reason) const noexcept {
  // The cast turns a negative value into a very large index, so the single comparison below covers
  // both ends; an out-of-range reason is not counted.
  const auto index = static_cast<size_t>(reason);
  if (index < std::size(rejected_)) rejected_[index].add();
}

OstraneAckMetrics::OstraneAckMetrics(const Labels& block, const std::string& topic,
                                     Registry& registry) {
  // Built once and copied for each status, giving labels in the order block, type, topic, status
  // when the block set comes from block_labels.
  const Labels topic_labels = with_label(block, "topic", topic);
  for (AckStatus status : kAckStatuses) {
    by_status_[static_cast<int>(status)] = registry.counter(
        kOstraneAcks, with_label(topic_labels, "status", ack_status_label(status)));
  }
}

void OstraneAckMetrics::acked(AckStatus status) const noexcept {
  // Unlike a rejection, an out-of-range status is still counted, under kUnrecognised, so no
  // acknowledgement goes missing from the total.
  const auto index = static_cast<size_t>(status);
  by_status_[index < std::size(by_status_) ? index : static_cast<size_t>(AckStatus::kUnrecognised)]
      .add();
}

MqttConnectionMetrics::MqttConnectionMetrics(const std::string& broker,
                                             const std::string& client_id, Registry& registry) {
  // Labelled by broker and client id with no block label, since these series describe a
  // connection.
  const Labels labels = {{"broker", broker}, {"client_id", client_id}};
  connected_ = registry.gauge(kMqttConnected, labels);
  reconnects_ = registry.counter(kMqttReconnects, labels);
  held_ = registry.gauge(kMqttHeldMessages, labels);
}

}  // namespace vtr::metrics
