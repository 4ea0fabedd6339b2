// The registry: families, their series, registrations, and rendering in the
// text exposition format.
#include <vantrel/metrics/metrics.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <set>

namespace vtr::metrics {

namespace {

bool is_name_start(char c, bool colon_allowed) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         (colon_allowed && c == ':');
}

bool is_name_char(char c, bool colon_allowed) {
  return is_name_start(c, colon_allowed) || (c >= '0' && c <= '9');
}

bool is_valid_name(const std::string& name, bool colon_allowed) {
  if (name.empty() || !is_name_start(name.front(), colon_allowed)) return false;
  return std::all_of(name.begin(), name.end(),
                     [colon_allowed](char c) { return is_name_char(c, colon_allowed); });
}

const char* type_text(Type type) {
  switch (type) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

std::string escape_help(const std::string& help) {
  std::string escaped;
  escaped.reserve(help.size());
  for (char c : help) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// Why `labels` cannot label a series of `family`; empty when they can.
std::string label_problem(const Family& family, const Labels& labels) {
  std::set<std::string> seen;
  for (const auto& [name, value] : labels) {
    if (!is_valid_name(name, false) || name.rfind("__", 0) == 0) {
      return "label name \"" + name + "\" is not valid";
    }
    if (family.type == Type::kHistogram && name == "le") return "label \"le\" is reserved";
    if (!seen.insert(name).second) return "label \"" + name + "\" is given twice";
  }
  return "";
}

// "{a=\"x\",b=\"y\"}", or "" without labels.
std::string label_text(const Labels& labels) {
  if (labels.empty()) return "";
  std::string text = "{";
  for (const auto& [name, value] : labels) {
    if (text.size() > 1) text += ',';
    text += name;
    text += "=\"";
    text += escape_label_value(value);
    text += '"';
  }
  text += '}';
  return text;
}

// `text` (as made by label_text) with one more label at the end.
std::string with_label(const std::string& text, const char* name, const std::string& value) {
  const std::string added = std::string(name) + "=\"" + value + "\"";
  if (text.empty()) return "{" + added + "}";
  return text.substr(0, text.size() - 1) + "," + added + "}";
}

bool same_definition(const Family& a, const Family& b) {
  return a.type == b.type && a.help == b.help && a.buckets == b.buckets;
}

// The upper bounds that a histogram keeps: finite and strictly ascending.
bool buckets_valid(const std::vector<double>& buckets) {
  for (size_t i = 0; i < buckets.size(); ++i) {
    if (!std::isfinite(buckets[i])) return false;
    if (i > 0 && !(buckets[i - 1] < buckets[i])) return false;
  }
  return true;
}

void append_sample(std::string& out, const std::string& name, const std::string& labels,
                   const std::string& value) {
  out += name;
  out += labels;
  out += ' ';
  out += value;
  out += '\n';
}

}  // namespace

// ---- metrics -------------------------------------------------------------------

void Gauge::add(double amount) noexcept {
  double current = value_.load(std::memory_order_relaxed);
  while (!value_.compare_exchange_weak(current, current + amount, std::memory_order_relaxed)) {
  }
}

Histogram::Histogram(std::vector<double> upper_bounds) : bounds_(std::move(upper_bounds)) {
  if (!buckets_valid(bounds_)) bounds_.clear();
  counts_ = std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1);
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::observe(double value) noexcept {
  // NaN belongs to no finite bucket.
  const size_t bucket =
      std::isnan(value)
          ? bounds_.size()
          : static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) -
                                bounds_.begin());
  counts_[bucket].fetch_add(1, std::memory_order_relaxed);
  double current = sum_.load(std::memory_order_relaxed);
  while (!sum_.compare_exchange_weak(current, current + value, std::memory_order_relaxed)) {
  }
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot snapshot;
  snapshot.cumulative.reserve(bounds_.size() + 1);
  uint64_t total = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    total += counts_[i].load(std::memory_order_relaxed);
    snapshot.cumulative.push_back(total);
  }
  snapshot.sum = sum_.load(std::memory_order_relaxed);
  return snapshot;
}

// ---- registrations -----------------------------------------------------------------

Registration::Registration(Registration&& other) noexcept
    : remover_(other.remover_), owner_(other.owner_), id_(std::exchange(other.id_, 0)) {}

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    remover_ = other.remover_;
    owner_ = other.owner_;
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Registration::~Registration() { reset(); }

