// A minimal Publisher client for the tests and the benchmark of the stand-in
// Ostrane service: one stream per topic, one request and one response at a
// time, with the call metadata the gateway sends. It links the generated C++
// code of the schema, so it must never share a program with the OSTRANE block
// plug-in.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Ostrane.grpc.pb.h"

namespace vttest {

namespace ostrane = tolvan::ostrane;

// TLS credentials that trust exactly the CA in `ca_file`.
std::shared_ptr<grpc::ChannelCredentials> tls_trusting(const std::string& ca_file);

// A batch of messages with these bodies, ids "<prefix>0", "<prefix>1" ...,
// zone "zone-1" and `topic`, each stamped with `seconds`.
ostrane::Messages batch_of(const std::vector<std::string>& bodies, const std::string& topic,
                           const std::string& id_prefix = "m", int64_t seconds = 1700000000);

class OstraneStream {
 public:
  // Opens a call on `channel` with the metadata "authorization", "tolvan-zone-id",
  // "content-type" and "topic", in that order.
  OstraneStream(const std::shared_ptr<grpc::Channel>& channel, const std::string& topic,
                const std::string& token = "token-1", const std::string& zone = "zone-1");

  // Writes one request holding `batch`; false when the write fails.
  bool write(const ostrane::Messages& batch);
  // Reads one response; nullopt when the read fails (the call has ended).
  std::optional<ostrane::PublishResponse> read();
  // write, then read.
  std::optional<ostrane::PublishResponse> exchange(const ostrane::Messages& batch);
  // Half-closes (when `writes_done`) and returns the final status.
  grpc::Status finish(bool writes_done = true);
  grpc::ClientContext& context() { return context_; }

 private:
  grpc::ClientContext context_;
  std::unique_ptr<ostrane::Publisher::Stub> stub_;
  std::unique_ptr<grpc::ClientReaderWriter<ostrane::PublishRequest, ostrane::PublishResponse>>
      stream_;
};

// The status of every ack of `response`, in order.
std::vector<int> ack_statuses(const ostrane::PublishResponse& response);

}  // namespace vttest
