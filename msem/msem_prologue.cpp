#include "msem/msem_prologue.h"

#include <stdarg.h>

#include "defs/msem_macrocall.h"
#include "ir/msem_calcflags.h"
#include "ir/qir_tables.h"
#include "msem/msem_context.h"
#include "msem/msem_dumpentry.h"
#include "qlibc/qlibc_stdio.h"
#include "qlog/qlog.h"

// No command-line option sets these in this build: every block is dumped and no word is
// watched unless a debugging session changes them.
uint64_t gMsemPrologueFirst = 0;
uint64_t gMsemPrologueLast = ~0ull;
uint64_t gMsemPrologueBlocks = 0;
msem_WatchedWord gMsemPrologueWatched[kMsemPrologueWatchedMax];
uint32_t gMsemPrologueWatchedCount = 0;

namespace {

constexpr uint32_t kQgCount = 62, kQgOffset = 0x20, kFlagBytes = 7, kOcpUndefined = 95;
static_assert(kQgCount == kQirGuestRegCount);
constexpr const char* kFlagNames[kFlagBytes] = {"xC", "aC", "Z", "S", "O", "P", "A"};

uint64_t* QgSlot(msem_GuestContext* ctx, uint32_t qg) {
  return reinterpret_cast<uint64_t*>(reinterpret_cast<uint8_t*>(ctx) + kQgOffset + 8 * qg);
}

void Dump(msem_GuestContext* ctx) {
  qlog_Print("OCP dump (only non-zero values are printed):\n");
  for (uint32_t qg = 0; qg < kQgCount; ++qg) {
    const uint64_t v = *QgSlot(ctx, qg);
    qlog_Print("QG%d(%s): 0x%llx %lld\n", int(qg), kQirGuestRegNames[qg], (unsigned long long)v, (long long)v);
  }
  if (uint32_t(ctx->flags_opcode_) == kOcpUndefined) {
    qlog_Print("FLAGS UNDEFINED\n");
  } else {
    for (uint32_t f = 0; f < kFlagBytes; ++f)
      qlog_Print("FLAG%d(%sF): %d\n", int(f), kFlagNames[f], int(ctx->flagByte(int(f))));
  }
  for (int i = 0; i < 8; ++i) {
    double d;
    __builtin_memcpy(&d, ctx->x87_regs_[i], sizeof d);
    if (d == 0.0) continue;
    uint32_t lo, hi;
    __builtin_memcpy(&lo, ctx->x87_regs_[i], 4);
    __builtin_memcpy(&hi, ctx->x87_regs_[i] + 4, 4);
    qlog_Print("ST%d: 0x%x%.8x\n", i, hi, lo);
  }
  for (uint32_t i = 0; i < gMsemPrologueWatchedCount && i < kMsemPrologueWatchedMax; ++i) {
    msem_WatchedWord& w = gMsemPrologueWatched[i];
    const uint32_t v = *reinterpret_cast<const volatile uint32_t*>(w.address_);
    if (v == w.last_) continue;
    qlog_Print("Value of *0x%016llx: 0x%08x\n", (unsigned long long)w.address_, v);
    w.last_ = v;
  }
  qlibc_fflush(nullptr);
}

}  // namespace

void msemx86_Prologue(uint64_t code, uint64_t arg1, uint64_t arg2, uint64_t mask, uint64_t block, uint64_t,
                      uint64_t, uint64_t, uint64_t callback, uint64_t count, ...) {
  msem_GuestContext* ctx = msem_CurrentContext();
  const uint64_t rip = ctx->rip_, opcode = ctx->flags_opcode_;
  uint8_t flags[kFlagBytes];
  for (uint32_t f = 0; f < kFlagBytes; ++f) flags[f] = ctx->flagByte(int(f));
  // The registers that live in host registers reach the context for the dump only.
  struct Saved {
    uint32_t qg;
    uint64_t old;
  } saved[kQgCount];
  uint32_t n = 0;
  va_list ap;
  va_start(ap, count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t qg = va_arg(ap, uint64_t), value = va_arg(ap, uint64_t);
    if (qg >= kQgCount || n == kQgCount) continue;
    saved[n++] = {uint32_t(qg), *QgSlot(ctx, uint32_t(qg))};
    *QgSlot(ctx, uint32_t(qg)) = value;
  }
  va_end(ap);
  const uint32_t c = uint32_t(code);
  if (c != 0 && c != kOcpUndefined && c < kOcpUndefined)
    reinterpret_cast<void (*)(uint64_t, uint64_t, uint64_t)>(
        msem_GetMacrocallAddress(kMsemMcallMaterialiserBase + int(c)))(arg1, arg2, mask);
  ctx->rip_ = block;
  if (callback != 0) {
    qlog_Print("Warning: context may be inconsistent.\n");
    reinterpret_cast<void (*)()>(callback)();
  } else {
    ++gMsemPrologueBlocks;
    if (gMsemPrologueFirst < gMsemPrologueBlocks && gMsemPrologueBlocks <= gMsemPrologueLast) Dump(ctx);
  }
  ctx->rip_ = rip;
  ctx->flags_opcode_ = opcode;
  for (uint32_t f = 0; f < kFlagBytes; ++f) ctx->flagByte(int(f)) = flags[f];
  while (n > 0) {
    --n;
    *QgSlot(ctx, saved[n].qg) = saved[n].old;
  }
}

DBG_GUEST_STATE_DUMP_ENTRY()
