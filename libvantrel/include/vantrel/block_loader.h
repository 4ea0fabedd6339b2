#pragma once
// vtr::BlockLoader finds block plug-in libraries (every file whose name
// contains "vt_") in a list of directories, keeps one record per block type
// and creates blocks of a type on request. See vantrel/block_defs.h for the
// plug-in interface.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <vantrel/Weftline.h>
#include <vantrel/block_defs.h>

namespace vtr {

class BlockLoader {
 public:
  // No logger; logs go to the silent logger.
  BlockLoader();
  // Creates the stdout logger `log_id` (if absent) at `log_level`.
  BlockLoader(const std::string& log_id, int log_level);
  // Closes every library (see unload).
  ~BlockLoader();

  BlockLoader(const BlockLoader&) = delete;
  BlockLoader& operator=(const BlockLoader&) = delete;
  BlockLoader(BlockLoader&& other) noexcept;
  // Unloads this loader's libraries first, then takes over the other's.
  BlockLoader& operator=(BlockLoader&& other) noexcept;

  // Loads the plug-ins found in `dirs` (':'-separated, empty items dropped).
  // An empty `dirs` means $VT_EXT_LIB_PATH when that is set, even to the
  // empty text, else "/usr/lib/vt_ext_lib". No failure is fatal: a library
  // that cannot be used is logged as a warning and skipped.
  void initialize_blocks(const std::string& dirs);

  // The loaded block types, in ascending order.
  std::vector<std::string> get_available_blocks() const;

  // A new block of `type`, owned with the plug-in's cleanup_transport as
  // deleter. Empty (and no deleter) for an unknown type or when the plug-in
  // returns no block. An exception of the block's constructor passes out.
  block_ptr_t get_block(const std::string& type, const std::string& name, nlohmann::json config);

  // Closes every library, in ascending type order, and forgets the records.
  // Only after every block made from them has been destroyed.
  void unload();

 private:
  // A record together with the owner of its library (record.ext_handle),
  // which closes the library when the plug-in goes.
  struct LoadedPlugin;

  void load_directory(const std::string& dir, std::string& found);
  void load_library(const std::string& dir, const std::string& entry, std::string& found);

  std::map<std::string, std::unique_ptr<LoadedPlugin>> block_ext_map_;
  std::string log_id_;
  // Plug-ins replaced by a later library of the same type; closed on unload.
  std::vector<std::unique_ptr<LoadedPlugin>> replaced_;
};

// The orderly stop of a running chain (see the top of vantrel/Weftline.h),
// for the translator's stop and for tests:
//   1-4. every block of `chain` and of `blocks`: quit flag set, ports closed,
//        thread joined, ports disconnected (qel::util::stop_blocks);
//   5.   the chain cleared, then the blocks of `blocks` destroyed one by one
//        in name order through their plug-ins' cleanup_transport;
//   6.   the loader's libraries unloaded.
// Blocks listed in the chain but not owned by `blocks` are stopped and
// disconnected, not destroyed. Calling it again does nothing more.
void stop_chain(qel::Chain& chain, BlockMap& blocks, BlockLoader& loader);

}  // namespace vtr
