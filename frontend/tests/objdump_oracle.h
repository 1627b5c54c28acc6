#pragma once
// The host's objdump as the oracle for the x86 decoder: disassembles a byte blob in 64-,
// 32- or 16-bit mode and returns one record per instruction.

#include <stdint.h>

#include <string>
#include <vector>

namespace zt {

struct ObjdumpInsn {
  uint64_t offset;
  uint32_t length;
  bool bad;              // objdump could not decode it
  std::string mnemonic;  // first word after the prefixes objdump prints as words
  std::string operands;  // the rest, without a trailing "# ..." comment
};

// mode: 64, 32 or 16.
std::vector<ObjdumpInsn> RunObjdump(const std::vector<uint8_t>& blob, int mode);

// The bytes of an ELF file's .text section into `text` (empty when it has none); its address.
uint64_t ElfText(const std::string& path, std::vector<uint8_t>* text);

// Disassembles the .text section of an ELF file with `objdump -d`; the section's bytes are
// returned in `text`, offsets are relative to the section start.
std::vector<ObjdumpInsn> RunObjdumpOnElfText(const std::string& path, std::vector<uint8_t>* text);

// Register names that occur in an operand text, lower case, in order (segment names that
// prefix a memory operand are left out).
std::vector<std::string> RegisterNames(const std::string& operands);

}  // namespace zt
