#include "transport/transport_loader.h"

#include <dirent.h>
#include <dlfcn.h>

#include <cstdlib>
#include <exception>

#include <zeb/url.h>

namespace zeb {

namespace {

constexpr const char* kPathVariable = "ZEB_EXT_LIB_PATH";
constexpr const char* kDefaultPath = "ext_lib";
constexpr const char* kPluginMarker = "zebt_";
constexpr int kMaxSchemesPerTransport = 8;

std::string search_text(const char* dirs) {
  if (dirs != nullptr) return dirs;
  if (const char* from_env = std::getenv(kPathVariable)) return from_env;
  return kDefaultPath;
}

const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// The symbol, or null when the dynamic loader reports it missing.
void* find_symbol(void* library, const char* symbol) {
  dlerror();
  void* address = dlsym(library, symbol);
  return dlerror() == nullptr ? address : nullptr;
}

}  // namespace

TransportLoader::TransportLoader() : TransportLoader(nullptr) {}

TransportLoader::TransportLoader(const char* log_name) : log_name(text_or_empty(log_name)) {}

TransportLoader::~TransportLoader() {
  for (auto& info : ext_infos) {
    try {
      info->cleanup_fcn(info->transport);
    } catch (...) {
      // A destructor lets nothing out; the library is closed all the same.
    }
    close_library(info->handle);
    info.reset();
  }
  ext_infos.clear();
  transports.clear();
}

void TransportLoader::initialize_transports(const char* dirs) {
  const LogHandle log = get_log_safe(log_name.c_str());
  LoadText text;
  for (const std::string& dir : split(search_text(dirs), ':')) {
    log_info(log, "TransportLoader: Searching %s for ZEB extensions", dir.c_str());
    load_directory(dir, log, text);
  }
  log_debug(log, "TransportLoader: Found transports: %s", text.found.c_str());
  log_debug(log, "TransportLoader: Supported schemes: %s", text.schemes.c_str());
}

void TransportLoader::load_directory(const std::string& dir, LogHandle log, LoadText& text) {
  std::unique_ptr<DIR, DirCloser> listing(opendir(dir.c_str()));
  if (!listing) {
    log_warn(log, "Couldn't open transport dir: %s", dir.c_str());
    return;
  }
  while (const dirent* entry = readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name.find(kPluginMarker) != std::string::npos) load_library(dir, name, log, text);
  }
}

void TransportLoader::load_library(const std::string& dir, const std::string& entry, LogHandle log,
                                   LoadText& text) {
  const std::string library_path = dir + "/" + entry;
  dlerror();
  void* library = dlopen(library_path.c_str(), RTLD_LAZY);
  if (library == nullptr) {
    const char* error = dlerror();
    log_warn(log, "Can't open shared library: %s", entry.c_str());
    log_warn(log, "  Err: %s", text_or_empty(error));
    return;
  }

  struct EntryPoint {
    const char* symbol;
    const char* missing_format;
    void* address;
  };
  EntryPoint entry_points[] = {
      {"init_transport", "Unable to find init_transport from: %s", nullptr},
      {"get_version", "Unable to find get_version from: %s", nullptr},
      {"cleanup_transport", "Unable to find cleanup from: %s", nullptr},
  };
  for (EntryPoint& point : entry_points) {
    point.address = find_symbol(library, point.symbol);
    if (point.address == nullptr) {
      log_warn(log, point.missing_format, entry.c_str());
      close_library(library);
      return;
    }
  }

  auto info = std::make_unique<TransportExtInfo>();
  info->handle = library;
  info->version_fcn = reinterpret_cast<transport_version_fcn>(entry_points[1].address);
  info->cleanup_fcn = reinterpret_cast<transport_cleanup_fcn>(entry_points[2].address);
  const auto init = reinterpret_cast<transport_init_fcn>(entry_points[0].address);
  const int id = static_cast<int>(ext_infos.size());
  try {
    info->transport = init(id, log);
    if (info->transport == nullptr) log_warn(log, "No transport from: %s, skipping", entry.c_str());
  } catch (const std::exception& e) {
    log_warn(log, "Transport init failed from: %s: %s, skipping", entry.c_str(), e.what());
  } catch (...) {
    log_warn(log, "Transport init failed from: %s, skipping", entry.c_str());
  }
  if (info->transport == nullptr) {
    close_library(library);
    return;
  }

  // Kept from here on, so that the loader destroys it whatever follows.
  Transport& transport = *info->transport;
  ext_infos.push_back(std::move(info));
  text.found += std::string(text_or_empty(transport.get_transport_name())) + " [" + entry + "] ";
  register_schemes(transport, log, text);
}

void TransportLoader::register_schemes(Transport& transport, LogHandle log, LoadText& text) {
  const char** schemes = transport.get_schemes();
  if (schemes == nullptr || schemes[0] == nullptr) return;
  const char* name = text_or_empty(transport.get_transport_name());
  int count = 0;
  for (const char** scheme = schemes; *scheme != nullptr && count < kMaxSchemesPerTransport;
       ++scheme) {
    text.schemes += std::string(*scheme) + " ";
    auto existing = transports.find(*scheme);
    if (existing != transports.end()) {
      log_warn(log, "Duplicate transport scheme %s, this will overwrite transport %s", *scheme,
               text_or_empty(existing->second->get_transport_name()));
    }
    ++count;
    transports[*scheme] = &transport;
  }
  if (count == kMaxSchemesPerTransport) {
    log_warn(log, "Maximum number of schemes reached for transport %s", name);
  }
}

void TransportLoader::close_library(void* handle) const {
  dlerror();
  dlclose(handle);
  const char* error = dlerror();
  if (error == nullptr) return;
  try {
    log_error(get_log_safe(log_name.c_str()), "DLclose error: %s", error);
  } catch (...) {
    // Closing goes on whatever the logger does.
  }
}

int TransportLoader::find_transport(const char* scheme, Transport** out) const {
  *out = nullptr;
  if (scheme == nullptr) return 0;
  const auto found = transports.find(scheme);
  if (found == transports.end()) return 0;
  *out = found->second;
  return 1;
}

int TransportLoader::find_transport(int index, Transport** out) const {
  *out = nullptr;
  if (index < 0 || static_cast<std::size_t>(index) >= ext_infos.size()) return 0;
  *out = ext_infos[static_cast<std::size_t>(index)]->transport;
  return 1;
}

}  // namespace zeb
