// The debugger's guest-state dump: the hook receives the calling thread's state and the
// printer of the requested part.
#include <string>

#include <gtest/gtest.h>

#include "debug/dbg_dumphook.h"
#include "qlibc/qlibc_stdio.h"

namespace {

std::string gSeen;
msem_GuestContext* gSeenCtx;

void RecordingHook(msem_GuestContext* ctx, dbg_StatePrinter printer) {
  qlog_Printer out(nullptr);
  printer(ctx, &out);
  gSeen += out.buf_;
  gSeen += "|";
  gSeenCtx = ctx;
}

TEST(DumpHook, EntriesHandTheHookTheStateAndTheirPrinter) {
  msem_GuestContext* ctx = msem_CurrentContext();
  const msem_GuestContext saved = *ctx;
  ctx->gpr_[0] = 0x1122334455667788;
  ctx->gpr_[15] = 0xf;
  ctx->rip_ = 0x401000;
  ctx->flags_opcode_ = 3;
  ctx->zf_ = 1;
  ctx->x87_regs_[2][9] = 0x40;

  dbg_CallDumpHookAll();  // no hook installed: nothing happens
  EXPECT_EQ(gSeen, "");

  gDbgDumpHook = &RecordingHook;
  dbg_CallDumpHookNone();
  EXPECT_EQ(gSeen, "|");
  EXPECT_EQ(gSeenCtx, ctx);
  gSeen.clear();
  dbg_CallDumpHookRegs();
  EXPECT_NE(gSeen.find("rax 0x1122334455667788"), std::string::npos) << gSeen;
  EXPECT_NE(gSeen.find("r15 0x000000000000000f"), std::string::npos) << gSeen;
  EXPECT_NE(gSeen.find("rip 0x0000000000401000"), std::string::npos) << gSeen;
  EXPECT_EQ(gSeen.find("st0"), std::string::npos) << gSeen;
  gSeen.clear();
  dbg_CallDumpHookX87();
  EXPECT_NE(gSeen.find("st2 4000"), std::string::npos) << gSeen;
  EXPECT_EQ(gSeen.find("rax"), std::string::npos) << gSeen;
  gSeen.clear();
  dbg_CallDumpHookAll();
  EXPECT_NE(gSeen.find("rax 0x1122334455667788"), std::string::npos) << gSeen;
  EXPECT_NE(gSeen.find("zf 1"), std::string::npos) << gSeen;
  EXPECT_NE(gSeen.find("pending 0x3"), std::string::npos) << gSeen;
  EXPECT_NE(gSeen.find("st2 4000"), std::string::npos) << gSeen;
  // Dumping shows a pending lazy code without materialising it.
  EXPECT_EQ(ctx->flags_opcode_, 3u);
  gDbgDumpHook = nullptr;
  gSeen.clear();
  *ctx = saved;
}

}  // namespace
