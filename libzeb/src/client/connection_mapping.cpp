/*
 * Finds the transport behind a node reference and asks it for the state of the connection. The
 * steps follow ClientImpl::dispatch, but the lookup accepts a rule for any method and no method
 * check follows. The loader is the mapping's own, the registry is borrowed, and *metadata is
 * written only after every step has succeeded.
 */
#include <zeb/connection_mapping.h>

#include <cstring>
#include <utility>

#include "transport/transport_loader.h"

namespace zeb {

ConnectionMapping::ConnectionMapping(Registry& registry)
    : registry_(registry), loader_(std::make_unique<TransportLoader>()) {
  loader_->initialize_transports(nullptr);
}

ConnectionMapping::~ConnectionMapping() = default;

Status ConnectionMapping::get_metadata(const char* node_ref, ConnectionMetadata* metadata) {
  if (node_ref != nullptr && strnlen(node_ref, kMaxNodeRefLength) >= kMaxNodeRefLength)
    return kRegistryError;
  NodeEntry* entry = nullptr;
  if (registry_.lookup_node(kAnyMethod, node_ref, &entry) != NODE_FOUND || entry == nullptr) {
    return kNodeRefNotFound;
  }
  Transport* transport = nullptr;
  if (!loader_->find_transport(entry->scheme.c_str(), &transport)) return kTransportNotFound;
  char mapped[kMaxNodeRefLength];
  if (entry->map_reference(node_ref, mapped, sizeof mapped) == 0) return kRegistryError;
  *metadata = transport->connection_metadata(mapped, entry);
  return kOk;
}

}  // namespace zeb
