#pragma once
// What the registry needs besides prometheus-cpp: the checks and texts the
// library leaves to its caller.

#include <string>
#include <vector>

namespace vtr::metrics {

// Finite and strictly ascending upper bounds.
bool histogram_bounds_valid(const std::vector<double>& bounds);

// `text` with every byte that is not part of well-formed UTF-8 replaced by
// U+FFFD (the library writes label values as they are).
std::string as_utf8(const std::string& text);

// A HELP text as the exposition format requires: backslash and line feed
// escaped (the library writes HELP as it is).
std::string escape_help(const std::string& help);

}  // namespace vtr::metrics
