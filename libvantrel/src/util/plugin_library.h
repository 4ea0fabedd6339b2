#pragma once
// The steps the block loader and libzeb's transport loader take alike with
// plug-in libraries: listing a directory's candidates, opening a library,
// looking up its entry points in order and closing it, with the same log
// lines. Each loader logs through its own copy of the logging facade (`vtlog`
// or `zeb`) and hands its functions in as a LogFacade.
//
// Header-only; each library compiles its own hidden copy and exports none.

#include <dirent.h>
#include <dlfcn.h>

#include <cstddef>
#include <memory>
#include <string>

namespace vtplugin __attribute__((visibility("hidden"))) {

  // The logging functions of one copy of the facade.
  struct LogFacade {
    void* (*get_log_safe)(const char* name);
    void (*log_warn)(void* handle, const char* format, ...);
    void (*log_error)(void* handle, const char* format, ...);
  };

  // One entry point to look up: its symbol, the warning logged (with the
  // library's entry name) when it is missing, and its address once found.
  struct EntryPoint {
    const char* symbol;
    const char* missing_format;
    void* address = nullptr;
  };

  // Whether the warning about a missing entry point is followed by the
  // dynamic loader's reason ("  Err: <reason>").
  enum class MissingReason { kLogged, kNotLogged };

  // Calls `try_library(entry_name)` for every entry of `dir` whose name
  // contains `marker` anywhere, in the order the listing returns them. False
  // when the directory cannot be listed.
  template <typename TryLibrary>
  bool for_each_candidate(const std::string& dir, const char* marker, TryLibrary&& try_library) {
    std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(dir.c_str()), closedir);
    if (!listing) return false;
    while (const dirent* entry = readdir(listing.get())) {
      const std::string name = entry->d_name;
      if (name.find(marker) != std::string::npos) try_library(name);
    }
    return true;
  }

  // Opens dir + "/" + entry with lazy binding and local symbol scope. On
  // failure logs "Can't open shared library: <entry>" and "  Err: <reason>" as
  // warnings and returns null.
  inline void* open_library(const LogFacade& facade, void* log, const std::string& dir,
                            const std::string& entry) {
    const std::string path = dir + "/" + entry;
    dlerror();
    void* library = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr) {
      const char* reason = dlerror();
      const std::string error = reason != nullptr ? reason : "";
      facade.log_warn(log, "Can't open shared library: %s", entry.c_str());
      facade.log_warn(log, "  Err: %s", error.c_str());
    }
    return library;
  }

  // The symbol's address, or null when the dynamic loader reports it missing
  // (the reason in `error`) or when its value is null.
  inline void* find_symbol(void* library, const char* symbol, std::string& error) {
    dlerror();
    void* address = dlsym(library, symbol);
    const char* reason = dlerror();
    error = reason != nullptr ? reason : "";
    return reason == nullptr ? address : nullptr;
  }

  // Looks up `points` in order, clearing the dynamic loader's error state
  // before each look-up and reading it after. At the first one missing, logs
  // its warning (and the reason, when asked to) and returns false; the caller
  // closes the library.
  template <std::size_t N>
  bool find_entry_points(const LogFacade& facade, void* log, void* library,
                         const std::string& entry, EntryPoint(&points)[N], MissingReason reason) {
    for (EntryPoint& point : points) {
      std::string error;
      point.address = find_symbol(library, point.symbol, error);
      if (point.address != nullptr) continue;
      facade.log_warn(log, point.missing_format, entry.c_str());
      if (reason == MissingReason::kLogged) {
        facade.log_warn(log, "  Err: %s", error.empty() ? "symbol is null" : error.c_str());
      }
      return false;
    }
    return true;
  }

  // Closes the library, clearing the dynamic loader's error state before and
  // reading it after. An error is logged as "DLclose error: <reason>" through
  // the logger registered as `log_name` now; a failure of that logging is
  // ignored.
  inline void close_library(const LogFacade& facade, const char* log_name, void* library) {
    dlerror();
    dlclose(library);
    const char* error = dlerror();
    if (error == nullptr) return;
    try {
      facade.log_error(facade.get_log_safe(log_name), "DLclose error: %s", error);
    } catch (...) {
      // Closing goes on whatever the logger does.
    }
  }

}  // namespace )
