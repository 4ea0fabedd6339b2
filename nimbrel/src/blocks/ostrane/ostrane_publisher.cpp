/*
 * Gathers messages per topic into batches in memory, keeps closed batches in one disk-backed queue
 * per topic and sends them to Ostrane over gRPC streams. Callers of handle_data() and a batch
 * thread close batches and push them; a successful push wakes the forwarder, which passes a
 * topic's records through its lane to send_record(). Both sides share the topic's TopicInfo:
 * batch_mutex covers the open batch, flush_mutex the push, and batch_mutex is taken first. The
 * topic map is filled before the threads start, and handle_data() and the batch thread then read
 * it without a lock.
 */
#include "ostrane_publisher.h"

#include <pthread.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <filesystem>
#include <utility>

#include "backoff.h"
#include "disk_record.h"

using nimbrel::SendOutcome;
using tolvan::ostrane::Messages;
using tolvan::ostrane::PublishRequest;

namespace {

// The stripped address with any user information before its host masked.
std::string without_user_info(const std::string& target) {
  // "user:pw@host:443" becomes "***@host:443". With a '/' before the '@' the address stays as it
  // is; with no '/' at all, find() gives npos, which is never less than `at`.
  const size_t at = target.find('@');
  if (at == std::string::npos || target.find('/') < at) return target;
  return "***" + target.substr(at);
}

std::shared_ptr<grpc::Channel> make_channel(const std::string& target) {
  // No roots, key or chain given: the library's default roots apply.
  return grpc::CreateChannel(target, grpc::SslCredentials(grpc::SslCredentialsOptions()));
}

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Names the calling thread, for ps and profiles (at most 15 characters).
void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

// A topic's queue as a lane of the forwarder: sent over the topic's stream,
// with the topic's stream back-off as its window.
class OstranePublisher::TopicLane : public nimbrel::ForwarderLane {
 public:
  TopicLane(OstranePublisher& publisher, const std::string& topic, TopicInfo& info)
      : ForwarderLane(*info.dbq, Backoff::limits(ostrane::kMaxBackoffSeconds)),
        publisher_(publisher),
        topic_(topic),
        info_(info) {}

  SendOutcome send(char* record, size_t length, bool /*again*/) override {
    return publisher_.send_record(topic_, info_, record, length);
  }
  bool on_empty() override {
    vtlog::log_debug(publisher_.log_, "No data in queue for Ostrane topic \"%s\"", topic_.c_str());
    return false;
  }
  void on_popped(size_t bytes) override {
    vtlog::log_debug(publisher_.log_, "Popped %zu bytes from the queue for Ostrane topic: \"%s\"",
                     bytes, topic_.c_str());
  }

