#pragma once
// Guest memory access: loads and stores of every size, address folding, ordered
// accesses and atomics.
// Each routine returns the opers it consumed.
//
// Guest addresses are host addresses: every guest access is one AArch64 access, preceded by
// a fault site (a CompCode entry whose main offset is the access itself), so that the trap
// side maps a host fault at that instruction back to the guest instruction. The mapper also
// writes the main offset of the access into the reserved word of the oper it implements.
#include <stdint.h>

#include "ir/qir.h"

struct qbarm_MapperState;

uint32_t qbarm_MapQirLoad(const qir_Oper* oper, uint32_t bytes, bool cc, qbarm_MapperState* s);
uint32_t qbarm_MapQirStore(const qir_Oper* oper, uint32_t bytes, bool cc, qbarm_MapperState* s);
uint32_t qbarm_MapQirStoreZ(const qir_Oper* oper, uint32_t bytes, qbarm_MapperState* s);
uint32_t qbarm_MapQirStoreDb(const qir_Oper* oper, uint32_t bytes, qbarm_MapperState* s);
uint32_t qbarm_MapQirLoadIa(const qir_Oper* oper, uint32_t bytes, qbarm_MapperState* s);
uint32_t qbarm_MapQirLea(const qir_Oper* oper, bool is64, qbarm_MapperState* s);
uint32_t qbarm_MapQirAtomic(const qir_Oper* oper, uint32_t bytes, bool wantsNew, qbarm_MapperState* s);

// The plain address computation of a lea oper (no folding) into the register of `result`.
void qbarm_EmitLea(const qir_Oper* oper, bool is64, qir_Arg result, qbarm_MapperState* s);
// Xd = SP + offset: an address inside the guest-state and thread area.
void qbarm_EmitThreadAreaAddress(uint64_t offset, uint32_t rd, qbarm_MapperState* s);

// A fault site for the guest access emitted next: a CompCode entry (without the async mark)
// at the current main offset, tied to the guest instruction at guestAddr. Every lowering that
// emits a guest access calls it immediately before the access instruction.
void qbarm_EmitFaultSite(qbarm_MapperState* s, uint64_t guestAddr);

// The inline atomics are the large-system (LSE) instructions, which fault on an address that
// is not naturally aligned where x86 allows it. The trap side recognises such a fault by the
// instruction word at the faulting pc: its CompCode entry is the fault site made right before
// it, and the word is one of CASAL, SWPAL, LDADDAL, LDCLRAL, LDEORAL, LDSETAL (any size).
constexpr bool qbarm_IsInlineAtomicWord(uint32_t word) {
  // LD<op>AL / SWPAL: size 111 0 00 1 1 1 Rs o3 opc 00 Rn Rt, with A = R = 1.
  const bool ldOp = (word & 0x3FE08C00u) == 0x38E00000u && ((word >> 12) & 7) <= 3;
  const bool swp = (word & 0x3FE0FC00u) == 0x38E08000u;
  // CASAL: size 001000 1 1 1 Rs 1 11111 Rn Rt.
  const bool cas = (word & 0x3FE0FC00u) == 0x08E0FC00u;
  return ldOp || swp || cas;
}

// An add of step to a guest register's home Xn right after a plain integer load or store at
// [Xn], with only plain integer opers on other registers between them (no flags defined, no
// comp-code entry made): the access takes the add as its post-index, so the add emits
// nothing. The access faults as before, writing back nothing, and nothing between the two
// can see Xn. True when done.
bool qbarm_FoldAddIntoIntAccess(const qir_Oper* oper, uint32_t n, uint32_t d, int64_t step,
                                qbarm_MapperState* s);
