#pragma once
// How the connection that would carry a node reference is doing: the
// reference is resolved through the registry like a client request, and the
// serving transport is asked. The mapping loads transports of its own.

#include <memory>

#include <zeb/connection_metadata.h>
#include <zeb/registry.h>
#include <zeb/zeb.h>

namespace zeb {

class TransportLoader;

class ConnectionMapping {
 public:
  // `registry` must outlive the mapping.
  explicit ConnectionMapping(Registry& registry);
  ConnectionMapping(const ConnectionMapping&) = delete;
  ConnectionMapping& operator=(const ConnectionMapping&) = delete;
  ~ConnectionMapping();

  // 200 and `*metadata` replaced; -1 no rule, -2 no transport, -17 the
  // reference cannot be mapped. `*metadata` changes only on 200.
  Status get_metadata(const char* node_ref, ConnectionMetadata* metadata);

 private:
  const Registry& registry_;
  std::unique_ptr<TransportLoader> loader_;
};

}  // namespace zeb
