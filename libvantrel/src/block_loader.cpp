/*
 * Finds shared libraries in a list of directories, resolves four entry points in each, and keeps
 * one current record per block type in an ordered map, from which blocks are created on request.
 * initialize_blocks passes each directory to load_directory, which hands matching entries to
 * load_library; get_block then calls the record's init function and gives the block the same
 * library's cleanup as its deleter. A block must therefore be destroyed before unload or the
 * loader's destructor closes that library; stop_chain performs the whole shutdown in that order.
 */
#include <vantrel/block_loader.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <vantrel/config_block.h>
#include <vantrel/util/log_helpers.h>

#include "util/plugin_library.h"

namespace vtr {

namespace {

constexpr const char* kPathVariable = "VT_EXT_LIB_PATH";
constexpr const char* kDefaultPath = "/usr/lib/vt_ext_lib";
constexpr const char* kPluginMarker = "vt_";

// The ':'-separated items of `text`, empty items dropped.
std::vector<std::string> split(const std::string& text, char separator) {
  // For "a::b" the ends found are 1, 2 and 4: "a" is kept, the item from 2 to 2 is empty and
  // dropped, and "b" is kept. After a trailing separator, start equals the size, so one last empty
  // item is dropped before the loop ends.
  std::vector<std::string> items;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) items.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

std::string directory_list(const std::string& dirs) {
  if (!dirs.empty()) return dirs;
  // A variable that is set but empty is returned as it is, and split then yields no directories;
  // only an unset variable leads to the default path.
  if (const char* from_env = std::getenv(kPathVariable)) return from_env;
  return kDefaultPath;
}

const vtplugin::LogFacade kLogFacade{vtlog::get_log_safe, vtlog::log_warn, vtlog::log_error};

}  // namespace

// Hidden, like the library owner it holds: neither leaves libvantrel.
struct __attribute__((visibility("hidden"))) BlockLoader::LoadedPlugin {
  vtplugin::Library library;  // declared first: closed after the record is gone
  ConfigBlockExtInfo record;
};

BlockLoader::BlockLoader() = default;

BlockLoader::BlockLoader(const std::string& log_id, int log_level) : log_id_(log_id) {
  vtlog::create_stdout_log(log_id_.c_str());
  vtlog::set_log_level(log_id_.c_str(), log_level);
}

BlockLoader::~BlockLoader() { unload(); }

BlockLoader::BlockLoader(BlockLoader&& other) noexcept
    : block_ext_map_(std::move(other.block_ext_map_)),
      log_id_(std::move(other.log_id_)),
      replaced_(std::move(other.replaced_)) {
  // A moved-from container is only sure to be valid, not empty; clearing both makes the destructor
  // of other close nothing.
  other.block_ext_map_.clear();
  other.replaced_.clear();
}

BlockLoader& BlockLoader::operator=(BlockLoader&& other) noexcept {
  if (this != &other) {
    // Closes this loader's own libraries first, so blocks made from them must already be gone.
    unload();
    block_ext_map_ = std::move(other.block_ext_map_);
    log_id_ = std::move(other.log_id_);
    replaced_ = std::move(other.replaced_);
    other.block_ext_map_.clear();
    other.replaced_.clear();
  }
  return *this;
}

void BlockLoader::initialize_blocks(const std::string& dirs) {
  auto log = vtlog::get_log_safe(log_id_.c_str());
  std::string found;
  for (const std::string& dir : split(directory_list(dirs), ':')) {
    vtlog::log_info(log, "Searching %s for VT block extensions", dir.c_str());
    load_directory(dir, found);
  }
  vtlog::log_debug(log, "Found blocks: %s", found.c_str());
}

void BlockLoader::load_directory(const std::string& dir, std::string& found) {
  const bool listed = vtplugin::for_each_candidate(
      dir, kPluginMarker, [&](const std::string& entry) { load_library(dir, entry, found); });
  if (!listed) {
    vtlog::log_warn(vtlog::get_log_safe(log_id_.c_str()), "Couldn't open block dir: %s",
                    dir.c_str());
  }
}

void BlockLoader::load_library(const std::string& dir, const std::string& entry,
                               std::string& found) {
  auto log = vtlog::get_log_safe(log_id_.c_str());
  // Closed again on every way out until a plug-in record keeps it.
  vtplugin::Library library = vtplugin::open_library(kLogFacade, log, log_id_, dir, entry);
  if (!library) return;

  // The addresses are read back by position further down, so this order must match the casts
  // there. One missing entry point rejects the whole library, so no record holds an unresolved
  // address.
  vtplugin::EntryPoint entry_points[] = {
      {"init_transport", "Unable to find init_transport from: %s"},
      {"get_version", "Unable to find get_version from: %s"},
      {"get_type", "Unable to find get_type from: %s"},
      {"cleanup_transport", "Unable to find cleanup from: %s"},
  };
  if (!vtplugin::find_entry_points(kLogFacade, log, library.get(), entry, entry_points,
                                   vtplugin::MissingReason::kLogged)) {
    return;
  }

  const char* type_text = nullptr;
  // An exception from the plug-in is treated like a missing type name, so it skips this library
  // instead of ending the scan.
  try {
    type_text = reinterpret_cast<config_block_type_fcn>(entry_points[2].address)();
  } catch (...) {
    type_text = nullptr;
  }
  if (type_text == nullptr || *type_text == '\0') {
    vtlog::log_warn(log, "No block type from: %s, skipping", entry.c_str());
    return;
  }
  const std::string type = type_text;

  auto plugin = std::make_unique<LoadedPlugin>();
  plugin->record.init = reinterpret_cast<config_block_init_fcn>(entry_points[0].address);
  plugin->record.get_version = reinterpret_cast<config_block_version_fcn>(entry_points[1].address);
  plugin->record.cleanup = reinterpret_cast<config_block_cleanup_fcn>(entry_points[3].address);
  plugin->record.ext_handle = library.get();
  plugin->library = std::move(library);

  found += type + " [" + entry + "] ";
  auto existing = block_ext_map_.find(type);
  if (existing != block_ext_map_.end()) {
    vtlog::log_warn(log, "Multiple blocks of type: %s, overwriting", type.c_str());
    // The earlier library stays open until unload, because blocks it made may still exist and
    // carry its cleanup function as their deleter.
    replaced_.push_back(std::move(existing->second));
    existing->second = std::move(plugin);
  } else {
    block_ext_map_.emplace(type, std::move(plugin));
  }
}

std::vector<std::string> BlockLoader::get_available_blocks() const {
  std::vector<std::string> types;
  types.reserve(block_ext_map_.size());
  for (const auto& entry : block_ext_map_) types.push_back(entry.first);
  return types;
}

block_ptr_t BlockLoader::get_block(const std::string& type, const std::string& name,
                                   nlohmann::json config) {
  auto it = block_ext_map_.find(type);
  if (it == block_ext_map_.end()) return block_ptr_t(nullptr, nullptr);
  const ConfigBlockExtInfo& record = it->second->record;
  ConfigBlock* block = record.init(name.c_str(), std::move(config));
  if (block == nullptr) return block_ptr_t(nullptr, nullptr);
  return block_ptr_t(block, record.cleanup);
}

void BlockLoader::unload() {
  // One at a time, in ascending type order: each library closes as its
  // plug-in goes.
  while (!block_ext_map_.empty()) block_ext_map_.erase(block_ext_map_.begin());
  replaced_.clear();
}

void stop_chain(qel::Chain& chain, BlockMap& blocks, BlockLoader& loader) {
  // A copy, to which the loop adds blocks that are in the map but not in the chain, so that those
  // are stopped too and none is listed twice.
  std::vector<qel::Block*> to_stop = chain.get_blocks();
  for (auto& entry : blocks) {
    qel::Block* block = entry.second.get();
    if (block != nullptr && std::find(to_stop.begin(), to_stop.end(), block) == to_stop.end()) {
      to_stop.push_back(block);
    }
  }
  qel::util::stop_blocks(to_stop);
  // The chain lets go of its raw pointers before the blocks are destroyed, and the libraries close
  // last because the blocks' deleters are code inside them.
  chain.clear();
  while (!blocks.empty()) blocks.erase(blocks.begin());
  loader.unload();
}

}  // namespace vtr
