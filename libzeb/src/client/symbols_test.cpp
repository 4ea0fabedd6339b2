// The exported symbols transports and outside programs bind to: the plain
// functions and plug-in entry points unmangled, the entry accessors with
// their C++ names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "testing/zeb_test_support.h"

namespace {

// Names of the defined dynamic symbols of `library`, as nm lists them.
std::set<std::string> exported_symbols(const std::string& library) {
  // -D reads the dynamic symbol table, the one other binaries link against, and --defined-only
  // drops names the library merely imports.
  const std::string command = "nm -D --defined-only '" + library + "'";
  // pclose as the deleter closes the pipe on every way out, including an exception; it is not
  // called when popen returned null.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::set<std::string> names;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    // A defined symbol prints as address, type and name; lines with fewer fields are skipped.
    if (fields >> address >> type >> name) names.insert(name);
  }
  return names;
}

TEST(ExportedSymbols, PlainFunctionsAreUnmangled) {
  const std::set<std::string> names = exported_symbols(ZEB_LIBRARY);
  // Plain names carry no parameter types, so changing a signature would not show up here.
  for (const char* name : {"zeb_make_registry", "zeb_free_registry", "zeb_reg_add_conn",
                           "zeb_reg_add_rule", "zeb_make_client", "zeb_free_client", "zeb_get",
                           "zeb_set", "zeb_pub", "zeb_sub", "zeb_free_msg", "zeb_status_to_str",
                           "zeb_create_stdout_log", "zeb_create_file_log", "zeb_set_log_level"}) {
    EXPECT_EQ(names.count(name), 1u) << name;
  }
}

TEST(ExportedSymbols, EntryAccessorsKeepTheirCxxNames) {
  const std::set<std::string> names = exported_symbols(ZEB_LIBRARY);
  // The mangled form encodes the signature: in _Z16zeb_get_plane_idPv, 16 is the length of the
  // name and Pv a void* parameter. Another parameter type would give another symbol and break
  // programs already built.
  for (const char* name : {"_Z16zeb_get_plane_idPv", "_Z22zeb_get_transport_addrPv",
                           "_Z24zeb_get_transport_schemePv", "_Z15zeb_get_optionsPv"}) {
    EXPECT_EQ(names.count(name), 1u) << name;
  }
  // An empty listing would pass this loop, so it relies on the loop above having found the mangled
  // names.
  for (const char* name : {"zeb_get_plane_id", "zeb_get_transport_addr", "zeb_get_transport_scheme",
                           "zeb_get_options"}) {
    EXPECT_EQ(names.count(name), 0u) << name;
  }
}

TEST(ExportedSymbols, LoggingFacadeUnderZebAndTheGlobalNullLog) {
  const std::set<std::string> names = exported_symbols(ZEB_LIBRARY);
  // N3zeb marks a member of namespace zeb; init_null_log lacks it and so is global. In log_info,
  // Pv is the handle, PKc the format and z the variable arguments.
  for (const char* name :
       {"_Z13init_null_logv", "_ZN3zeb12get_log_safeEPKc", "_ZN3zeb13set_log_levelEPKci",
        "_ZN3zeb17create_stdout_logEPKc", "_ZN3zeb11destroy_logEPKc", "_ZN3zeb8log_infoEPvPKcz"}) {
    EXPECT_EQ(names.count(name), 1u) << name;
  }
}

TEST(ExportedSymbols, PluginEntryPointsAreUnmangled) {
  // Looks into a plug-in, not into ZEB_LIBRARY.
  const std::set<std::string> names =
      exported_symbols(zebtest::plugin_path("zeb-good", "libzebt_fake_good.so"));
  for (const char* name : {"init_transport", "get_version", "cleanup_transport"}) {
    EXPECT_EQ(names.count(name), 1u) << name;
  }
}

}  // namespace
