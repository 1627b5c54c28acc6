#pragma once
// The translating half of the front end is compiled twice: for zorrun, and for zoropt
// (QFX86_FOR_ZOROPT). zoropt's copy compiles a region ahead of any thread, so it makes the
// choices that depend on the running thread and host once and for all (no inline atomics:
// every locked read-modify-write goes through the runtime's routines). Its symbols live in
// an inline namespace, so one program can hold both copies (tests compare them) and a
// library of zoropt's can never pick up the runtime's copy by accident.
#if defined(QFX86_FOR_ZOROPT)
#define QFX86_BUILD_BEGIN inline namespace qfx86_zoropt {
#define QFX86_BUILD_END }
#else
#define QFX86_BUILD_BEGIN
#define QFX86_BUILD_END
#endif
