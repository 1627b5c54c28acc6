#include "trap/trap_insn.h"

#include "qlog/qlog.h"

namespace {

bool Is(uint32_t w, uint32_t mask, uint32_t value) { return (w & mask) == value; }
int64_t SignExtend(uint64_t v, int bits) {
  return int64_t(v << (64 - bits)) >> (64 - bits);
}

// Exclusive and ordered forms: bits 29-24 = 001000.
bool IsExclusive(uint32_t w) { return Is(w, 0x3F000000, 0x08000000); }
bool IsCas(uint32_t w) { return IsExclusive(w) && (w & (1u << 23)) && (w & (1u << 21)); }
bool IsAtomic(uint32_t w) { return Is(w, 0x3F200C00, 0x38200000); }
bool IsSimdSingle(uint32_t w) { return Is(w, 0xBF000000, 0x0D000000); }
bool IsSimdMultiple(uint32_t w) { return Is(w, 0xBE000000, 0x0C000000); }
bool IsPair(uint32_t w) { return Is(w, 0x3A000000, 0x28000000); }
bool IsRegOffset(uint32_t w) { return Is(w, 0x3B200C00, 0x38200800); }
bool IsUnscaledPrePost(uint32_t w) { return Is(w, 0x3B200000, 0x38000000); }
bool IsUnsignedOffset(uint32_t w) { return Is(w, 0x3B000000, 0x39000000); }

}  // namespace

uint32_t trap_StoreSizeOfWord(uint32_t w) {
  const uint32_t size = w >> 30;
  if (IsCas(w)) return 1u << size;
  if (IsExclusive(w)) {
    if (w & (1u << 22)) return 0;
    const bool pair = (w & (1u << 21)) != 0;
    // The pair forms exist at sizes 2 and 3 only; their register size is the element size.
    return (1u << size) * (pair ? 2 : 1);
  }
  if (IsAtomic(w)) return 1u << size;
  if (IsSimdSingle(w)) {
    if (w & (1u << 22)) return 0;
    const uint32_t n = (((w >> 13) & 1) << 1 | ((w >> 21) & 1)) + 1;
    switch ((w >> 14) & 3) {
      case 0: return n;
      case 1: return 2 * n;
      case 2: return (w & (1u << 10)) ? 8 * n : 4 * n;
      default: return 0;
    }
  }
  if (IsSimdMultiple(w)) {
    if (w & (1u << 22)) return 0;
    // Registers by opcode (bits 15-12): ST4/ST1x4 4, ST3/ST1x3 3, ST2/ST1x2 2, ST1 1.
    static constexpr uint8_t kRegs[16] = {4, 0, 4, 0, 3, 0, 3, 1, 2, 0, 2, 0, 0, 0, 0, 0};
    return kRegs[(w >> 12) & 15] * ((w & (1u << 30)) ? 16u : 8u);
  }
  if (IsPair(w)) {
    if (w & (1u << 22)) return 0;
    // A SIMD pair stores 4, 8 or 16 bytes per register by opc.
    if (w & (1u << 26)) return 2u * (4u << (w >> 30));
    return (w & (1u << 31)) ? 16 : 8;
  }
  if (IsRegOffset(w) || IsUnscaledPrePost(w) || IsUnsignedOffset(w)) {
    const uint32_t opc = (w >> 22) & 3;
    const bool v = (w & (1u << 26)) != 0;
    if (v && size == 0 && opc == 2) return 16;
    return opc == 0 ? 1u << size : 0;
  }
  zor_Error("trap_armv8", __LINE__, "%s: Unknown oper class, oper 0x%x\n",
            "trap_GetFaultStoreSize", w);
}

