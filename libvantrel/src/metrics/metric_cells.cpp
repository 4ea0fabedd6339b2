// The metrics themselves: counters and gauges on prometheus-cpp's cells,
// histograms on atomics of their own.
#include <prometheus/counter.h>
#include <prometheus/gauge.h>

#include <algorithm>
#include <cmath>

#include <vantrel/metrics/metrics.h>

namespace vtr::metrics {

namespace {

// The upper bounds that a histogram keeps: finite and strictly ascending.
bool ascending_and_finite(const std::vector<double>& bounds) {
  for (size_t i = 0; i < bounds.size(); ++i) {
    if (!std::isfinite(bounds[i])) return false;
    if (i > 0 && !(bounds[i - 1] < bounds[i])) return false;
  }
  return true;
}

}  // namespace

Counter::Counter() : own_(std::make_unique<prometheus::Counter>()), cell_(own_.get()) {}
// The cell is borrowed here, not owned, so it must outlive the counter; the default constructor
// makes a cell of its own.
Counter::Counter(prometheus::Counter& cell) noexcept : cell_(&cell) {}
Counter::~Counter() = default;

// The cell counts in double, so totals are exact only up to 2^53.
void Counter::add(uint64_t amount) noexcept { cell_->Increment(static_cast<double>(amount)); }
uint64_t Counter::value() const noexcept { return static_cast<uint64_t>(cell_->Value()); }

Gauge::Gauge() : own_(std::make_unique<prometheus::Gauge>()), cell_(own_.get()) {}
Gauge::Gauge(prometheus::Gauge& cell) noexcept : cell_(&cell) {}
Gauge::~Gauge() = default;

void Gauge::set(double value) noexcept { cell_->Set(value); }
void Gauge::add(double amount) noexcept { cell_->Increment(amount); }
double Gauge::value() const noexcept { return cell_->Value(); }

Histogram::Histogram(std::vector<double> upper_bounds) : bounds_(std::move(upper_bounds)) {
  // One bad bound drops them all, leaving a single bucket that takes every value. counts_ is sized
  // after this, with an extra slot for values above the last bound.
  if (!ascending_and_finite(bounds_)) bounds_.clear();
  counts_ = std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1);
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

// A value equal to a bound belongs to that bound's bucket: with bounds 1 and 5, a 5 goes to index
// 1 and a 6 to index 2, the extra slot.
void Histogram::observe(double value) noexcept {
  // NaN belongs to no finite bucket.
  const size_t bucket =
      std::isnan(value)
          ? bounds_.size()
          : static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) -
                                bounds_.begin());
  counts_[bucket].fetch_add(1, std::memory_order_relaxed);
  double current = sum_.load(std::memory_order_relaxed);
  // A failed exchange reloads current, so the addition is redone on the latest sum and no
  // concurrent one is lost.
  while (!sum_.compare_exchange_weak(current, current + value, std::memory_order_relaxed)) {
  }
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot snapshot;
  snapshot.cumulative.reserve(bounds_.size() + 1);
  uint64_t total = 0;
  // Buckets are stored separately and added up here: counts of 2, 0, 3 become 2, 2, 5. The loads
  // are independent, so during a concurrent observe the sum and the counts may differ by that
  // observation.
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    snapshot.cumulative.push_back(total);
  }
  snapshot.sum = sum_.load(std::memory_order_relaxed);
  return snapshot;
}

bool histogram_bounds_valid(const std::vector<double>& bounds) {
  return ascending_and_finite(bounds);
}

}  // namespace vtr::metrics
