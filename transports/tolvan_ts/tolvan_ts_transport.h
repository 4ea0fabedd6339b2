#pragma once
// TolvanTsTransport: uploads time-series data to the ingestion service over
// a websocket, schemes "tlts" (ws) and "tltss" (wss), SET only.
//
// One connection per transport address, made by the first upload with the
// plane's options and the token file's token, and reused until a send or a
// receive on it fails, times out or is answered 401. Each upload is one text
// message answered by one reply. Uploads for one address run one at a time;
// uploads for different addresses run side by side.
//
// The option "interrupt" stops the transport for good: every wait of an
// upload ends at once (the upload returns -4 before it has a connection, -6
// after, and a connection half-way through an exchange is discarded), and
// later uploads return -4 without connecting.

#include <zeb/zeb.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "interrupt_signal.h"
#include "tolvan_ts_connection.h"

namespace tolvan_ts {

// How long destruction waits for workers whose step was abandoned, and for
// the websocket library to run this plug-in's continuations. The transport
// is interrupted first, so both end at once unless the library itself is
// stuck (a name resolution, for instance).
constexpr std::chrono::milliseconds kAbandonedWorkerWait{1000};

class TolvanTsTransport : public zeb::BaseTransport {
 public:
  // Throws std::system_error when the stop signal cannot be made.
  TolvanTsTransport(int id, void* log);
  // Interrupts, closes every cached connection, then waits (at most
  // kAbandonedWorkerWait) for the abandoned workers. Whatever still runs
  // then keeps this library and the websocket library loaded.
  ~TolvanTsTransport() override;
  TolvanTsTransport(const TolvanTsTransport&) = delete;
  TolvanTsTransport& operator=(const TolvanTsTransport&) = delete;

  const char* get_transport_name() override;
  const char** get_schemes() override;
  int get_supported_methods() override;
  // "interrupt" = "1": see above. Other keys are accepted and ignored.
  int set_option(const char* key, const char* value) override;
  // Sends `len` bytes at `data` as one text message and maps the reply:
  // 200, 400, 401, 413; -4 no connection; -5 service unavailable or a reply
  // that is not JSON; -6 send or receive failed; -9 nothing to send; -18
  // a reply without a valid known "statusCode". Never throws.
  zeb::Status set(const char* ref, void* entry, char* data, std::size_t len) override;
  // Deletes the record, not its data; 1.
  int free_msg(zeb::Msg* msg) override;

  static const char* schemes[];

 private:
  // The cache entry of one transport address. An upload holds the slot's
  // turn from start to end, so one connection never carries two uploads at
  // once.
  struct Slot {
    std::mutex mutex;
    std::condition_variable released;
    bool busy = false;           // guarded by mutex
    std::optional<conn_t> conn;  // used only by the holder of the turn
  };
  // Holds a slot's turn for its lifetime.
  class Turn {
   public:
    explicit Turn(Slot& slot) : slot_(slot) {}
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    Slot& slot_;
  };

  std::shared_ptr<Slot> slot_for(const std::string& address);
  // Waits for the slot's turn and takes it (a Turn gives it back); false
  // when interrupted first.
  bool wait_for_turn(Slot& slot);
  zeb::Status upload(Slot& slot, void* entry, const char* data, std::size_t len);
  // The slot's connection, made when there is none. 1 with `out` filled,
  // 0 when no connection could be made; `reused` tells whether it was
  // cached already.
  int get_websocket_conn(Slot& slot, void* entry, conn_t* out, bool* reused);
  int create_websocket_conn(void* entry, conn_t* out);
  // Discards the slot's connection: closes it and retires its worker.
  void remove_from_map(Slot& slot);
  // Sends the payload; 200 or -6. `timed_out` tells a time-out from a failure.
  zeb::Status send_payload(const conn_t& conn, const char* data, std::size_t len, bool* timed_out);
  // Waits for the reply and maps it. `failed`: the receive failed or timed
  // out, and the connection must not be used again.
  zeb::Status receive_reply(const conn_t& conn, bool* failed);
  // Keeps the retired worker of an abandoned step until it has ended.
  void bury(const conn_t& conn);
  void join_ended_workers();
  // Waits (until `deadline`) for every upload in progress, then discards
  // every cached connection.
  void discard_all_connections(Clock::time_point deadline);
  // Waits (until `deadline`) for the abandoned workers and for pending
  // continuations; the number of workers still running.
  size_t wait_for_workers(Clock::time_point deadline);

  void* log_;
  const std::shared_ptr<InterruptSignal> interrupt_;
  std::mutex cache_mutex_;
  std::map<std::string, std::shared_ptr<Slot>> cache_;  // guarded by cache_mutex_
  std::mutex retired_mutex_;
  std::vector<std::shared_ptr<StepWorker>> retired_;  // guarded by retired_mutex_
};

}  // namespace tolvan_ts
