#pragma once
// The vector-register cache: guest XMMn lives in V(16+n) while translated code runs, V0-V15
// are allocatable. A scalar SSE result may stay as element 0 of an allocatable register,
// remembered in a lane slot, until something needs the whole guest register; the insert
// into the home register is emitted then (write-back), or never when a later scalar write
// covers the same lanes (discard).
//
// The allocator never hands out an invalid register: when no vector register is free and
// none can be spilled the process stops with a message naming the masks.
#include <stdint.h>

#include "defs/msem_context_offsets.h"
#include "ir/qir.h"
#include "mapper/qbarm_regcache.h"

struct qbarm_MapperState;

inline constexpr uint32_t kQbarmAllocatableVectorMask = 0xFFFFu;  // V0-V15
inline constexpr uint32_t kQbarmXmmHomeBase = 16;                 // XMMk in V(16+k)

// Offset from SP of guest XMMk.
constexpr uint32_t qbarm_GuestXmmOffset(uint32_t k) { return MSEM_CTX_XMM + 16 * k; }
static_assert(qbarm_GuestXmmOffset(0) == 0x310);

// ORR V(16+k).16B, Vr.16B, Vr.16B: write-back of a 16-byte slot.
constexpr uint32_t qbarm_XmmWriteBackWord(uint32_t r, uint32_t k) {
  return 0x4EA01C00u | (r & 31) << 16 | (r & 31) << 5 | ((kQbarmXmmHomeBase + k) & 31);
}
// INS V(16+k).S[j] or .D[j/2], Vr element 0: write-back of a 4- or 8-byte slot at lane j.
constexpr uint32_t qbarm_XmmInsertWord(uint32_t r, uint32_t k, uint32_t lane, uint32_t bytes) {
  const uint32_t log2s = bytes == 8 ? 3 : 2;
  const uint32_t index = bytes == 8 ? lane / 2 : lane;
  const uint32_t imm5 = (1u << log2s) | (index << (log2s + 1));
  return 0x6E000400u | (imm5 & 31) << 16 | (r & 31) << 5 | ((kQbarmXmmHomeBase + k) & 31);
}
// STR / LDR Q(16+k), [SP, #(0x310 + 16k)].
constexpr uint32_t qbarm_XmmStoreWord(uint32_t k) {
  return 0x3D800000u | (qbarm_GuestXmmOffset(k) / 16) << 10 | 0x3E0u | ((kQbarmXmmHomeBase + k) & 31);
}
constexpr uint32_t qbarm_XmmLoadWord(uint32_t k) {
  return 0x3DC00000u | (qbarm_GuestXmmOffset(k) / 16) << 10 | 0x3E0u | ((kQbarmXmmHomeBase + k) & 31);
}
// STP/LDP of guest registers k and k + 1 (k even), whose slots are neighbours.
constexpr uint32_t qbarm_XmmPairWord(bool load, uint32_t k) {
  return (load ? 0xAD400000u : 0xAD000000u) | (qbarm_GuestXmmOffset(k) / 16) << 15 |
         ((kQbarmXmmHomeBase + k + 1) & 31) << 10 | 0x3E0u | ((kQbarmXmmHomeBase + k) & 31);
}
static_assert(kQbarmGuestXmmCount % 2 == 0 && qbarm_GuestXmmOffset(1) == qbarm_GuestXmmOffset(0) + 16 &&
                  qbarm_GuestXmmOffset(kQbarmGuestXmmCount - 2) / 16 <= 63,
              "the guest vector slots pair up within the scaled 7-bit immediate");

// Lowest free vector register, after a spill when none is free; it becomes a temporary.
uint32_t qbarm_AllocVectorTemp(qbarm_VectorMasks* v);
// Frees one lane-holding register (writing back its dirty slots); returns the lowest free
// register afterwards, or kQbarmNoVectorReg.
uint32_t qbarm_SpillVectorReg(qbarm_VectorMasks* v);
// Register holding the oper's first operand (a V or a SimdG); -1 for any other kind.
int32_t qbarm_GetVectorOperandReg(const qir_Oper* oper, qbarm_MapperState* s);
// Prepares lane 0 of XMMk for a scalar write of `bytes` bytes.
void qbarm_DiscardXmmLanes(qbarm_VectorMasks* v, uint32_t k, uint32_t bytes);
// Whether a lane slot holds all 16 bytes of guest register k: its register is then the
// register's whole value, which any reader may take.
bool qbarm_HasWholeXmmSlot(const qbarm_VectorMasks* v, uint32_t k);
// Writes back and empties the four slots of XMMk.
void qbarm_FlushXmmSlots(qbarm_VectorMasks* v, uint32_t k);
// The same for every slot.
void qbarm_FlushVectorSlots(qbarm_VectorMasks* v);
// V16-V31 to and from the guest state's XMM area (around a macrocall that asks for it).
void qbarm_StoreGuestXmm(qbarm_VectorMasks* v);
void qbarm_ReloadGuestXmm(qbarm_VectorMasks* v);
// With format bits 0-2 = log2 vector bytes and 3-5 = log2 element bytes, n lanes: true when
// bit 0 of each of the first n 4-bit lane fields of `laneFields` is clear.
bool qbarm_IsLaneGroupClear(uint32_t format, uint32_t laneFields);
// fputarg32 / fputarg64: the low 4 or 8 bytes of the operand's vector register to the
// floating-point argument slot the oper names. Returns the opers consumed (1).
uint32_t qbarm_MapFputarg(const qir_Oper* oper, bool is64, qbarm_MapperState* s);

// The widening three-different row on the low halves and on the high halves of Rn and Rm,
// then UZP1 (high = 0) or UZP2 (high = 1) of the two into Rd; the two intermediate
// registers are the lowest free vector registers, taken as temporaries of the instruction.
void qbarm_EmitSimdWidenUnzip(qbarm_MapperState* s, uint32_t elementBytes, uint32_t row,
                              uint32_t high, uint32_t unzipElementBytes, uint32_t rn,
                              uint32_t rm, uint32_t rd);

// Records a scalar result of `bytes` bytes held as element 0 of Vr as lane 0 of XMMk
// (dirty: the home register lacks it). The caller has discarded the lanes it covers.
void qbarm_SetXmmLaneSlot(qbarm_VectorMasks* v, uint32_t k, uint32_t r, uint32_t bytes);
// End of an instruction for the vector cache: temporaries and deferred frees return to free.
void qbarm_ReleaseVectorTemps(qbarm_VectorMasks* v);
