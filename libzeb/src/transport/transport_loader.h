#pragma once
// zeb::TransportLoader opens every transport plug-in (a library whose file
// name contains "zebt_") in its search directories, creates one transport
// from each and keeps a table from URL scheme to transport. It owns the
// transports and the libraries until it is destroyed.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <zeb/log_helpers.h>
#include <zeb/zeb.h>

namespace zeb {

// One loaded plug-in (see transport_loader.cpp).
struct TransportExtInfo;

class TransportLoader {
 public:
  TransportLoader();
  explicit TransportLoader(const char* log_name);
  TransportLoader(const TransportLoader&) = delete;
  TransportLoader& operator=(const TransportLoader&) = delete;
  // Destroys every transport, then closes its library, plug-in by plug-in in
  // load order.
  ~TransportLoader();

  // Loads every plug-in in `dirs` (':'-separated); null means the value of
  // ZEB_EXT_LIB_PATH when it is set (empty: no directory), else "ext_lib".
  void initialize_transports(const char* dirs);

  // 1 and the transport registered for exactly `scheme`, or 0 and null.
  int find_transport(const char* scheme, Transport** out) const;
  // 1 and the transport of the index-th loaded plug-in, or 0 and null.
  int find_transport(int index, Transport** out) const;
  // The directories initialize_transports searched, in order.
  const std::vector<std::string>& searched_directories() const { return searched_; }

 private:
  struct LoadText {
    std::string found;    // "NAME [file] " per transport
    std::string schemes;  // "scheme " per registered scheme
  };

  void load_directory(const std::string& dir, LogHandle log, LoadText& text);
  void load_library(const std::string& dir, const std::string& entry, LogHandle log,
                    LoadText& text);
  void register_schemes(Transport& transport, LogHandle log, LoadText& text);

  std::map<std::string, Transport*> transports;
  std::vector<std::unique_ptr<TransportExtInfo>> ext_infos;
  std::string log_name;
  std::vector<std::string> searched_;
};

}  // namespace zeb