uint32_t trap_LoadSizeOfWord(uint32_t w) {
  const uint32_t size = w >> 30;
  if (IsCas(w) || IsAtomic(w)) return 1u << size;
  if (IsExclusive(w)) {
    if (!(w & (1u << 22))) return 0;
    return (1u << size) * ((w & (1u << 21)) ? 2 : 1);
  }
  if (IsSimdSingle(w)) {
    if (!(w & (1u << 22))) return 0;
    const uint32_t n = (((w >> 13) & 1) << 1 | ((w >> 21) & 1)) + 1;
    switch ((w >> 14) & 3) {
      case 0: return n;
      case 1: return 2 * n;
      case 2: return (w & (1u << 10)) ? 8 * n : 4 * n;
      default: return (1u << ((w >> 10) & 3)) * n;  // LD1R-LD4R: one element per register
    }
  }
  if (IsSimdMultiple(w)) {
    if (!(w & (1u << 22))) return 0;
    static constexpr uint8_t kRegs[16] = {4, 0, 4, 0, 3, 0, 3, 1, 2, 0, 2, 0, 0, 0, 0, 0};
    return kRegs[(w >> 12) & 15] * ((w & (1u << 30)) ? 16u : 8u);
  }
  if (IsPair(w)) {
    if (!(w & (1u << 22))) return 0;
    if (w & (1u << 26)) return 2u * (4u << (w >> 30));
    return (w & (1u << 31)) ? 16 : 8;  // LDPSW reads two words
  }
  if (IsRegOffset(w) || IsUnscaledPrePost(w) || IsUnsignedOffset(w)) {
    const uint32_t opc = (w >> 22) & 3;
    if (w & (1u << 26)) {
      if (size == 0 && opc == 3) return 16;
      return opc == 1 ? 1u << size : 0;
    }
    if (opc == 0 || (size == 3 && opc == 2)) return 0;  // stores, PRFM
    if (size == 2 && opc == 3) return 0;               // unallocated
    return 1u << size;
  }
  return 0;
}

uint32_t trap_GetFaultStoreSize(uintptr_t insnAddr) {
  return trap_StoreSizeOfWord(*reinterpret_cast<const uint32_t*>(insnAddr));
}

bool trap_AccessAddressOfWord(uint32_t w, const uint64_t (&regs)[32], uint64_t* addr) {
  const uint64_t base = regs[trap_BaseRegOfWord(w)];
  if (IsExclusive(w) || IsAtomic(w) || IsSimdSingle(w) || IsSimdMultiple(w)) {
    *addr = base;
    return true;
  }
  if (IsPair(w)) {
    const uint32_t mode = (w >> 23) & 3;  // 1 post-index, 2 offset, 3 pre-index
    // The scale is the register size: 4 or 8 for general registers, 4, 8 or 16 for vectors.
    const uint32_t scale = (w & (1u << 26)) ? 4u << (w >> 30) : ((w & (1u << 31)) ? 8 : 4);
    *addr = mode == 1 ? base : base + uint64_t(SignExtend((w >> 15) & 0x7F, 7) * int64_t(scale));
    return true;
  }
  if (IsUnscaledPrePost(w)) {
    const bool post = ((w >> 10) & 3) == 1;
    *addr = post ? base : base + uint64_t(SignExtend((w >> 12) & 0x1FF, 9));
    return true;
  }
  if (IsUnsignedOffset(w)) {
    const uint32_t opc = (w >> 22) & 3;
    uint32_t shift = w >> 30;
    if ((w & (1u << 26)) && shift == 0 && (opc & 2)) shift = 4;  // Q register
    *addr = base + (uint64_t((w >> 10) & 0xFFF) << shift);
    return true;
  }
  if (IsRegOffset(w)) {
    const uint32_t rm = (w >> 16) & 31;
    const uint64_t index = rm == 31 ? 0 : regs[rm];  // xzr, not sp
    uint64_t off = index;
    const uint32_t option = (w >> 13) & 7;
    if (option == 2) off = uint32_t(index);
    else if (option == 6) off = uint64_t(int64_t(int32_t(uint32_t(index))));
    uint32_t shift = w >> 30;
    if ((w & (1u << 26)) && shift == 0 && ((w >> 22) & 2)) shift = 4;
    if (w & (1u << 12)) off <<= shift;
    *addr = base + off;
    return true;
  }
  return false;
}

bool trap_IsOrderedAccess(uint32_t w) {
  return Is(w, 0x3F000000, 0x08000000) && (w & (1u << 23)) && !(w & (1u << 21)) &&
         (w & (1u << 15));
}

bool trap_IsMultiAccess(uint32_t w) { return IsPair(w) || IsCas(w) || IsAtomic(w); }

bool trap_IsStorePairPreIndex64(uint32_t w) {
  return Is(w, 0x3E000000, 0x28000000) && ((w >> 23) & 3) == 3 && (w & (1u << 31)) &&
         !(w & (1u << 22));
}

bool trap_IsSynchronousSignal(int32_t signo, int32_t* si_errno, int32_t si_code) {
  const bool faultKind = signo == 11 || signo == 4 || signo == 7 || signo == 8 || signo == 5;
  if (faultKind && *si_errno == kTrapQueuedSignalMarker) {
    *si_errno = 0;
    return false;
  }
  if (si_code <= 0) return false;
  if (signo > 64) return true;
  return signo >= 1 && (kTrapSyncSignalBits >> (signo - 1)) & 1;
}
