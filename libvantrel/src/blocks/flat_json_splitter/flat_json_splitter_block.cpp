#include "flat_json_splitter_block.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "attribute_routes.h"
#include "common/json_item.h"
#include "common/stdout_line.h"

namespace {

using vtr::json;

// The members of `data` named in `attributes`, as a new object.
json select_attributes(const json& data, const std::vector<std::string>& attributes) {
  json selected = json::object();
  for (const auto& attribute : attributes) {
    auto found = data.find(attribute);
    if (found != data.end()) selected[attribute] = *found;
  }
  return selected;
}

}  // namespace

FlatJsonSplitterBlock::FlatJsonSplitterBlock(const char* name, vtr::json block_config)
    : ConfigBlock(name, std::move(block_config)) {
  add_port(input);
  const auto routes =
      flat_json_splitter::read_attribute_routes(get_required_config_object("ports"));
  for (const auto& [port_name, attributes] : routes) {
    auto& output = outputs.emplace_back(port_name, attributes);
    vtblocks::write_stdout_line("Adding port: " + port_name);
    // Only the input's name can be taken already; such an output would be
    // left out of the port table and could never be wired.
    const qel::return_code added = add_port(output.port);
    if (added != qel::SUCCESS) {
      throw std::invalid_argument(qel::util::get_error_code_str(added));
    }
  }
}

// The thread is joined and every port unregistered before the outputs made
// here are deleted.
FlatJsonSplitterBlock::~FlatJsonSplitterBlock() { stop_and_detach(); }

void FlatJsonSplitterBlock::handle_data(qel::Port*) {
  try {
    route(input.get_data());
  } catch (const std::exception& e) {
    vtlog::log_error(_log, "Dropping input: %s", e.what());
  }
}

void FlatJsonSplitterBlock::route(const std::string& item) {
  json message = vtblocks::parse_flat_message(item, _log);
  if (message.is_discarded()) return;
  // What every copy shares: the message without its "data".
  auto data_member = message.find("data");
  const json data = std::move(*data_member);
  message.erase(data_member);

  for (auto& output : outputs) {
    json selected = select_attributes(data, output.attributes);
    if (selected.empty()) continue;
    json copy = message;
    copy["data"] = std::move(selected);
    output.port.try_push(vtblocks::compact_json(copy));
  }
}
