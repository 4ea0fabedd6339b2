#pragma once
// Keeping a loaded library in memory for the rest of the process: for code
// that leaves threads or callbacks behind in places that outlive it.

namespace tolvan_ts {

// Keeps the library that holds `code` loaded, whoever closes it later.
// False when the library cannot be found or pinned.
bool pin_library_of(const void* code);

}  // namespace tolvan_ts
