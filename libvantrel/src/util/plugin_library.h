#pragma once
// The steps the block loader and libzeb's transport loader take alike with
// plug-in libraries: listing a directory's candidates, opening a library into
// an owner that closes it, and looking up its entry points in order, with the
// same log lines. Each loader logs through its own copy of the logging facade
// (`vtlog` or `zeb`) and hands its functions in as a LogFacade.
//
// Header-only; each library compiles its own hidden copy and exports none.

#include <dirent.h>
#include <dlfcn.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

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

  // Owns one opened library and closes it when it goes (or on close()),
  // clearing the dynamic loader's error state before and reading it after.
  // An error is logged as "DLclose error: <reason>" through the logger
  // registered as `log_name` at that moment; a failure of that logging is
  // ignored. Move-only.
  class Library {
   public:
    Library() = default;
    Library(void* handle, const LogFacade& facade, std::string log_name)
        : handle_(handle), facade_(&facade), log_name_(std::move(log_name)) {}
    ~Library() { close(); }
    Library(Library&& other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)),
          facade_(other.facade_),
          log_name_(std::move(other.log_name_)) {}
    Library& operator=(Library&& other) noexcept {
      if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
        facade_ = other.facade_;
        log_name_ = std::move(other.log_name_);
      }
      return *this;
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    void* get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

    void close() {
      if (handle_ == nullptr) return;
      dlerror();
      dlclose(std::exchange(handle_, nullptr));
      const char* error = dlerror();
      if (error == nullptr) return;
      try {
        facade_->log_error(facade_->get_log_safe(log_name_.c_str()), "DLclose error: %s", error);
      } catch (...) {
        // Closing goes on whatever the logger does.
      }
    }

   private:
    void* handle_ = nullptr;
    const LogFacade* facade_ = nullptr;
    std::string log_name_;
  };

  // Opens dir + "/" + entry with lazy binding and local symbol scope, owned
  // by a Library that logs a close error through `log_name`. On failure logs
  // "Can't open shared library: <entry>" and "  Err: <reason>" as warnings
  // through `log` and returns an empty Library.
  inline Library open_library(const LogFacade& facade, void* log, const std::string& log_name,
                              const std::string& dir, const std::string& entry) {
    const std::string path = dir + "/" + entry;
    dlerror();
    void* library = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr) {
      const char* reason = dlerror();
      const std::string error = reason != nullptr ? reason : "";
      facade.log_warn(log, "Can't open shared library: %s", entry.c_str());
      facade.log_warn(log, "  Err: %s", error.c_str());
      return Library();
    }
    return Library(library, facade, log_name);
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
  // its warning (and the reason, when asked to) and returns false.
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

}  // namespace )
