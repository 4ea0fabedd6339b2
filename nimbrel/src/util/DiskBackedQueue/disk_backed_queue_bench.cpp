// Store-and-forward throughput with full durability (push, peek, pop), beside
// the disk's own limit measured in the same run on the same disk: appending
// the same bytes to a file and syncing them. Also the time to recover a queue
// of 100,000 small records.
//
// The files go to $VT_BENCH_DIR, or else the working directory.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "util/DiskBackedQueue/disk_backed_queue.h"
#include "util/DiskBackedQueue/queue_test_support.h"

namespace {

using queue_test::ScratchDir;

constexpr size_t kQueueMax = 64 * 1024 * 1024;

std::string bench_base() {
  const char* dir = std::getenv("VT_BENCH_DIR");
  return dir != nullptr ? dir : ".";
}

void set_rates(benchmark::State& state, size_t record_size) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record_size));
}

void BM_QueuePushPeekPop(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  ScratchDir dir(bench_base());
  DiskBackedQueue queue(dir / "queue", kQueueMax);
  const std::string record(size, 'r');
  for (auto _ : state) {
    if (queue.push(record.data(), size) == 0) {
      state.SkipWithError("push refused");
      break;
    }
    char* out = nullptr;
    if (queue.peek(&out) != size) {
      state.SkipWithError("peek failed");
      break;
    }
    std::free(out);
    queue.pop();
  }
  set_rates(state, size);
}

// The physical limit: one append and one fdatasync per record. The file is
// cut back at the queue's file limit, outside the measurement.
void BM_RawAppendAndSync(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  ScratchDir dir(bench_base());
  const std::string path = dir / "raw";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  const std::string record(size, 'r');
  size_t in_file = 0;
  for (auto _ : state) {
    if (::write(fd, record.data(), size) != static_cast<ssize_t>(size) || ::fdatasync(fd) != 0) {
      state.SkipWithError("write failed");
      break;
    }
    in_file += size;
    if (in_file + size > kQueueMax) {
      state.PauseTiming();
      if (::ftruncate(fd, 0) != 0) state.SkipWithError("truncate failed");
      in_file = 0;
      state.ResumeTiming();
    }
  }
  ::close(fd);
  set_rates(state, size);
}

void record_sizes(benchmark::internal::Benchmark* b) {
  for (int64_t size : {100, 4 * 1024, 300 * 1024, 1024 * 1024}) b->Arg(size);
  b->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_QueuePushPeekPop)->Apply(record_sizes);
BENCHMARK(BM_RawAppendAndSync)->Apply(record_sizes);

// Recovery of a queue holding state.range(0) live records of 100 bytes,
// written straight in the queue's file format (pushing them one by one would
// take minutes of syncing). The files are in the page cache.
void BM_Recovery(benchmark::State& state) {
  const auto records = static_cast<size_t>(state.range(0));
  ScratchDir dir(bench_base());
  const std::string queue_dir = dir / "queue";
  queue_test::fs::create_directory(queue_dir);
  std::string content;
  const std::string one = queue_test::encode_record(1, std::string(100, 'r'));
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
