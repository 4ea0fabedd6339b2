#pragma once
// The block plug-in interface. Every block plug-in library exports four
// functions with C linkage (unmangled names):
//
//   vtr::ConfigBlock* init_transport(const char* name, nlohmann::json config);
//       a new block of the plug-in's class; a constructor failure passes out
//       as the exception the constructor threw
//   const char* get_version();   // fixed one-line JSON text, never freed
//   const char* get_type();      // the block type name in upper case, never null
//   int cleanup_transport(vtr::ConfigBlock* block);  // deletes the block, returns 1
//
// The loader keeps them as the types below and owns every block it creates
// through a vtr::block_ptr_t, whose deleter is the plug-in's cleanup_transport.

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <memory>
#include <string>

namespace vtr {

class ConfigBlock;

using config_block_init_fcn = ConfigBlock* (*)(const char* name, nlohmann::json config);
using config_block_version_fcn = const char* (*)();
using config_block_type_fcn = const char* (*)();
using config_block_cleanup_fcn = int (*)(ConfigBlock* block);

// A block together with the plug-in function that destroys it. An empty
// pointer has no deleter and calls no plug-in when destroyed.
using block_ptr_t = std::unique_ptr<ConfigBlock, config_block_cleanup_fcn>;

// Blocks by name, as the translator owns them.
using BlockMap = std::map<std::string, block_ptr_t>;

// The record of one loaded plug-in library.
struct ConfigBlockExtInfo {
  config_block_init_fcn init = nullptr;
  config_block_version_fcn get_version = nullptr;
  config_block_cleanup_fcn cleanup = nullptr;
  void* ext_handle = nullptr;  // the handle of the opened library
};

}  // namespace vtr
