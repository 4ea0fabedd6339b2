#pragma once
// vtr::metrics: counters, gauges and histograms that any part of the gateway
// (the translator, blocks, transports) updates on its hot path, and the one
// process-wide registry that renders them in the Prometheus text exposition
// format (version 0.0.4) when the metrics endpoint is scraped.
//
// Underneath, prometheus-cpp holds the counters and gauges (its registry
// and families) and writes the text; this interface keeps the gateway's own
// rules on top: handles that own their series, callbacks read at scrape
// time, lock-free histograms, and no exception.
//
// Cost: add(), set() and observe() are relaxed atomic operations, lock-free
// and never allocate. Nothing is formatted until render().
//
// Registration: a metric is registered under a Family (name, help, type) and
// a label set, and the handle returned owns that registration: destroying
// the handle removes the series. A plug-in's handles therefore must be gone
// before the plug-in is unloaded (blocks are destroyed before their plug-in
// libraries are closed), and every handle before its registry. Two handles
// of the same family and label set share one metric; the series goes once
// the last of them goes.
//
// Gauges (and counters) computed at scrape time: register a callback; it runs
// under the registry lock on the scraping thread, so it must be quick, take
// no lock that a thread unregistering something may hold, and read only what
// is safe to read from any thread (atomics). A callback that throws is
// skipped and logged. The registration's destruction waits for a render in
// progress, so no callback runs after its registration is gone.
//
// Errors: a registration that cannot be exposed (a malformed name, a label
// set that does not match, a family registered under another type) is
// logged; its handle still works but nothing is shown. No exception leaves
// this interface.
//
// Label values may hold any bytes: they are escaped as the exposition format
// requires, and bytes that are not UTF-8 are shown as U+FFFD.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <vantrel/util/log_helpers.h>

namespace prometheus {
class Counter;
class Gauge;
}  // namespace prometheus

namespace vtr::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

enum class Type { kCounter, kGauge, kHistogram };

// A metric family: every series of one name. `buckets` are the upper bounds
// of a histogram's buckets, ascending (the "+Inf" bucket is implied).
struct Family {
  Family(std::string name_in, std::string help_in, Type type_in,
         std::vector<double> buckets_in = {})
      : name(std::move(name_in)),
        help(std::move(help_in)),
        type(type_in),
        buckets(std::move(buckets_in)) {}

  std::string name;
  std::string help;
  Type type = Type::kCounter;
  std::vector<double> buckets;
};

// A counter: a view of a registered series' cell, or (default-constructed)
// a cell of its own that nothing shows.
class Counter {
 public:
  Counter();
  explicit Counter(prometheus::Counter& cell) noexcept;
  ~Counter();
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void add(uint64_t amount = 1) noexcept;
  uint64_t value() const noexcept;

 private:
  std::unique_ptr<prometheus::Counter> own_;
  prometheus::Counter* cell_;
};

class Gauge {
 public:
  Gauge();
  explicit Gauge(prometheus::Gauge& cell) noexcept;
  ~Gauge();
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  void set(double value) noexcept;
  void add(double amount) noexcept;
  double value() const noexcept;

 private:
  std::unique_ptr<prometheus::Gauge> own_;
  prometheus::Gauge* cell_;
};

// Kept lock-free here: prometheus-cpp's histogram takes a lock on every
// observation.
class Histogram {
 public:
  // Upper bounds, ascending; others are dropped.
  explicit Histogram(std::vector<double> upper_bounds);

  void observe(double value) noexcept;

  struct Snapshot {
    std::vector<uint64_t> cumulative;  // one per upper bound, then +Inf
    double sum = 0;
  };
  Snapshot snapshot() const;
  const std::vector<double>& upper_bounds() const { return bounds_; }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // bounds_.size() + 1
  std::atomic<double> sum_{0.0};
};

class Registry;

// Owns one registration; destroying it (or reset) removes it. Move-only.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

  void reset() noexcept;
  bool active() const { return id_ != 0; }

 private:
  friend class Registry;
  friend class HealthReasons;
  using Remover = void (*)(void* owner, uint64_t id);
  Registration(Remover remover, void* owner, uint64_t id)
      : remover_(remover), owner_(owner), id_(id) {}

  Remover remover_ = nullptr;
  void* owner_ = nullptr;
  uint64_t id_ = 0;
};

// A registered metric: the metric itself and its registration. A handle made
// by the default constructor counts into a metric of its own that nothing
// shows, so a handle is always usable.
template <typename Metric>
class Handle {
 public:
  Handle() : metric_(std::make_shared<Metric>()) {}
  Handle(std::shared_ptr<Metric> metric, Registration registration)
      : metric_(std::move(metric)), registration_(std::move(registration)) {}

  Metric& operator*() const { return *metric_; }
  Metric* operator->() const { return metric_.get(); }
  bool exposed() const { return registration_.active(); }

 private:
  std::shared_ptr<Metric> metric_;
  Registration registration_;
};

class CounterHandle : public Handle<Counter> {
 public:
  using Handle<Counter>::Handle;
  void add(uint64_t amount = 1) const noexcept { (**this).add(amount); }
  uint64_t value() const noexcept { return (**this).value(); }
};

class GaugeHandle : public Handle<Gauge> {
 public:
  using Handle<Gauge>::Handle;
  void set(double value) const noexcept { (**this).set(value); }
  void add(double amount) const noexcept { (**this).add(amount); }
  double value() const noexcept { return (**this).value(); }
};

class HistogramHandle {
 public:
  HistogramHandle() : metric_(std::make_shared<Histogram>(std::vector<double>{})) {}
  HistogramHandle(std::shared_ptr<Histogram> metric, Registration registration)
      : metric_(std::move(metric)), registration_(std::move(registration)) {}

  void observe(double value) const noexcept { metric_->observe(value); }
  Histogram& operator*() const { return *metric_; }
  bool exposed() const { return registration_.active(); }

 private:
  std::shared_ptr<Histogram> metric_;
  Registration registration_;
};

class Registry {
 public:
  // The process's registry (in libvantrel: one copy for the executable and
  // every plug-in). Never destroyed.
  static Registry& instance();

  // A registry of its own, for tests.
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Where registration errors and failing callbacks are reported.
  void set_log(vtlog::LogHandle log);

  CounterHandle counter(const Family& family, const Labels& labels = {});
  GaugeHandle gauge(const Family& family, const Labels& labels = {});
  HistogramHandle histogram(const Family& family, const Labels& labels = {});
  // A counter or gauge family's series whose value `read` gives at scrape
  // time. A later callback for the same series hides an earlier one until it
  // goes.
  Registration callback(const Family& family, const Labels& labels, std::function<double()> read);

  // Every family with at least one series, sorted by name, each series
  // sorted by its label text.
  std::string render() const;

 private:
  struct Impl;
  static void remove(void* owner, uint64_t id);

  std::unique_ptr<Impl> impl_;
};

}  // namespace vtr::metrics
