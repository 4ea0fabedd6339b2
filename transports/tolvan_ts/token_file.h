#pragma once
// The access-token file that the device's agent writes: the bearer token of
// every new time-series connection.
//
// The token is the file's content without trailing white space (line ends
// included). The file is read by zeb::read_token_file: a path that names no
// regular file, or a file larger than zeb::kMaxTokenFileBytes, yields no
// token, and so does a file that is empty after trimming or whose token
// still holds a control character (which would break or inject handshake
// headers); each case is logged with the file's path, never the token.

#include <chrono>
#include <cstddef>
#include <string>

#include "interrupt_signal.h"

namespace tolvan_ts {

// The token in `path`, or the empty text when it holds none. Never throws.
std::string get_access_token(void* log, const std::string& path);

// Waits until `path` yields a token, until `deadline`, or until `interrupt`
// (when given) is raised. Returns the token, or the empty text when the
// wait ended without one. It sleeps on inotify events of the file's
// directory ("." for a bare file name) and reads the file again only for
// events that name the file (or a lost queue of events) and every two
// seconds, so a token swapped in through a symbolic link whose target lives
// elsewhere is found too; other files of the directory (a log file, say) do
// not make it read. Why the file yields no token is logged at the first
// read of a wait and then at most every ten seconds.
// Throws std::runtime_error "Could not initialize inotify" or
// "Could not watch directory: <dir>" when the watch cannot be set up.
std::string wait_for_valid_access_token(void* log, const std::string& path,
                                        std::chrono::steady_clock::time_point deadline,
                                        const InterruptSignal* interrupt = nullptr);

}  // namespace tolvan_ts
