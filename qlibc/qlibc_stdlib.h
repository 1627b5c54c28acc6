#pragma once
// Standard routines: environment lookup, the pseudo-random generator, the string-to-integer
// parsers and the array sort.
#include <stddef.h>
#include <stdint.h>

extern "C" {

// The value of NAME in the environment the process started with, or null.
char* qlibc_getenv(const char* name);

// A value in 0..2^31 - 1. The first call seeds from /dev/urandom and returns the seed.
int qlibc_random();
extern uint8_t gQlibcRandomSeeded;
extern uint64_t gQlibcRandomState;

// Overflow saturates at the type's limit with errno ERANGE; a text without digits gives 0
// with *end at the text's start. Bases are not range-checked.
long qlibc_strtol(const char* text, char** end, int base);
unsigned long qlibc_strtoul(const char* text, char** end, int base);
long long qlibc_strtoll(const char* text, char** end, int base);
unsigned long long qlibc_strtoull(const char* text, char** end, int base);
int qlibc_atoi(const char* text);
long qlibc_atol(const char* text);

}  // extern "C"

// An element of the 16-byte sort: ordered by key, the value moving with it.
struct qlibc_SortPair {
  uint64_t key;
  uint64_t value;
};
static_assert(sizeof(qlibc_SortPair) == 16);

// Sorts count elements of kElemSize bytes in place, ascending by their first 8 bytes as an
// unsigned 64-bit number; not stable. The array need not be aligned. Only 8-byte elements
// (plain keys) and 16-byte elements (qlibc_SortPair) are instantiated.
template <size_t kElemSize>
void qlibc_qsort(void* array, size_t count);
extern template void qlibc_qsort<8>(void* array, size_t count);
extern template void qlibc_qsort<16>(void* array, size_t count);
