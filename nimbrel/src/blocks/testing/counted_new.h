#pragma once
// Counts the calls of the global operator new, for the benchmarks of the
// cloud blocks' per-message work. Include it in exactly one file of a
// benchmark program: it replaces the program's operator new and delete.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace counted_new {
inline std::atomic<std::uint64_t> allocations{0};
}  // namespace counted_new

void* operator new(std::size_t size) {
  counted_new::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
// GCC takes the free() below for a mismatch with the new above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop

namespace counted_new {

// Counts the allocations made between its construction and report(), which
// shows them per iteration as "allocs/msg".
class AllocationCounter {
 public:
  AllocationCounter() : start_(allocations.load(std::memory_order_relaxed)) {}
  void report(benchmark::State& state) const {
    const auto made = allocations.load(std::memory_order_relaxed) - start_;
    state.counters["allocs/msg"] =
        benchmark::Counter(static_cast<double>(made), benchmark::Counter::kAvgIterations);
  }

 private:
  std::uint64_t start_;
};

}  // namespace counted_new
