#include "msem/msem_general.h"

#include "defs/trap_cpu.h"
#include "msem/msem_context.h"
#include "msem/msem_dumpentry.h"
#include "msem/msem_segment.h"
#include "msem/msem_exception.h"

namespace {

constexpr int kRax = 0, kRcx = 1, kRdx = 2, kRbx = 3, kRsp = 4, kRbp = 5, kRsi = 6, kRdi = 7;
constexpr uint32_t kVectorBr = 5;

constexpr uint8_t Parity(uint64_t x) { return uint8_t((__builtin_popcount(uint32_t(x & 0xFF)) & 1) ^ 1); }

uint64_t Truncate(uint64_t value, uint64_t size) {
  return size >= 8 ? value : value & ((uint64_t(1) << (8 * size)) - 1);
}

uint8_t Al(const msem_GuestContext* ctx) { return uint8_t(ctx->gpr_[kRax]); }
uint8_t Ah(const msem_GuestContext* ctx) { return uint8_t(ctx->gpr_[kRax] >> 8); }
void SetAx(msem_GuestContext* ctx, uint8_t al, uint8_t ah) {
  ctx->gpr_[kRax] = (ctx->gpr_[kRax] & ~uint64_t(0xFFFF)) | uint64_t(ah) << 8 | al;
}
void SetAl(msem_GuestContext* ctx, uint8_t al) { SetAx(ctx, al, Ah(ctx)); }

// ZF, SF and PF of a byte result.
void SetZsp(msem_GuestContext* ctx, uint8_t v) {
  ctx->zf_ = v == 0;
  ctx->sf_ = v >> 7;
  ctx->pf_ = Parity(v);
}

// CF, OF, SF, AF, PF cleared and ZF from the result: POPCNT and BEXTR.
void SetOnlyZf(bool zero) {
  msem_GuestContext* ctx = msem_CurrentContext();
  ctx->cf_ = ctx->of_ = ctx->sf_ = ctx->af_ = ctx->pf_ = 0;
  ctx->zf_ = zero;
}

// AAA and AAS: AX moves by 0x106 either way when the low digit is not decimal.
void AsciiAdjust(bool subtract) {
  msem_GuestContext* ctx = msem_CurrentContext();
  const bool adjust = (Al(ctx) & 0xF) > 9 || ctx->af_ != 0;
  if (adjust) {
    const uint16_t ax = uint16_t(ctx->gpr_[kRax]);
    const uint16_t r = subtract ? uint16_t(ax - 0x106) : uint16_t(ax + 0x106);
    SetAx(ctx, uint8_t(r), uint8_t(r >> 8));
  }
  ctx->cf_ = ctx->af_ = adjust;
  SetAl(ctx, Al(ctx) & 0x0F);
}

// DAA and DAS.
void DecimalAdjust(bool subtract) {
  msem_GuestContext* ctx = msem_CurrentContext();
  const uint8_t old = Al(ctx);
  const uint8_t oldCf = ctx->cf_;
  uint8_t al = old;
  if ((old & 0xF) > 9 || ctx->af_ != 0) {
    const uint32_t r = subtract ? uint32_t(al) - 6 : uint32_t(al) + 6;
    al = uint8_t(r);
    ctx->cf_ = oldCf | uint8_t((r >> 8) != 0);
    ctx->af_ = 1;
  } else {
    ctx->af_ = 0;
  }
  if (old > 0x99 || oldCf != 0) {
    al = subtract ? uint8_t(al - 0x60) : uint8_t(al + 0x60);
    ctx->cf_ = 1;
  } else if (!subtract) {
    ctx->cf_ = 0;
  }
  SetAl(ctx, al);
  SetZsp(ctx, al);
}

// A register written by a pop of n bytes: 2 the low 16 bits, 4 zero-extended, 8 whole.
void SetSized(uint64_t* reg, uint64_t value, uint64_t n) {
  if (n == 2)
    *reg = (*reg & ~uint64_t(0xFFFF)) | (value & 0xFFFF);
  else
    *reg = Truncate(value, n);
}

// The reflected CRC-32C table: one byte of data per step.
struct Crc32cTable {
  uint32_t entries_[256];
};
constexpr Crc32cTable BuildCrc32cTable() {
  Crc32cTable t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1)));
    t.entries_[i] = c;
  }
  return t;
}
constexpr Crc32cTable kCrc32c = BuildCrc32cTable();
static_assert(kCrc32c.entries_[1] == 0xF26B8303u);

