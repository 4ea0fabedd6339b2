#pragma once
// The flow framework: blocks with named ports, each block running on a thread
// of its own, and the process-wide chain that lists every block.
//
// Blocks exchange values through typed ports: a SourcePort<T> feeds exactly one
// SinkPort<T>, a sink may be fed by many sources and keeps what it receives in
// a bounded queue until its block takes it. Ports made by separately loaded
// plug-ins connect as long as their value types match.
//
// Stopping. A running chain is taken down in this order, so that no block
// thread ever touches a destroyed block (qel::util::stop_blocks does steps
// 1-4; vtr::stop_chain in vantrel/block_loader.h does all of them):
//   1. set every block's quit flag;
//   2. close every port: a producer blocked in a full sink's push wakes and
//      gets an error, later deliveries fail at once;
//   3. join every block thread;
//   4. disconnect every port;
//   5. destroy the blocks;
//   6. unload the plug-in libraries.
// A block destroyed on its own (without stop_blocks) stops and detaches itself
// in its destructor, see Block::stop_and_detach.

#include <boost/interprocess/sync/interprocess_semaphore.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <vantrel/util/bounded_blocking_queue.h>

namespace qel {

// Result of framework calls.
enum return_code : int {
  SUCCESS = 0,
  ERR_PORT_ALREADY_EXISTS = 1,
  ERR_CANT_CONNECT_PORT = 2,
  ERR_NOT_CONNECTED = 3,
  ERR_MISSING_PORT = 4,
  ERR_PORT_FULL = 5,
  ERR_BAD_PROPERTY_TYPE = 6,
  ERR_UNDELIVERED_EVENTS = 7,
  ERR_ALREADY_CONNECTED = 8,
  ERR_NULL_PORT_POINTER = 9,
  ERR_PORT_ALREADY_BOUND = 10,
  ERR_PORT_BUSY = 11,
  ERR_PORT_OWNER_MISMATCH = 12,
  ERR_PORT_NOT_BOUND = 13,
};

// Thrown (by value) by port operations; deliberately not a std::exception.
class Exception {
 public:
  explicit Exception(return_code reason) : reason(reason) {}
  return_code get_reason() const { return reason; }

 private:
  return_code reason;
};

class Block;
class Port;

using PortMap = std::map<std::string, Port*>;

// Named endpoint owned by a block. Not copyable: blocks and peers hold its address.
class Port {
 public:
  explicit Port(const char* name);
  // Creates the port and adds it to `block` (the result of add_port is dropped).
  Port(Block* block, const char* name);
  // A port that is still registered with its block removes itself from the
  // block's port and alias tables, so the block never holds a dangling entry.
  // Peers are not told.
  ~Port();

  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  std::string get_name() const { return name; }
  // Binds the port to its block; throws Exception(ERR_PORT_ALREADY_BOUND) when
  // it is bound already.
  void set_block(Block* owner);
  Block* get_block() const { return block; }

  // The base port feeds nothing: always throws Exception(ERR_CANT_CONNECT_PORT).
  virtual void connect(Port* other);
  virtual return_code disconnect(Port* other);
  virtual return_code disconnect(Port& other);
  virtual Port* get_other(size_t index);
  virtual size_t get_other_count();
  virtual const std::type_info& get_type() = 0;
  virtual bool data_available() = 0;
  // Closes the port for good when its block stops: a sink's queue refuses new
  // items and wakes every producer and consumer waiting on it. Nothing for a
  // port without a queue.
  virtual void close() {}

 protected:
  friend class Block;

  std::string name;
  std::vector<Port*> others;
  Block* block = nullptr;
};

// Named unit of work with ports, a quit flag, a readiness semaphore and a
// thread of its own. Every block joins the process-wide chain when it is
// constructed and leaves it when it is destroyed.
class Block {
 public:
  explicit Block(const char* name);
  // Stops and detaches what is left (see stop_and_detach), unbinds the ports
  // still registered and leaves the chain.
  ~Block();

  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  const char* get_name() const { return name.c_str(); }

