// The registry: prometheus-cpp's registry holds the counter and gauge
// families and their cells; beside it, what the library has no place for:
// who owns each series (handles and callbacks), the histograms and the
// callbacks. A scrape collects the library's families, adds the rest and
// has the library's serializer write the text.
#include <prometheus/check_names.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <sstream>

#include <vantrel/metrics/metrics.h>

#include "metric_texts.h"

namespace vtr::metrics {

namespace {

using PromLabels = prometheus::Labels;                             // by name: a series' key
using ShownLabels = std::vector<prometheus::ClientMetric::Label>;  // in the order given

prometheus::MetricType library_type(Type type) {
  switch (type) {
    case Type::kCounter:
      return prometheus::MetricType::Counter;
    case Type::kGauge:
      return prometheus::MetricType::Gauge;
    case Type::kHistogram:
      return prometheus::MetricType::Histogram;
  }
  // Reached only by a value outside the enumeration, since the switch returns for each of its
  // names.
  return prometheus::MetricType::Untyped;
}

// Why `labels` cannot label a series of `family`; empty when they can.
std::string label_problem(const Family& family, const Labels& labels) {
  std::set<std::string> seen;
  for (const auto& [name, value] : labels) {
    if (!prometheus::CheckLabelName(name)) return "label name \"" + name + "\" is not valid";
    // A histogram's buckets carry their bound in a label named le, so one from the caller would
    // clash with it. Counters and gauges may use the name.
    if (family.type == Type::kHistogram && name == "le") return "label \"le\" is reserved";
    if (!seen.insert(name).second) return "label \"" + name + "\" is given twice";
  }
  return "";
}

// The name is not compared, because the caller has already found the entry by it. Even a different
// help text makes two definitions differ, since a family is shown with one HELP line.
bool same_definition(const Family& a, const Family& b) {
  return a.type == b.type && a.help == b.help && a.buckets == b.buckets;
}

ShownLabels shown_labels(const Labels& labels) {
  ShownLabels shown;
  // The values are made UTF-8 before the key is built from them, so a series is identified by the
  // text it shows. Two raw values that come out as the same text share one series.
  for (const auto& [name, value] : labels) shown.push_back({name, as_utf8(value)});
  return shown;
}

// Sorting by name makes the order of the labels irrelevant for finding a series. A repeated name
// would be dropped silently here, which is why label_problem refuses it beforehand.
PromLabels key_of(const ShownLabels& labels) {
  PromLabels key;
  for (const auto& label : labels) key.emplace(label.name, label.value);
  return key;
}

// `a="x",b="y"`: the order in which a family's series are shown.
std::string label_text(const ShownLabels& labels) {
  // Values go in unescaped: the text serves as a sorting key within collect and is not written
  // out.
  std::string text;
  for (const auto& label : labels) {
    if (!text.empty()) text += ',';
    text += label.name + "=\"" + label.value + '"';
  }
  return text;
}

// Histograms do not come this way, since a callback, the source of the value, is refused for them.
void set_value(prometheus::ClientMetric& sample, Type type, double value) {
  if (type == Type::kCounter) {
    sample.counter.value = value;
  } else {
    sample.gauge.value = value;
  }
}

prometheus::ClientMetric histogram_sample(const Histogram& histogram) {
  prometheus::ClientMetric sample;
  // One snapshot feeds the buckets, the count and the sum, so they are not taken at different
  // moments while observations go on.
  const Histogram::Snapshot snapshot = histogram.snapshot();
  const std::vector<double>& bounds = histogram.upper_bounds();
  // Runs one step past the bounds, as the snapshot has one more count than there are bounds. With
  // bounds 0.1, 1 and 10 the fourth bucket gets +Inf.
  for (size_t i = 0; i <= bounds.size(); ++i) {
    prometheus::ClientMetric::Bucket bucket;
    bucket.cumulative_count = snapshot.cumulative[i];
    bucket.upper_bound = i < bounds.size() ? bounds[i] : std::numeric_limits<double>::infinity();
    sample.histogram.bucket.push_back(bucket);
  }
  // The count is taken from the last bucket, so the two agree, as the format demands.
  sample.histogram.sample_count = snapshot.cumulative.back();
  sample.histogram.sample_sum = snapshot.sum;
  return sample;
}

}  // namespace

// ---- registrations -----------------------------------------------------------------

Registration::Registration(Registration&& other) noexcept
    : remover_(other.remover_), owner_(other.owner_), id_(std::exchange(other.id_, 0)) {}

// What this object held is removed first; if it were merely overwritten, the old series would stay
// listed with nobody left to remove it. The other object is left with id 0, so its destructor does
// nothing. Without the test for self-assignment the reset would drop the registration being kept.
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
  // The id is cleared as it is handed over, so a second reset, or the destructor after a reset,
  // finds 0 and returns.
  remover_(owner_, std::exchange(id_, 0));
}

