// Items per second from a source on one thread to a sink drained by its
// block's thread, at several queue capacities, next to a plain mutex and
// condition-variable queue drained by a thread of its own.
#include <vantrel/Weftline.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr int kItemsPerIteration = 10000;

class CountingSink : public qel::Block {
 public:
  CountingSink(int capacity) : Block("bench-sink"), input("input", capacity) { add_port(input); }
  // Called here because input and taken are destroyed before the base class destructor runs, too
  // late for a thread still in handle_data.
  ~CountingSink() { stop_and_detach(); }

  void handle_data(qel::Port*) override {
    benchmark::DoNotOptimize(input.get_data());
    // Counted after the item is taken out; the release pairs with the acquire load in the
    // benchmark's wait.
    taken.fetch_add(1, std::memory_order_release);
  }

  qel::SinkPort<std::string> input;
  std::atomic<long> taken{0};
};

void BM_SourceToSinkBlock(benchmark::State& state) {
  const std::string item(64, 'x');
  CountingSink sink(static_cast<int>(state.range(0)));
  qel::SourcePort<std::string> source("output");
  qel::util::connect(source, sink.input);
  sink.start();
  long sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kItemsPerIteration; ++i) source.push(item);
    // sent runs on across iterations because taken is not reset: after the third both stand at
    // 30000. Waiting for the sink inside the loop makes the time cover delivery of the items, not
    // just their queueing.
    sent += kItemsPerIteration;
    while (sink.taken.load(std::memory_order_acquire) < sent) std::this_thread::yield();
  }
  state.SetItemsProcessed(sent);
  source.disconnect();
}
// Real time is used because the draining happens on another thread, whose CPU time the default
// measure of the calling thread would miss. The arguments are queue capacities, the same as for
// the plain queue below, so the results compare pair by pair.
BENCHMARK(BM_SourceToSinkBlock)->Arg(1)->Arg(32)->Arg(1024)->UseRealTime();

// The plain queue: one mutex, one condition variable per direction, a bound.
class PlainQueue {
 public:
  explicit PlainQueue(size_t capacity) : capacity_(capacity) {}
  void push(std::string item) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested again after every wakeup, so a spurious one cannot push the queue
    // past its bound.
    not_full_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(item));
    // Unlocked before notifying, so the woken thread does not run straight into a held mutex.
    lock.unlock();
    not_empty_.notify_one();
  }
  bool pop(std::string& out) {
    std::unique_lock<std::mutex> lock(mutex_);
    not_empty_.wait(lock, [&] { return !items_.empty() || done_; });
    // Empty after the wait means done_ is set. Items still queued at finish are handed out first,
    // and only then does pop return false.
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return true;
  }
  void finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    not_empty_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<std::string> items_;
  bool done_ = false;
};

void BM_PlainMutexQueue(benchmark::State& state) {
  const std::string item(64, 'x');
  PlainQueue queue(static_cast<size_t>(state.range(0)));
  std::atomic<long> taken{0};
  // Started after queue and taken exist, since it holds references to both.
  std::thread consumer([&] {
    std::string out;
    while (queue.pop(out)) {
      benchmark::DoNotOptimize(out);
      taken.fetch_add(1, std::memory_order_release);
    }
  });
  long sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kItemsPerIteration; ++i) queue.push(item);
    sent += kItemsPerIteration;
    while (taken.load(std::memory_order_acquire) < sent) std::this_thread::yield();
  }
  state.SetItemsProcessed(sent);
  // Must precede the join: the consumer is waiting on an empty queue and would otherwise not
  // return.
  queue.finish();
  consumer.join();
}
BENCHMARK(BM_PlainMutexQueue)->Arg(1)->Arg(32)->Arg(1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
