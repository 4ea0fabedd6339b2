/*
 * Wraps one bidirectional gRPC call in blocking steps, so that a test can send a batch and look at
 * its answer in plain sequence. Constructing a stream opens the call; exchanges follow one after
 * another, and finish comes last. A failed write or read yields only false or nullopt, and the
 * reason has to be taken from the status that finish returns.
 */
#include "ostrane_test_client.h"

#include <stdexcept>

#include "test_helpers.h"

namespace vttest {

std::shared_ptr<grpc::ChannelCredentials> tls_trusting(const std::string& ca_file) {
  const std::optional<std::string> pem = read_file(ca_file);
  if (!pem) {
    throw std::runtime_error("cannot read " + ca_file);
  }
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = *pem;
  return grpc::SslCredentials(options);
}

ostrane::Messages batch_of(const std::vector<std::string>& bodies, const std::string& topic,
                           const std::string& id_prefix, int64_t seconds) {
  ostrane::Messages batch;
  for (size_t i = 0; i < bodies.size(); ++i) {
    ostrane::Message* message = batch.add_msg();
    message->set_id(id_prefix + std::to_string(i));
    message->set_body(bodies[i]);
    message->set_zone_id("zone-1");
    message->set_topic(topic);
    message->mutable_timestamp()->set_seconds(seconds);
  }
  return batch;
}

OstraneStream::OstraneStream(const std::shared_ptr<grpc::Channel>& channel,
                             const std::string& topic, const std::string& token,
                             const std::string& zone)
    : stub_(ostrane::Publisher::NewStub(channel)) {
  // Metadata goes out when the call starts, so all of it must be added before send below. A client
  // context serves a single call, hence one object per call.
  context_.AddMetadata("authorization", token);
  context_.AddMetadata("tolvan-zone-id", zone);
  context_.AddMetadata("content-type", "application/grpc");
  context_.AddMetadata("topic", topic);
  stream_ = stub_->send(&context_);
}

bool OstraneStream::write(const ostrane::Messages& batch) {
  ostrane::PublishRequest request;
  *request.mutable_messages() = batch;
  return stream_->Write(request);
}

std::optional<ostrane::PublishResponse> OstraneStream::read() {
  ostrane::PublishResponse response;
  if (!stream_->Read(&response)) {
    return std::nullopt;
  }
  return response;
}

std::optional<ostrane::PublishResponse> OstraneStream::exchange(const ostrane::Messages& batch) {
  // A failed write means the stream is broken, so there is no response to wait for.
  if (!write(batch)) {
    return std::nullopt;
  }
  return read();
}

grpc::Status OstraneStream::finish(bool writes_done) {
  // Half-closing tells the service that no more requests will come; Finish then blocks until the
  // call has its final status.
  if (writes_done) {
    stream_->WritesDone();
  }
  return stream_->Finish();
}

std::vector<int> ack_statuses(const ostrane::PublishResponse& response) {
  std::vector<int> statuses;
  for (const ostrane::Ack& ack : response.ack()) {
    statuses.push_back(ack.status_code());
  }
  return statuses;
}

}  // namespace vttest
