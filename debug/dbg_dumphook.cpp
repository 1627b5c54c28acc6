#include "debug/dbg_dumphook.h"

dbg_DumpHook gDbgDumpHook = nullptr;

namespace {

constexpr const char* kGprNames[kMsemGprCount] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp",
                                                  "rsi", "rdi", "r8",  "r9",  "r10", "r11",
                                                  "r12", "r13", "r14", "r15"};
constexpr const char* kFlagNames[7] = {"cf", "pf", "af", "zf", "sf", "of", "df"};

// The callee-saved registers are kept in this frame, so that a debugger stopped inside the
// hook sees the interrupted values of x19-x28 in one place.
[[gnu::noinline]] void CallHook(dbg_StatePrinter printer) {
#if defined(__aarch64__)
  asm volatile("" ::: "x19", "x20", "x21", "x22", "x23", "x24", "x25", "x26", "x27", "x28",
               "memory");
#endif
  dbg_DumpHook hook = __atomic_load_n(&gDbgDumpHook, __ATOMIC_ACQUIRE);
  if (hook != nullptr) hook(dbg_GetGuestContext(), printer);
}

}  // namespace

msem_GuestContext* dbg_GetGuestContext() { return msem_CurrentContext(); }

void dbg_PrintGuestRegs(const msem_GuestContext* ctx, qlog_Printer* out) {
  for (int n = 0; n < kMsemGprCount; ++n)
    out->append("%-4s0x%016llx%s", kGprNames[n], static_cast<unsigned long long>(ctx->gpr_[n]),
                n % 4 == 3 ? "\n" : "  ");
  out->append("rip 0x%016llx\n", static_cast<unsigned long long>(ctx->rip_));
}

void dbg_PrintGuestX87(const msem_GuestContext* ctx, qlog_Printer* out) {
  for (int n = 0; n < 8; ++n) {
    out->append("st%d ", n);
    // 80-bit register images, most significant byte first.
    for (int b = 9; b >= 0; --b) out->append("%02x", ctx->x87_regs_[n][b]);
    out->append("\n");
  }
  out->append("top %llu\n", static_cast<unsigned long long>(ctx->fpsr_top_));
}

void dbg_PrintGuestNothing(const msem_GuestContext*, qlog_Printer*) {}

void dbg_PrintGuestAll(const msem_GuestContext* ctx, qlog_Printer* out) {
  dbg_PrintGuestRegs(ctx, out);
  // The flags as the context holds them: a pending lazy code is shown, not materialised,
  // so that dumping does not change the state being looked at.
  const uint8_t bytes[7] = {ctx->cf_, ctx->pf_, ctx->af_, ctx->zf_, ctx->sf_, ctx->of_,
                            uint8_t(ctx->eflags_d_ != 0)};
  for (int n = 0; n < 7; ++n) out->append("%s %u ", kFlagNames[n], unsigned(bytes[n]));
  out->append("pending 0x%x (0x%llx, 0x%llx)\n", unsigned(ctx->flags_opcode_),
              static_cast<unsigned long long>(ctx->flags_arg1_),
              static_cast<unsigned long long>(ctx->flags_arg2_));
  dbg_PrintGuestX87(ctx, out);
}

extern "C" {
void dbg_CallDumpHookRegs() { CallHook(&dbg_PrintGuestRegs); }
void dbg_CallDumpHookX87() { CallHook(&dbg_PrintGuestX87); }
void dbg_CallDumpHookNone() { CallHook(&dbg_PrintGuestNothing); }
void dbg_CallDumpHookAll() { CallHook(&dbg_PrintGuestAll); }
}