void Registration::reset() noexcept {
  if (id_ == 0) return;
  remover_(owner_, std::exchange(id_, 0));
}

// ---- the registry -----------------------------------------------------------------

struct Registry::Impl {
  struct Series {
    Labels labels;
    std::shared_ptr<Counter> counter;
    std::shared_ptr<Gauge> gauge;
    std::shared_ptr<Histogram> histogram;
    size_t metric_owners = 0;
    // Registration id and reader; the last one is shown.
    std::vector<std::pair<uint64_t, std::function<double()>>> callbacks;
  };
  struct FamilyEntry {
    Family family;
    std::map<std::string, Series> series;  // by label text
  };
  struct Key {
    std::string family;
    std::string labels;
    bool callback;
  };

  mutable std::mutex mutex;
  std::map<std::string, FamilyEntry> families;
  std::map<uint64_t, Key> registrations;
  uint64_t next_id = 1;
  std::atomic<vtlog::LogHandle> log{nullptr};

  void report(const std::string& what) const {
    const vtlog::LogHandle handle = log.load();
    if (handle != nullptr) vtlog::log_error(handle, "Metrics: %s", what.c_str());
  }

  // The series for `family` and `labels`, created when missing; null (after
  // a report) when it cannot be exposed. Called with the mutex held.
  Series* series_for(const Family& family, const Labels& labels, std::string* key) {
    if (!is_valid_name(family.name, true)) {
      report("metric name \"" + family.name + "\" is not valid");
      return nullptr;
    }
    const std::string problem = label_problem(family, labels);
    if (!problem.empty()) {
      report(family.name + ": " + problem);
      return nullptr;
    }
    if (family.type == Type::kHistogram && !buckets_valid(family.buckets)) {
      report(family.name + ": bucket bounds must be finite and ascending");
      return nullptr;
    }
    auto found = families.find(family.name);
    if (found != families.end() && !same_definition(found->second.family, family)) {
      report(family.name + " is registered already with another type, help or buckets");
      return nullptr;
    }
    if (found == families.end())
      found = families.emplace(family.name, FamilyEntry{family, {}}).first;
    *key = label_text(labels);
    Series& series = found->second.series[*key];
    series.labels = labels;
    return &series;
  }

  Registration add(Registry* owner, const std::string& family, const std::string& labels,
                   bool callback) {
    const uint64_t id = next_id++;
    registrations.emplace(id, Key{family, labels, callback});
    return Registration(&Registry::remove, owner, id);
  }

  void remove(uint64_t id) {
    auto registration = registrations.find(id);
    if (registration == registrations.end()) return;
    const Key key = registration->second;
    registrations.erase(registration);
    auto family = families.find(key.family);
    if (family == families.end()) return;
    auto series = family->second.series.find(key.labels);
    if (series == family->second.series.end()) return;
    Series& entry = series->second;
    if (key.callback) {
      auto& callbacks = entry.callbacks;
      callbacks.erase(std::remove_if(callbacks.begin(), callbacks.end(),
                                     [id](const auto& callback) { return callback.first == id; }),
                      callbacks.end());
    } else if (entry.metric_owners > 0) {
      --entry.metric_owners;
    }
    if (entry.metric_owners == 0 && entry.callbacks.empty()) family->second.series.erase(series);
    if (family->second.series.empty()) families.erase(family);
  }

  // The value of the series' last callback; false when it threw.
  bool read_callback(const std::string& family, const Series& series, double* value) const {
    try {
      *value = series.callbacks.back().second();
      return true;
    } catch (const std::exception& e) {
      report(family + ": reading failed: " + e.what());
    } catch (...) {
      report(family + ": reading failed");
    }
    return false;
  }

  void render_series(std::string& out, const FamilyEntry& entry, const std::string& key,
                     const Series& series) const {
    const std::string& name = entry.family.name;
    if (!series.callbacks.empty()) {
      double value = 0;
      if (read_callback(name, series, &value)) append_sample(out, name, key, format_value(value));
      return;
    }
    if (series.counter) {
      append_sample(out, name, key, std::to_string(series.counter->value()));
    } else if (series.gauge) {
      append_sample(out, name, key, format_value(series.gauge->value()));
    } else if (series.histogram) {
      render_histogram(out, name, key, *series.histogram);
    }
  }

