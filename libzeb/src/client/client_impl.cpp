/*
 * Carries out client requests by turning a node reference into a call on a transport. The four
 * request methods share dispatch, which runs the registry lookup, transport choice, method check
 * and reference mapping in that order and returns early on the first failure. A record from get
 * remembers its transport in thandle, which is how freeMsg finds the way back. The registry is
 * borrowed and must outlive the client, while the loader and its transports belong to the client.
 */
#include "client/client_impl.h"

#include <cstring>
#include <stdexcept>

#include <zeb/zeb.h>

#include "registry/method_mask.h"

namespace zeb {

IClient::~IClient() = default;

// Publishing without a payload becomes null data of length 0, so transports have to accept that
// pair.
Status IClient::pub(const char* node_ref) { return pub(node_ref, nullptr, 0); }

// A default that changes nothing and reports success; ClientImpl inherits it.
Status IClient::unsub(const char* /*node_ref*/) { return kOk; }

Status IClient::exists(const char* /*node_ref*/) { return kOk; }

void IClient::interrupt() {}

bool IClient::serves_scheme(const char* /*scheme*/) const { return true; }

std::vector<std::string> IClient::transport_directories() const { return {}; }

ClientImpl::ClientImpl(Registry* reg) : ClientImpl(reg, nullptr) {}

ClientImpl::ClientImpl(Registry* reg, const char* log_name) { init(reg, log_name); }

ClientImpl::~ClientImpl() = default;

void ClientImpl::init(Registry* reg, const char* name) {
  // Checked before any member changes, so a refused call leaves the object as it was.
  if (reg == nullptr) throw std::invalid_argument("NULL registry is not allowed");
  registry = reg;
  log = get_log_safe(name);
  // std::string cannot be built from a null pointer, so a missing name becomes empty text.
  log_name = name != nullptr ? name : "";
  loader = std::make_unique<TransportLoader>(log_name.c_str());
  loader->initialize_transports(nullptr);
  log_info(log, "ZEB client initialized");
}

// `method` is a single bit. The results tell the stages apart: kRegistryError for a reference too
// long or unmappable, kNodeRefNotFound without a rule, kTransportNotFound without a transport for
// the scheme, kUnsupportedMethod when the transport lacks the bit.
template <typename Request>
Status ClientImpl::dispatch(int method, const char* node_ref, Request request) {
  // A reference that cannot be mapped whole is refused before it reaches the
  // expression engine.
  if (node_ref != nullptr && strnlen(node_ref, kMaxNodeRefLength) >= kMaxNodeRefLength)
    return kRegistryError;
  NodeEntry* entry = nullptr;
  if (registry->lookup_node(method, node_ref, &entry) != NODE_FOUND || entry == nullptr)
    return kNodeRefNotFound;
  Transport* transport = nullptr;
  if (!loader->find_transport(entry->scheme.c_str(), &transport)) return kTransportNotFound;
  // A transport supporting GET and SET has 8+4 = 12; for PUB, 12 & 2 is 0 and the request is
  // refused.
  if ((transport->get_supported_methods() & method) == 0) return kUnsupportedMethod;
  // This buffer ends with the call, so a transport that needs the reference later, as for a
  // subscription, must copy it.
  char mapped[kMaxNodeRefLength];
  if (entry->map_reference(node_ref, mapped, sizeof mapped) == 0) return kRegistryError;
  return request(*transport, mapped, static_cast<void*>(entry));
}

Status ClientImpl::get(const char* node_ref, Msg** msg) {
  // Cleared first, so the caller finds null after any failure in dispatch.
  if (msg != nullptr) *msg = nullptr;
  return dispatch(kMethodGet, node_ref, [msg](Transport& transport, const char* ref, void* entry) {
    const Status status = transport.get(ref, entry, msg);
    // Stamped whatever the status is, because a record without a thandle is not released by
    // freeMsg.
    if (msg != nullptr && *msg != nullptr) (*msg)->thandle = &transport;
    return status;
  });
}

Status ClientImpl::set(const char* node_ref, char* data, std::size_t len) {
  return dispatch(kMethodSet, node_ref,
                  [data, len](Transport& transport, const char* ref, void* entry) {
                    return transport.set(ref, entry, data, len);
                  });
}

Status ClientImpl::pub(const char* node_ref, char* data, std::size_t len) {
  return dispatch(kMethodPub, node_ref,
                  [data, len](Transport& transport, const char* ref, void* entry) {
                    return transport.pub(ref, entry, data, len);
                  });
}

// The callback goes to the transport unwrapped, so delivered records get no thandle here; the
// transport has to set it for freeMsg to work.
Status ClientImpl::sub(const char* node_ref, sub_callback_t callback, void* user_data) {
  return dispatch(kMethodSub, node_ref,
                  [callback, user_data](Transport& transport, const char* ref, void* entry) {
                    return transport.sub(ref, entry, callback, user_data);
                  });
}

int ClientImpl::free_msg(Msg* msg) {
  const int result = freeMsg(msg);
  if (result != 1) log_error(log, "ClientImpl::free_msg - Unable to free: Error code: %d", result);
  return result;
}

void ClientImpl::interrupt() {
  Transport* transport = nullptr;
  for (int index = 0; loader && loader->find_transport(index, &transport) == 1; ++index) {
    // The try is inside the loop so that one throwing transport does not keep the rest from being
    // told.
    try {
      transport->set_option(kInterruptOption, "1");
    } catch (...) {
      // A transport that cannot be told keeps its own time-outs.
    }
  }
}

bool ClientImpl::serves_scheme(const char* scheme) const {
  Transport* transport = nullptr;
  return loader && loader->find_transport(scheme, &transport) == 1;
}

std::vector<std::string> ClientImpl::transport_directories() const {
  return loader ? loader->searched_directories() : std::vector<std::string>();
}

IClient* makeClient(Registry* reg) { return new ClientImpl(reg); }

IClient* makeClient(Registry* reg, const char* log_name) { return new ClientImpl(reg, log_name); }

Status makeClient(const char* path, const char* log_name, _client_info* info) {
  if (info == nullptr) return kInvalidOption;
  auto registry = std::make_unique<RegistryFile>(log_name, path);
  info->reg_status = registry->initialize();
  // Loading succeeds only above 1000, as with 1001 or 1002. On failure reg_status keeps the exact
  // reason while the return value is just kRegistryError.
  if (info->reg_status <= 1000) {
    info->reg = nullptr;
    info->client = nullptr;
    return kRegistryError;
  }
  // The registry is released only after the client exists; if construction throws, the unique_ptr
  // still frees it. Afterwards the caller owns both and frees the client first.
  info->client = makeClient(registry.get(), log_name);
  info->reg = registry.release();
  return kOk;
}

void freeClient(IClient* client) { delete client; }

// Returns 1 for null, 0 for a record with no transport, otherwise the transport's own result. The
// transport must still be loaded, so records are freed before their client.
int freeMsg(Msg* msg) {
  if (msg == nullptr) return 1;
  if (msg->thandle == nullptr) return 0;
  return static_cast<Transport*>(msg->thandle)->free_msg(msg);
}

}  // namespace zeb
