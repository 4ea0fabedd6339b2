// Loads the HTTP module of the metrics endpoint from the directory of
// libvantrel.so and starts its server.
#include "metrics_endpoint.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace vtr::metrics {

namespace {

// The directory this library was loaded from, with a trailing '/'; empty
// when it cannot be told (the module is then looked up by name).
std::string own_directory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&own_directory), &info) == 0 ||
      info.dli_fname == nullptr) {
    return "";
  }
  const std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// The module's entry; throws std::runtime_error when it cannot be loaded.
// The module stays loaded for the rest of the process.
StartHttpServer load_module() {
  const std::string path = own_directory() + kHttpModuleName;
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (module == nullptr) {
    const char* error = dlerror();
    throw std::runtime_error(std::string("cannot load ") + path + ": " +
                             (error != nullptr ? error : "unknown error"));
  }
  auto* entry = reinterpret_cast<StartHttpServer>(dlsym(module, kHttpModuleEntry));
  if (entry == nullptr) throw std::runtime_error(path + " has no " + kHttpModuleEntry);
  return entry;
}

}  // namespace

MetricsEndpoint::MetricsEndpoint(const ListenAddress& address, Pages pages, vtlog::LogHandle log) {
  static const StartHttpServer start = load_module();
  std::string error;
  server_.reset(start(address, pages, log, &error));
  if (!server_) throw std::runtime_error(error);
}

MetricsEndpoint::~MetricsEndpoint() = default;

}  // namespace vtr::metrics
