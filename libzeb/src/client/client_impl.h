#pragma once
// The one client implementation: each request is resolved through the
// registry to a rule, the rule's scheme picks a transport of the client's own
// loader, and the transport is called with the mapped reference.

#include <cstddef>
#include <memory>
#include <string>

#include <zeb/client.h>
#include <zeb/log_helpers.h>
#include <zeb/registry.h>

#include "transport/transport_loader.h"

namespace zeb {

class ClientImpl : public IClient {
 public:
  explicit ClientImpl(Registry* reg);
  ClientImpl(Registry* reg, const char* log_name);
  ClientImpl(const ClientImpl&) = delete;
  ClientImpl& operator=(const ClientImpl&) = delete;
  ~ClientImpl() override;

  // Binds the registry, the logger and a new loader with its transports.
  // Throws std::invalid_argument for a null registry.
  void init(Registry* reg, const char* log_name);

  Status get(const char* node_ref, Msg** msg) override;
  Status set(const char* node_ref, char* data, std::size_t len) override;
  using IClient::pub;
  Status pub(const char* node_ref, char* data, std::size_t len) override;
  Status sub(const char* node_ref, sub_callback_t callback, void* user_data) override;
  int free_msg(Msg* msg) override;
  // Passes kInterruptOption to every loaded transport.
  void interrupt() override;
  bool serves_scheme(const char* scheme) const override;
  std::vector<std::string> transport_directories() const override;

 private:
  // Resolves `node_ref` for `method` and calls `request(transport, mapped
  // reference, entry)`, or returns the local failure.
  template <typename Request>
  Status dispatch(int method, const char* node_ref, Request request);

  Registry* registry = nullptr;
  std::unique_ptr<TransportLoader> loader;
  LogHandle log = nullptr;
  std::string log_name;
};

}  // namespace zeb
