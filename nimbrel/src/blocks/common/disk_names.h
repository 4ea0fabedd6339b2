#pragma once
// Names that become one directory on disk (a block's, an Ostrane topic's)
// and their form in log lines and errors.

#include <cstddef>
#include <string>
#include <vector>

namespace cloudblock {

// Why `name` cannot be one directory of its own (empty, ".", "..", or
// holding "/", NUL or a control character); empty when it can.
std::string disk_name_problem(const std::string& name);

// `text` for a log line or an error: bytes outside 0x20-0x7E as "\xNN", so a
// hostile name can neither break a line nor hide in it.
std::string printable(const std::string& text);

// A list of names for one log line, however long the list: the first
// `shown`, quoted and printable, then how many more there are:
// "a", "b", "c" and 4997 more.
std::string name_some(const std::vector<std::string>& names, std::size_t shown = 5);

}  // namespace cloudblock
