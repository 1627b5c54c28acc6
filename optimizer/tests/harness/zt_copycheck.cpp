#include "optimizer/tests/harness/zt_copycheck.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "mapper/qbarm_state.h"

namespace {

constexpr uint32_t kRet = 0xD65F03C0u;  // RET X30: back to the runtime that called the copy
constexpr uint32_t kPageBytes = 0x1000;
constexpr uint32_t kJumpTemplateBytes = 16;
constexpr uint32_t kPlaceholder = 0xE7F00FFFu;

uint32_t WordAt(const uint8_t* p) {
  uint32_t w;
  memcpy(&w, p, 4);
  return w;
}

bool IsRegisterBranch(uint32_t w) { return (w & 0xFE1FFC1Fu) == 0xD61F0000u; }  // BR, BLR, RET

std::string Say(const char* format, uint32_t a, uint32_t b, uint32_t c = 0) {
  char line[160];
  snprintf(line, sizeof line, format, a, b, c);
  return std::string(line) + "\n";
}

}  // namespace

bool zt_IsPcRelativeWord(uint32_t w) {
  return (w & 0x7C000000u) == 0x14000000u ||  // B, BL
         (w & 0xFF000010u) == 0x54000000u ||  // B.cond
         (w & 0x7E000000u) == 0x34000000u ||  // CBZ, CBNZ
         (w & 0x7E000000u) == 0x36000000u ||  // TBZ, TBNZ
         (w & 0x1F000000u) == 0x10000000u ||  // ADR, ADRP
         (w & 0x3B000000u) == 0x18000000u ||  // LDR (literal), LDRSW, PRFM
         w == 0 || w == kPlaceholder;
}

bool zt_BranchTarget(uint32_t w, uint32_t at, int64_t* target) {
  int64_t words;
  if ((w & 0xFC000000u) == 0x14000000u) words = int32_t(w << 6) >> 6;                       // B
  else if ((w & 0xFF000010u) == 0x54000000u || (w & 0x7E000000u) == 0x34000000u)
    words = int32_t((w >> 5) << 13) >> 13;                                                    // B.cond, CBZ
  else if ((w & 0x7E000000u) == 0x36000000u) words = int32_t(((w >> 5) & 0x3FFF) << 18) >> 18;  // TBZ
  else return false;
  *target = int64_t(at) + 4 * words;
  return true;
}

