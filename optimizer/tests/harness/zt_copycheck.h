// What the runtime needs of code it copies before running it, checked on a compiled region
// image: a completion sequence is copied alone into the thread's completion page and
// called there, and an interrupted stretch of main code (from the async point before the
// stop to the one after it) is copied into the scratch page and run up to that point. Both
// copies move the code, so neither may hold a PC-relative word.
#pragma once

#include <string>

#include "mapper/rgnacq_image.h"

// True when the word's meaning depends on where it lies: B, BL, B.cond, CBZ/CBNZ, TBZ/TBNZ,
// ADR/ADRP, a load from a literal, or a word not yet patched (zero or the placeholder).
bool zt_IsPcRelativeWord(uint32_t word);

// A B, B.cond, CBZ/CBNZ or TBZ/TBNZ word at offset `at`: its target offset. False for
// every other word (BL included: the return address it makes would be the copy's).
bool zt_BranchTarget(uint32_t word, uint32_t at, int64_t* target);

// Empty when every CompCode entry and every stretch between async points can be copied;
// otherwise what breaks, at which offsets (ZT_COPYCHECK_DUMP=1 adds the entries and the main
// code words).
std::string zt_CheckCopiedCode(const rgnacq_CompiledRegion* image);
