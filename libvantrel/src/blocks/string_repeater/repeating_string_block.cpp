#include "repeating_string_block.h"

#include <chrono>
#include <exception>
#include <utility>

RepeatingStringBlock::RepeatingStringBlock(const char* name, vtr::json block_config)
    : ConfigBlock(name, std::move(block_config)),
      delay_ms(get_config_value_default<int>("delay", 1000)),
      data(get_config_value_default<std::string>("test_string", "Test")),
      append_count(get_config_value_default<std::string>("append_count", "false") == "true") {
  add_port(output);
}

RepeatingStringBlock::~RepeatingStringBlock() { stop_and_detach(); }

std::string RepeatingStringBlock::next_text() {
  if (!append_count) return data;
  return data + " " + std::to_string(counter++);
}

void RepeatingStringBlock::service_func() {
  const std::chrono::milliseconds pause(delay_ms);
  vtlog::log_debug(_log, "Repeating string block %s: %s @ %d ms, counter: %s", get_name(),
                   data.c_str(), delay_ms, append_count ? "true" : "false");
  try {
    while (!quit_flag) {
      // A refused push is either an unconnected output (the text is dropped
      // and the loop goes on) or a stop that closed the sink we waited on.
      if (output.push(next_text()) != qel::SUCCESS && quit_flag) break;
      if (delay_ms > 0 && wait_for_quit(pause)) break;
    }
  } catch (const std::exception& e) {
    vtlog::log_error(_log, "Repeating string block %s stopped: %s", get_name(), e.what());
  }
}