// ---- the registry -----------------------------------------------------------------

struct Registry::Impl {
  // One set of labels within a family. It exists as long as a handle or a callback uses it; remove
  // erases it after the last of them.
  struct Series {
    PromLabels labels;
    ShownLabels shown;
    prometheus::Counter* counter = nullptr;  // in the library's family
    prometheus::Gauge* gauge = nullptr;      // in the library's family
    std::shared_ptr<Histogram> histogram;
    // Counts the live handles, not the callbacks. The library's cell goes when this reaches 0,
    // even if callbacks keep the series itself.
    size_t metric_owners = 0;
    // Registration id and reader; the last one is shown.
    std::vector<std::pair<uint64_t, std::function<double()>>> callbacks;
  };
  // A counter family has counters set and a gauge family gauges; for a histogram both stay null,
  // as the library holds nothing for it. The pointers belong to the library's registry and are
  // valid until the family is removed from it.
  struct FamilyEntry {
    Family family;
    prometheus::Family<prometheus::Counter>* counters = nullptr;
    prometheus::Family<prometheus::Gauge>* gauges = nullptr;
    std::map<PromLabels, Series> series;
  };
  // Says what a registration id stands for, by name and labels rather than by pointer, so remove
  // looks the series up afresh and copes with one that is gone.
  struct Key {
    std::string family;
    PromLabels labels;
    bool callback;
  };

  // Guards everything below except log.
  mutable std::mutex mutex;
  prometheus::Registry cells;
  std::map<std::string, FamilyEntry> families;
  std::map<uint64_t, Key> registrations;
  // Starts at 1 because 0 marks an empty Registration.
  uint64_t next_id = 1;
  // Atomic because set_log stores it without the mutex, and reports are also made after the mutex
  // has been released.
  std::atomic<vtlog::LogHandle> log{nullptr};

  // Must not take the mutex: it is called both with the mutex held and from catch blocks, where it
  // is already free. Without a log the message is dropped.
  void report(const std::string& what) const {
    const vtlog::LogHandle handle = log.load();
    if (handle != nullptr) vtlog::log_error(handle, "Metrics: %s", what.c_str());
  }

  // The family's entry, created (with the library's family for a counter
  // or gauge) when missing; null, after a report, when it cannot be exposed.
  FamilyEntry* family_for(const Family& family) {
    if (!prometheus::CheckMetricName(family.name)) {
      report("metric name \"" + family.name + "\" is not valid");
      return nullptr;
    }
    if (family.type == Type::kHistogram && !histogram_bounds_valid(family.buckets)) {
      report(family.name + ": bucket bounds must be finite and ascending");
      return nullptr;
    }
    // An existing entry is reused only for the same definition. Otherwise the later caller is
    // refused and the series already shown are left as they are.
    auto found = families.find(family.name);
    if (found != families.end()) {
      if (same_definition(found->second.family, family)) return &found->second;
      report(family.name + " is registered already with another type, help or buckets");
      return nullptr;
    }
    FamilyEntry entry{family, nullptr, nullptr, {}};
    if (family.type == Type::kCounter) {
      entry.counters =
          &prometheus::BuildCounter().Name(family.name).Help(family.help).Register(cells);
    } else if (family.type == Type::kGauge) {
      entry.gauges = &prometheus::BuildGauge().Name(family.name).Help(family.help).Register(cells);
    }
    // A std::map does not move its elements when others come or go, so the pointer stays good
    // until this family is erased.
    return &families.emplace(family.name, std::move(entry)).first->second;
  }

