#pragma once
// REPSTRING: a source of test traffic. Its thread sends one configured text
// through "output" again and again, pausing between sends, optionally with a
// running number appended.
//
// Settings (besides "log_name" and "log_level"):
//   "delay"         pause after each send in milliseconds (default 1000; 0 or
//                   less: no pause)
//   "test_string"   the text sent (default "Test")
//   "append_count"  the text "true" appends a blank and a number counting
//                   from 0; any other text, or none, sends the text as it is
// Ports: source "output".
//
// A send waits while the connected sink is full; a stop wakes it, and also
// ends a pause at once.

#include <vantrel/config_block.h>

#include <cstdint>
#include <string>

class RepeatingStringBlock : public vtr::ConfigBlock {
 public:
  RepeatingStringBlock(const char* name, vtr::json block_config);
  ~RepeatingStringBlock() override;

  void service_func() override;

 private:
  std::string next_text();

  qel::SourcePort<std::string> output{"output"};
  int delay_ms;
  std::string data;
  std::uint64_t counter = 0;
  bool append_count;
};
