#pragma once
// Process exit with the registered at-exit functions run last-registered first.

extern "C" {
// Registers fn(arg) to run at exit; -1 when the table is full.
int qlibc_RegisterExitHandler(void (*fn)(void*), void* arg);
[[noreturn]] void qlibc_exit(int status);
}
