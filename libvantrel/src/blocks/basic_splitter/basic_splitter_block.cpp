/*
 * Builds numbered outputs from the configuration, then offers each item taken from the input to
 * them in turn, ignoring whether try_push succeeded.
 */
#include "basic_splitter_block.h"

#include <exception>
#include <utility>

BasicSplitterBlock::BasicSplitterBlock(const char* name, vtr::json block_config)
    : ConfigBlock(name, std::move(block_config)) {
  add_port(input);
  const int output_count = get_required_config_value<int>("output_count");
  for (int number = 1; number <= output_count; ++number) {
    const std::string port_name = "output" + std::to_string(number);
    auto& port = outputs.emplace_back(port_name.c_str());
    vtlog::log_info(_log, "Adding port: %s", port_name.c_str());
    add_port(port);
  }
}

// The thread is joined and every port unregistered before the outputs made
// here are deleted.
BasicSplitterBlock::~BasicSplitterBlock() { stop_and_detach(); }

void BasicSplitterBlock::handle_data(qel::Port*) {
  try {
    const std::string item = input.get_data();
    for (auto& output : outputs) output.try_push(item);
  } catch (const std::exception& e) {
    // An exception leaves the loop, so outputs after the one that threw miss this item; the next
    // call starts afresh.
    vtlog::log_error(_log, "Unable to pass an item on: %s", e.what());
  }
}