  return_code add_port(Port* port);
  return_code add_port(Port& port) { return add_port(&port); }
  return_code add_port_alias(const char* alias, Port* port);
  // The port of that name, else the port of that alias, else null.
  Port* get_port(const char* port_name);
  PortMap& get_ports() { return ports; }
  boost::thread* get_thread() { return host_thread.get(); }

  // Starts the block's thread running service_func(); later calls do nothing.
  void start();
  // Sets the quit flag, wakes the block's thread and calls quit_requested.
  void set_quit();
  bool is_quitting() const { return quit_flag.load(); }

  // Steps of an orderly stop, in the order they must run (see the top of this
  // file). Each may be called again and then does nothing more.
  void close_ports();
  // Waits until the block's thread has ended. Called from the block's own
  // thread it detaches instead of deadlocking.
  void join();
  // Disconnects every peer of every registered port.
  void disconnect_ports();

  virtual void service_func();
  virtual void notify_port_ready();
  virtual void handle_data(Port* port);
  virtual bool healthy();
  // Why the block is not healthy, in a few words ("disk queue full"), or ""
  // when it does not know. Asked on the translator's thread, only after
  // healthy() said false; must return promptly. The default knows nothing.
  virtual std::string health_reason();

 protected:
  // Called by set_quit, after the quit flag is set, on the thread that stops
  // the block. A block whose work can wait on something outside its own
  // thread (a network peer, a file) ends those waits here, so that the stop
  // that follows never waits on them. Must return promptly; an exception is
  // dropped. The default does nothing.
  virtual void quit_requested();

  // Stops the thread, closes and disconnects every port, and empties the port
  // and alias tables (unbinding the ports). A derived block whose ports are
  // members, or that deletes its ports, calls this first in its destructor:
  // after it returns no thread of the framework touches the ports any more
  // and they may be destroyed.
  void stop_and_detach();

  // Pauses the calling thread for `timeout` or until set_quit is called,
  // whichever comes first; returns true when the block is quitting. For block
  // threads that pace themselves, so a stop never waits out a pause.
  bool wait_for_quit(std::chrono::milliseconds timeout);

  std::string name;
  std::atomic<bool> quit_flag{false};
  PortMap ports;
  PortMap port_aliases;
  std::map<int, std::vector<Port*>> port_type_list;
  std::unique_ptr<boost::thread> host_thread;
  boost::interprocess::interprocess_semaphore port_ready{0};

 private:
  friend class Port;
  void forget_port(Port* port);

  std::mutex quit_mutex;
  std::condition_variable quit_signal;
};

// The process-wide list of blocks, in construction order. Created on first use
// and never destroyed, so it outlives every block and every owner of blocks.
// Changed and walked only on the main thread while no block thread runs.
class Chain {
 public:
  static Chain& get_instance();

  void add_block(Block* block);
  // Called by ~Block; nothing when the block is not listed.
  void remove_block(Block* block);
  // Forgets every block; destroys nothing.
  void clear();
  // Starts the blocks' threads, the last created block first. An exception of
  // one block ends the walk; blocks started before keep running.
  void start();
  // Steps 1-4 of an orderly stop for every listed block (qel::util::stop_blocks).
  void stop();
  const std::vector<Block*>& get_blocks() const { return blocks; }
  // Writes the block graph as Graphviz text ("chain.dot" for an empty name).
  void to_dot(std::string filename, bool show_types);

 private:
  Chain() = default;
  std::vector<Block*> blocks;
};

template <typename T>
class SinkPort;

// Free delivery functions; `port` must be a SinkPort<T>, as a source's connect
// guarantees for its peer.
template <typename T>
int receive(Port* port, T value);
template <typename T>
int try_receive(Port* port, T value);

// Output port: feeds at most one SinkPort<T>.
template <typename T>
class SourcePort : public Port {
 public:
  explicit SourcePort(const char* name) : Port(name) {}

