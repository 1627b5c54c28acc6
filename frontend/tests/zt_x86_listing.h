#pragma once
// Translation cases for the handler tests: x86 instructions that the host assembler encoded
// (see zt_gen_x86_cases.py), decoded, run through the trace driver as one block with the
// case's block flags and mode, and printed as a QIR listing.
#include <stdint.h>

#include <string>
#include <vector>

#include "frontend/qfx86_frontend.h"
#include "frontend/tests/zt_qir_eval.h"
#include "tests/support/zt_golden.h"

struct zt_X86Case {
  const char* text;  // the case line as written
  int mode;          // 64, 32, 16
  int flat;
  int blockCount;  // 1-4; each block starts where the previous one ended
  uint32_t blockFlags[4];
  uint64_t addr;
  uint32_t codeBase;
  int hasRipValue;
  uint64_t ripValue;
  int thread;  // 1: trap flag copy set, 2: interpret-next set
};

// The cases of one file with their encoded bytes.
using zt_X86Blocks = std::vector<std::vector<uint8_t>>;

struct zt_X86CaseSet {
  std::vector<zt_X86Case> cases_;
  std::vector<zt_X86Blocks> bytes_;
  std::string error_;  // why the bytes could not be read; empty when they were
};

// Reads the bytes of `count` cases from the section images the build extracted.
zt_X86CaseSet zt_LoadX86Cases(const zt_X86Case* cases, size_t count, const char* codeFile,
                              const char* tableFile);

// The decoded instructions of one block (stops at the first undecodable one).
std::vector<qfx86_DecodedInsn> zt_DecodeX86Block(const zt_X86Case& c, const std::vector<uint8_t>& bytes);

// Translates the case with the trace driver into `block` (flat mode, thread state and block
// flags as the case says) and returns the `end` oper.
qir_Oper* zt_TranslateX86Case(const zt_X86Case& c, const zt_X86Blocks& blocks, qir_Block* block);

// The case line, each instruction as the x86 printer shows it, and the QIR listing.
std::string zt_X86CaseListing(const zt_X86Case& c, const zt_X86Blocks& blocks);


// A block large enough for any case, reset.
qir_Block* zt_NewX86Block();

// The listings of every case of a family, in order; `error` gets what went wrong reading
// the assembled cases.
std::string zt_FamilyListing(const zt_X86Case* cases, size_t count, const char* codeFile,
                             const char* tableFile, std::string* error);

// The form id of a form name, or QFX86_FORM_COUNT when there is none.
uint32_t zt_FormByName(const char* name);
// The names among `names` that are unknown forms or still have the default handler after
// the handler table is filled.
std::vector<std::string> zt_FormsWithoutHandler(const char* const* names, size_t count);

// Translates the case whose line is `text` into `block`; false when there is none.
bool zt_TranslateCaseByText(const zt_X86Case* cases, size_t count, const char* codeFile,
                            const char* tableFile, const char* text, qir_Block* block);

// A machine that runs a translation as the CPU would see it: the sixteen registers, EFLAGS
// with IF and bit 1 added as a user process has them (DF also as eflags.d), the memory
// windows, and the runtime routines modelled.
zt_Machine zt_X86Machine(const uint64_t (&regs)[16], uint64_t rflags, std::vector<zt_Window> windows);

// Runs the block to its exit; false with m.error set when it stops anywhere else.
bool zt_RunToExit(const qir_Block* b, zt_Machine& m);