int64_t SignExtend(uint64_t v, uint64_t size) {
  const uint32_t shift = 64 - 8 * uint32_t(size);
  return int64_t(v << shift) >> shift;
}

}  // namespace

void msemx86_Aaa() { AsciiAdjust(false); }
void msemx86_Aas() { AsciiAdjust(true); }
void msemx86_Daa() { DecimalAdjust(false); }
void msemx86_Das() { DecimalAdjust(true); }

void msemx86_Aam(uint64_t base) {
  const uint8_t b = uint8_t(base);
  if (b == 0) trap_RaiseGuestException(kMsemVectorDe, 0);
  msem_GuestContext* ctx = msem_CurrentContext();
  const uint8_t al = Al(ctx);
  SetAx(ctx, uint8_t(al % b), uint8_t(al / b));
  SetZsp(ctx, uint8_t(al % b));
}

void msemx86_Aad(uint64_t base) {
  msem_GuestContext* ctx = msem_CurrentContext();
  const uint8_t al = uint8_t(Al(ctx) + Ah(ctx) * uint8_t(base));
  SetAx(ctx, al, 0);
  SetZsp(ctx, al);
}

void msemx86_Enter(uint64_t n, uint64_t level, uint64_t frame) {
  msem_GuestContext* ctx = msem_CurrentContext();
  const uint64_t mask = ctx->sp_mask_;
  const uint64_t frameTemp = ((ctx->gpr_[kRsp] & mask) - n) & mask;
  msemx86_StackWriteAt(frameTemp, ctx->gpr_[kRbp] & mask, n);
  uint64_t slot = frameTemp;
  if (level > 0) {
    // The enclosing frames' pointers, then this frame's own.
    for (uint64_t i = 1; i < level; ++i) {
      const uint64_t v = msemx86_StackReadAt(((ctx->gpr_[kRbp] & mask) - i * n) & mask, n);
      slot = (slot - n) & mask;
      msemx86_StackWriteAt(slot, v, n);
    }
    slot = (slot - n) & mask;
    msemx86_StackWriteAt(slot, frameTemp, n);
  }
  // The new stack top must be writable: read it and write it back.
  const uint64_t top = (slot - frame) & mask;
  msemx86_StackWriteAt(top, msemx86_StackReadAt(top, n), n);
  msemx86_SetStackSized(&ctx->gpr_[kRbp], frameTemp);
  msemx86_SetStackSized(&ctx->gpr_[kRsp], top);
}

void msemx86_Pusha(uint64_t n) {
  msem_GuestContext* ctx = msem_CurrentContext();
  const uint64_t rsp = ctx->gpr_[kRsp];
  // The stack pointer as it was before the first push takes its place.
  static constexpr int kOrder[] = {kRax, kRcx, kRdx, kRbx, kRsp, kRbp, kRsi, kRdi};
  for (int r : kOrder) msemx86_StackPush(r == kRsp ? rsp : ctx->gpr_[r], n);
}

void msemx86_Popa(uint64_t n) {
  msem_GuestContext* ctx = msem_CurrentContext();
  static constexpr int kOrder[] = {kRdi, kRsi, kRbp, kRsp, kRbx, kRdx, kRcx, kRax};
  for (int r : kOrder) {
    if (r == kRsp)  // the saved stack pointer is skipped, not loaded
      msemx86_SetStackSized(&ctx->gpr_[kRsp], ctx->gpr_[kRsp] + n);
    else
      SetSized(&ctx->gpr_[r], msemx86_StackPop(n), n);
  }
}