  // Accepts only a SinkPort<T>; the type test holds across plug-ins because
  // it compares type identities by name.
  void connect(Port* other) override {
    if (other == nullptr || dynamic_cast<SinkPort<T>*>(other) == nullptr) {
      throw Exception(ERR_CANT_CONNECT_PORT);
    }
    if (!others.empty()) throw Exception(ERR_ALREADY_CONNECTED);
    others.push_back(other);
  }
  const std::type_info& get_type() override { return typeid(T); }
  bool data_available() override { return false; }

  using Port::disconnect;
  virtual return_code disconnect() {
    if (others.size() != 1) return ERR_NOT_CONNECTED;
    others.clear();
    return SUCCESS;
  }
  // Blocking delivery; ERR_NOT_CONNECTED without a peer or once the sink is closed.
  virtual int push(T value) {
    if (others.size() != 1) return ERR_NOT_CONNECTED;
    return qel::receive<T>(others.front(), std::move(value));
  }
  // Delivery that never waits; ERR_PORT_FULL drops the value.
  virtual int try_push(T value) {
    if (others.size() != 1) return ERR_NOT_CONNECTED;
    return qel::try_receive<T>(others.front(), std::move(value));
  }
};

// Input port: queues what its sources deliver until the block takes it.
template <typename T>
class SinkPort : public Port {
 public:
  // A capacity below 1 is taken as 1.
  SinkPort(const char* name, int capacity)
      : Port(name), items(capacity > 0 ? static_cast<size_t>(capacity) : 1) {}

  const std::type_info& get_type() override { return typeid(T); }
  bool data_available() override { return items.has_data(); }
  void close() override { items.close(); }

  virtual size_t get_item_count() { return items.get_item_count(); }
  // Waits for room, queues the value and wakes the owning block. Once the
  // port is closed the value is dropped and ERR_NOT_CONNECTED returned.
  virtual int receive(T value) {
    if (!items.push(std::move(value))) return ERR_NOT_CONNECTED;
    notify_owner();
    return SUCCESS;
  }
  // As receive, but a full queue drops the value and gives ERR_PORT_FULL.
  virtual int try_receive(T value) {
    if (!items.try_push(std::move(value))) {
      return items.is_closed() ? ERR_NOT_CONNECTED : ERR_PORT_FULL;
    }
    notify_owner();
    return SUCCESS;
  }
  // The oldest item, waiting while there is none; a default value once the
  // port is closed and empty.
  virtual T get_data() {
    T value{};
    items.wait_and_pop(value);
    return value;
  }

 protected:
  void notify_owner() {
    if (block != nullptr) block->notify_port_ready();
  }

  bounded_blocking_queue<T> items;
};

template <typename T>
int receive(Port* port, T value) {
  return static_cast<SinkPort<T>*>(port)->receive(std::move(value));
}

template <typename T>
int try_receive(Port* port, T value) {
  return static_cast<SinkPort<T>*>(port)->try_receive(std::move(value));
}

namespace util {

return_code connect(Block& src_block, const char* src_port, Block& dst_block, const char* dst_port);
return_code connect(Port* src, Port* dst);
return_code connect(Port& src, Port& dst);
return_code connect(Port& src, Port* dst);
return_code connect(Port* src, Port& dst);

return_code check_connect(Block& src_block, const char* src_port, Block& dst_block,
                          const char* dst_port);
return_code check_connect(Port* src, Port* dst);
return_code check_connect(Port& src, Port& dst);
return_code check_connect(Port& src, Port* dst);
return_code check_connect(Port* src, Port& dst);

std::string get_error_code_str(return_code code);

// Steps 1-4 of an orderly stop over `blocks`: every quit flag, then every
// port closed, then every thread joined, then every port disconnected. The
// blocks stay alive and may then be destroyed in any order.
void stop_blocks(const std::vector<Block*>& blocks);

}  // namespace util
}  // namespace qel
