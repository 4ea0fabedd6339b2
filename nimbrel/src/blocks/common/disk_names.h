#pragma once
// Names that become one directory on disk (a block's, an Ostrane topic's)
// and their form in log lines and errors.

#include <string>

namespace cloudblock {

// Why `name` cannot be one directory of its own (empty, ".", "..", or
// holding "/", NUL or a control character); empty when it can.
std::string disk_name_problem(const std::string& name);

// `text` for a log line or an error: bytes outside 0x20-0x7E as "\xNN", so a
// hostile name can neither break a line nor hide in it.
std::string printable(const std::string& text);

}  // namespace cloudblock
