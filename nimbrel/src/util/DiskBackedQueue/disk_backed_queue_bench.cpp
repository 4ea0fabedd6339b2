// Store-and-forward throughput with full durability (push, peek, pop), beside
// the disk's own limit measured in turns with it on the same disk: appending
// the same bytes to a file and syncing them. Push throughput with several
// threads pushing at once, and with several records handed over in one
// push_all, with the syncs per second they took. Also the time to recover a
// queue of 100,000 small records.
//
// The files go to $VT_BENCH_DIR, or else the working directory. A slow disk
// comes from the slow-sync shim, which also counts the syncs:
//   VT_SYNC_DELAY_MS=100 LD_PRELOAD=<build>/test-support/libvt_slow_sync_shim.so
//   <build>/bench/disk_backed_queue_bench --benchmark_filter=Push
// Without it, the syncs per second are not shown.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/DiskBackedQueue/disk_backed_queue.h"
#include "util/DiskBackedQueue/queue_test_support.h"

namespace {

using queue_test::TempDir;

constexpr size_t kQueueMax = 64 * 1024 * 1024;

std::string bench_base() {
  const char* dir = std::getenv("VT_BENCH_DIR");
  return dir != nullptr ? dir : ".";
}

using Clock = std::chrono::steady_clock;

// One record through the queue with full durability: push (synced), peek, pop.
bool queue_round_trip(DiskBackedQueue& queue, const std::string& record) {
  if (queue.push(record.data(), record.size()) == 0) return false;
  char* out = nullptr;
  if (queue.peek(&out) != record.size()) return false;
  std::free(out);
  return queue.pop() != 0;
}

// The physical limit for the same record: one append and one fdatasync.
class RawAppender {
 public:
  explicit RawAppender(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644)) {}
  ~RawAppender() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool append(const std::string& record) {
    return ::write(fd_, record.data(), record.size()) == static_cast<ssize_t>(record.size()) &&
           ::fdatasync(fd_) == 0;
  }
  // Cut the file back at the queue's file limit, as the queue starts new files.
  bool keep_bounded(size_t record_size) {
    in_file_ += record_size;
    if (in_file_ + record_size <= kQueueMax) return true;
    in_file_ = 0;
    return ::ftruncate(fd_, 0) == 0;
  }

 private:
  int fd_;
  size_t in_file_ = 0;
};

// Both measured in turns within one run, so that both see the same disk and
// the same load from elsewhere. Counters: records/s and MB/s of each, and
// the queue's share of the raw throughput.
void BM_QueueBesideRawAppend(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  TempDir dir(bench_base());
  DiskBackedQueue queue(dir.file("queue"), kQueueMax);
  RawAppender raw(dir.file("raw"));
  const std::string record(size, 'r');
  Clock::duration queue_time{};
  Clock::duration raw_time{};
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!queue_round_trip(queue, record)) {
      state.SkipWithError("queue round trip failed");
      break;
    }
    const auto queued = Clock::now();
    if (!raw.append(record)) {
      state.SkipWithError("raw append failed");
      break;
    }
    const auto appended = Clock::now();
    queue_time += queued - start;
    raw_time += appended - queued;
    if (!raw.keep_bounded(size)) state.SkipWithError("truncate failed");
  }
  const double records = static_cast<double>(state.iterations());
  const double queue_seconds = std::chrono::duration<double>(queue_time).count();
  const double raw_seconds = std::chrono::duration<double>(raw_time).count();
  if (queue_seconds <= 0 || raw_seconds <= 0) return;
  state.counters["queue_rec/s"] = records / queue_seconds;
  state.counters["queue_MB/s"] = records * size / queue_seconds / 1e6;
  state.counters["raw_rec/s"] = records / raw_seconds;
  state.counters["raw_MB/s"] = records * size / raw_seconds / 1e6;
  state.counters["queue/raw"] = raw_seconds / queue_seconds;
}

BENCHMARK(BM_QueueBesideRawAppend)
    ->Arg(100)
    ->Arg(4 * 1024)
    ->Arg(300 * 1024)
    ->Arg(1024 * 1024)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Syncs done so far by the process, when the slow-sync shim is preloaded.
unsigned long (*const sync_calls)() =
    reinterpret_cast<unsigned long (*)()>(::dlsym(RTLD_DEFAULT, "vt_sync_calls"));

