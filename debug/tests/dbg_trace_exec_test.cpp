// Instruction traces recorded by translated code: real x86 code translated with `-t` and
// `--trace-mem` and run, its records decoded into the trace file. Each instruction's line
// carries its first guest memory access (flags and address, computed here from the
// registers the run starts with), and the recording changes nothing the guest sees: its
// registers, flags and memory end as in a run translated without tracing, also when the
// buffer is full before every instruction and each one goes through the flush stub.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "debug/dbg_trace.h"
#include "mapper/qbarm_itrace.h"
#include "mapper/tests/zt_x86run.h"
#include "msem/msem_context.h"
#include "option/option.h"

namespace {

constexpr uint64_t kAt = 0x401000;
constexpr uint64_t kData = 0x5c000000;
constexpr uint64_t kStack = 0x5c010000;

// From the host assembler (as, objcopy -O binary), at kAt:
//   0  mov 0x10(%rbx),%al              8  mov %edx,0x604(%rbx)        13 push %rsi
//   3  addw $3,(%rbx,%rcx,2)           e  mov -8(%rbx,%rcx,8),%rsi    14 pop %rdi
//   15 lock xadd %edx,0x20(%rbx)       1a movss 0x30(%rbx),%xmm0      1f movups %xmm1,0x40(%rbx)
//   23 test %eax,%eax                  25 cmovne 0x60(%rbx),%r9d      2a xchg %r10d,0x70(%rbx)
//   2e incq 0x78(%rbx)                 32 mov %eax,%r8d               35 jmp .+0x40
const uint8_t kCode[] = {0x8a, 0x43, 0x10, 0x66, 0x83, 0x04, 0x4b, 0x03, 0x89, 0x93, 0x04, 0x06, 0x00, 0x00,
                         0x48, 0x8b, 0x74, 0xcb, 0xf8, 0x56, 0x5f, 0xf0, 0x0f, 0xc1, 0x53, 0x20, 0xf3, 0x0f,
                         0x10, 0x43, 0x30, 0x0f, 0x11, 0x4b, 0x40, 0x85, 0xc0, 0x44, 0x0f, 0x45, 0x4b, 0x60,
                         0x44, 0x87, 0x53, 0x70, 0x48, 0xff, 0x43, 0x78, 0x41, 0x89, 0xc0, 0xeb, 0x3e};

// Each instruction's line with rbx = kData, rcx = 3, rsp = kStack. The 16-byte store is
// recorded as 8 bytes, the widest size the flags hold.
const char* const kLines[] = {
    "0x0000000000401000 : r 1 0x5c000010",  "0x0000000000401003 : rw 2 0x5c000006",
    "0x0000000000401008 : w 4 0x5c000604",  "0x000000000040100e : r 8 0x5c000010",
    "0x0000000000401013 : w 8 0x5c00fff8",  "0x0000000000401014 : r 8 0x5c00fff8",
    "0x0000000000401015 : rw 4 0x5c000020", "0x000000000040101a : r 4 0x5c000030",
    "0x000000000040101f : w 8 0x5c000040",  "0x0000000000401023 :",
    "0x0000000000401025 : r 4 0x5c000060",  "0x000000000040102a : rw 4 0x5c000070",
    "0x000000000040102e : rw 8 0x5c000078", "0x0000000000401032 :",
    "0x0000000000401035 :",
};

alignas(16) uint8_t gBuffer[kDbgTraceBufferBytes];
uint32_t gRoom;  // bytes of the buffer the run may use
msem_GuestContext* gCtx;

void PointAtBuffer() {
  gCtx = msem_CurrentContext();
  gCtx->itrace_start_ = gCtx->itrace_cur_ = uint64_t(gBuffer);
  gCtx->itrace_end_ = uint64_t(gBuffer) + gRoom;
}

zt_X86State Start() {
  zt_X86State in{};
  for (int r = 0; r < 16; ++r) in.gpr[r] = 0x0101010101010101ull * uint64_t(r + 1);
  in.gpr[0] = 5;  // eax: cmovne loads
  in.gpr[1] = 3;
  in.gpr[3] = kData;
  in.gpr[4] = kStack;
  in.rip = kAt;
  in.rflags = 0x8d5 | 2;
  for (int i = 0; i < 16; ++i)
    for (int b = 0; b < 16; ++b) in.xmm[i][b] = uint8_t(i * 16 + b);
  return in;
}

void FillData() {
  for (uint32_t i = 0; i < 0x1000; ++i) reinterpret_cast<uint8_t*>(kData)[i] = uint8_t(i * 7 + 1);
}

struct Outcome {
  zt_X86RunResult run;
  std::vector<uint8_t> memory;  // the data page and the stack's top
};

Outcome RunOnce(zt_X86Runner& runner, bool traced, uint32_t room) {
  gOptionBools[OPTION_ID_trace_ip].value = traced;
  gOptionBools[OPTION_ID_trace_mem].value = traced;
  gQbarmTraceFlushStub = traced ? uintptr_t(&dbg_TraceFlushStub) : 0;
  gRoom = room;
  EXPECT_EQ(runner.Translate(kCode, sizeof kCode, kAt), zt_X86Status::kOk);
  runner.beforeRun_ = traced ? &PointAtBuffer : nullptr;
  FillData();
  Outcome o;
  o.run = runner.Run(Start());
  o.memory.assign(reinterpret_cast<uint8_t*>(kData), reinterpret_cast<uint8_t*>(kData) + 0x1000);
  o.memory.insert(o.memory.end(), reinterpret_cast<uint8_t*>(kStack - 64), reinterpret_cast<uint8_t*>(kStack));
  gOptionBools[OPTION_ID_trace_ip].value = false;
  gOptionBools[OPTION_ID_trace_mem].value = false;
  gQbarmTraceFlushStub = 0;
  return o;
}

void ExpectSameGuestState(const Outcome& traced, const Outcome& plain, const char* what) {
  EXPECT_EQ(traced.run.exit, zt_X86Exit::kDirect) << what;
  EXPECT_EQ(traced.run.exitGuest, plain.run.exitGuest) << what;
  for (int r = 0; r < 16; ++r) EXPECT_EQ(traced.run.out.gpr[r], plain.run.out.gpr[r]) << what << ": gpr " << r;
  EXPECT_EQ(traced.run.out.rflags & 0x8d5, plain.run.out.rflags & 0x8d5) << what;
  EXPECT_EQ(memcmp(traced.run.out.xmm, plain.run.out.xmm, sizeof plain.run.out.xmm), 0) << what;
  EXPECT_TRUE(traced.memory == plain.memory) << what;
}

class TraceFile {
 public:
  TraceFile() {
    char tmpl[] = "/tmp/zt_dbgtrace_exec_XXXXXX";
    dir_ = mkdtemp(tmpl);
    gOptionStrings[OPTION_ID_trace_dir].set = true;
    strcpy(gOptionStrings[OPTION_ID_trace_dir].value, dir_.c_str());
    gDbgTrace = {0, 0, -1, 0};
  }
  ~TraceFile() {
    if (gDbgTrace.fd_ >= 0) close(gDbgTrace.fd_);
    gDbgTrace = {0, 0, -1, 0};
    gOptionStrings[OPTION_ID_trace_dir].set = false;
    unlink(Path().c_str());
    rmdir(dir_.c_str());
  }
  std::string Path() const { return dir_ + "/trace_" + std::to_string(getpid()); }
  // What is left in the buffer goes after what the flushes wrote, as at the thread's end.
  std::string Finish() const {
    gOptionBools[OPTION_ID_trace_mem].value = true;
    dbg_TraceFlushBuffer(gBuffer, gBuffer + gRoom, reinterpret_cast<const uint8_t*>(gCtx->itrace_cur_));
    gOptionBools[OPTION_ID_trace_mem].value = false;
    std::ifstream f(Path(), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  std::string dir_;
};

std::string Expected() {
  std::string text = "VER 1\tip:mem\n";
  for (const char* line : kLines) text += std::string(line) + "\n";
  return text;
}

TEST(DbgTraceExec, EveryInstructionWithItsFirstAccessAndTheGuestStateUnchanged) {
  ASSERT_TRUE(zt_X86Runner::MapGuest(kData, kStack - kData + 0x1000));
  static zt_X86Runner runner;
  const Outcome plain = RunOnce(runner, false, 0);
  ASSERT_EQ(plain.run.exit, zt_X86Exit::kDirect);
  ASSERT_EQ(plain.run.exitGuest, kAt + sizeof kCode + 0x3e);
  const uint32_t plainLength = runner.translation().mainLength();

  struct Route {
    const char* what;
    uint32_t room;
  } routes[] = {
      {"one buffer for the whole run", kDbgTraceBufferBytes},
      // Room for exactly one instruction's records: every later instruction flushes first.
      {"a flush before every instruction", kDbgTraceMaxRecordBytes},
  };
  for (const Route& route : routes) {
    TraceFile file;
    const Outcome traced = RunOnce(runner, true, route.room);
    EXPECT_GT(runner.translation().mainLength(), plainLength) << route.what;
    ExpectSameGuestState(traced, plain, route.what);
    EXPECT_EQ(file.Finish(), Expected()) << route.what;
    EXPECT_EQ(gDbgTrace.instructions_, sizeof kLines / sizeof kLines[0]) << route.what;
    EXPECT_EQ(gDbgTrace.memInstructions_, 12u) << route.what;
  }
}

}  // namespace
