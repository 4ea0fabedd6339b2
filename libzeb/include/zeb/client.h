#pragma once
// The client interface: requests by node reference, resolved through a
// registry to a plane and its transport.

#include <cstddef>
#include <string>
#include <vector>

#include <zeb/zeb.h>

namespace zeb {

class IClient {
 public:
  IClient() = default;
  explicit IClient(Registry* /*reg*/) {}
  virtual ~IClient();

  virtual Status get(const char* node_ref, Msg** msg) = 0;
  virtual Status set(const char* node_ref, char* data, std::size_t len) = 0;
  // pub(node_ref, nullptr, 0).
  virtual Status pub(const char* node_ref);
  virtual Status pub(const char* node_ref, char* data, std::size_t len) = 0;
  virtual Status sub(const char* node_ref, sub_callback_t callback, void* user_data) = 0;
  virtual int free_msg(Msg* msg) = 0;
  // Not implemented: 200.
  virtual Status unsub(const char* node_ref);
  // Not implemented: 200.
  virtual Status exists(const char* node_ref);
  // The owner is stopping: every request in progress, and every later one,
  // ends at once with a retryable local status (see
  // Transport::set_option and kInterruptOption). Never undone; never blocks;
  // safe from any thread. The default does nothing.
  virtual void interrupt();
  // Whether a transport of the client serves the URL scheme `scheme`
  // (exactly, as the registry gives it). The default: true.
  virtual bool serves_scheme(const char* scheme) const;
  // The directories searched for transport plug-ins, in the order searched.
  // The default: none.
  virtual std::vector<std::string> transport_directories() const;
};

}  // namespace zeb
