#include "ostrane_publisher.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <utility>

#include "disk_record.h"

using tolvan::ostrane::Messages;
using tolvan::ostrane::PublishRequest;

namespace {

// The stripped address with any user information before its host masked.
std::string without_user_info(const std::string& target) {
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

OstranePublisher::TopicInfo::TopicInfo()
    : stream_fail_backoff(std::make_unique<Backoff>(ostrane::kMaxBackoffSeconds)) {}

OstranePublisher::OstranePublisher(json config, vtlog::LogHandle log)
    : OstranePublisher(config, log, nullptr) {}

OstranePublisher::OstranePublisher(json config, vtlog::LogHandle log,
                                   std::shared_ptr<grpc::Channel> channel,
                                   DropReport::Clock::duration missing_topic_warning_interval)
    : OstranePublisher(ostrane::read_publisher_settings(config), log, std::move(channel),
                       missing_topic_warning_interval) {}

OstranePublisher::OstranePublisher(ostrane::PublisherSettings settings, vtlog::LogHandle log,
                                   std::shared_ptr<grpc::Channel> channel,
                                   DropReport::Clock::duration missing_topic_warning_interval)
    : log_(log),
      settings_(std::move(settings)),
      access_token_path_(settings_.access_token_path),
      tolvan_zone_id_(settings_.tolvan_zone_id),
      batch_cadence_(settings_.batch_cadence_ms),
      queue_cache_size_(static_cast<size_t>(settings_.cache_size)),
      channel_(channel ? std::move(channel) : make_channel(settings_.target)),
      pub_stub_(tolvan::ostrane::Publisher::NewStub(channel_)),
      all_fail_backoff_(std::make_unique<ConnBackoff>()),
      missing_topic_report_(missing_topic_warning_interval) {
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
  for (const std::string& topic : settings_.topics) {
    if (count > ostrane::kMaxOstraneTopicCount - 1) {
      vtlog::log_warn(log_, "Ostrane topic \"%s\" ignored", topic.c_str());
      continue;
    }
    vtlog::log_info(log_, "Preparing to be able to send data to Ostrane topic \"%s\"",
                    topic.c_str());
    topics_[topic] = std::make_unique<TopicInfo>();
    create_queue(settings_.base_path, topic);
    ++count;
  }
  start_threads();
}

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

void OstranePublisher::start_threads() {
  try {
    vtlog::log_info(log_, "Starting Disk Queue Muncher thread...");
    queue_muncher_thread_ = std::thread([this] {
      name_thread("ost-queue");
      queue_muncher();
    });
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
  {
    std::lock_guard<std::mutex> lock(munch_mutex_);
    quit_flag_ = true;
    munch_cond_var_.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(cadence_mutex_);
    cadence_cond_var_.notify_all();
  }
  // After the quit flag: the interrupt latches, so a back-off that starts
  // later returns at once too.
  all_fail_backoff_->interrupt_backoff();
  watchdog_.cancel_and_hold();
  if (queue_muncher_thread_.joinable()) queue_muncher_thread_.join();
  if (batch_queuer_thread_.joinable()) batch_queuer_thread_.join();
  // Nothing adds to the batches any more (the block has freed its client).
  queue_open_batches();
  watchdog_.release_hold();
  close_all_streams();
}

// ---- batching ---------------------------------------------------------------

void OstranePublisher::handle_data(const std::string& payload, const std::string& topic,
                                   const std::string& /*key*/, const std::string& id) {
  auto found = topics_.find(topic);
  if (found == topics_.end()) {
    vtlog::log_warn(log_,
                    "Ostrane topic \"%s\" not included in list of topics to publish to. Ignoring "
                    "message",
                    topic.c_str());
    vtlog::log_debug(log_, "More than %d topics may have been specified in the \"%s\" config field",
                     ostrane::kMaxOstraneTopicCount, ostrane::kOstraneTopicMapKey);
    vtlog::log_debug(log_, "Ignored message: %s", payload.c_str());
    return;
  }
  TopicInfo& info = *found->second;
  if (info.blacklisted) note_message_for_missing_topic(topic, info);
  if (payload.size() > ostrane::kMaxOstraneRequestSize) {
    vtlog::log_error(log_,
                     "Message of %zu bytes for Ostrane topic \"%s\" is larger than the batch limit "
                     "of %zu bytes. It is dropped",
                     payload.size(), topic.c_str(), ostrane::kMaxOstraneRequestSize);
    return;
  }

  std::unique_lock<std::mutex> batch_lock(info.batch_mutex);
  std::optional<ostrane::ClosedBatch> full;
  std::unique_lock<std::mutex> flush_lock;
  if (!info.batch.empty() &&
      info.batch.encoded_size() + payload.size() > ostrane::kMaxOstraneRequestSize) {
    vtlog::log_debug(log_,
                     "Batch size limit reached. Queueing current batch for Ostrane topic \"%s\"",
                     topic.c_str());
    full = info.batch.take();
    flush_lock = std::unique_lock<std::mutex>(info.flush_mutex);
  }
  info.batch.append(payload, tolvan_zone_id_, id, topic, now_seconds());
  batch_lock.unlock();

  if (full && !queue_batch(topic, info, *full)) bq_healthy_ = false;
}

void OstranePublisher::note_message_for_missing_topic(const std::string& topic, TopicInfo& info) {
  std::string reason;
  {
    std::lock_guard<std::mutex> lock(info.batch_mutex);
    reason = info.missing_reason;
  }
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
    bq_healthy_ = queue_open_batches();
    lock.lock();
    cadence_cond_var_.wait_for(lock, std::chrono::milliseconds(batch_cadence_),
                               [this] { return quit_flag_.load(); });
  }
}

bool OstranePublisher::queue_open_batches() {
  bool one_failed = false;
  for (auto& [topic, info] : topics_) {
    std::unique_lock<std::mutex> batch_lock(info->batch_mutex);
    if (info->batch.empty()) continue;
    vtlog::log_debug(log_, "Batch timeout reached. Queuing current batch for Ostrane topic \"%s\"",
                     topic.c_str());
    const ostrane::ClosedBatch batch = info->batch.take();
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
  if (info.dbq->push(batch.record.data(), batch.record.size()) == 0) {
    vtlog::log_error(log_,
                     "Disk backed queue for Ostrane topic \"%s\" is full. A batch with %d messages "
                     "will be lost",
                     topic.c_str(), batch.message_count);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(munch_mutex_);
    munch_queue_ = true;
    munch_cond_var_.notify_one();
  }
  vtlog::log_debug(log_, "Pushed a batch of size %d to the queue for Ostrane topic \"%s\"",
                   batch.message_count, topic.c_str());
  return true;
}

// ---- the queue thread --------------------------------------------------------

void OstranePublisher::queue_muncher() {
  vtlog::log_debug(log_, "Queue Muncher: Starting munching");
  bool all_fail_backed_off = false;
  // Set when the thread may sleep only until a topic's back-off ends.
  bool timed_wait = false;
  std::chrono::steady_clock::time_point wake_at{};
  std::unique_lock<std::mutex> lock(munch_mutex_);
  while (!quit_flag_) {
    const auto ready = [this] { return munch_queue_ || quit_flag_; };
    if (timed_wait) {
      munch_cond_var_.wait_until(lock, wake_at, ready);
    } else {
      munch_cond_var_.wait(lock, ready);
    }
    if (quit_flag_) break;
    timed_wait = false;
    // A push from now on asks for another pass.
    munch_queue_ = false;

    const PassResult pass = munch_pass(lock, all_fail_backed_off);
    all_fail_backed_off = false;
    if (quit_flag_) break;

    if (pass.queues_empty) {
      all_fail_backoff_->reset_backoff();
      vtlog::log_debug(log_,
                       "Queue Muncher: No data in all disk backed queues. Waiting for new batch");
    } else if (pass.attempted > 0 && pass.succeeded == 0 &&
               channel_->GetState(false) != GRPC_CHANNEL_READY) {
      vtlog::log_debug(
          log_,
          "Queue Muncher: gRPC channel has lost connection with Ostrane. Retrying with "
          "backoff");
      lock.unlock();
      all_fail_backoff_->update_and_do_backoff();
      lock.lock();
      all_fail_backed_off = true;
      munch_queue_ = true;
    } else {
      if (pass.succeeded > 0) all_fail_backoff_->reset_backoff();
      // Every topic with work inside its back-off: sleep until the first
      // window closes, or a new batch arrives.
      const auto backoff_end = pass.progress ? std::nullopt : earliest_backoff_end();
      if (backoff_end) {
        timed_wait = true;
        wake_at = *backoff_end;
      } else {
        munch_queue_ = true;
      }
    }
    qm_healthy_ = !pass.one_failed;
  }
}

OstranePublisher::PassResult OstranePublisher::munch_pass(std::unique_lock<std::mutex>& lock,
                                                          bool all_fail_backed_off) {
  PassResult pass;
  for (auto& [topic, info] : topics_) {
    if (quit_flag_) break;
    if (all_fail_backed_off) info->stream_fail_backoff->reset();
    if (info->stream_fail_backoff->is_on()) {
      pass.queues_empty = false;
      pass.one_failed = true;
      continue;
    }
    char* record = nullptr;
    const size_t length = info->dbq->peek(&record);
    if (length == 0) {
      vtlog::log_debug(log_, "No data in queue for Ostrane topic \"%s\"", topic.c_str());
      continue;
    }
    pass.queues_empty = false;
    lock.unlock();
    munch_record(topic, *info, record, length, pass);
    lock.lock();
  }
  return pass;
}

void OstranePublisher::munch_record(const std::string& topic, TopicInfo& info, char* record,
                                    size_t length, PassResult& pass) {
  vtlog::log_debug(log_, "Peeked %zu bytes from the queue for Ostrane topic: \"%s\"", length,
                   topic.c_str());
  // Decoded straight into the request, whose message objects the previous
  // batch left allocated.
  Messages& batch = *request_.mutable_messages();
  const bool decoded = ostrane::decode_record(record, length, &batch);
  std::free(record);
  if (!decoded || batch.msg_size() == 0) {
    vtlog::log_error(log_,
                     "A record of %zu bytes in the queue for Ostrane topic \"%s\" holds no batch "
                     "that can be read. It is dropped",
                     length, topic.c_str());
    pop_record(topic, info);
    pass.progress = true;
    return;
  }
  vtlog::log_debug(log_, "Peeked batch has %d messages", batch.msg_size());

  ++pass.attempted;
  if (!info.stream && !create_stream(topic)) {
    pass.one_failed = true;
    info.stream_fail_backoff->update();
    return;
  }
  if (publish_batch(request_, topic)) {
    ++pass.succeeded;
    pass.progress = true;
    info.blacklisted = false;
    info.stream_fail_backoff->reset();
    return;
  }
  pass.one_failed = true;
  vtlog::log_error(log_, "Failed to publish to Ostrane topic \"%s\"", topic.c_str());
  if (!quit_flag_) attempt_reconnect(topic);
  info.stream_fail_backoff->update();
}

std::optional<std::chrono::steady_clock::time_point> OstranePublisher::earliest_backoff_end()
    const {
  std::optional<std::chrono::steady_clock::time_point> earliest;
  for (const auto& [topic, info] : topics_) {
    if (!info->stream_fail_backoff->is_on()) continue;
    const auto end = info->stream_fail_backoff->ends_at();
    if (!earliest || end < *earliest) earliest = end;
  }
  return earliest;
}
