#pragma once
// The cross binutils as the oracle for AArch64 encodings: assemble a source text into its
// instruction words, or disassemble words into objdump's text.
#include <stdint.h>

#include <string>
#include <vector>

// Words of the .text section of the assembled source; empty (and a message in *error)
// when the assembler fails.
std::vector<uint32_t> zt_Assemble(const std::string& source, std::string* error);
// One line of objdump's text per word ("mnemonic operands", single spaces, no comment).
std::vector<std::string> zt_Disassemble(const std::vector<uint32_t>& words);