  // The series for `family` and `labels`, created when missing; null (after
  // a report) when it cannot be exposed. Called with the mutex held.
  Series* series_for(const Family& family, const Labels& labels, FamilyEntry** entry_out) {
    // The labels are checked before the family is looked up, so a refusal because of them does not
    // leave behind a new family without series.
    const std::string problem = label_problem(family, labels);
    if (!problem.empty()) {
      report(family.name + ": " + problem);
      return nullptr;
    }
    FamilyEntry* entry = family_for(family);
    if (entry == nullptr) return nullptr;
    *entry_out = entry;
    ShownLabels shown = shown_labels(labels);
    PromLabels key = key_of(shown);
    // The key is copied into the map here and moved from on the next line, so the two lines must
    // keep this order. For a series that exists already, the move stores labels equal to those it
    // had.
    Series& series = entry->series[key];
    series.labels = std::move(key);
    // Filled for a new series; later calls leave it alone, which keeps the label order of the
    // first one.
    if (series.shown.empty()) series.shown = std::move(shown);
    return &series;
  }

  // Called with the mutex held. Ids count upwards and are not given out again, so a stale one
  // cannot hit a newer registration.
  Registration add(Registry* owner, const std::string& family, const PromLabels& labels,
                   bool callback) {
    const uint64_t id = next_id++;
    registrations.emplace(id, Key{family, labels, callback});
    return Registration(&Registry::remove, owner, id);
  }

  void remove(uint64_t id) {
    auto registration = registrations.find(id);
    if (registration == registrations.end()) return;
    // A copy, because the next line destroys the entry it comes from.
    const Key key = registration->second;
    registrations.erase(registration);
    auto family = families.find(key.family);
    if (family == families.end()) return;
    FamilyEntry& entry = family->second;
    auto series = entry.series.find(key.labels);
    if (series == entry.series.end()) return;
    Series& found = series->second;
    if (key.callback) {
      auto& callbacks = found.callbacks;
      // Removes by id, not by position, since callbacks may end in any order. If the last one
      // goes, the one before it is shown from then on.
      callbacks.erase(std::remove_if(callbacks.begin(), callbacks.end(),
                                     [id](const auto& callback) { return callback.first == id; }),
                      callbacks.end());
    } else if (found.metric_owners > 0) {
      --found.metric_owners;
    }
    // The last handle takes the cell with it, and the pointer is cleared in the same step so that
    // a later request makes a new cell starting at 0. With two handles and a callback, the owners
    // go from 2 to 1 to 0, the cell is removed, and the series stays for the callback.
    if (found.metric_owners == 0 && found.counter != nullptr) {
      entry.counters->Remove(std::exchange(found.counter, nullptr));
    }
    if (found.metric_owners == 0 && found.gauge != nullptr) {
      entry.gauges->Remove(std::exchange(found.gauge, nullptr));
    }
    if (found.metric_owners == 0 && found.callbacks.empty()) entry.series.erase(series);
    // A family without series goes too, which frees its name for another definition. The library's
    // family is removed first, because entry refers into the map element that the last line
    // erases.
    if (!entry.series.empty()) return;
    if (entry.counters != nullptr) cells.Remove(*entry.counters);
    if (entry.gauges != nullptr) cells.Remove(*entry.gauges);
    families.erase(family);
  }

