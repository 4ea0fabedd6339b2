/*
 * Takes one text per call from the input port and writes it where the constructor decided, so the
 * setting is read once; an exception on the way becomes an error line.
 */
#include "dump_string_block.h"

#include <exception>
#include <utility>

#include "common/stdout_line.h"

DumpStringBlock::DumpStringBlock(const char* name, vtr::json block_config)
    : ConfigBlock(name, std::move(block_config)) {
  add_port(input);
  if (get_config_value_default<std::string>("output_method", "stdout") == "log") {
    output_style = kLogger;
  }
}

// Must stop here: `input`, which the block's thread reads, is destroyed right after this body.
DumpStringBlock::~DumpStringBlock() { stop_and_detach(); }

void DumpStringBlock::handle_data(qel::Port*) {
  if (quit_flag) return;
  try {
    const std::string item = input.get_data();
    if (output_style == kLogger) {
      vtlog::log_debug(_log, "%s : %s", get_name(), item.c_str());
    } else {
      vtblocks::write_stdout_line(name + " : " + item);
    }
  } catch (const std::exception& e) {
    vtlog::log_error(_log, "Unable to print an item: %s", e.what());
  }
}
