#pragma once
// The fatal-error entry the runtime library stops through. The library only declares it:
// the logger defines it (qlog/qlog.h: message, backtrace, exit status 1), and the host
// tree's tests link their own, so the library needs nothing above it to report a fault.
extern "C" {
[[noreturn]] void zor_Error(const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
}
