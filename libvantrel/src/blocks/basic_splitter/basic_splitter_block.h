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

#include <deque>
#include <string>

class BasicSplitterBlock : public vtr::ConfigBlock {
 public:
  BasicSplitterBlock(const char* name, vtr::json block_config);
  ~BasicSplitterBlock() override;

  void handle_data(qel::Port* port) override;

 private:
  // Final, so that the block may destroy the output ports it made.
  class OutputPort final : public qel::SourcePort<std::string> {
   public:
    using SourcePort::SourcePort;
  };

  qel::SinkPort<std::string> input{"input", 32};
  // Made by the block; a deque keeps each port where it was made.
  std::deque<OutputPort> outputs;
};
