/*
 * Runs processing blocks, each on a thread of its own, and joins them through ports. A block
 * enters the process-wide chain when constructed, takes in its ports by name, and is then
 * connected, started and stopped. Its thread sleeps on port_ready and gives a port that has data
 * to handle_data. Blocks and ports point at each other without owning, so each side's destructor
 * clears the other's pointer. A stop has to set the quit flags, close the ports, join the threads
 * and disconnect, in that order.
 */
#include <vantrel/Weftline.h>

#include <pthread.h>

#include <algorithm>
#include <fstream>
#include <iomanip>

namespace qel {

namespace {

std::string name_or_empty(const char* name) { return name != nullptr ? name : ""; }

// Matches by pointer, since an alias may hold the port under a different name; erase returns the
// next valid iterator.
void erase_entries_of(PortMap& map, const Port* port) {
  for (auto it = map.begin(); it != map.end();) {
    it = it->second == port ? map.erase(it) : std::next(it);
  }
}

}  // namespace

// ---- Port -------------------------------------------------------------------

Port::Port(const char* name) : name(name_or_empty(name)) {}

// The result of add_port is dropped: when the name is taken the port exists but stays unbound,
// which get_block() shows.
Port::Port(Block* owner, const char* name) : name(name_or_empty(name)) {
  if (owner != nullptr) owner->add_port(this);
}

Port::~Port() {
  if (block != nullptr) block->forget_port(this);
}

// Moving a port to a second owner throws instead of returning a code, so add_port can throw too.
void Port::set_block(Block* owner) {
  if (block != nullptr) throw Exception(ERR_PORT_ALREADY_BOUND);
  block = owner;
}

void Port::connect(Port*) { throw Exception(ERR_CANT_CONNECT_PORT); }

// Drops this side's entry; the other port is not told.
return_code Port::disconnect(Port* other) {
  auto it = std::find(others.begin(), others.end(), other);
  if (it == others.end()) return ERR_NOT_CONNECTED;
  others.erase(it);
  return SUCCESS;
}

return_code Port::disconnect(Port& other) { return disconnect(&other); }

Port* Port::get_other(size_t index) { return index < others.size() ? others[index] : nullptr; }

size_t Port::get_other_count() { return others.size(); }

// ---- Block ------------------------------------------------------------------

Block::Block(const char* name) : name(name_or_empty(name)) {
  // From here the chain holds a pointer to a block whose derived part is not built yet, so the
  // chain must not be started meanwhile.
  Chain::get_instance().add_block(this);
}

// The derived part is already gone here. A derived class whose thread uses its own members has to
// call stop_and_detach in its own destructor; this second call then finds nothing left to stop.
Block::~Block() {
  stop_and_detach();
  Chain::get_instance().remove_block(this);
}

// The name is checked before binding, so a refused port stays unbound, and set_block runs before
// emplace, so its exception leaves the table unchanged. Aliases are not checked: a port may take
// an alias's name and then hides it in get_port.
return_code Block::add_port(Port* port) {
  if (port == nullptr) return ERR_NULL_PORT_POINTER;
  if (ports.count(port->name) != 0) return ERR_PORT_ALREADY_EXISTS;
  port->set_block(this);
  ports.emplace(port->name, port);
  return SUCCESS;
}

return_code Block::add_port_alias(const char* alias, Port* port) {
  if (port == nullptr) return ERR_NULL_PORT_POINTER;
  if (port->get_block() == nullptr) return ERR_PORT_NOT_BOUND;
  if (port->get_block() != this) return ERR_PORT_OWNER_MISMATCH;
  const std::string alias_name = name_or_empty(alias);
  if (ports.count(alias_name) != 0) return ERR_PORT_ALREADY_EXISTS;
  // Assignment, not emplace: a later alias replaces an earlier one of the same name.
  port_aliases[alias_name] = port;
  return SUCCESS;
}

Port* Block::get_port(const char* port_name) {
  const std::string key = name_or_empty(port_name);
  if (auto it = ports.find(key); it != ports.end()) return it->second;
  if (auto it = port_aliases.find(key); it != port_aliases.end()) return it->second;
  return nullptr;
}

void Block::start() {
  // host_thread stays set after join, so a stopped block does not start again.
  if (host_thread) return;
  host_thread = std::make_unique<boost::thread>([this] {
    pthread_setname_np(pthread_self(), "vt-block");
    service_func();
  });
}

void Block::set_quit() {
  {
    // Setting the flag under the mutex keeps wait_for_quit from missing the signal between its
    // check and its wait.
    std::lock_guard<std::mutex> lock(quit_mutex);
    quit_flag = true;
    quit_signal.notify_all();
  }
  // Wakes service_func; the post is kept if the thread is not waiting yet.
  port_ready.post();
  try {
    quit_requested();
  } catch (...) {
    // The stop goes on; the block's own waits end by their time-outs.
  }
}

void Block::quit_requested() {}

// Works as a sleep that a stop cuts short: true once quit is set, even beforehand, false after the
// full timeout.
bool Block::wait_for_quit(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(quit_mutex);
  return quit_signal.wait_for(lock, timeout, [this] { return quit_flag.load(); });
}

void Block::close_ports() {
  for (auto& entry : ports) entry.second->close();
}

void Block::join() {
  if (!host_thread || !host_thread->joinable()) return;
  // A thread cannot join itself, so a block stopped from its own thread is detached and runs on
  // until service_func returns.
  if (host_thread->get_id() == boost::this_thread::get_id()) {
    host_thread->detach();
    return;
  }
  host_thread->join();
}

void Block::disconnect_ports() {
  for (auto& entry : ports) {
    Port* port = entry.second;
    while (port->get_other_count() > 0) {
      // Each success shortens the list, so index 0 is the next peer; a refusal must break, or the
      // loop would never end.
      if (port->disconnect(port->get_other(0)) != SUCCESS) break;
    }
  }
}

void Block::stop_and_detach() {
  set_quit();
  close_ports();
  join();
  disconnect_ports();
  // The thread has been joined before the tables it walks are emptied. Ports that outlive the
  // block must not call back into it.
  for (auto& entry : ports) entry.second->block = nullptr;
  ports.clear();
  port_aliases.clear();
}

void Block::forget_port(Port* port) {
  erase_entries_of(ports, port);
  erase_entries_of(port_aliases, port);
}

void Block::notify_port_ready() { port_ready.post(); }

void Block::handle_data(Port*) {}

bool Block::healthy() { return true; }

std::string Block::health_reason() { return ""; }

void Block::service_func() {
  for (;;) {
    port_ready.wait();
    // Checked before the ports are looked at, so items still queued at a quit are not handled.
    if (quit_flag) return;
    for (auto& entry : ports) {
      if (entry.second->data_available()) handle_data(entry.second);
    }
  }
}

// ---- Chain ------------------------------------------------------------------

Chain& Chain::get_instance() {
  // Never destroyed: blocks and their owners may be destroyed during exit
  // after function-local statics are gone.
  static Chain* const instance = new Chain();
  return *instance;
}

void Chain::add_block(Block* block) { blocks.push_back(block); }

void Chain::remove_block(Block* block) {
  blocks.erase(std::remove(blocks.begin(), blocks.end(), block), blocks.end());
}

void Chain::clear() { blocks.clear(); }

void Chain::start() {
  // Last constructed starts first: blocks a, b, c start as c, b, a.
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) (*it)->start();
}

