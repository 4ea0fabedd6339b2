#pragma once
// DUMPSTRING: prints every text that reaches its input, as a line of its own
// on standard output or as a debug line of the block's logger.
//
// Settings (besides "log_name" and "log_level"):
//   "output_method"  "log": through the block logger at debug level (written
//                    only when "log_level" admits debug); any other text,
//                    or none: standard output, "<block name> : <item>".
// Ports: sink "input" (32 items).

#include <vantrel/config_block.h>

#include <string>

class DumpStringBlock : public vtr::ConfigBlock {
 public:
  DumpStringBlock(const char* name, vtr::json block_config);
  ~DumpStringBlock() override;

  void handle_data(qel::Port* port) override;

 private:
  enum OutputStyle : int { kLogger = 1, kStdout = 2 };

  qel::SinkPort<std::string> input{"input", 32};
  int output_style = kStdout;
};
