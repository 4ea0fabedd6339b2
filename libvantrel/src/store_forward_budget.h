#pragma once
// Shares the space of the data volume out among the blocks that store and
// forward. Internal to libvantrel: the translator calls it with the real
// free-space query, tests with figures of their own.

#include <cstdint>
#include <functional>

#include <nlohmann/json.hpp>

#include <vantrel/util/log_helpers.h>

namespace vtr {

// Bytes available on the data volume; may throw.
using AvailableSpaceQuery = std::function<std::uint64_t()>;

// Walks `blocks` (block name -> block entry) in name order. Every block whose
// "config" holds a "store_forward" object asks for "max_store_percent"
// (default 10) of the container's space: what `available_space` reports, less
// the 1.5 GiB kept for the companion service when there is more than that.
// When the asks add up to more than 95 percent each is scaled down in
// proportion. Each such block gets "max_store_size" (bytes) and
// "max_store_size_units" ("B") in its "store_forward" object.
//
// Throws std::invalid_argument for an entry that is not an object, a
// percentage that is not a whole number from 1 to 100 (after truncating a
// fraction), and a failed free-space query. Nothing is changed then.
void share_store_forward_budget(nlohmann::json* blocks, const AvailableSpaceQuery& available_space,
                                vtlog::LogHandle log);

}  // namespace vtr
