// The debugger's guest-state dump: the hook receives the calling thread's context and the
// printer of the requested part; the printers' lines for a made-up state.
#include <string.h>

#include <string>

#include "tests/support/zt_test.h"

#include "debug/dbg_dumphook.h"
#include "qlibc/qlibc_stdio.h"
#include "tests/support/zt_child.h"

namespace {

// Grows by one bar per RecordingHook call, so its length counts the calls.
std::string gSeen;
msem_GuestContext* gSeenCtx;
dbg_StatePrinter gSeenPrinter;

void RecordingHook(msem_GuestContext* ctx, dbg_StatePrinter printer) {
  gSeen += "|";
  gSeenCtx = ctx;
  gSeenPrinter = printer;
}

void CallingHook(msem_GuestContext*, dbg_StatePrinter printer) { printer(); }

void SetX87(msem_GuestContext* ctx, int n, double v) {
  // All 16 bytes of the slot are cleared first, so nothing of an earlier value stays above the
  // double's 8 bytes.
  memset(ctx->x87_regs_[n], 0, 16);
  memcpy(ctx->x87_regs_[n], &v, 8);
}

// The destructor restores the context, so a test that returns early still leaves the thread as it
// was. ctx must stay declared before saved, whose initializer reads through it.
struct SavedContext {
  msem_GuestContext* ctx = msem_CurrentContext();
  msem_GuestContext saved = *ctx;
  ~SavedContext() { *ctx = saved; }
};

TEST(DumpHook, EntriesHandTheHookTheContextAndTheirPrinter) {
  SavedContext s;
  gSeen.clear();
  dbg_CallDumpHookAll();  // no hook installed: nothing happens
  EXPECT_EQ(gSeen, "");
  gDbgDumpHook = &RecordingHook;
  const struct {
    void (*entry)();
    dbg_StatePrinter printer;
  } rows[] = {{&dbg_CallDumpHookRegs, &dbg_PrintGuestRegs},
              {&dbg_CallDumpHookX87, &dbg_PrintGuestX87Regs},
              {&dbg_CallDumpHookNone, &dbg_PrintNothing},
              {&dbg_CallDumpHookAll, &dbg_PrintGuestState}};
  for (const auto& r : rows) {
    // Cleared so that the pointer left by the previous row cannot pass the check. The printer
    // needs no reset, because each row expects a different one.
    gSeenCtx = nullptr;
    r.entry();
    EXPECT_EQ(gSeenCtx, s.ctx);
    EXPECT_EQ(gSeenPrinter, r.printer);
  }
  EXPECT_EQ(gSeen, "||||");
  gDbgDumpHook = nullptr;
}

TEST(DumpHook, PrintersShowTheStateInTheirLineFormats) {
  SavedContext s;
  msem_GuestContext* c = s.ctx;
  // The first 32 bytes of the context keep their live values; from there up to offset 0x600 the
  // state starts at zero, so fields not set below are expected to print as 0x0.
  memset(reinterpret_cast<uint8_t*>(c) + 32, 0, 0x600 - 32);
  c->gpr_[0] = 0x1122334455667788;
  c->gpr_[15] = uint64_t(-2);
  c->rip_ = 0x401000;
  c->zf_ = 1;
  c->af_ = 1;
  // Neither zero may produce an ST line. -0.0 has its sign bit set, so a printer that tested the
  // raw bits would show ST1 and break the comparison of the output below.
  SetX87(c, 0, 0.0);
  SetX87(c, 1, -0.0);
  SetX87(c, 2, 1.0);   // 0x3ff0000000000000
  SetX87(c, 7, -2.5);  // 0xc004000000000000
  gDbgDumpHook = &CallingHook;
  // The streams are captured apart because register and flag lines are expected on stderr and the
  // x87 lines on stdout.
  zt_ChildStreams all = zt_RunChildSplit([] { dbg_CallDumpHookAll(); });
  gDbgDumpHook = nullptr;
  EXPECT_NE(all.err.find("QG0(rax): 0x1122334455667788 1234605616436508552\n"), std::string::npos) << all.err;
  EXPECT_NE(all.err.find("QG15(r15): 0xfffffffffffffffe -2\n"), std::string::npos) << all.err;
  EXPECT_NE(all.err.find("QG17(eip): 0x401000 4198400\n"), std::string::npos) << all.err;
  EXPECT_NE(all.err.find("QG22(flags opcode): 0x0 0\n"), std::string::npos) << all.err;
  EXPECT_NE(all.err.find("QG61(fpctr.sse): 0x0 0\n"), std::string::npos) << all.err;
  EXPECT_NE(all.err.find("FLAG0(xCF): 0\nFLAG1(aCF): 0\nFLAG2(ZF): 1\nFLAG3(SF): 0\nFLAG4(OF): 0\n"
                         "FLAG5(PF): 0\nFLAG6(AF): 1\n"),
            std::string::npos)
      << all.err;
  // 62 register lines and 7 flag lines.
  EXPECT_EQ(std::count(all.err.begin(), all.err.end(), '\n'), 69);
  EXPECT_EQ(all.out, "ST2: 0x3ff0000000000000\nST7: 0xc004000000000000\n");

  c->flags_opcode_ = 0x1234500000000000ull | 95;  // only the low 32 bits count
  gDbgDumpHook = &CallingHook;
  zt_ChildStreams undefined = zt_RunChildSplit([] { dbg_CallDumpHookAll(); });
  zt_ChildStreams regs = zt_RunChildSplit([] { dbg_CallDumpHookRegs(); });
  zt_ChildStreams x87 = zt_RunChildSplit([] { dbg_CallDumpHookX87(); });
  zt_ChildStreams none = zt_RunChildSplit([] { dbg_CallDumpHookNone(); });
  gDbgDumpHook = nullptr;
  EXPECT_NE(undefined.err.find("FLAGS UNDEFINED\n"), std::string::npos) << undefined.err;
  // The notice must replace the flag lines, not merely precede them.
  EXPECT_EQ(undefined.err.find("FLAG0"), std::string::npos) << undefined.err;
  EXPECT_EQ(std::count(regs.err.begin(), regs.err.end(), '\n'), 62);
  EXPECT_EQ(regs.out, "");
  EXPECT_EQ(x87.err, "");
  EXPECT_EQ(x87.out, all.out);
  EXPECT_EQ(none.err + none.out, "");
}

}  // namespace
