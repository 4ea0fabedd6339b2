#include "util/ConnBackoff/conn_backoff.h"

#include <chrono>

namespace {

constexpr int32_t kFirstBackoffMs = 1000;
constexpr int32_t kLastDoublingMs = 511999;

}  // namespace

ConnBackoff::~ConnBackoff() = default;

void ConnBackoff::do_backoff() {
  if (backoff_ms == 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(backoff_ms);
  std::unique_lock<std::mutex> lock(interrupt_mutex);
  interrupt_cond.wait_until(lock, deadline, [this] { return interrupted || cut; });
  cut = false;
}

void ConnBackoff::reset_backoff() { backoff_ms = 0; }

void ConnBackoff::update_backoff() {
  if (backoff_ms == 0) {
    backoff_ms = kFirstBackoffMs;
  } else if (backoff_ms <= kLastDoublingMs) {
    backoff_ms *= 2;
  }
}

void ConnBackoff::update_and_do_backoff() {
  update_backoff();
  do_backoff();
}

void ConnBackoff::interrupt_backoff() {
  std::lock_guard<std::mutex> lock(interrupt_mutex);
  interrupted = true;
  interrupt_cond.notify_all();
}

void ConnBackoff::cut_short() {
  std::lock_guard<std::mutex> lock(interrupt_mutex);
  cut = true;
  interrupt_cond.notify_all();
}
