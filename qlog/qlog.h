#pragma once
// The fatal-error path: every unrecoverable condition of the runtime ends here.

extern "C" [[noreturn]] void zor_Error(const char* file, int line, const char* format, ...);
