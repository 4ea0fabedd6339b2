// The plain-function interface. Every function with C linkage catches what
// escapes beneath it: a status becomes -11, a function without result drops it.
#include <zeb/client_funcs.h>

#include <cstdio>
#include <exception>
#include <memory>

#include <zeb/log_helpers.h>
#include <zeb/wire_contract.h>

namespace {

// Runs `call`; an escaping exception becomes -11.
template <typename Call>
int guarded(Call call) noexcept {
  // Callers of the C interface cannot handle a C++ exception, and one leaving this noexcept
  // function would end the process. A transport that throws inside zeb_set therefore shows up as
  // -11.
  try {
    return call();
  } catch (...) {
    return zeb::kInternalError;
  }
}

template <typename Call>
void guarded_void(Call call) noexcept {
  try {
    call();
  } catch (...) {
  }
}

// The cast is unchecked: `entry` must be the pointer that the client handed to the transport.
const zeb::NodeEntry* as_entry(void* entry) { return static_cast<const zeb::NodeEntry*>(entry); }

}  // namespace

extern "C" {

// `*out` is cleared before anything can fail, so the caller finds null after every failure. On
// success the caller owns the registry and releases it with zeb_free_registry.
int zeb_make_registry(const char* log_name, const char* path, zeb::RegistryFile** out) {
  if (out == nullptr) return zeb::kInvalidOption;
  *out = nullptr;
  return guarded([&] {
    auto registry = std::make_unique<zeb::RegistryFile>(log_name, path);
    const int result = registry->initialize();
    // Only results above 1000 count as loaded, such as 1001 or 1002. For others, such as -1001,
    // the unique_ptr deletes the registry on return.
    if (result > 1000) *out = registry.release();
    return result;
  });
}

void zeb_free_registry(zeb::RegistryFile* reg) {
  guarded_void([reg] { delete reg; });
}

int zeb_reg_add_conn(zeb::RegistryFile* reg, const char* plane_id, const char* config_json) {
  if (reg == nullptr) return zeb::kNullRegistryHandle;
  // Has its own try instead of guarded because it also prints a line. A refusal by add_plane, any
  // result but 1, becomes 400, while an exception becomes -11.
  try {
    return reg->add_plane(plane_id, config_json) == 1 ? zeb::kOk : zeb::kBadRequest;
  } catch (...) {
    std::fputs("Error adding conn\n", stdout);
    return zeb::kInternalError;
  }
}

int zeb_reg_add_rule(zeb::RegistryFile* reg, const char* plane_id, int methods,
                     const char* node_ref, const char* content_rewrite) {
  if (reg == nullptr) return zeb::kNullRegistryHandle;
  try {
    return reg->append_rule(plane_id, methods, node_ref, content_rewrite) == 1 ? zeb::kOk
                                                                               : zeb::kBadRequest;
  } catch (...) {
    std::fputs("Error adding rule\n", stdout);
    return zeb::kInternalError;
  }
}

// A null `reg` is not tested here: makeClient throws for it, so the result is -11 and `*out` stays
// null. The registry must outlive the client.
int zeb_make_client(const char* log_name, zeb::RegistryFile* reg, zeb::IClient** out) {
  if (out == nullptr) return zeb::kInvalidOption;
  *out = nullptr;
  return guarded([&] {
    *out = zeb::makeClient(reg, log_name);
    return zeb::kOk;
  });
}

void zeb_free_client(zeb::IClient* client) {
  guarded_void([client] { zeb::freeClient(client); });
}

int zeb_get(zeb::IClient* client, const char* node_ref, zeb::Msg** msg) {
  if (client == nullptr) return zeb::kNullClientHandle;
  return guarded([&] { return client->get(node_ref, msg); });
}

int zeb_set(zeb::IClient* client, const char* node_ref, char* data, std::size_t len) {
  if (client == nullptr) return zeb::kNullClientHandle;
  return guarded([&] { return client->set(node_ref, data, len); });
}

int zeb_pub(zeb::IClient* client, const char* node_ref, char* data, std::size_t len) {
  if (client == nullptr) return zeb::kNullClientHandle;
  return guarded([&] { return client->pub(node_ref, data, len); });
}

// The guard covers the subscribing call only, not the callback, which runs on the transport's own
// thread.
int zeb_sub(zeb::IClient* client, const char* node_ref, zeb::sub_callback_t callback,
            void* user_data) {
  if (client == nullptr) return zeb::kNullClientHandle;
  return guarded([&] { return client->sub(node_ref, callback, user_data); });
}

// Passes on the result of freeMsg: 1 when freed or null, 0 for a record without transport.
int zeb_free_msg(zeb::Msg* msg) {
  return guarded([msg] { return zeb::freeMsg(msg); });
}

const char* zeb_status_to_str(int status) { return zeb::status_to_str(status); }

void zeb_create_stdout_log(const char* log_name) {
  guarded_void([log_name] { zeb::create_stdout_log(log_name); });
}

int zeb_create_file_log(const char* log_name, const char* path, int truncate) {
  return guarded([&] {
    zeb::create_file_log(log_name, path, truncate != 0);
    return zeb::kOk;
  });
}

void zeb_set_log_level(const char* log_name, int level) {
  // A level outside 0 to 6 is ignored without any report.
  if (level < 0 || level > 6) return;
  guarded_void([&] { zeb::set_log_level(log_name, level); });
}

}  // extern "C"

// The text belongs to the entry and is valid only as long as the entry is; a null entry gives an
// empty text, not null. The three accessors below follow the same rule.
const char* zeb_get_plane_id(void* entry) {
  return entry != nullptr ? as_entry(entry)->plane_id.c_str() : "";
}

const char* zeb_get_transport_addr(void* entry) {
  return entry != nullptr ? as_entry(entry)->transport_addr.c_str() : "";
}

const char* zeb_get_transport_scheme(void* entry) {
  return entry != nullptr ? as_entry(entry)->scheme.c_str() : "";
}

const char* zeb_get_options(void* entry) {
  return entry != nullptr ? as_entry(entry)->options.c_str() : "";
}
