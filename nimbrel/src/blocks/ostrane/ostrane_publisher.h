#pragma once
// OstranePublisher: the working part of the OSTRANE block. It gathers the
// messages of each Ostrane topic in an open batch, hands closed batches to the
// topic's disk queue, and drains the queues through one gRPC bidirectional
// stream per topic, a batch leaving its queue once the service's first
// acknowledgement accepts it or rejects it for good. The draining is a
// nimbrel::Forwarder's, with one lane per topic: a topic whose stream fails
// waits in its lane's window, and when no topic gets through while the channel
// is down, the forwarder backs off as a whole.
//
// Threads: the caller's (handle_data, from the MQTT network thread), the batch
// queuer (closes the open batches every "batch_cadence" ms), the forwarder's
// queue muncher (opens streams and publishes; the only thread that touches
// streams while running) and the call watchdog (cancels a call that outlives
// its time-out).
//
// Stop (destructor): every wait ends at once and the call in progress is
// cancelled; the open batches go to their disk queues; the streams close
// within a short bound. What is on disk is sent by the next run.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include <vantrel/metrics/gateway_metrics.h>
#include <vantrel/util/log_helpers.h>

#include "Ostrane.grpc.pb.h"
#include "call_watchdog.h"
#include "open_batch.h"
#include "ostrane_settings.h"
#include "util/ConnBackoff/conn_backoff.h"
#include "util/DiskBackedQueue/disk_backed_queue.h"
#include "util/drop_report/drop_report.h"
#include "util/forwarder/forwarder.h"

class OstranePublisher {
 public:
  using json = nlohmann::json;
  using stream_ptr_t = std::shared_ptr<
      grpc::ClientReaderWriter<tolvan::ostrane::PublishRequest, tolvan::ostrane::PublishResponse>>;

  // Messages for a topic the service reported missing are still batched; the
  // warning about them comes at most once in this interval, with their count.
  static constexpr std::chrono::seconds kMissingTopicWarningInterval{10};

  // Reads the configuration (see ostrane_settings.h), opens a TLS channel to
  // "transport_addr" trusting the system's roots, opens the topic queues and
  // starts the threads. Throws std::invalid_argument on a bad configuration
  // and std::exception when a queue directory cannot be made.
  OstranePublisher(json config, vtlog::LogHandle log);
  // The same on a channel made by the caller, and with the interval between
  // two warnings about messages for missing topics.
  OstranePublisher(
      json config, vtlog::LogHandle log, std::shared_ptr<grpc::Channel> channel,
      DropReport::Clock::duration missing_topic_warning_interval = kMissingTopicWarningInterval);
  // The same from settings read already; a null `channel` is a TLS channel
  // to the settings' target.
  OstranePublisher(
      ostrane::PublisherSettings settings, vtlog::LogHandle log,
      std::shared_ptr<grpc::Channel> channel = nullptr,
      DropReport::Clock::duration missing_topic_warning_interval = kMissingTopicWarningInterval);
  ~OstranePublisher();

  OstranePublisher(const OstranePublisher&) = delete;
  OstranePublisher& operator=(const OstranePublisher&) = delete;

  // Appends one message to the open batch of `topic` (accepted), or refuses
  // it: a topic the publisher has no queue for, or a payload larger than a
  // batch (too big). `key` is not used and `id` becomes the message's id.
  // The payload is copied only into the batch.
  void handle_data(std::string_view payload, const std::string& topic, const std::string& key,
                   const std::string& id);
  bool healthy() const { return forwarder_.healthy() && bq_healthy_; }

 private:
  class TopicLane;

