#include "debug/dbg_dumphook.h"

#include "ir/qir_tables.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_string.h"
#include "qlog/qlog.h"

dbg_DumpHook gDbgDumpHook = nullptr;

namespace {

constexpr uint32_t kGuestRegCount = 62;
static_assert(kQirGuestRegCount == kGuestRegCount);
constexpr const char* kFlagNames[7] = {"xC", "aC", "Z", "S", "O", "P", "A"};
// The lazy-flags code that marks the flags undefined.
constexpr uint32_t kFlagsUndefined = 95;

// The callee-saved registers are kept in this frame (the asm names them all), so that the
// interrupted values survive whatever the hook does and a debugger stopped inside the hook
// finds them in one place.
[[gnu::noinline]] void CallHook(dbg_StatePrinter printer) {
#if defined(__aarch64__)
  asm volatile("" ::: "x19", "x20", "x21", "x22", "x23", "x24", "x25", "x26", "x27", "x28",
               "memory");
#endif
  dbg_DumpHook hook = __atomic_load_n(&gDbgDumpHook, __ATOMIC_ACQUIRE);
  if (hook != nullptr) hook(dbg_GetGuestContext(), printer);
}

uint64_t GuestReg(const msem_GuestContext* c, uint32_t n) {
  uint64_t v;
  qlibc_memcpy(&v, reinterpret_cast<const uint8_t*>(c) + 32 + 8 * n, 8);
  return v;
}

}  // namespace

extern "C" {

msem_GuestContext* dbg_GetGuestContext() { return msem_CurrentContext(); }

void dbg_PrintGuestRegs() {
  const msem_GuestContext* c = dbg_GetGuestContext();
  for (uint32_t n = 0; n < kGuestRegCount; ++n) {
    const uint64_t v = GuestReg(c, n);
    qlog_Print("QG%d(%s): 0x%llx %lld\n", int(n), kQirGuestRegNames[n], static_cast<unsigned long long>(v),
               static_cast<long long>(v));
  }
}

void dbg_PrintGuestX87Regs() {
  const msem_GuestContext* c = dbg_GetGuestContext();
  for (int n = 0; n < 8; ++n) {
    uint64_t bits;
    qlibc_memcpy(&bits, c->x87_regs_[n], 8);
    // +0.0 and -0.0: an empty or cleared register says nothing.
    if ((bits << 1) == 0) continue;
    qlibc_printf("ST%d: 0x%x%.8x\n", n, unsigned(bits >> 32), unsigned(bits));
  }
  qlibc_fflush(qlibc_stdout);
}

void dbg_PrintNothing() {}

void dbg_PrintGuestState() {
  const msem_GuestContext* c = dbg_GetGuestContext();
  dbg_PrintGuestRegs();
  if (uint32_t(GuestReg(c, QIR_QG_FLAGS_OPCODE)) == kFlagsUndefined) {
    qlog_Print("FLAGS UNDEFINED\n");
  } else {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(c) + 1056;
    for (int n = 0; n < 7; ++n) qlog_Print("FLAG%d(%sF): %d\n", n, kFlagNames[n], int(bytes[n]));
  }
  dbg_PrintGuestX87Regs();
}

void dbg_CallDumpHookRegs() { CallHook(&dbg_PrintGuestRegs); }
void dbg_CallDumpHookX87() { CallHook(&dbg_PrintGuestX87Regs); }
void dbg_CallDumpHookNone() { CallHook(&dbg_PrintNothing); }
void dbg_CallDumpHookAll() { CallHook(&dbg_PrintGuestState); }

}  // extern "C"
