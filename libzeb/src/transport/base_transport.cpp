/*
 * Gives transports a base whose requests all answer kUnsupportedMethod, so that a derived
 * transport overrides just what it supports. Options are accepted and ignored, and the connection
 * is reported healthy.
 */
#include <cstdlib>

#include <zeb/zeb.h>

namespace zeb {

Transport::~Transport() = default;

// The null entry ends the list; TransportLoader::register_schemes walks the array until it meets
// one.
const char* BaseTransport::schemes[] = {"base", nullptr};

BaseTransport::BaseTransport(int id) : id(id) {}

BaseTransport::~BaseTransport() = default;

int BaseTransport::get_id() { return id; }

const char* BaseTransport::get_transport_name() { return "__BASE__"; }

const char** BaseTransport::get_schemes() { return schemes; }

int BaseTransport::get_supported_methods() { return 0; }

int BaseTransport::set_option(const char* /*key*/, const char* /*value*/) { return 1; }

Status BaseTransport::get(const char* /*ref*/, void* /*entry*/, Msg** msg) {
  // Cleared even though the request is refused, so that a caller never frees or reads a stale
  // pointer.
  if (msg != nullptr) *msg = nullptr;
  return kUnsupportedMethod;
}

Status BaseTransport::set(const char* /*ref*/, void* /*entry*/, char* /*data*/,
                          std::size_t /*len*/) {
  return kUnsupportedMethod;
}

Status BaseTransport::pub(const char* /*ref*/, void* /*entry*/, char* /*data*/,
                          std::size_t /*len*/) {
  return kUnsupportedMethod;
}

Status BaseTransport::sub(const char* /*ref*/, void* /*entry*/, sub_callback_t /*callback*/,
                          void* /*user_data*/) {
  return kUnsupportedMethod;
}

ConnectionMetadata BaseTransport::connection_metadata(const char* /*ref*/, void* /*entry*/) {
  ConnectionMetadata metadata;
  metadata.healthy(true);
  return metadata;
}

int BaseTransport::free_msg(Msg* msg) {
  if (msg == nullptr) return 1;
  // The payload is released with free and the record with delete, so they must come from malloc
  // and new respectively.
  std::free(msg->data);
  delete msg;
  return 1;
}

}  // namespace zeb
