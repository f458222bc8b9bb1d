// Synthetic traceback entries for the module's own steps.
#pragma once

namespace montavo {

// Appends an entry (file "montavo/montavo", the given function name and line) to the exception
// that is currently set. The exception itself is left as it is; if the entry cannot be made,
// the exception goes on without it.
void add_traceback(const char* function, int line) noexcept;

} // namespace montavo
