/*
 * Turns the percentages asked for by the blocks into byte counts, in two passes over the JSON. The
 * first pass only reads: it validates entries, collects the percentages by block name and adds
 * them up. The free space is queried next, and the second pass writes the sizes. Keeping the
 * writes behind both the validation and the query is what leaves the JSON untouched when either
 * throws. store_forward_object decides in the first pass which blocks take part and finds the same
 * objects again in the second.
 */
#include "store_forward_budget.h"

#include <map>
#include <stdexcept>
#include <string>

#include <vantrel/vantrel.h>

namespace vtr {

namespace {

using json = nlohmann::json;

constexpr const char* kPercentRangeError =
    "\"max_store_percent\" percentage must be an int in range (0-100]";

// The block's "store_forward" object when it takes part in the budget, else null.
json* store_forward_object(json& entry) {
  auto config = entry.find("config");
  if (config == entry.end() || !config->is_object()) return nullptr;
  auto store_forward = config->find(kStoreForwardConfigKey);
  if (store_forward == config->end() || !store_forward->is_object()) return nullptr;
  return &*store_forward;
}

// "max_store_percent" as a whole number: a fraction is truncated toward zero,
// true and false read as 1 and 0. Anything outside 1..100 after that, or not
// a number at all, is rejected; huge values never wrap into range.
int read_store_percent(const json& value) {
  long long percent = 0;
  if (value.is_boolean()) {
    percent = value.get<bool>() ? 1 : 0;
  } else if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // Everything above 100 becomes 101, which the range check below rejects, so the cast sees
    // small values only.
    percent = number > 100 ? 101 : static_cast<long long>(number);
  } else if (value.is_number_integer()) {
    // Signed values only: is_number_integer is true for unsigned ones too, which is why they are
    // handled in the branch before.
    percent = value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    const double number = value.get<double>();
    // Checked before the cast, since converting a double that does not fit is undefined. The
    // negated form also rejects NaN, which fails both comparisons. 100.9 passes and becomes 100;
    // 0.99 and 101.0 do not pass.
    if (!(number >= 1.0 && number < 101.0)) throw std::invalid_argument(kPercentRangeError);
    percent = static_cast<long long>(number);
  } else {
    throw std::invalid_argument(kPercentRangeError);
  }
  if (percent < 1 || percent > 100) throw std::invalid_argument(kPercentRangeError);
  return static_cast<int>(percent);
}

// Turns whatever the query throws, even something not derived from std::exception, into the
// invalid_argument that callers are promised.
std::uint64_t query_available(const AvailableSpaceQuery& available_space) {
  try {
    return available_space();
  } catch (const std::exception& e) {
    throw std::invalid_argument(std::string("Unable to query the free space of \"") + kDataDir +
                                "\": " + e.what());
  } catch (...) {
    throw std::invalid_argument(std::string("Unable to query the free space of \"") + kDataDir +
                                "\"");
  }
}

// The container's space: what is available less the companion service's share
// when the volume is large enough to hold it.
std::uint64_t container_space(std::uint64_t available, vtlog::LogHandle log) {
  // Strictly greater, so the unsigned subtraction cannot wrap and leaves at least one byte. When
  // available equals the companion's share, the whole amount is returned with a warning.
  if (available > kZavtMaxDiskSpace) return available - kZavtMaxDiskSpace;
  vtlog::log_warn(log,
                  "ZAVT may use up to 1.5 GB of disk space by default, but the total disk space on "
                  "this device is not greater than that. This container's disk usage may collide "
                  "with ZAVT's usage.");
  vtlog::log_info(log, "Total disk space available on device: %lu B",
                  static_cast<unsigned long>(available));
  return available;
}

std::uint64_t share_in_bytes(std::uint64_t space, double share_percent) {
  const double size = static_cast<double>(space) * (share_percent / 100.0);
  // Guards the conversion at the very top of the range, where rounding could
  // reach 2^64.
  if (size >= 18446744073709551615.0) return UINT64_MAX;
  // Drops the fraction: 10 percent of 9126805504 is 912680550.4 and gives 912680550, so the sizes
  // do not round up past their share.
  return static_cast<std::uint64_t>(size);
}

}  // namespace

void share_store_forward_budget(json* blocks, const AvailableSpaceQuery& available_space,
                                vtlog::LogHandle log) {
  std::map<std::string, int> percents;
  long long total_percent = 0;
  for (auto& [name, entry] : blocks->items()) {
    if (!entry.is_object()) {
      throw std::invalid_argument("Block \"" + name + "\" in config file must be of type object");
    }
    const json* store_forward = store_forward_object(entry);
    if (store_forward == nullptr) continue;
    int percent = kStoreForwardStorePercentDefault;
    auto given = store_forward->find(kStoreForwardStorePercentKey);
    if (given != store_forward->end()) {
      percent = read_store_percent(*given);
    } else {
      vtlog::log_info(log, "Store forward percent for block \"%s\" unspecified. Defaulting to %d%%",
                      name.c_str(), kStoreForwardStorePercentDefault);
    }
    percents[name] = percent;
    total_percent += percent;
  }

  // Done even when no block takes part, so a failing query is an error in that case too.
  const std::uint64_t space = container_space(query_available(available_space), log);
  vtlog::log_info(log, "Total disk space available to this container: %lu B",
                  static_cast<unsigned long>(space));

  // Asks of exactly the maximum, such as 90 and 5, are left as they are.
  const bool scale_down = total_percent > kMaxTotalStoreForwardPercent;
  if (scale_down) {
    vtlog::log_warn(log,
                    "Total store forward percent for blocks is larger than %d%%. Reducing each "
                    "proportionately",
                    kMaxTotalStoreForwardPercent);
  }
  for (const auto& [name, percent] : percents) {
    double share = percent;
    if (scale_down) {
      // Three blocks asking for 50 total 150, so each gets 50 / 150 * 95, about 31.67, and
      // together they fill the 95.
      share = share / static_cast<double>(total_percent) * kMaxTotalStoreForwardPercent;
      vtlog::log_warn(log, "Store forward size for block \"%s\" reduced to %f%%", name.c_str(),
                      share);
    }
    // The dereference relies on the first pass: a name is in percents only if its object was
    // found, and the writes here add keys inside such objects without removing any.
    json& store_forward = *store_forward_object((*blocks)[name]);
    store_forward[kStoreForwardStoreSizeKey] = share_in_bytes(space, share);
    store_forward[kStoreForwardStoreSizeUnitsKey] = "B";
  }
}

}  // namespace vtr
