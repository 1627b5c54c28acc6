#pragma once
// Unit tests of code that finds its per-thread block from the stack pointer run on a
// 512 KB-aligned block of their own.
#include <stdint.h>

// Maps a fresh block (read-write, zero-filled) and returns its base.
uintptr_t zt_MapBlock();
// Calls fn(arg) with the stack pointer at block + 0x75000 - 16.
void zt_RunOnBlock(uintptr_t block, void (*fn)(void*), void* arg);
