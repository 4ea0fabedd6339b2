// The publisher's gRPC side: the access token, opening a topic's stream with
// its call metadata, one exchange per batch and the acknowledgement, closing
// streams and reconnecting. All of it runs on the queue thread, except
// close_all_streams, which runs after the threads have been joined.

#include <zeb/redaction.h>
#include <zeb/token_file.h>

#include "ostrane_publisher.h"

using tolvan::ostrane::AckStatus;
using tolvan::ostrane::Messages;
using tolvan::ostrane::PublishRequest;
using tolvan::ostrane::PublishResponse;

namespace {

// A stream close that the service does not answer is cancelled after this.
constexpr std::chrono::milliseconds kCloseTimeout{5000};
// At a stop, all streams together get this long to close.
constexpr std::chrono::milliseconds kCloseAllTimeout{2000};

// The first word of `text`, leading white space skipped (as a stream's >>
// reads it); empty when there is none.
std::string first_word(const std::string& text) {
  // For "  abc rest" begin is 2 and end is 5, which gives "abc". Without white space after the
  // word, the length is npos and substr runs to the end of the text.
  const char* const kSpace = " \t\n\v\f\r";
  const auto begin = text.find_first_not_of(kSpace);
  if (begin == std::string::npos) return std::string();
  const auto end = text.find_first_of(kSpace, begin);
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// The metrics' name for an acknowledgement's status.
vtr::metrics::AckStatus ack_status_of(int status) {
  // Takes an int so that a status number this build has no name for still arrives here and is
  // counted as unrecognised.
  switch (status) {
    case tolvan::ostrane::ACCEPTED:
      return vtr::metrics::AckStatus::kAccepted;
    case tolvan::ostrane::BAD_REQUEST:
      return vtr::metrics::AckStatus::kBadRequest;
    case tolvan::ostrane::REQUEST_TOO_LARGE:
      return vtr::metrics::AckStatus::kRequestTooLarge;
    case tolvan::ostrane::FAILED:
      return vtr::metrics::AckStatus::kFailed;
    default:
      return vtr::metrics::AckStatus::kUnrecognised;
  }
}

}  // namespace

// Bounds a blocking gRPC call: TryCancel may be called from another thread and makes a pending
// Write, Read or Finish return. The callback holds its own reference to the context, so the
// context stays valid even if the topic gets a new one. The callers here disarm the watchdog once
// their call is over.
void OstranePublisher::arm_watchdog(const std::shared_ptr<grpc::ClientContext>& context,
                                    std::chrono::milliseconds timeout) {
  watchdog_.arm([context] { context->TryCancel(); }, timeout);
}

// Reads the file anew for each stream, so a replaced token is used from the next opening on. An
// empty result means there is no usable token, and the reason has been logged by then, without the
// token's text.
std::string OstranePublisher::get_oauth_token() {
  vtlog::log_debug(log_, "Obtaining token from file \"%s\"", access_token_path_.c_str());
  const zeb::TokenFileRead file = zeb::read_token_file(access_token_path_);
  if (file.outcome == zeb::TokenFileRead::Outcome::kMissing ||
      file.outcome == zeb::TokenFileRead::Outcome::kUnreadable) {
    vtlog::log_error(log_, "Access token file \"%s\" could not be opened.",
                     access_token_path_.c_str());
    return {};
  }
  if (!file.ok()) {
    // Another kind of file, or one too large: named with what it is.
    vtlog::log_error(log_, "Access token file \"%s\" %s. It is not read",
                     access_token_path_.c_str(), file.describe().c_str());
    return {};
  }
  // Drops the line end that token files usually have; anything after the first word is ignored.
  const std::string token = first_word(file.content);
  if (token.empty()) {
    vtlog::log_error(log_, "Access token not in file \"%s\"", access_token_path_.c_str());
    return {};
  }
  // gRPC aborts the process on a header value it cannot send.
  if (!ostrane::header_value_problem(token).empty()) {
    vtlog::log_error(
        log_,
        "Access token in file \"%s\" holds characters that cannot be sent in a header. "
        "It is not used",
        access_token_path_.c_str());
    return {};
  }
  return token;
}

// The topic must be in topics_, as at() throws otherwise. On each failure path info.stream is left
// null, which close_stream() takes as nothing to close.
bool OstranePublisher::create_stream(const std::string& topic) {
  vtlog::log_debug(log_, "Creating stream for Ostrane topic: \"%s\"", topic.c_str());
  TopicInfo& info = *topics_.at(topic);
  // A ClientContext serves a single call, so each stream gets a new one.
  auto context = std::make_shared<grpc::ClientContext>();
  const std::string token = get_oauth_token();
  if (token.empty()) {
    vtlog::log_error(log_,
                     "No token. Cannot create stream for Ostrane topic \"%s\". This device may not "
                     "be enrolled with or connected to Corvane",
                     topic.c_str());
    info.stream = nullptr;
    return false;
  }
  context->AddMetadata("authorization", token);
  context->AddMetadata("tolvan-zone-id", tolvan_zone_id_);
  context->AddMetadata("content-type", "application/grpc");
  context->AddMetadata("topic", topic);
  // The old stream goes before its context is replaced: it still refers to that context, and the
  // assignment below may drop the last reference to it.
  info.stream = nullptr;
  info.context = context;

  // Opening waits for the connection (a stalled TLS handshake holds it for
  // long): bounded like an exchange.
  arm_watchdog(context, settings_.ack_timeout);
  info.stream = pub_stub_->send(context.get());
  watchdog_.disarm();
  // A call cancelled by the watchdog can still yield a stream object. The failure then shows at
  // the first Write in publish_batch().
  if (!info.stream) {
    vtlog::log_error(log_, "Failed to create stream for Ostrane topic \"%s\"", topic.c_str());
    vtlog::log_error(log_, "Ostrane: cannot open a stream to %s",
                     zeb::redact_text(settings_.target).c_str());
    log_debug_channel_state();
    return false;
  }
  return true;
}

// Needs an open stream, which is not checked here. True means the service has settled the batch,
// by accepting it or by refusing it for good; false means a failed write or read, a response
// without acknowledgement, or the status FAILED.
bool OstranePublisher::publish_batch(const PublishRequest& request, const std::string& topic) {
  TopicInfo& info = *topics_.at(topic);
  log_debug_channel_state();

  // One time limit covers both the write and the wait for the acknowledgement. With a limit of
  // 10000 ms, a Write that takes 4000 ms leaves 6000 ms for the Read.
  arm_watchdog(info.context, settings_.ack_timeout);
  if (!info.stream->Write(request)) {
    // disarm() tells whether the time-out fired, which separates a cancelled call from a
    // connection that broke by itself.
    const bool timed_out = watchdog_.disarm();
    vtlog::log_error(log_, "Write to gRPC stream failed");
    if (timed_out) {
      vtlog::log_error(log_, "No answer from Ostrane topic \"%s\" within %lld ms. Call cancelled",
                       topic.c_str(), static_cast<long long>(settings_.ack_timeout.count()));
    }
    log_debug_channel_state();
    return false;
  }
  vtlog::log_debug(log_, "Write to gRPC stream was successful");

  PublishResponse response;
  // One response is read per request before the next is written, which is what ties an
  // acknowledgement to its batch.
  const bool read = info.stream->Read(&response);
  // A time-out matters only if the read failed; an acknowledgement that arrives just as the timer
  // fires still counts.
  const bool timed_out = watchdog_.disarm();
  if (!read) {
    vtlog::log_error(log_, "Read from gRPC stream failed");
    if (timed_out) {
      vtlog::log_error(
          log_, "No acknowledgement from Ostrane topic \"%s\" within %lld ms. Call cancelled",
          topic.c_str(), static_cast<long long>(settings_.ack_timeout.count()));
    }
    return false;
  }
  vtlog::log_debug(log_, "Read from gRPC stream was successful");

  // Also protects the ack(0) accesses below and in act_on_ack(), which need at least one element.
  if (response.ack_size() == 0) {
    vtlog::log_error(log_, "No acknowledgement(s) received for publish to Ostrane topic \"%s\"",
                     topic.c_str());
    return false;
  }
  // Counted for all statuses, so FAILED and unknown ones appear in the metrics too.
  info.acks.acked(ack_status_of(response.ack(0).status_code()));
  bool published = false;
  act_on_ack(response, topic, &published);
  return published;
}

// Only the first acknowledgement counts.
void OstranePublisher::act_on_ack(const PublishResponse& response, const std::string& topic,
                                  bool* published) {
  const int status = static_cast<int>(response.ack(0).status_code());
  // The cases that break end up as published, including the refusals and unknown statuses whose
  // data is thrown out. FAILED alone returns early with false.
  switch (status) {
    case tolvan::ostrane::ACCEPTED:
      vtlog::log_debug(log_, "Successfully published to Ostrane topic \"%s\"", topic.c_str());
      // exchange() returns the old value, so this line is logged once per publisher, for whichever
      // topic is accepted first, and not once per topic.
      if (!first_batch_accepted_.exchange(true)) {
        vtlog::log_info(log_, "First batch accepted by Ostrane, for Ostrane topic \"%s\"",
                        topic.c_str());
      }
      break;
    case tolvan::ostrane::BAD_REQUEST:
      vtlog::log_error(log_,
                       "Received 'BAD_REQUEST' response from Ostrane topic \"%s\". Data will be "
                       "thrown out",
                       topic.c_str());
      break;
    case tolvan::ostrane::REQUEST_TOO_LARGE:
      vtlog::log_error(log_,
                       "Received 'REQUEST_TOO_LARGE' response from Ostrane topic \"%s\". Data will "
                       "be thrown out",
                       topic.c_str());
      break;
    case tolvan::ostrane::FAILED:
      vtlog::log_error(log_, "Received 'FAILED' response from Ostrane topic \"%s\": %d",
                       topic.c_str(), status);
      *published = false;
      return;
    default:
      vtlog::log_error(
          log_,
          "Received an unrecognized response (%d) from Ostrane topic \"%s\". Data will "
          "be thrown out",
          status, topic.c_str());
      break;
  }
  *published = true;
}

bool OstranePublisher::close_stream(const std::string& topic) {
  auto found = topics_.find(topic);
  // False covers an unknown topic and one without an open stream, besides the missing-topic status
  // from finish_stream().
  if (found == topics_.end() || !found->second->stream) return false;
  TopicInfo& info = *found->second;
  // During close_all_streams() the same watchdog already holds the joint limit. Arming or
  // disarming it for a single stream would take that limit away from the remaining ones.
  if (!closing_all_) arm_watchdog(info.context, kCloseTimeout);
  const bool result = finish_stream(topic, info);
  if (!closing_all_) watchdog_.disarm();
  // Null marks the topic as closed, so a second close returns at once and does not finish the same
  // call twice.
  info.stream = nullptr;
  vtlog::log_debug(log_, "Closed gRPC stream to Ostrane topic \"%s\"", topic.c_str());
  return result;
}

// False means just one thing: the service does not know the topic. Other errors, a cancelled close
// among them, are logged and give true, so that attempt_reconnect() may open a new stream.
bool OstranePublisher::finish_stream(const std::string& topic, TopicInfo& info) {
  // The result is not needed: if the stream is already broken, Finish() reports why.
  info.stream->WritesDone();
  const grpc::Status status = info.stream->Finish();
  if (status.ok()) return true;
  if (status.error_code() == ostrane::kOstraneTopicDoesNotExist) {
    // The details are empty for this status; its text is in the message.
    const std::string& details =
        status.error_details().empty() ? status.error_message() : status.error_details();
    {
      // The inner block releases the lock before the logging below.
      std::lock_guard<std::mutex> lock(info.batch_mutex);
      info.missing_reason = details;
    }
    // Set after the reason is stored, so the flag is not raised before its explanation exists.
    info.blacklisted = true;
    vtlog::log_error(log_,
                     "Topic \"%s\" likely does not exist in Ostrane instance. All publish attempts "
                     "intended for that topic will fail.",
                     topic.c_str());
    vtlog::log_error(log_, "\tError details from Ostrane: %s", details.c_str());
    return false;
  }
  vtlog::log_error(log_, "There was an error when closing stream(s)");
  vtlog::log_error(log_, "\tError code: %d", static_cast<int>(status.error_code()));
  vtlog::log_error(log_, "\tError details: %s", status.error_details().c_str());
  vtlog::log_error(log_, "\tError message: %s", status.error_message().c_str());
  return true;
}

void OstranePublisher::close_all_streams() {
  vtlog::log_debug(log_, "Closing %d stream(s)", static_cast<int>(topics_.size()));
  std::vector<std::shared_ptr<grpc::ClientContext>> open;
  for (const auto& [topic, info] : topics_) {
    // The contexts are copied as shared pointers, so the cancel callback does not have to touch
    // topics_ while the loop below works on its entries.
    if (info->stream) open.push_back(info->context);
  }
  if (open.empty()) return;
  // One bound for all of them, so a silent service cannot hold the stop.
  watchdog_.arm(
      [open] {
        for (const auto& context : open) context->TryCancel();
      },
      kCloseAllTimeout);
  // A plain switch is enough, as no other publisher thread runs by now. It keeps close_stream()
  // away from the watchdog armed above.
  closing_all_ = true;
  // Streams close one after another within the joint limit: if the first takes 1500 ms, the others
  // share the remaining 500 ms. When the limit is reached all contexts are cancelled at once, so
  // the Finish() calls still to come do not wait for the service either.
  for (const auto& [topic, info] : topics_) close_stream(topic);
  closing_all_ = false;
  watchdog_.disarm();
}

void OstranePublisher::attempt_reconnect(const std::string& topic) {
  // The argument true asks an idle channel to start connecting. The state is read before the
  // close, which can take up to kCloseTimeout, so the decision below rests on the channel as it
  // was at the start.
  const grpc_connectivity_state state = channel_->GetState(true);
  vtlog::log_debug(log_, "Attempting to reconnect. Channel state: %d", static_cast<int>(state));
  const bool closed = close_stream(topic);
  // Not READY: the stream stays closed and the next pass over the topic opens
  // one. Closed false: the service does not know the topic.
  if (state == GRPC_CHANNEL_READY && closed) create_stream(topic);
}

void OstranePublisher::log_debug_channel_state() {
  // The argument false only reads the state, so logging does not start a connection attempt.
  switch (channel_->GetState(false)) {
    case GRPC_CHANNEL_IDLE:
      vtlog::log_debug(log_, "gRPC channel is idle.");
      break;
    case GRPC_CHANNEL_CONNECTING:
      vtlog::log_debug(log_, "gRPC channel is connecting");
      break;
    case GRPC_CHANNEL_READY:
      vtlog::log_debug(log_, "gRPC channel is ready for RPCs");
      break;
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      vtlog::log_warn(
          log_, "gRPC channel has experienced a transient failure. Connection is likely down");
      break;
    case GRPC_CHANNEL_SHUTDOWN:
      vtlog::log_error(log_, "gRPC channel has been shutdown");
      break;
  }
}
