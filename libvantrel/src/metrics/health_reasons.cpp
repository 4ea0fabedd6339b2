/*
 * Keeps one board of callbacks that give reasons for a block, and joins their answers into one
 * text on request. add files a callback under a new id and returns a Registration that carries
 * remove, the board and that id. One mutex guards the map and the id counter throughout.
 */
#include <vantrel/metrics/health_reasons.h>

#include <map>
#include <mutex>
#include <utility>

namespace vtr::metrics {

struct HealthReasons::Impl {
  struct Reader {
    std::string block;
    std::function<std::string()> reason;
  };
  mutable std::mutex mutex;
  std::map<uint64_t, Reader> readers;  // ids ascend in registration order
  uint64_t next_id = 1;
};

HealthReasons& HealthReasons::instance() {
  // Allocated once and never deleted, so static objects destroyed at exit can still reach the
  // board.
  static HealthReasons* board = new HealthReasons();
  return *board;
}

HealthReasons::HealthReasons() : impl_(std::make_unique<Impl>()) {}

HealthReasons::~HealthReasons() = default;

Registration HealthReasons::add(const std::string& block, std::function<std::string()> reason) {
  if (!reason) return Registration();
  try {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const uint64_t id = impl_->next_id++;
    impl_->readers.emplace(id, Impl::Reader{block, std::move(reason)});
    return Registration(&HealthReasons::remove, this, id);
  } catch (...) {
    return Registration();
  }
}

void HealthReasons::remove(void* owner, uint64_t id) {
  auto* board = static_cast<HealthReasons*>(owner);
  try {
    std::lock_guard<std::mutex> lock(board->impl_->mutex);
    board->impl_->readers.erase(id);
  } catch (...) {
  }
}

std::string HealthReasons::reason_for(const std::string& block) const {
  std::string joined;
  try {
    // Held while the callbacks run: once remove returns, its callback is no longer running. A
    // callback must not call back into the board, since this mutex is not recursive.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (const auto& [id, reader] : impl_->readers) {
      if (reader.block != block) continue;
      std::string text;
      try {
        text = reader.reason();
      } catch (...) {
        continue;
      }
      if (text.empty()) continue;
      if (!joined.empty()) joined += "; ";
      joined += text;
    }
  } catch (...) {
  }
  return joined;
}

}  // namespace vtr::metrics
