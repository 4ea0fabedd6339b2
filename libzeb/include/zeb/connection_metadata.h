#pragma once
// How the connection that serves a node reference is doing. Transports
// produce it (Transport::connection_metadata) and the connection mapping
// hands it to its caller.

#include <memory>

namespace zeb {

class ConnectionMetadata {
 public:
  // A new record that is not healthy.
  ConnectionMetadata();
  ~ConnectionMetadata();
  ConnectionMetadata(const ConnectionMetadata& other);
  ConnectionMetadata& operator=(const ConnectionMetadata& other);
  // Takes over the other's record. The other is left without one; it reads
  // as not healthy and takes a new record when it is set or assigned.
  ConnectionMetadata(ConnectionMetadata&& other) noexcept;
  ConnectionMetadata& operator=(ConnectionMetadata&& other) noexcept;

  bool healthy() const;
  void healthy(bool value);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zeb
