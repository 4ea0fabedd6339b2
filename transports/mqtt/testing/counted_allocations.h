#pragma once
// Counts heap allocations (malloc, calloc, realloc, and so operator new) made
// on the threads that ask for it, also inside libraries such as libmosquitto.
// For benchmarks only: include it in exactly one file of the program, which
// then replaces the C allocator's entry points with counting ones that
// forward to the C library.

#include <atomic>
#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void __libc_free(void* pointer);
}

namespace counted_allocations {

inline thread_local bool counting_here = false;
inline std::atomic<long> counted{0};

// From now on, allocations made on the calling thread are counted (or not).
inline void count_on_this_thread(bool count) { counting_here = count; }
inline bool counting_on_this_thread() { return counting_here; }
// The allocations counted so far, over all counting threads.
inline long total() { return counted.load(std::memory_order_relaxed); }

inline void note() {
  if (counting_here) {
    counted.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace counted_allocations

extern "C" {
void* malloc(std::size_t size) {
  counted_allocations::note();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  counted_allocations::note();
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, std::size_t size) {
  counted_allocations::note();
  return __libc_realloc(pointer, size);
}
void free(void* pointer) { __libc_free(pointer); }
}