uint64_t msemx86_Popcnt(uint64_t value, uint64_t size) {
  const uint64_t v = Truncate(value, size);
  SetOnlyZf(v == 0);
  return uint64_t(__builtin_popcountll(v));
}

uint64_t msemx86_Crc32(uint64_t data, uint64_t crc, uint64_t size) {
  uint32_t c = uint32_t(crc);
  for (uint64_t i = 0; i < size && i < 8; ++i) c = (c >> 8) ^ kCrc32c.entries_[(c ^ (data >> (8 * i))) & 0xFF];
  return c;
}

namespace {

uint64_t BitScan(uint64_t source, uint64_t old, uint64_t size, bool reverse) {
  msem_GuestContext* ctx = msem_CurrentContext();
  const uint64_t v = Truncate(source, size);
  ctx->cf_ = ctx->sf_ = ctx->of_ = ctx->af_ = 0;
  if (v == 0) {
    ctx->zf_ = 1;
    ctx->pf_ = 1;
    return old;
  }
  const uint64_t index = reverse ? uint64_t(63 - __builtin_clzll(v)) : uint64_t(__builtin_ctzll(v));
  ctx->zf_ = 0;
  ctx->pf_ = Parity(index);
  return index;
}

}  // namespace

uint64_t msemx86_Bsf(uint64_t source, uint64_t old, uint64_t size) { return BitScan(source, old, size, false); }
uint64_t msemx86_Bsr(uint64_t source, uint64_t old, uint64_t size) { return BitScan(source, old, size, true); }

uint64_t msemx86_Bextr(uint64_t source, uint64_t control, uint64_t size) {
  const uint64_t width = 8 * size;
  const uint64_t start = control & 0xFF, len = (control >> 8) & 0xFF;
  uint64_t r = 0;
  if (len != 0 && start < width) {
    const uint64_t bits = len < width - start ? len : width - start;
    r = Truncate(source, size) >> start;
    if (bits < 64) r &= (uint64_t(1) << bits) - 1;
  }
  SetOnlyZf(r == 0);
  return r;
}

namespace {

// PDEP scatters the low source bits to the mask's set positions, PEXT gathers them back.
uint64_t Scatter(bool deposit, uint64_t source, uint64_t mask, uint64_t size) {
  const uint64_t m = Truncate(mask, size);
  uint64_t r = 0, next = 1;
  for (uint64_t bit = 1; bit != 0 && bit <= m; bit <<= 1) {
    if ((m & bit) == 0) continue;
    if (source & (deposit ? next : bit)) r |= deposit ? bit : next;
    next <<= 1;
  }
  return r;
}

}  // namespace

uint64_t msemx86_Pdep(uint64_t source, uint64_t mask, uint64_t size) { return Scatter(true, source, mask, size); }
uint64_t msemx86_Pext(uint64_t source, uint64_t mask, uint64_t size) { return Scatter(false, source, mask, size); }

void msemx86_Bound(uint64_t index, uint64_t offset, uint64_t segment) {
  const uint64_t s = msem_CurrentContext()->mcall_arg4_ == 2 ? 2 : 4;
  uint64_t lower = 0, upper = 0;
  __builtin_memcpy(&lower, reinterpret_cast<const void*>(msemx86_SegmentOperand(segment, offset, s)), s);
  __builtin_memcpy(&upper, reinterpret_cast<const void*>(msemx86_SegmentOperand(segment, offset + s, s)), s);
  const int64_t i = SignExtend(index, s);
  if (i < SignExtend(lower, s) || i > SignExtend(upper, s)) trap_RaiseGuestException(kVectorBr, 0);
}

void msemx86_Clflush(uint64_t address) {
#if defined(__aarch64__)
  const uint64_t d = address & ~uint64_t(gTrapDCacheLineSize - 1);
  const uint64_t i = address & ~uint64_t(gTrapICacheLineSize - 1);
  asm volatile("dc cvau, %0\n\tdsb ish\n\tic ivau, %1\n\tdsb ish\n\tisb" : : "r"(d), "r"(i) : "memory");
#else
  (void)address;
#endif
}

DBG_GUEST_STATE_DUMP_ENTRY()