  static void render_histogram(std::string& out, const std::string& name, const std::string& key,
                               const Histogram& histogram) {
    const Histogram::Snapshot snapshot = histogram.snapshot();
    const std::vector<double>& bounds = histogram.upper_bounds();
    const std::string bucket = name + "_bucket";
    for (size_t i = 0; i < bounds.size(); ++i) {
      append_sample(out, bucket, with_label(key, "le", format_value(bounds[i])),
                    std::to_string(snapshot.cumulative[i]));
    }
    const std::string count = std::to_string(snapshot.cumulative.back());
    append_sample(out, bucket, with_label(key, "le", "+Inf"), count);
    append_sample(out, name + "_sum", key, format_value(snapshot.sum));
    append_sample(out, name + "_count", key, count);
  }
};

Registry& Registry::instance() {
  static Registry* registry = new Registry();
  return *registry;
}

Registry::Registry() : impl_(std::make_unique<Impl>()) {}

Registry::~Registry() = default;

void Registry::set_log(vtlog::LogHandle log) { impl_->log = log; }

void Registry::remove(void* owner, uint64_t id) {
  auto* registry = static_cast<Registry*>(owner);
  try {
    std::lock_guard<std::mutex> lock(registry->impl_->mutex);
    registry->impl_->remove(id);
  } catch (...) {
    // Only the lock can throw; the series then stays listed.
  }
}

CounterHandle Registry::counter(const Family& family, const Labels& labels) {
  try {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (family.type != Type::kCounter) {
      impl_->report(family.name + " is not a counter family");
      return CounterHandle();
    }
    std::string key;
    Impl::Series* series = impl_->series_for(family, labels, &key);
    if (series == nullptr) return CounterHandle();
    if (!series->counter) series->counter = std::make_shared<Counter>();
    ++series->metric_owners;
    return CounterHandle(series->counter, impl_->add(this, family.name, key, false));
  } catch (...) {
    return CounterHandle();
  }
}

GaugeHandle Registry::gauge(const Family& family, const Labels& labels) {
  try {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (family.type != Type::kGauge) {
      impl_->report(family.name + " is not a gauge family");
      return GaugeHandle();
    }
    std::string key;
    Impl::Series* series = impl_->series_for(family, labels, &key);
    if (series == nullptr) return GaugeHandle();
    if (!series->gauge) series->gauge = std::make_shared<Gauge>();
    ++series->metric_owners;
    return GaugeHandle(series->gauge, impl_->add(this, family.name, key, false));
  } catch (...) {
    return GaugeHandle();
  }
}

HistogramHandle Registry::histogram(const Family& family, const Labels& labels) {
  try {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (family.type != Type::kHistogram) {
      impl_->report(family.name + " is not a histogram family");
      return HistogramHandle();
    }
    std::string key;
    Impl::Series* series = impl_->series_for(family, labels, &key);
    if (series == nullptr) return HistogramHandle();
    if (!series->histogram) series->histogram = std::make_shared<Histogram>(family.buckets);
    ++series->metric_owners;
    return HistogramHandle(series->histogram, impl_->add(this, family.name, key, false));
  } catch (...) {
    return HistogramHandle();
  }
}

Registration Registry::callback(const Family& family, const Labels& labels,
                                std::function<double()> read) {
  try {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (family.type == Type::kHistogram || !read) {
      impl_->report(family.name + ": a callback serves a counter or a gauge");
      return Registration();
    }
    std::string key;
    Impl::Series* series = impl_->series_for(family, labels, &key);
    if (series == nullptr) return Registration();
    Registration registration = impl_->add(this, family.name, key, true);
    series->callbacks.emplace_back(registration.id_, std::move(read));
    return registration;
  } catch (...) {
    return Registration();
  }
}

std::string Registry::render() const {
  std::string out;
  try {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (const auto& [name, entry] : impl_->families) {
      out += "# HELP " + name + " " + escape_help(entry.family.help) + "\n";
      out += "# TYPE " + name + " " + type_text(entry.family.type) + "\n";
      for (const auto& [key, series] : entry.series) impl_->render_series(out, entry, key, series);
    }
  } catch (const std::exception& e) {
    impl_->report(std::string("rendering failed: ") + e.what());
  } catch (...) {
    impl_->report("rendering failed");
  }
  return out;
}

}  // namespace vtr::metrics
