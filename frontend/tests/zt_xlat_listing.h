#pragma once
// One x86 instruction through either build of the translating front end, as a QIR listing
// (one line per oper, as the dumps print them). zt_xlat_listing.cpp is compiled once for
// each build; a test links both to compare them.
#include <stdint.h>

#include <string>

// Decodes `bytes` as 64-bit code at `addr` and translates the instruction alone with the
// runtime's build (zorrun's handler table); an empty string when the bytes do not decode.
std::string zt_XlatListingRuntime(const uint8_t* bytes, uint32_t length, uint64_t addr);
// The same with zoropt's build (its handler table, no thread block behind it).
std::string zt_XlatListingZoropt(const uint8_t* bytes, uint32_t length, uint64_t addr);
