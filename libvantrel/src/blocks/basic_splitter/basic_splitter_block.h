#pragma once
// SPLITTER: copies every text that reaches "input" to each of its outputs
// without waiting for any of them. An output whose sink is full, or that is
// not connected, misses that item; the others still get it.
//
// Settings (besides "log_name" and "log_level"):
//   "output_count"  required: the number N of outputs
// Ports: sink "input" (32 items); sources "output1" ... "outputN". With N of
// 0 or less the block takes every item and drops it.

#include <vantrel/config_block.h>

#include <memory>
#include <string>
#include <vector>

class BasicSplitterBlock : public vtr::ConfigBlock {
 public:
  BasicSplitterBlock(const char* name, vtr::json block_config);
  ~BasicSplitterBlock() override;

  void handle_data(qel::Port* port) override;

 private:
  qel::SinkPort<std::string> input{"input", 32};
  std::vector<std::unique_ptr<qel::SourcePort<std::string>>> outputs;
};