// A queue being pushed to, kept from filling up by a thread that drains it
// as the forwarder would. Counts the records pushed, and gives them, the
// syncs and the bytes per second since it was set up.
class PushRun {
 public:
  explicit PushRun(size_t record_size)
      : record_size_(record_size), dir_(bench_base()), queue_(dir_.file("queue"), 4 * kQueueMax) {
    drainer_ = std::thread([this] { drain(); });
    syncs_at_start_ = sync_calls != nullptr ? sync_calls() : 0;
    start_ = Clock::now();
  }
  ~PushRun() {
    stop_ = true;
    drainer_.join();
  }

  DiskBackedQueue& queue() { return queue_; }
  void pushed(size_t records) { pushed_.fetch_add(records, std::memory_order_relaxed); }

  void report(benchmark::State& state) const {
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    if (seconds <= 0) return;
    const auto records = static_cast<double>(pushed_.load());
    state.counters["rec/s"] = records / seconds;
    state.counters["MB/s"] = records * record_size_ / seconds / 1e6;
    if (sync_calls == nullptr) return;
    const auto syncs = static_cast<double>(sync_calls() - syncs_at_start_);
    state.counters["syncs/s"] = syncs / seconds;
    if (syncs > 0) state.counters["rec/sync"] = records / syncs;
  }

 private:
  void drain() {
    while (!stop_) {
      char* out = nullptr;
      if (queue_.peek(&out) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      std::free(out);
      queue_.pop();
    }
  }

  size_t record_size_;
  TempDir dir_;
  DiskBackedQueue queue_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> pushed_{0};
  std::thread drainer_;
  unsigned long syncs_at_start_ = 0;
  Clock::time_point start_;
};

// state.threads() threads push records of state.range(0) bytes into one
// queue, each push durable before it returns. Pushes that wait together
// share a sync. The counters cover every thread, from the queue's set-up by
// the first thread to the end of the last.
void BM_ConcurrentPush(benchmark::State& state) {
  static PushRun* run = nullptr;
  const auto size = static_cast<size_t>(state.range(0));
  if (state.thread_index() == 0) run = new PushRun(size);
  const std::string record(size, 'r');
  for (auto _ : state) {
    // Set up by the first thread before every thread's loop began.
    if (run->queue().push(record.data(), record.size()) == 0) {
      state.SkipWithError("push refused");
      break;
    }
    run->pushed(1);
  }
  if (state.thread_index() == 0) {
    run->report(state);
    delete run;
    run = nullptr;
  }
}

BENCHMARK(BM_ConcurrentPush)
    ->Arg(4 * 1024)
    ->Arg(300 * 1024)
    ->ThreadRange(1, 8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One pusher handing over state.range(1) records of state.range(0) bytes in
// each push_all, as a thread that owns the queue does with what has waited
// for it.
void BM_PushAll(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const auto group_size = static_cast<size_t>(state.range(1));
  PushRun run(size);
  const std::string record(size, 'r');
  const std::vector<DiskBackedQueue::Record> group(group_size, {record.data(), record.size()});
  for (auto _ : state) {
    for (const auto refusal : run.queue().push_all(group)) {
      if (refusal != DiskBackedQueue::PushRefusal::kNone) state.SkipWithError("push refused");
    }
    run.pushed(group_size);
  }
  run.report(state);
}

BENCHMARK(BM_PushAll)
    ->ArgsProduct({{4 * 1024}, {1, 8, 64}})
    ->Args({300 * 1024, 8})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Recovery of a queue holding state.range(0) live records of 100 bytes,
// written straight in the queue's file format (pushing them one by one would
// take minutes of syncing). The files are in the page cache.
void BM_Recovery(benchmark::State& state) {
  const auto records = static_cast<size_t>(state.range(0));
  TempDir dir(bench_base());
  const std::string queue_dir = dir.file("queue");
  queue_test::fs::create_directory(queue_dir);
  std::string content;
  const std::string one = queue_test::encode_checked_record(1, std::string(100, 'r'));
  content.reserve(one.size() * records);
  for (size_t i = 0; i < records; ++i) content += one;
  queue_test::write_file(queue_dir + "/0", content);
  queue_test::write_file(queue_dir + "/0.new", "");
  for (auto _ : state) {
    DiskBackedQueue queue(queue_dir, kQueueMax);
    if (queue.get_size() != content.size()) state.SkipWithError("wrong size after recovery");
    benchmark::DoNotOptimize(queue.get_size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records));
}

BENCHMARK(BM_Recovery)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
