#pragma once
// The four entries of a block plug-in (see vantrel/block_defs.h), written
// once for a block class. In exactly one source file of the plug-in:
//
//   #include <vantrel/block_plugin.h>
//   VT_BLOCK_PLUGIN_ENTRIES(ShoutBlock, "SHOUT",
//                           " { \"ext_name\":\"shout\", \"vt_int_ver\":1, \"ext_ver\":[1,0,0,0] }",
//                           kOwnClassOnly)
//
// init_transport constructs BlockClass(name, config); a constructor failure
// passes out to the loader, which logs it. get_type and get_version return
// the texts given. cleanup_transport deletes the block and returns 1; the
// last argument says which blocks it deletes:
//   kOwnClassOnly  only a block of BlockClass (any other is left alone)
//   kAnyBlock      whatever block it is given

#include <nlohmann/json.hpp>

#include <utility>

#include <vantrel/block_defs.h>
#include <vantrel/config_block.h>

namespace vtr::plugin_entries {

enum class Cleanup { kOwnClassOnly, kAnyBlock };

template <class BlockClass>
ConfigBlock* create(const char* name, nlohmann::json config) {
  return new BlockClass(name, std::move(config));
}

template <class BlockClass, Cleanup kCleanup>
int destroy(ConfigBlock* block) {
  if constexpr (kCleanup == Cleanup::kOwnClassOnly) {
    delete dynamic_cast<BlockClass*>(block);
  } else {
    delete block;
  }
  return 1;
}

}  // namespace vtr::plugin_entries

#define VT_BLOCK_PLUGIN_ENTRIES(BlockClass, type_name, version_text, cleanup)                   \
  extern "C" vtr::ConfigBlock* init_transport(const char* name, nlohmann::json config) {        \
    return ::vtr::plugin_entries::create<BlockClass>(name, std::move(config));                  \
  }                                                                                             \
  extern "C" const char* get_version() { return version_text; }                                 \
  extern "C" const char* get_type() { return type_name; }                                       \
  extern "C" int cleanup_transport(vtr::ConfigBlock* block) {                                   \
    return ::vtr::plugin_entries::destroy<BlockClass, ::vtr::plugin_entries::Cleanup::cleanup>( \
        block);                                                                                 \
  }
