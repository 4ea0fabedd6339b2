#pragma once
// The data-plane client library: message records, status codes, the
// subscription callback, client creation and release, and the interface
// every transport plug-in implements.
//
// Status codes are plain ints, named in wire_contract.h (zeb::StatusCode);
// status_to_str names them in words.

#include <cstddef>

#include <zeb/connection_metadata.h>
#include <zeb/wire_contract.h>

namespace zeb {

class IClient;
class Registry;

using Status = int;

// See Transport::set_option.
constexpr const char* kInterruptOption = "interrupt";

// A message record. The transport that made it creates the record with
// `new` and the payload with `malloc` (one byte more than `len`, a
// terminating zero). Whoever receives it owns it and releases it with
// `free(data)` and `delete`, or with freeMsg.
struct _Msg {
  void* thandle;  // the Transport that made the record and can free it, or null
  void* tref;     // for the transport's own use
  char* data;
  std::size_t len;
};
using Msg = _Msg;

// Called on the transport's own thread with the source (may be null), the
// topic the message arrived on, the record (owned by the callee from then
// on) and the user data given to sub.
typedef void (*sub_callback_t)(const char* source, const char* topic, Msg* msg, void* user_data);

struct _client_info {
  int reg_status;  // result of the registry load
  Registry* reg;
  IClient* client;
};
using client_info_t = _client_info;

// A new client on `reg`, which must outlive it. Throws std::invalid_argument
// "NULL registry is not allowed" for a null registry.
IClient* makeClient(Registry* reg);
IClient* makeClient(Registry* reg, const char* log_name);
// Loads a registry from `path` (a file or JSON text) and makes a client on
// it. 200; -9 for a null `info`; -17 when the registry does not load (its
// result in info->reg_status). The caller frees the client, then the registry.
Status makeClient(const char* path, const char* log_name, _client_info* info);
void freeClient(IClient* client);
// 1 for null, 0 for a record without transport, else the transport's free_msg.
int freeMsg(Msg* msg);

const char* status_to_str(int status);

// The interface of a transport plug-in. `entry` is the registry entry of the
// rule that matched, read through the zeb_get_* accessors of
// zeb/client_funcs.h; `ref` is the reference after the rule's rewrite.
class Transport {
 public:
  virtual ~Transport();
  virtual int get_id() = 0;
  virtual const char* get_transport_name() = 0;
  // Null-terminated array of schemes; the pointer itself may be null.
  virtual const char** get_schemes() = 0;
  // Method mask: GET 8, SET 4, PUB 2, SUB 1.
  virtual int get_supported_methods() = 0;
  // A transport option. One key is common to every transport:
  // kInterruptOption ("interrupt") with the value "1" tells the transport
  // that its owner is stopping. From then on every wait inside a request
  // (connect, handshake, send, receive, token, broker answer) ends at once,
  // the request returns a retryable local status (-4 or -6) and nothing is
  // lost or half-sent; later requests return the same at once. It is never
  // undone. It may be called from any thread, also while requests run, and
  // must not block. 1 when the key is known.
  virtual int set_option(const char* key, const char* value) = 0;
  virtual Status get(const char* ref, void* entry, Msg** msg) = 0;
  virtual Status set(const char* ref, void* entry, char* data, std::size_t len) = 0;
  virtual Status pub(const char* ref, void* entry, char* data, std::size_t len) = 0;
  virtual Status sub(const char* ref, void* entry, sub_callback_t callback, void* user_data) = 0;
  virtual ConnectionMetadata connection_metadata(const char* ref, void* entry) = 0;
  // 1 when freed.
  virtual int free_msg(Msg* msg) = 0;
};

// Defaults for transports: every request is an unsupported method (-3).
class BaseTransport : public Transport {
 public:
  explicit BaseTransport(int id);
  ~BaseTransport() override;

  int get_id() override;
  const char* get_transport_name() override;
  const char** get_schemes() override;
  int get_supported_methods() override;
  int set_option(const char* key, const char* value) override;
  Status get(const char* ref, void* entry, Msg** msg) override;
  Status set(const char* ref, void* entry, char* data, std::size_t len) override;
  Status pub(const char* ref, void* entry, char* data, std::size_t len) override;
  Status sub(const char* ref, void* entry, sub_callback_t callback, void* user_data) override;
  // Healthy.
  ConnectionMetadata connection_metadata(const char* ref, void* entry) override;
  // Frees the payload with `free` and the record with `delete`; 1.
  int free_msg(Msg* msg) override;

  static const char* schemes[];

  int id;
};

// Plug-in entry points, exported with C linkage by every transport plug-in:
//   Transport* init_transport(int id, void* log);   // a new transport
//   const char* get_version();                      // static version text
//   int cleanup_transport(Transport* transport);    // deletes it, returns 1
using transport_init_fcn = Transport* (*)(int id, void* log);
using transport_version_fcn = const char* (*)();
using transport_cleanup_fcn = int (*)(Transport* transport);

}  // namespace zeb