void Chain::stop() { util::stop_blocks(blocks); }

void Chain::to_dot(std::string filename, bool show_types) {
  if (filename.empty()) filename = "chain.dot";
  std::ofstream out(filename, std::ios::trunc);
  out << "digraph G {\n";
  for (Block* block : blocks) {
    // setw pads just the next output: "ab" becomes "  ab", while longer names are written whole.
    out << std::setw(4) << block->get_name() << " [shape=box];\n";
    for (auto& entry : block->get_ports()) {
      Port* port = entry.second;
      for (size_t i = 0; i < port->get_other_count(); ++i) {
        Port* peer = port->get_other(i);
        const char* peer_block = peer->get_block() != nullptr ? peer->get_block()->get_name() : "";
        out << std::setw(4) << block->get_name() << " -> " << peer_block << " [label=\""
            << port->get_name() << "->" << peer->get_name();
        if (show_types) out << " (type " << peer->get_type().name() << ")";
        out << "\"];\n";
      }
    }
  }
  out << "} \n";
}

// ---- util -------------------------------------------------------------------

namespace util {

return_code connect(Port* src, Port* dst) {
  if (src == nullptr || dst == nullptr) return ERR_NULL_PORT_POINTER;
  try {
    src->connect(dst);
  } catch (const Exception& e) {
    // Other exception types pass through to the caller.
    return e.get_reason();
  }
  return SUCCESS;
}

return_code connect(Block& src_block, const char* src_port, Block& dst_block,
                    const char* dst_port) {
  Port* src = src_block.get_port(src_port);
  Port* dst = dst_block.get_port(dst_port);
  if (src == nullptr || dst == nullptr) return ERR_MISSING_PORT;
  return connect(src, dst);
}

return_code connect(Port& src, Port& dst) { return connect(&src, &dst); }
return_code connect(Port& src, Port* dst) { return connect(&src, dst); }
return_code connect(Port* src, Port& dst) { return connect(src, &dst); }

return_code check_connect(Block& src_block, const char* src_port, Block& dst_block,
                          const char* dst_port) {
  return connect(src_block, src_port, dst_block, dst_port);
}
return_code check_connect(Port* src, Port* dst) { return connect(src, dst); }
return_code check_connect(Port& src, Port& dst) { return connect(&src, &dst); }
return_code check_connect(Port& src, Port* dst) { return connect(&src, dst); }
return_code check_connect(Port* src, Port& dst) { return connect(src, &dst); }

std::string get_error_code_str(return_code code) {
  // Switching on int lets codes without a text, such as ERR_PORT_ALREADY_BOUND, reach the default.
  switch (static_cast<int>(code)) {
    case SUCCESS:
      return "Success";
    case ERR_PORT_ALREADY_EXISTS:
      return "Port already exists";
    case ERR_CANT_CONNECT_PORT:
      return "Can't connect to port";
    case ERR_NOT_CONNECTED:
      return "Not Connected";
    case ERR_MISSING_PORT:
      return "Missing Port";
    case ERR_PORT_FULL:
      return "Port is full";
    case ERR_BAD_PROPERTY_TYPE:
      return "Bad property Type";
    case ERR_UNDELIVERED_EVENTS:
      return "Undelivered events";
    case ERR_ALREADY_CONNECTED:
      return "Port already connected";
    case ERR_NULL_PORT_POINTER:
      return "Port pointer is null";
    default:
      return "Unknown error code";
  }
}

// Each step covers all blocks before the next begins. If A waits to push into B's full port,
// joining A before B's ports are closed would hang.
void stop_blocks(const std::vector<Block*>& blocks) {
  for (Block* block : blocks) block->set_quit();
  for (Block* block : blocks) block->close_ports();
  for (Block* block : blocks) block->join();
  for (Block* block : blocks) block->disconnect_ports();
}

}  // namespace util
}  // namespace qel