 private:
  OstranePublisher& publisher_;
  const std::string& topic_;
  TopicInfo& info_;
};

// Defined here, after TopicLane, so that the lane's class is complete where a TopicInfo is
// destroyed.
OstranePublisher::TopicInfo::~TopicInfo() = default;

OstranePublisher::OstranePublisher(json config, vtlog::LogHandle log)
    : OstranePublisher(config, log, nullptr) {}

OstranePublisher::OstranePublisher(json config, vtlog::LogHandle log,
                                   std::shared_ptr<grpc::Channel> channel,
                                   DropReport::Clock::duration missing_topic_warning_interval)
    : OstranePublisher(ostrane::read_publisher_settings(config), log, std::move(channel),
                       missing_topic_warning_interval) {}

// The other constructors end up here. The initialisers read settings_ and not the parameter, which
// has been moved from. Without metrics in the settings the publisher counts in own_metrics_.
OstranePublisher::OstranePublisher(ostrane::PublisherSettings settings, vtlog::LogHandle log,
                                   std::shared_ptr<grpc::Channel> channel,
                                   DropReport::Clock::duration missing_topic_warning_interval)
    : log_(log),
      settings_(std::move(settings)),
      metrics_(settings_.metrics != nullptr ? *settings_.metrics : own_metrics_),
      access_token_path_(settings_.access_token_path),
      tolvan_zone_id_(settings_.tolvan_zone_id),
      batch_cadence_(settings_.batch_cadence_ms),
      queue_cache_size_(static_cast<size_t>(settings_.cache_size)),
      channel_(channel ? std::move(channel) : make_channel(settings_.target)),
      pub_stub_(tolvan::ostrane::Publisher::NewStub(channel_)),
      all_fail_backoff_(std::make_unique<ConnBackoff>()),
      missing_topic_report_(missing_topic_warning_interval),
      forwarder_(log_, *all_fail_backoff_, forwarder_hooks(), settings_.metric_labels) {
  init();
}

OstranePublisher::~OstranePublisher() { stop(); }

void OstranePublisher::init() {
  vtlog::log_info(log_, "---- Ostrane Publisher Settings ----");
  vtlog::log_info(log_, "\"%s\" : \"%s\"", ostrane::kTransportAddrKey,
                  without_user_info(settings_.target).c_str());
  vtlog::log_info(log_, "\"%s\" : \"%s\"", ostrane::kOstraneTokenFileKey,
                  access_token_path_.c_str());
  // The zone id travels as a header: its value is not shown.
  vtlog::log_info(log_, "\"%s\" : \"%s\"", ostrane::kOstraneZoneIdKey, "***");
  vtlog::log_info(log_, "\"%s\" : %ld", "max_store_size", static_cast<long>(queue_cache_size_));

  // Each queue gets the whole size divided by twice the number of topics: 80000 with 4 topics
  // gives 10000 each. Above the topic limit the limit is the divisor, as ignored topics get no
  // queue.
  const size_t entries = settings_.topics.size();
  if (entries > static_cast<size_t>(ostrane::kMaxOstraneTopicCount)) {
    vtlog::log_warn(log_,
                    "More than %d Ostrane topics specified in \"%s\" field. Some will be ignored",
                    ostrane::kMaxOstraneTopicCount, ostrane::kOstraneTopicMapKey);
    queue_cache_size_ /= 2 * static_cast<size_t>(ostrane::kMaxOstraneTopicCount);
  } else {
    queue_cache_size_ /= 2 * entries;
  }

  int count = 0;
  std::vector<std::string> ignored;
  for (const std::string& topic : settings_.topics) {
    // The first topics in settings order are taken, up to the limit. An ignored one gets no entry
    // in topics_, so handle_data() drops its messages.
    if (count > ostrane::kMaxOstraneTopicCount - 1) {
      ignored.push_back(topic);
      continue;
    }
    vtlog::log_info(log_, "Preparing to be able to send data to Ostrane topic \"%s\"",
                    topic.c_str());
    auto& info = topics_[topic];
    info = std::make_unique<TopicInfo>();
    // Has its fixed place: it stores the queue in the entry made above, and the constructor of the
    // lane below dereferences info->dbq.
    create_queue(settings_.base_path, topic);
    // The lane keeps a reference to the topic name, so it is given the key that lives in topics_.
    info->lane = std::make_unique<TopicLane>(*this, topics_.find(topic)->first, *info);
    if (!settings_.metric_labels.empty()) {
      info->acks = vtr::metrics::OstraneAckMetrics(settings_.metric_labels, topic);
    }
    forwarder_.add_lane(*info->lane, {{"topic", topic}});
    ++count;
  }
  log_ignored_topics(ignored);
  start_threads();
}

void OstranePublisher::log_ignored_topics(const std::vector<std::string>& ignored) {
  if (ignored.size() == 1) {
    vtlog::log_warn(log_, "Ostrane topic \"%s\" ignored", ignored[0].c_str());
  } else if (!ignored.empty()) {
    vtlog::log_warn(log_, "%zu Ostrane topics ignored: %s", ignored.size(),
                    cloudblock::name_some(ignored).c_str());
  }
}

// A directory that exists is used as it is. A false return from create_directories() is turned
// into an exception, so both kinds of failure log the path and leave through the same bare
// exception, which ends the constructor.
void OstranePublisher::create_queue(const std::string& base_path, const std::string& topic) {
  vtlog::log_debug(log_, "Creating queue for Ostrane topic: \"%s\"", topic.c_str());
  const std::string path = base_path + "/" + topic;
  try {
    if (!std::filesystem::exists(path) && !std::filesystem::create_directories(path)) {
      throw std::runtime_error("nothing created");
    }
  } catch (const std::exception&) {
    vtlog::log_error(log_, "Unable to open or create disk-backed queue directory %s", path.c_str());
    throw std::exception();
  }
  topics_[topic]->dbq = std::make_unique<DiskBackedQueue>(path, queue_cache_size_);
}

// If starting the batch thread fails, the forwarder has already been started, and a constructor
// that throws gets no destructor call; so stop() is called here before the exception goes on.
void OstranePublisher::start_threads() {
  try {
    vtlog::log_info(log_, "Starting Disk Queue Muncher thread...");
    forwarder_.start(true);
    vtlog::log_info(log_, "Starting Batch Queuer thread...");
    batch_queuer_thread_ = std::thread([this] {
      name_thread("ost-batch");
      batch_queuer();
    });
  } catch (...) {
    stop();
    throw;
  }
}

void OstranePublisher::stop() {
  quit_flag_ = true;
  // After the quit flag: the forwarder's waits end, and its back-off's
  // interrupt latches, so a back-off that starts later returns at once too.
  forwarder_.interrupt();
  {
    // Taking the mutex closes the gap between the batch thread's check of quit_flag_ and its wait;
    // without it the notify could fall in between and the thread would sleep out the whole
    // cadence.
    std::lock_guard<std::mutex> lock(cadence_mutex_);
    cadence_cond_var_.notify_all();
  }
  watchdog_.cancel_and_hold();
  forwarder_.stop();
  if (batch_queuer_thread_.joinable()) batch_queuer_thread_.join();
  // Nothing adds to the batches any more (the block has freed its client).
  queue_open_batches();
  watchdog_.release_hold();
  close_all_streams();
}

// ---- batching ---------------------------------------------------------------

void OstranePublisher::handle_data(std::string_view payload, const std::string& topic,
                                   const std::string& /*key*/, const std::string& id) {
  auto found = topics_.find(topic);
  if (found == topics_.end()) {
    // record() gives a value only when a warning is due; in between, the message is dropped with
    // debug lines alone.
    if (const auto due = unpublished_topic_report_.record()) {
      vtlog::log_warn(log_,
                      "Ostrane topic \"%s\" not included in list of topics to publish to. "
                      "Ignoring message%s",
                      topic.c_str(), due->summary().c_str());
    }
    vtlog::log_debug(log_, "More than %d topics may have been specified in the \"%s\" config field",
                     ostrane::kMaxOstraneTopicCount, ostrane::kOstraneTopicMapKey);
    vtlog::log_debug(log_, "Ignored message: %.*s", static_cast<int>(payload.size()),
                     payload.data());
    return;
  }
  TopicInfo& info = *found->second;
  // Only warns: the message is still batched and queued, and a later successful send clears the
  // flag. The call must stay ahead of batch_lock, because it locks the same non-recursive mutex.
  if (info.blacklisted) note_message_for_missing_topic(topic, info);
  // A payload of exactly the limit passes; a larger one counts as rejected, not accepted.
  if (payload.size() > ostrane::kMaxOstraneRequestSize) {
    metrics_.rejected(vtr::metrics::Rejection::kTooBig);
    if (const auto due = too_big_report_.record()) {
      vtlog::log_error(log_,
                       "Message of %zu bytes for Ostrane topic \"%s\" is larger than the batch "
                       "limit of %zu bytes. It is dropped%s",
                       payload.size(), topic.c_str(), ostrane::kMaxOstraneRequestSize,
                       due->summary().c_str());
    }
    return;
  }

  std::unique_lock<std::mutex> batch_lock(info.batch_mutex);
  std::optional<ostrane::ClosedBatch> full;
  std::unique_lock<std::mutex> flush_lock;
  // With a limit of, say, 1000 bytes, a batch of 700 takes a payload of 300 but is closed first
  // for one of 301. An empty batch is not closed, so no record without messages is queued.
  if (!info.batch.empty() &&
      info.batch.encoded_size() + payload.size() > ostrane::kMaxOstraneRequestSize) {
    vtlog::log_debug(log_,
                     "Batch size limit reached. Queueing current batch for Ostrane topic \"%s\"",
                     topic.c_str());
    full = info.batch.take();
    metrics_.batches_closed.add();
    // Locked while batch_mutex is still held: a batch closed later by another thread has to wait
    // for it, so a topic's batches reach its queue in the order they were closed.
    flush_lock = std::unique_lock<std::mutex>(info.flush_mutex);
  }
  info.batch.append(payload, tolvan_zone_id_, id, topic, now_seconds());
  // From here on other callers can fill the new batch while this one pushes the old one to disk.
  batch_lock.unlock();
  metrics_.accepted.add();

  // A failure here loses the earlier batch, not this message, which is already in the new one. The
  // next pass of batch_queuer() writes the flag anew.
  if (full && !queue_batch(topic, info, *full)) bq_healthy_ = false;
}

void OstranePublisher::note_message_for_missing_topic(const std::string& topic, TopicInfo& info) {
  std::string reason;
  {
    std::lock_guard<std::mutex> lock(info.batch_mutex);
    reason = info.missing_reason;
  }
  // Each message is recorded, but a warning comes only when one is due, with the count gathered
  // since the last.
  const auto due = missing_topic_report_.record(reason);
  if (!due) return;
  vtlog::log_warn(log_,
                  "Topic \"%s\" does not exist in Ostrane instance. Publish will fail unless topic "
                  "is created. Messages for missing topics since the last warning: %llu. Last "
                  "error from Ostrane: %s",
                  topic.c_str(), static_cast<unsigned long long>(due->dropped),
                  due->last_reason.c_str());
}

void OstranePublisher::batch_queuer() {
  std::unique_lock<std::mutex> lock(cadence_mutex_);
  while (!quit_flag_) {
    lock.unlock();
    // Runs without cadence_mutex_, so that stop() can take it while batches are being pushed. The
    // first pass comes at once, the next after the cadence.
    bq_healthy_ = queue_open_batches();
    lock.lock();
    cadence_cond_var_.wait_for(lock, std::chrono::milliseconds(batch_cadence_),
                               [this] { return quit_flag_.load(); });
  }
}

// Closes and queues each batch that holds messages; with none, it returns true. A failed push does
// not end the loop, so one full queue does not hold up the other topics.
bool OstranePublisher::queue_open_batches() {
  bool one_failed = false;
  for (auto& [topic, info] : topics_) {
    std::unique_lock<std::mutex> batch_lock(info->batch_mutex);
    if (info->batch.empty()) continue;
    vtlog::log_debug(log_, "Batch timeout reached. Queuing current batch for Ostrane topic \"%s\"",
                     topic.c_str());
    const ostrane::ClosedBatch batch = info->batch.take();
    metrics_.batches_closed.add();
    // The same order of locks as in handle_data(), with batch_mutex released before the push; the
    // reverse order could deadlock with it.
    std::lock_guard<std::mutex> flush_lock(info->flush_mutex);
    batch_lock.unlock();
    if (queue_batch(topic, *info, batch)) {
      vtlog::log_debug(log_, "Batch queued. Queue size (in bytes) for Ostrane topic \"%s\": %zu",
                       topic.c_str(), info->dbq->get_size());
    } else {
      one_failed = true;
    }
  }
  return !one_failed;
}

bool OstranePublisher::queue_batch(const std::string& topic, TopicInfo& info,
                                   const ostrane::ClosedBatch& batch) {
  vtlog::log_debug(log_, "About to queue a batch with %d messages for Ostrane topic \"%s\"",
                   batch.message_count, topic.c_str());
  // A return of 0 is taken as a full queue. The batch is not kept for another try; the caller
  // learns of the loss through the false return.
  if (info.dbq->push(batch.record.data(), batch.record.size()) == 0) {
    vtlog::log_error(log_,
                     "Disk backed queue for Ostrane topic \"%s\" is full. A batch with %d messages "
                     "will be lost",
                     topic.c_str(), batch.message_count);
    return false;
  }
  forwarder_.wake();
  vtlog::log_debug(log_, "Pushed a batch of size %d to the queue for Ostrane topic \"%s\"",
                   batch.message_count, topic.c_str());
  return true;
}

// ---- the queue thread --------------------------------------------------------

nimbrel::Forwarder::Hooks OstranePublisher::forwarder_hooks() {
  nimbrel::Forwarder::Hooks hooks;
  hooks.quitting = [this] { return quit_flag_.load(); };
  // Runs on the forwarder's own thread, since name_thread() names the thread that calls it.
  hooks.started = [this] {
    name_thread("ost-queue");
    vtlog::log_debug(log_, "Queue Muncher: Starting munching");
  };
  hooks.drained = [this] {
    vtlog::log_debug(log_,
                     "Queue Muncher: No data in all disk backed queues. Waiting for new batch");
  };
  // Every topic failing on a channel that is up is the topics' business:
  // their windows space them.
  hooks.stalled = [this] {
    // GetState(false) reads the state without asking the channel to connect.
    if (channel_->GetState(false) == GRPC_CHANNEL_READY) return false;
    vtlog::log_debug(
        log_,
        "Queue Muncher: gRPC channel has lost connection with Ostrane. Retrying with backoff");
    return true;
  };
  hooks.failed = [this](const char* what) { vtlog::log_error(log_, "Queue Muncher: %s", what); };
  return hooks;
}

// Tells the forwarder what to do with the record: kDone when it was published, kDrop when it
// cannot be read, kRetry in the other cases, so that it is tried again.
SendOutcome OstranePublisher::send_record(const std::string& topic, TopicInfo& info,
                                          const char* record, size_t length) {
  vtlog::log_debug(log_, "Peeked %zu bytes from the queue for Ostrane topic: \"%s\"", length,
                   topic.c_str());
  // Decoded straight into the request, whose message objects the previous
  // batch left allocated.
  Messages& batch = *request_.mutable_messages();
  // Reading the same bytes again would give the same result, so such a record is dropped and not
  // retried.
  if (!ostrane::decode_record(record, length, &batch) || batch.msg_size() == 0) {
    vtlog::log_error(log_,
                     "A record of %zu bytes in the queue for Ostrane topic \"%s\" holds no batch "
                     "that can be read. It is dropped",
                     length, topic.c_str());
    return SendOutcome::kDrop;
  }
  vtlog::log_debug(log_, "Peeked batch has %d messages", batch.msg_size());

  // A stream is opened only when a record is there to send and the topic has none; if that fails,
  // the record waits for the next try.
  if (!info.stream && !create_stream(topic)) return SendOutcome::kRetry;
  if (publish_batch(request_, topic)) {
    info.blacklisted = false;
    return SendOutcome::kDone;
  }
  vtlog::log_error(log_, "Failed to publish to Ostrane topic \"%s\"", topic.c_str());
  // During a stop no reconnect is tried; the record is still reported as kRetry and not dropped.
  if (!quit_flag_) attempt_reconnect(topic);
  return SendOutcome::kRetry;
}