  struct TopicInfo {
    ostrane::OpenBatch batch;
    std::mutex batch_mutex;
    // Held from the moment a batch is closed until it is on disk, and taken
    // before the batch lock is let go: batches reach the disk in the order
    // they were closed.
    std::mutex flush_mutex;
    // The context outlives the stream that uses it (members go in reverse).
    std::shared_ptr<grpc::ClientContext> context;
    stream_ptr_t stream;
    std::unique_ptr<DiskBackedQueue> dbq;
    // The forwarder's lane over dbq.
    std::unique_ptr<TopicLane> lane;
    std::atomic<bool> blacklisted{false};
    // The service's text when it last reported the topic missing; guarded by
    // batch_mutex.
    std::string missing_reason;
    // The first acknowledgements of the topic's batches.
    vtr::metrics::OstraneAckMetrics acks;

    ~TopicInfo();
  };

  void init();
  // Names the topics of the topic map past the most published, in one line.
  void log_ignored_topics(const std::vector<std::string>& ignored);
  void create_queue(const std::string& base_path, const std::string& topic);
  void start_threads();
  void stop();

  // Counts a message for a topic the service reported missing; logs the
  // warning when one is due.
  void note_message_for_missing_topic(const std::string& topic, TopicInfo& info);

  void batch_queuer();
  // Closes every open batch and hands it to its queue; false when one failed.
  bool queue_open_batches();
  // Hands `batch` to the queue of `topic`. The caller holds the topic's
  // flush_mutex.
  bool queue_batch(const std::string& topic, TopicInfo& info, const ostrane::ClosedBatch& batch);

  nimbrel::Forwarder::Hooks forwarder_hooks();
  // The lane's attempt at the oldest record of a topic's queue.
  nimbrel::SendOutcome send_record(const std::string& topic, TopicInfo& info, const char* record,
                                   size_t length);

  // Streams and acknowledgements (ostrane_streams.cpp).
  std::string get_oauth_token();
  bool create_stream(const std::string& topic);
  // One exchange: true when the record is done with (accepted or finally
  // rejected), so that it leaves the queue.
  bool publish_batch(const tolvan::ostrane::PublishRequest& request, const std::string& topic);
  void act_on_ack(const tolvan::ostrane::PublishResponse& response, const std::string& topic,
                  bool* published);
  bool close_stream(const std::string& topic);
  bool finish_stream(const std::string& topic, TopicInfo& info);
  void close_all_streams();
  void attempt_reconnect(const std::string& topic);
  void log_debug_channel_state();
  void arm_watchdog(const std::shared_ptr<grpc::ClientContext>& context,
                    std::chrono::milliseconds timeout);

  vtlog::LogHandle log_;
  const ostrane::PublisherSettings settings_;
  // The publisher's own counters, used when the settings name none.
  vtr::metrics::BlockMetrics own_metrics_;
  // What becomes of the messages handed over: accepted, refused, batches
  // closed.
  const vtr::metrics::BlockMetrics& metrics_;
  const std::string& access_token_path_;
  const std::string& tolvan_zone_id_;
  const size_t batch_cadence_;
  size_t queue_cache_size_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<tolvan::ostrane::Publisher::Stub> pub_stub_;
  // The forwarder's stall back-off: every topic failing while the channel is
  // down.
  std::unique_ptr<ConnBackoff> all_fail_backoff_;
  std::map<std::string, std::unique_ptr<TopicInfo>> topics_;
  // The request being sent; the queue thread's only, kept so that its message
  // objects serve the next batch again.
  tolvan::ostrane::PublishRequest request_;

  std::mutex cadence_mutex_;
  std::condition_variable cadence_cond_var_;
  std::atomic<bool> bq_healthy_{true};
  std::atomic<bool> quit_flag_{false};
  // The service has accepted a batch of this publisher (said once, at info).
  std::atomic<bool> first_batch_accepted_{false};
  DropReport missing_topic_report_;
  // Messages dropped: for a topic not published to, and too big for a batch.
  DropReport unpublished_topic_report_;
  DropReport too_big_report_;
  bool closing_all_ = false;  // close_all_streams arms one bound for all
  ostrane::CallWatchdog watchdog_;
  // Drains the topics' queues; it holds their lanes, so it goes before them.
  nimbrel::Forwarder forwarder_;
  std::thread batch_queuer_thread_;
};
