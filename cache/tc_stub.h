#pragma once
// The code cache as far as start-up stubs need it: an executable area with a free pointer
// into which finished stubs are copied.
#include <stddef.h>
#include <stdint.h>

// Hands the cache its memory (readable, writable and executable).
void tc_AttachCodeArea(void* base, size_t size);

// Copies a finished stub to the free pointer, makes it visible to instruction fetch and
// returns its address; 0 when the area is missing or too full to take it.
uint64_t tc_InstallCodeStub(const void* code, uint32_t length);

// Where the next stub would go: translations start on the page after it.
uint8_t* tc_StubFreePointer();