std::string zt_CheckCopiedCode(const rgnacq_CompiledRegion* im) {
  std::string out;
  const uint8_t* base = reinterpret_cast<const uint8_t*>(im);
  const uint8_t* main = base + im->mainOffset_;
  const uint8_t* comp = base + im->compOffset_;
  const auto* entries = reinterpret_cast<const qbarm_CompCodeEntry*>(base + im->compCodeOffset_);
  uint32_t from = 0;  // the start of the stretch an interrupt copies
  bool anyAsync = false;
  // The 8 bytes a literal load of the main code reads are data that no thread runs.
  std::vector<bool> data(im->mainLength_ / 4 + 2, false);
  for (uint32_t k = 0; k + 4 <= im->mainLength_; k += 4) {
    const uint32_t w = WordAt(main + k);
    if ((w & 0xFF000000u) != 0x58000000u) continue;  // LDR Xt, literal
    const int64_t at = int64_t(k) + 4 * int64_t(int32_t(w << 8) >> 13);
    if (at >= 0 && at + 8 <= int64_t(im->mainLength_)) data[at / 4] = data[at / 4 + 1] = true;
  }
  auto isData = [&data](uint32_t k) { return data[k / 4]; };
  for (uint32_t i = 0; i < im->compCodeCount_; ++i) {
    const qbarm_CompCodeEntry& e = entries[i];
    const uint32_t off = e.compOffset_ & ~kQbarmCompCodeAsyncMark, len = e.length_;
    // The completion sequence: inside the completion code, no longer than its page,
    // position-independent, and ending in the return to the runtime that called it.
    if (len < 4 || len % 4 || uint64_t(off) + len > im->compLength_ || len > kPageBytes) {
      out += Say("entry %u: completion [0x%x, +0x%x) outside the completion code or its page", i, off, len);
      continue;
    }
    for (uint32_t k = 0; k + 4 < len; k += 4) {
      const uint32_t w = WordAt(comp + off + k);
      int64_t target;
      if (zt_BranchTarget(w, off + k, &target) && target > int64_t(off + k) && target < int64_t(off + len))
        continue;  // a skip forward inside the sequence moves with it
      if (zt_IsPcRelativeWord(w))
        out += Say("entry %u: completion word 0x%08x at +0x%x is PC-relative", i, w, off + k);
      else if (IsRegisterBranch(w))
        out += Say("entry %u: completion word 0x%08x at +0x%x leaves before its end", i, w, off + k);
    }
    if (WordAt(comp + off + len - 4) != kRet)
      out += Say("entry %u: completion [0x%x, +0x%x) does not end in RET: runs on past its copy", i, off, len);
    if (!(e.compOffset_ & kQbarmCompCodeAsyncMark)) continue;
    // The stretch behind the previous async point up to this one, as an interrupt copies
    // it: the previous point's own word is never run from the copy (a stop there completes
    // at once), but the region's first word is.
    const uint32_t point = e.mainOffset_;
    if (point < from) {
      out += Say("entry %u: async point 0x%x before the previous one 0x%x", i, point, from);
      continue;
    }
    if (point - from + kJumpTemplateBytes > kPageBytes)
      out += Say("entry %u: stretch [0x%x, 0x%x) does not fit the scratch page", i, from, point);
    for (uint32_t k = anyAsync ? from + 4 : from; k < point; k += 4) {
      const uint32_t w = WordAt(main + k);
      if (!zt_IsPcRelativeWord(w) || isData(k)) continue;
      // A branch that stays inside the copy (a loop's back edge, a skip up to the point)
      // still lands right; any other target, and an address taken (ADR), is the copy's.
      int64_t target;
      if (zt_BranchTarget(w, k, &target) && target >= int64_t(from) && target <= int64_t(point)) continue;
      out += Say("main word 0x%08x at 0x%x, between async points 0x%x and the next, breaks when copied", w, k,
                 from);
    }
    from = point;
    anyAsync = true;
  }
  if (!out.empty() && getenv("ZT_COPYCHECK_DUMP")) {
    for (uint32_t i = 0; i < im->compCodeCount_; ++i)
      out += Say("  entry %u: main 0x%x comp 0x%x", i, entries[i].mainOffset_, entries[i].compOffset_) +
             Say("    length %u", entries[i].length_, 0);
    for (uint32_t k = 0; k < im->mainLength_; k += 4) out += Say("  main %x: %08x", k, WordAt(main + k));
  }
  // A stop behind the last async point finds no completion to run. Only data may lie there
  // (the jump tables): behind a last async point that never runs on (B, BR, RET), with no
  // branch of the main code into it.
  bool dataTail = anyAsync && from + 4 < im->mainLength_;
  if (dataTail) {
    const uint32_t last = WordAt(main + from);
    dataTail = (last & 0xFC000000u) == 0x14000000u || (last & 0xFFFFFC1Fu) == 0xD61F0000u ||
               (last & 0xFFFFFC1Fu) == 0xD65F0000u;
    for (uint32_t k = 0; k <= from && dataTail; k += 4) {
      int64_t target;
      if (zt_BranchTarget(WordAt(main + k), k, &target) && target > int64_t(from)) dataTail = false;
    }
  }
  if (im->mainLength_ > 0 && (!anyAsync || from + 4 < im->mainLength_) && !dataTail)
    out += Say("main code [0x%x, 0x%x) lies behind the last async point", anyAsync ? from + 4 : 0,
               im->mainLength_);
  return out;
}
