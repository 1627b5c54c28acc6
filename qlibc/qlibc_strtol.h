#pragma once
// String-to-integer parsers. Overflow gives the type's limit and errno ERANGE; a string
// without digits gives 0 with *end at the string's start.
#include <stdint.h>

extern "C" {

int64_t qlibc_strtol(const char* text, char** end, int base);
uint64_t qlibc_strtoul(const char* text, char** end, int base);

}  // extern "C"