  // The value of the series' last callback; false when it threw.
  bool read_callback(const std::string& family, const Series& series, double* value) const {
    // The caller must have checked that there is a callback, as back() needs one. render holds the
    // mutex while this runs, so a reader must not call the same registry: it would wait for a lock
    // its own thread holds.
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

  // The family with the values the library collected from its cells, the
  // histograms and the callbacks; each series with its labels in the order
  // first given, the series in the order of their label texts.
  prometheus::MetricFamily collect(
      const FamilyEntry& entry, std::map<std::string, prometheus::MetricFamily>& collected) const {
    // The library's samples are put under the same key as the series, so the loop below can match
    // them whatever order their labels have.
    std::map<PromLabels, prometheus::ClientMetric> cell_samples;
    auto found = collected.find(entry.family.name);
    if (found != collected.end()) {
      for (prometheus::ClientMetric& sample : found->second.metric) {
        cell_samples.emplace(key_of(sample.label), std::move(sample));
      }
    }
    std::map<std::string, prometheus::ClientMetric> shown;
    for (const auto& [key, series] : entry.series) {
      prometheus::ClientMetric sample;
      // The order of the cases sets the precedence: a callback hides the cell of a series that has
      // both. If the callback throws, the series is left out of this scrape and the cell's value
      // does not stand in for it.
      if (series.histogram) {
        sample = histogram_sample(*series.histogram);
      } else if (!series.callbacks.empty()) {
        double value = 0;
        if (!read_callback(entry.family.name, series, &value)) continue;
        set_value(sample, entry.family.type, value);
      } else {
        auto cell = cell_samples.find(key);
        if (cell == cell_samples.end()) continue;
        sample = std::move(cell->second);
      }
      // Puts back the labels as the caller gave them, as the library's own samples have them
      // sorted by name.
      sample.label = series.shown;
      shown.emplace(label_text(series.shown), std::move(sample));
    }
    prometheus::MetricFamily out;
    out.name = entry.family.name;
    out.help = escape_help(entry.family.help);
    out.type = library_type(entry.family.type);
    // The map hands the samples over sorted by label text. If all of them were skipped, the family
    // is still returned, without samples.
    for (auto& [text, sample] : shown) out.metric.push_back(std::move(sample));
    return out;
  }

  // Called with the mutex held, so no series can come or go between collecting the cells and
  // matching them.
  std::string render() const {
    std::map<std::string, prometheus::MetricFamily> collected;
    for (prometheus::MetricFamily& family : cells.Collect()) {
      collected[family.name] = std::move(family);
    }
    std::vector<prometheus::MetricFamily> families_out;
    // families is sorted by name, and that gives the families their order in the text.
    for (const auto& [name, entry] : families) families_out.push_back(collect(entry, collected));
    std::ostringstream text;
    prometheus::TextSerializer().Serialize(text, families_out);
    return text.str();
  }
};

Registry& Registry::instance() {
  // Never deleted, so registrations held by static objects can still reach it from their
  // destructors when the program ends.
  static Registry* registry = new Registry();
  return *registry;
}

Registry::Registry() : impl_(std::make_unique<Impl>()) {}

// Defined here, after Impl, because unique_ptr needs the complete type to delete it.
Registry::~Registry() = default;

void Registry::set_log(vtlog::LogHandle log) { impl_->log = log; }

// Static with a void pointer, so that a Registration can keep it as a plain function pointer. The
// registry must outlive its registrations, since the pointer is followed without a check.
void Registry::remove(void* owner, uint64_t id) {
  auto* registry = static_cast<Registry*>(owner);
  // Nothing may escape from here: the caller, Registration::reset, is noexcept, and an exception
  // would end the program.
  try {
    std::lock_guard<std::mutex> lock(registry->impl_->mutex);
    registry->impl_->remove(id);
  } catch (...) {
    // Only the lock can throw; the series then stays listed.
  }
}

// A refusal or an exception gives a default handle that is not exposed but can still be used, so
// callers need no error path. The type is checked before series_for, which would otherwise create
// a family with no counters to add to.
CounterHandle Registry::counter(const Family& family, const Labels& labels) {
  try {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (family.type != Type::kCounter) {
      impl_->report(family.name + " is not a counter family");
      return CounterHandle();
    }
    Impl::FamilyEntry* entry = nullptr;
    Impl::Series* series = impl_->series_for(family, labels, &entry);
    if (series == nullptr) return CounterHandle();
    // The cell is made for the first handle and shared by later ones with the same labels, so
    // their adds come together in one total.
    if (series->counter == nullptr) series->counter = &entry->counters->Add(series->labels);
    ++series->metric_owners;
    return CounterHandle(std::make_shared<Counter>(*series->counter),
                         impl_->add(this, family.name, series->labels, false));
  } catch (const std::exception& e) {
    // The lock has been released by the time the handler runs, as lock_guard ends with the try
    // block.
    impl_->report(family.name + ": " + e.what());
  } catch (...) {
  }
  return CounterHandle();
}

GaugeHandle Registry::gauge(const Family& family, const Labels& labels) {
  try {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (family.type != Type::kGauge) {
      impl_->report(family.name + " is not a gauge family");
      return GaugeHandle();
    }
    Impl::FamilyEntry* entry = nullptr;
    Impl::Series* series = impl_->series_for(family, labels, &entry);
    if (series == nullptr) return GaugeHandle();
    // Handles for the same labels share one cell, so a value set through one replaces what another
    // has set.
    if (series->gauge == nullptr) series->gauge = &entry->gauges->Add(series->labels);
    ++series->metric_owners;
    return GaugeHandle(std::make_shared<Gauge>(*series->gauge),
                       impl_->add(this, family.name, series->labels, false));
  } catch (const std::exception& e) {
    impl_->report(family.name + ": " + e.what());
  } catch (...) {
  }
  return GaugeHandle();
}

HistogramHandle Registry::histogram(const Family& family, const Labels& labels) {
  try {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (family.type != Type::kHistogram) {
      impl_->report(family.name + " is not a histogram family");
      return HistogramHandle();
    }
    Impl::FamilyEntry* entry = nullptr;
    Impl::Series* series = impl_->series_for(family, labels, &entry);
    if (series == nullptr) return HistogramHandle();
    // The bounds were checked in family_for. The series and its handles share ownership, so the
    // histogram lives until the last of them lets go.
    if (!series->histogram) series->histogram = std::make_shared<Histogram>(family.buckets);
    ++series->metric_owners;
    return HistogramHandle(series->histogram, impl_->add(this, family.name, series->labels, false));
  } catch (const std::exception& e) {
    impl_->report(family.name + ": " + e.what());
  } catch (...) {
  }
  return HistogramHandle();
}

Registration Registry::callback(const Family& family, const Labels& labels,
                                std::function<double()> read) {
  try {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // An empty function is refused here, as calling it would throw at every scrape.
    if (family.type == Type::kHistogram || !read) {
      impl_->report(family.name + ": a callback serves a counter or a gauge");
      return Registration();
    }
    Impl::FamilyEntry* entry = nullptr;
    Impl::Series* series = impl_->series_for(family, labels, &entry);
    if (series == nullptr) return Registration();
    Registration registration = impl_->add(this, family.name, series->labels, true);
    // Added at the end, and the last one is the one read, so the newest callback shows. It is
    // stored under the registration's id, by which remove finds it again.
    series->callbacks.emplace_back(registration.id_, std::move(read));
    return registration;
  } catch (const std::exception& e) {
    impl_->report(family.name + ": " + e.what());
  } catch (...) {
  }
  return Registration();
}

// The mutex is held for the whole scrape, callbacks included, so a slow reader also holds up
// registrations and removals. A failure is reported and gives an empty text, not part of one.
std::string Registry::render() const {
  try {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->render();
  } catch (const std::exception& e) {
    impl_->report(std::string("rendering failed: ") + e.what());
  } catch (...) {
    impl_->report("rendering failed");
  }
  return "";
}

}  // namespace vtr::metrics
