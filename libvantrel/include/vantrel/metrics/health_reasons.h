#pragma once
// vtr::metrics::HealthReasons: what the parts of a block (its sender, its
// forwarder) can say about why the block is not healthy, kept by block name,
// so that the block can answer Block::health_reason() without reaching into
// those parts.
//
// A part registers a reader under its block's name and keeps the returned
// Registration for as long as the reader may run; the reader runs on the
// translator's health loop, so it must be quick and read only what is safe
// to read from any thread. A reader that throws counts as saying nothing.

#include <functional>
#include <memory>
#include <string>

#include <vantrel/metrics/metrics.h>

namespace vtr::metrics {

class HealthReasons {
 public:
  // The process's board (in libvantrel). Never destroyed.
  static HealthReasons& instance();

  HealthReasons();
  ~HealthReasons();
  HealthReasons(const HealthReasons&) = delete;
  HealthReasons& operator=(const HealthReasons&) = delete;

  // `reason` gives a short text, or "" while it knows of nothing wrong.
  Registration add(const std::string& block, std::function<std::string()> reason);
  // The non-empty texts of the readers of `block`, in the order they were
  // registered, joined by "; ".
  std::string reason_for(const std::string& block) const;

 private:
  struct Impl;
  static void remove(void* owner, uint64_t id);

  std::unique_ptr<Impl> impl_;
};

}  // namespace vtr::metrics
