#pragma once
// Plain-function interface of the client library, for users that do not use
// the classes. No function lets an exception out: one that escapes beneath
// becomes -11 (or, where there is no result, is dropped).

#include <cstddef>

#include <zeb/client.h>
#include <zeb/registry.h>
#include <zeb/zeb.h>

extern "C" {

// Creates a registry and loads `path` (file or JSON text; empty: nothing).
// Returns the load result; on 1001..1003 `*out` is the registry, otherwise
// null. -9 for a null `out`.
int zeb_make_registry(const char* log_name, const char* path, zeb::RegistryFile** out);
void zeb_free_registry(zeb::RegistryFile* reg);
// 200 added, 400 refused, -16 null registry, -11 exception.
int zeb_reg_add_conn(zeb::RegistryFile* reg, const char* plane_id, const char* config_json);
int zeb_reg_add_rule(zeb::RegistryFile* reg, const char* plane_id, int methods,
                     const char* node_ref, const char* content_rewrite);

// 200, -9 for a null `out`, -11 on failure (`*out` null).
int zeb_make_client(const char* log_name, zeb::RegistryFile* reg, zeb::IClient** out);
void zeb_free_client(zeb::IClient* client);

// The client's status, -15 for a null client.
int zeb_get(zeb::IClient* client, const char* node_ref, zeb::Msg** msg);
int zeb_set(zeb::IClient* client, const char* node_ref, char* data, std::size_t len);
int zeb_pub(zeb::IClient* client, const char* node_ref, char* data, std::size_t len);
int zeb_sub(zeb::IClient* client, const char* node_ref, zeb::sub_callback_t callback,
            void* user_data);
int zeb_free_msg(zeb::Msg* msg);
const char* zeb_status_to_str(int status);

void zeb_create_stdout_log(const char* log_name);
// 200, or -11 when the file cannot be opened.
int zeb_create_file_log(const char* log_name, const char* path, int truncate);
// Levels 0 (trace) to 6 (off); other values are ignored.
void zeb_set_log_level(const char* log_name, int level);

}  // extern "C"

// Read access to the registry entry a transport operation receives (a
// zeb::NodeEntry passed untyped). The texts belong to the entry and live as
// long as its registry. These keep C++ linkage.
const char* zeb_get_plane_id(void* entry);
const char* zeb_get_transport_addr(void* entry);
const char* zeb_get_transport_scheme(void* entry);
// The plane's configuration as compact JSON text.
const char* zeb_get_options(void* entry);
