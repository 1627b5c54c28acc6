#include "mapper/qbarm_itrace.h"

#include "msem/msem_context_offsets.h"

uintptr_t gQbarmTraceFlushStub;

namespace {

constexpr uint32_t kSp = 31, kX0 = 0, kX1 = 1, kX30 = 30;
// The most one instruction's records take; matches the decoder's reserve.
constexpr uint32_t kRecordReserve = 20;

// STR Xt, [Xn, #imm] and LDR Xt, [Xn, #imm]: unsigned offset scaled by 8.
constexpr uint32_t StrX(uint32_t rt, uint32_t rn, uint32_t imm) { return 0xF9000000u | (imm / 8) << 10 | rn << 5 | rt; }
constexpr uint32_t LdrX(uint32_t rt, uint32_t rn, uint32_t imm) { return 0xF9400000u | (imm / 8) << 10 | rn << 5 | rt; }
// STRB Wt, [Xn, #imm].
constexpr uint32_t StrbW(uint32_t rt, uint32_t rn, uint32_t imm) { return 0x39000000u | imm << 10 | rn << 5 | rt; }
// STUR Xt, [Xn, #simm9].
constexpr uint32_t SturX(uint32_t rt, uint32_t rn, int32_t imm) { return 0xF8000000u | (uint32_t(imm) & 0x1FF) << 12 | rn << 5 | rt; }
// SUB Xd, Xn, Xm; SUB Xd, Xn, #imm12; ADD Xd, Xn, #imm12 (no flags).
constexpr uint32_t SubX(uint32_t rd, uint32_t rn, uint32_t rm) { return 0xCB000000u | rm << 16 | rn << 5 | rd; }
constexpr uint32_t SubXImm(uint32_t rd, uint32_t rn, uint32_t imm) { return 0xD1000000u | imm << 10 | rn << 5 | rd; }
constexpr uint32_t AddXImm(uint32_t rd, uint32_t rn, uint32_t imm) { return 0x91000000u | imm << 10 | rn << 5 | rd; }
// TBZ Xt, #63, +words.
constexpr uint32_t TbzBit63(uint32_t rt, uint32_t words) { return 0xB6F80000u | (words & 0x3FFF) << 5 | rt; }
// MOVZ/MOVK Xd, #imm16, LSL #16*hw.
constexpr uint32_t Movz(uint32_t rd, uint32_t imm, uint32_t hw) { return 0xD2800000u | hw << 21 | (imm & 0xFFFF) << 5 | rd; }
constexpr uint32_t Movk(uint32_t rd, uint32_t imm, uint32_t hw) { return 0xF2800000u | hw << 21 | (imm & 0xFFFF) << 5 | rd; }
constexpr uint32_t Blr(uint32_t rn) { return 0xD63F0000u | rn << 5; }

static_assert(StrX(0, 31, 0x570) == 0xF902BBE0u);
static_assert(TbzBit63(1, 7) == 0xB6F800E1u);

// Rd = value, with MOVZ and the MOVKs its non-zero halfwords need.
void MovImm(qbarm_Handle h, uint32_t rd, uint64_t value) {
  qbarm_EmitWord(h, Movz(rd, uint32_t(value), 0));
  for (uint32_t hw = 1; hw < 4; ++hw)
    if (uint32_t(value >> (16 * hw)) & 0xFFFF) qbarm_EmitWord(h, Movk(rd, uint32_t(value >> (16 * hw)), hw));
}

// Exactly four words, so that the branch over the slow path has a fixed length.
void MovImm4(qbarm_Handle h, uint32_t rd, uint64_t value) {
  qbarm_EmitWord(h, Movz(rd, uint32_t(value), 0));
  for (uint32_t hw = 1; hw < 4; ++hw) qbarm_EmitWord(h, Movk(rd, uint32_t(value >> (16 * hw)), hw));
}

}  // namespace

void qbarm_EmitTraceRecord(qbarm_Handle h, uint64_t addr) {
  qbarm_EmitWord(h, StrX(kX0, kSp, kQbarmTraceSaveX0));
  qbarm_EmitWord(h, StrX(kX1, kSp, kQbarmTraceSaveX1));
  qbarm_EmitWord(h, LdrX(kX0, kSp, MSEM_CTX_ITRACE_CUR));
  qbarm_EmitWord(h, LdrX(kX1, kSp, MSEM_CTX_ITRACE_END));
  qbarm_EmitWord(h, SubX(kX1, kX1, kX0));
  qbarm_EmitWord(h, SubXImm(kX1, kX1, kRecordReserve));
  // Room left: over the flush (str, four moves, blr, ldr).
  qbarm_EmitWord(h, TbzBit63(kX1, 8));
  qbarm_EmitWord(h, StrX(kX30, kSp, kQbarmTraceSaveX30));
  MovImm4(h, kX1, gQbarmTraceFlushStub);
  qbarm_EmitWord(h, Blr(kX1));
  qbarm_EmitWord(h, LdrX(kX30, kSp, kQbarmTraceSaveX30));
  // x0 = the write position.
  if (addr >> 32 == 0) {
    // Tag 1 and the u32 address in one 8-byte store; the next record overwrites the rest.
    MovImm(h, kX1, addr << 8 | 1);
    qbarm_EmitWord(h, SturX(kX1, kX0, 0));
    qbarm_EmitWord(h, AddXImm(kX0, kX0, 5));
  } else {
    qbarm_EmitWord(h, Movz(kX1, 2, 0));
    qbarm_EmitWord(h, StrbW(kX1, kX0, 0));
    MovImm(h, kX1, addr);
    qbarm_EmitWord(h, SturX(kX1, kX0, 1));
    qbarm_EmitWord(h, AddXImm(kX0, kX0, 9));
  }
  qbarm_EmitWord(h, StrX(kX0, kSp, MSEM_CTX_ITRACE_CUR));
  qbarm_EmitWord(h, LdrX(kX0, kSp, kQbarmTraceSaveX0));
  qbarm_EmitWord(h, LdrX(kX1, kSp, kQbarmTraceSaveX1));
}
