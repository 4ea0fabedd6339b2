/*
 * Turns directories of shared libraries into live transports that can be looked up by URL scheme
 * or by load index. Each candidate file is opened, its three entry points are resolved and its
 * init function is called; a failure at any of these steps skips that file and the search goes on.
 * A plug-in that succeeds is stored in ext_infos, which owns it, and its schemes are then entered
 * in a map of plain pointers into those records. Plug-in code must stay mapped while its transport
 * exists, which fixes the order of teardown.
 */
#include "transport/transport_loader.h"

#include <cstdlib>
#include <exception>

#include <zeb/url.h>

#include "util/plugin_library.h"

namespace zeb {

// One loaded plug-in: its transport, destroyed through cleanup_fcn when the
// record goes, and then its library, closed by its owner. Hidden, like the
// library owner: neither leaves libzeb.
struct __attribute__((visibility("hidden"))) TransportExtInfo {
  TransportExtInfo() = default;
  ~TransportExtInfo();
  TransportExtInfo(const TransportExtInfo&) = delete;
  TransportExtInfo& operator=(const TransportExtInfo&) = delete;

  vtplugin::Library library;  // declared first: closed after the transport is gone
  Transport* transport = nullptr;
  transport_version_fcn version_fcn = nullptr;
  transport_cleanup_fcn cleanup_fcn = nullptr;
};

namespace {

constexpr const char* kPathVariable = "ZEB_EXT_LIB_PATH";
constexpr const char* kDefaultPath = "ext_lib";
constexpr const char* kPluginMarker = "zebt_";
constexpr int kMaxSchemesPerTransport = 8;

// Only null falls through to the next source. An empty argument, or a variable set to nothing, is
// a list without directories and does not lead to the default.
std::string search_text(const char* dirs) {
  if (dirs != nullptr) return dirs;
  if (const char* from_env = std::getenv(kPathVariable)) return from_env;
  return kDefaultPath;
}

// Building a std::string from null, or printing null with %s, is undefined, and plug-ins may
// return null names.
const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

const vtplugin::LogFacade kLogFacade{get_log_safe, log_warn, log_error};

}  // namespace

TransportLoader::TransportLoader() : TransportLoader(nullptr) {}

TransportLoader::TransportLoader(const char* log_name) : log_name(text_or_empty(log_name)) {}

// This body runs before the members are destroyed, so the plug-in's code is still loaded when
// cleanup_fcn is called. Without a transport there is nothing to clean up.
TransportExtInfo::~TransportExtInfo() {
  if (transport == nullptr || cleanup_fcn == nullptr) return;
  try {
    cleanup_fcn(transport);
  } catch (...) {
    // A destructor lets nothing out; the library is closed all the same.
  }
}

TransportLoader::~TransportLoader() {
  // The loop fixes the order, first loaded to last. The scheme map holds dangling pointers from
  // here until it is cleared below, and nothing may look them up in between.
  for (auto& info : ext_infos) info.reset();
  ext_infos.clear();
  transports.clear();
}

void TransportLoader::initialize_transports(const char* dirs) {
  const LogHandle log = get_log_safe(log_name.c_str());
  LoadText text;
  for (const std::string& dir : split(search_text(dirs), ':')) {
    // Recorded before the attempt, so a directory that cannot be opened is listed too.
    searched_.push_back(dir);
    log_info(log, "TransportLoader: Searching %s for ZEB extensions", dir.c_str());
    load_directory(dir, log, text);
  }
  log_debug(log, "TransportLoader: Found transports: %s", text.found.c_str());
  log_debug(log, "TransportLoader: Supported schemes: %s", text.schemes.c_str());
}

void TransportLoader::load_directory(const std::string& dir, LogHandle log, LoadText& text) {
  const bool listed = vtplugin::for_each_candidate(
      dir, kPluginMarker, [&](const std::string& entry) { load_library(dir, entry, log, text); });
  if (!listed) log_warn(log, "Couldn't open transport dir: %s", dir.c_str());
}

void TransportLoader::load_library(const std::string& dir, const std::string& entry, LogHandle log,
                                   LoadText& text) {
  // Closed again on every way out until the plug-in's record keeps it.
  vtplugin::Library library = vtplugin::open_library(kLogFacade, log, log_name, dir, entry);
  if (!library) return;

  // The order matters: the addresses are picked out by position below, 0 for init, 1 for version
  // and 2 for cleanup.
  vtplugin::EntryPoint entry_points[] = {
      {"init_transport", "Unable to find init_transport from: %s"},
      {"get_version", "Unable to find get_version from: %s"},
      {"cleanup_transport", "Unable to find cleanup from: %s"},
  };
  if (!vtplugin::find_entry_points(kLogFacade, log, library.get(), entry, entry_points,
                                   vtplugin::MissingReason::kNotLogged)) {
    return;
  }

  auto info = std::make_unique<TransportExtInfo>();
  info->version_fcn = reinterpret_cast<transport_version_fcn>(entry_points[1].address);
  info->cleanup_fcn = reinterpret_cast<transport_cleanup_fcn>(entry_points[2].address);
  const auto init = reinterpret_cast<transport_init_fcn>(entry_points[0].address);
  // The id is the index the record will get in ext_infos. A skipped plug-in is never stored, so
  // the next one reuses its id and ids stay equal to load indexes.
  const int id = static_cast<int>(ext_infos.size());
  // The plug-in's init may throw anything; that costs only this plug-in. The library is still open
  // in the handlers, as the exception's own code may live there.
  try {
    info->transport = init(id, log);
    if (info->transport == nullptr) log_warn(log, "No transport from: %s, skipping", entry.c_str());
  } catch (const std::exception& e) {
    log_warn(log, "Transport init failed from: %s: %s, skipping", entry.c_str(), e.what());
  } catch (...) {
    log_warn(log, "Transport init failed from: %s, skipping", entry.c_str());
  }
  if (info->transport == nullptr) return;
  // From here the record owns both, and its destructor runs the cleanup before the library closes.
  info->library = std::move(library);

  // Kept from here on, so that the loader destroys it whatever follows.
  Transport& transport = *info->transport;
  // The reference was taken before this move because `info` is null afterwards.
  ext_infos.push_back(std::move(info));
  text.found += std::string(text_or_empty(transport.get_transport_name())) + " [" + entry + "] ";
  register_schemes(transport, log, text);
}

void TransportLoader::register_schemes(Transport& transport, LogHandle log, LoadText& text) {
  const char** schemes = transport.get_schemes();
  // A transport without schemes stays loaded and can still be found by its index.
  if (schemes == nullptr || schemes[0] == nullptr) return;
  const char* name = text_or_empty(transport.get_transport_name());
  int count = 0;
  // Ends at the null entry or after eight schemes, whichever comes first: of nine schemes n1 to
  // n9, n9 is never entered.
  for (const char** scheme = schemes; *scheme != nullptr && count < kMaxSchemesPerTransport;
       ++scheme) {
    text.schemes += std::string(*scheme) + " ";
    auto existing = transports.find(*scheme);
    if (existing != transports.end()) {
      log_warn(log, "Duplicate transport scheme %s, this will overwrite transport %s", *scheme,
               text_or_empty(existing->second->get_transport_name()));
    }
    ++count;
    // The later plug-in wins the scheme. The earlier transport stays in ext_infos, and keeps its
    // other schemes and its index.
    transports[*scheme] = &transport;
  }
  // Reaching the limit is enough for the warning, so a transport with exactly eight schemes gets
  // it as well.
  if (count == kMaxSchemesPerTransport) {
    log_warn(log, "Maximum number of schemes reached for transport %s", name);
  }
}

int TransportLoader::find_transport(const char* scheme, Transport** out) const {
  *out = nullptr;
  // The map's key is a std::string, which cannot be built from null.
  if (scheme == nullptr) return 0;
  const auto found = transports.find(scheme);
  if (found == transports.end()) return 0;
  *out = found->second;
  return 1;
}

int TransportLoader::find_transport(int index, Transport** out) const {
  *out = nullptr;
  // With two plug-ins loaded, 0 and 1 are found, while -1 and 2 give 0.
  if (index < 0 || static_cast<std::size_t>(index) >= ext_infos.size()) return 0;
  *out = ext_infos[static_cast<std::size_t>(index)]->transport;
  return 1;
}

}  // namespace zeb
