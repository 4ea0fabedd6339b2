#pragma once
// FLATJSONSPLITTER: routes the attributes of "flat" JSON messages to outputs.
// A flat message is an object whose member "data" maps attribute names to
// values. Each output is configured with a list of attribute names and gets
// a copy of the message whose "data" keeps only those attributes; the other
// members of the message pass unchanged. A copy left with no attribute is not
// sent. Copies go out as compact JSON (members in ascending name order)
// without waiting: a full or unconnected output misses the item.
//
// Settings (besides "log_name" and "log_level"):
//   "ports"  required object: output port name -> array of attribute names
// Ports: sink "input" (32 items); one source per member of "ports". Each
// output is announced on standard output as "Adding port: <name>".
//
// An item that is not a JSON object with a "data" object (not JSON at all,
// invalid UTF-8, a number out of range, another JSON type, a "data" of
// another type) is dropped with a warning; the block goes on.

#include <vantrel/config_block.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

class FlatJsonSplitterBlock : public vtr::ConfigBlock {
 public:
  FlatJsonSplitterBlock(const char* name, vtr::json block_config);
  ~FlatJsonSplitterBlock() override;

  void handle_data(qel::Port* port) override;

 private:
  struct Output {
    Output(const std::string& name, std::vector<std::string> attributes)
        : port(name.c_str()), attributes(std::move(attributes)) {}

    qel::SourcePort<std::string> port;
    std::vector<std::string> attributes;
  };

  void route(const std::string& item);

  qel::SinkPort<std::string> input{"input", 32};
  // In ascending port-name order; a deque keeps each port where it was made.
  std::deque<Output> outputs;
};
