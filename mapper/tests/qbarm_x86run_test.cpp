// Real x86 code through the whole translation path (decoder, front end, DFE, AddrFold,
// block mapper) and run: the harness itself, on code whose result needs no oracle.
#include "tests/support/zt_test.h"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "apl/apl_dumpaddr.h"
#include "dcd/dcdarm_iface.h"
#include "mapper/qbarm_state.h"
#include "option/option.h"

#include "defs/trap_ldstoverflow.h"
#include "frontend/rgnacq_trace.h"
#include "ir/qir_tables.h"
#include "mapper/tests/zt_x86run.h"
#include "tests/support/zt_x86flags.h"

namespace {

// mov %rbx,%rax; mov %ecx,%edx; movabs $0x123456789abc,%r8; jmp .+0x40 (host as).
constexpr uint8_t kMoves[] = {0x48, 0x89, 0xd8, 0x89, 0xca, 0x49, 0xb8, 0xbc, 0x9a,
                              0x78, 0x56, 0x34, 0x12, 0x00, 0x00, 0xeb, 0x3e};
constexpr uint64_t kAt = 0x401000;

TEST(X86Translation, GivesEachInstructionItsCodeRange) {
  static zt_X86Translation x;
  ASSERT_EQ(x.Translate(kMoves, sizeof kMoves, kAt), zt_X86Status::kOk);
  ASSERT_EQ(x.insnCount(), 4u);
  const uint64_t addrs[] = {kAt, kAt + 3, kAt + 5, kAt + 15};
  uint32_t prevEnd = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    const zt_X86InsnCode& c = x.insn(i);
    EXPECT_EQ(c.guestAddr, addrs[i]);
    EXPECT_GE(c.hostStart, prevEnd) << i;
    EXPECT_GT(c.hostEnd, c.hostStart) << i;  // every one of these has code
    prevEnd = c.hostEnd;
  }
  EXPECT_LE(prevEnd, x.mainLength());
  // The trace record the mapper saw: one block over all the bytes.
  ASSERT_EQ(x.trace().blockCount_, 1u);
  EXPECT_EQ(x.trace().blocks_[0].last_, kAt + sizeof kMoves - 1);
}

TEST(X86Translation, RejectsBytesThatDoNotDecode) {
  static zt_X86Translation x;
  const uint8_t truncated[] = {0x48, 0x8d};
  EXPECT_EQ(x.Translate(truncated, sizeof truncated, kAt), zt_X86Status::kUndecodable);
  EXPECT_EQ(x.Translate(kMoves, 0, kAt), zt_X86Status::kUndecodable);
}

TEST(X86Runner, RunsMovesAndLeavesThroughTheJump) {
  static zt_X86Runner run;
  ASSERT_EQ(run.Translate(kMoves, sizeof kMoves, kAt), zt_X86Status::kOk);
  zt_X86State in{};
  for (int r = 0; r < 16; ++r) in.gpr[r] = 0x1111111111111111ull * uint64_t(r + 1);
  in.rip = kAt;
  in.rflags = 0x8d5 | 2;  // every status flag set: the moves keep them
  const zt_X86RunResult r = run.Run(in);
  EXPECT_EQ(r.exit, zt_X86Exit::kDirect);
  EXPECT_EQ(r.exitGuest, kAt + 15 + 2 + 0x3e);
  EXPECT_EQ(r.out.gpr[0], in.gpr[3]);
  EXPECT_EQ(r.out.gpr[2], uint32_t(in.gpr[1]));
  EXPECT_EQ(r.out.gpr[8], 0x123456789abcu);
  EXPECT_EQ(r.out.rflags & 0xcd5, 0x8d5u);
}

// add %rbx,%rax; COUNTLOOP .+0x40; sub %rdx,%rax; jmp .+0x40 (host as). A count loop ends the
// trace as the acquisition ends it: the sub after it is not translated, and both of the
// count loop's exits leave with the add's flags, never the sub's. The add's own flags come
// from `add; jmp` through the same harness (the corpus holds add against the CPU).
struct CountLoopCase {
  const char* name;
  uint8_t opcode;  // e3 jrcxz, e2 loop
  uint64_t rcx;
  bool taken;
};
const CountLoopCase kCountLoopCases[] = {
    {"jrcxz taken", 0xe3, 0, true},
    {"jrcxz not taken", 0xe3, 7, false},
    {"loop taken", 0xe2, 7, true},
    {"loop not taken", 0xe2, 1, false},
};

TEST(X86Runner, ACountLoopEndsTheTraceAndItsExitsKeepTheFlags) {
  static zt_X86Runner run;
  zt_X86State in{};
  in.gpr[0] = 0x8000000000000000ull;  // rax + rbx: zero with carry and overflow
  in.gpr[3] = 0x8000000000000000ull;
  in.gpr[2] = 1;                      // the sub would leave 0xff..ff, SF and CF
  in.rip = kAt;
  in.rflags = 2;
  const uint8_t addJmp[] = {0x48, 0x01, 0xd8, 0xeb, 0x3e};
  ASSERT_EQ(run.Translate(addJmp, sizeof addJmp, kAt), zt_X86Status::kOk);
  const zt_X86RunResult added = run.Run(in);
  ASSERT_EQ(added.exit, zt_X86Exit::kDirect);
  const uint64_t addFlags = added.out.rflags & 0x8d5;
  ASSERT_EQ(added.out.gpr[0], 0u);
  ASSERT_NE(addFlags, 0u);

  for (const CountLoopCase& c : kCountLoopCases) {
    SCOPED_TRACE(c.name);
    const uint8_t code[] = {0x48, 0x01, 0xd8, c.opcode, 0x3e, 0x48, 0x29, 0xd0, 0xeb, 0x3e};
    ASSERT_EQ(run.Translate(code, sizeof code, kAt), zt_X86Status::kOk);
    const zt_X86Translation& x = run.translation();
    ASSERT_EQ(x.trace().blockCount_, 2u);
    EXPECT_EQ(x.trace().blocks_[0].flags_ & RGNACQ_BLOCK_CONTINUATION, 0u);
    EXPECT_EQ(x.trace().blocks_[1].flags_, uint32_t(RGNACQ_BLOCK_SKIP));
    ASSERT_EQ(x.insnCount(), 4u);
    EXPECT_EQ(x.insn(2).hostStart, x.insn(2).hostEnd);  // the sub has no code
    EXPECT_EQ(x.insn(3).hostStart, x.insn(3).hostEnd);

    zt_X86State s = in;
    s.gpr[1] = c.rcx;
    const zt_X86RunResult r = run.Run(s);
    EXPECT_EQ(r.exit, zt_X86Exit::kDirect);
    EXPECT_EQ(r.exitGuest, c.taken ? kAt + 5 + 0x3e : kAt + 5);
    EXPECT_EQ(r.out.gpr[0], 0u);
    EXPECT_EQ(r.out.rflags & 0x8d5, addFlags);
  }
}


// A counting loop closed by its compare: lea 1(%rax),%rax; cmp %rdi,%rax; jne loop; ret.
// Its head overwrites every flag before reading one, so the branch back carries no flags
// (flagsLiveOut off, as the trace acquisition leaves it) and commits nothing once linked.
// Unlinked, it reaches the dispatcher, which delivers a pending signal at the head: the
// guest state there must hold that pass's compare, not the flags the block came in with.
TEST(X86Runner, ALoopsUnlinkedBranchBackLeavesItsCompareInTheGuestState) {
  static zt_X86Runner run;
  const uint8_t code[] = {0x48, 0x8d, 0x40, 0x01, 0x48, 0x39, 0xf8, 0x75, 0xf7, 0xc3};
  zt_X86Options o;
  o.flagsLiveOut = false;
  ASSERT_EQ(run.Translate(code, sizeof code, kAt, o), zt_X86Status::kOk);
  struct Case {
    uint64_t rax, rdi, rflagsIn;
  };
  // The low bytes tell the passes apart by PF and AF; the others by CF, SF and OF.
  const Case cases[] = {
      {443898, 3000000, 0x8d5}, {443899, 3000000, 0x2}, {0, 0x8000000000000000ull, 0x44},
      {0x7ffffffffffffffeull, 1, 0x2}, {0xffffffffffffffffull, 5, 0x8d5}, {15, 0x20, 0x2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rax) + " vs " + std::to_string(c.rdi));
    zt_X86State in{};
    in.gpr[0] = c.rax;
    in.gpr[7] = c.rdi;
    in.rip = kAt;
    in.rflags = c.rflagsIn | 2;
    const zt_X86RunResult r = run.Run(in);
    ASSERT_EQ(r.exit, zt_X86Exit::kDirect);
    ASSERT_EQ(r.exitGuest, kAt);
    EXPECT_EQ(r.out.gpr[0], c.rax + 1);
    EXPECT_EQ(r.out.rflags & zt::kSeenFlags, zt::CompareFlags(c.rax + 1, c.rdi));
  }
}

}  // namespace

namespace {

// movabs $0x1122334455667788,%r8; add %rbx,%rax; mov %ecx,%edx; lea 0x10(%rsi),%rdi;
// mov %ecx,%esi; jmp .+0x20 (host as): 23 bytes, so the check compares 8, 8, 4, 2 and 1.
constexpr uint8_t kChecked[] = {0x49, 0xb8, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x48, 0x01,
                                0xd8, 0x89, 0xca, 0x48, 0x8d, 0x7e, 0x10, 0x89, 0xce, 0xeb, 0x1e};
// 32-bit code (as --32): mov $0x11223344,%eax; {load} mov %ebx,%ecx; mov %ecx,(%ebx);
// add %edx,%eax; jmp .+0x20. Its two moves read ModRM fields at run time.
constexpr uint8_t kChecked32[] = {0xb8, 0x44, 0x33, 0x22, 0x11, 0x8b, 0xcb, 0x89,
                                  0x0b, 0x01, 0xd0, 0xeb, 0x1e};
constexpr uint64_t kCheckedAt = 0x71000ff0;  // the bytes cross a page boundary
constexpr int32_t kCheckFailMacrocall = 293;  // "Translation inv cmp fail"

struct CheckedCode {
  const char* name;
  const uint8_t* bytes;
  uint32_t length;
  uint32_t mode;
  bool someMasked;  // the front end masks bits it reads at run time
};
const CheckedCode kCheckedCases[] = {
    {"64-bit", kChecked, sizeof kChecked, kQfx86Mode64, false},
    {"32-bit", kChecked32, sizeof kChecked32, kQfx86Mode32, true},
};

// Self-modifying code: a trace translated with code checks compares the guest bytes with
// the copy it was translated from before running them. Every single-bit change is caught
// and leaves through the check-failure macrocall before any instruction ran, except in the
// bits the front end masked because the code reads them at run time.
TEST(X86Runner, CodeCheckCatchesEveryChangedBitOutsideTheMask) {
  static zt_X86Runner run;
  ASSERT_TRUE(zt_X86Runner::MapGuest(kCheckedAt & ~0xFFFull, 0x2000));
  uint8_t* guest = reinterpret_cast<uint8_t*>(kCheckedAt);
  for (const CheckedCode& c : kCheckedCases) {
    SCOPED_TRACE(c.name);
    memcpy(guest, c.bytes, c.length);
    zt_X86Options o;
    o.checkCode = true;
    o.mode = c.mode;
    ASSERT_EQ(run.Translate(c.bytes, c.length, kCheckedAt, o), zt_X86Status::kOk);
    zt_X86State in{};
    for (int r = 0; r < 16; ++r) in.gpr[r] = 0x0101010101010101ull * uint64_t(r + 1);
    in.gpr[3] = kCheckedAt + 0x100;  // the 32-bit code stores through ebx
    in.rip = kCheckedAt;
    in.rflags = 2;
    const uint64_t jmpTarget = kCheckedAt + c.length + 0x1e;

    zt_X86RunResult r = run.Run(in);
    ASSERT_EQ(r.exit, zt_X86Exit::kDirect);
    EXPECT_EQ(r.exitGuest, jmpTarget);

    uint32_t caught = 0, masked = 0;
    for (uint32_t i = 0; i < c.length; ++i) {
      for (uint32_t bit = 0; bit < 8; ++bit) {
        guest[i] = uint8_t(c.bytes[i] ^ (1u << bit));
        r = run.Run(in);
        guest[i] = c.bytes[i];
        if (run.translation().codeMask()[i] & (1u << bit)) {
          ++masked;
          EXPECT_NE(r.macrocall, kCheckFailMacrocall) << "byte " << i << " bit " << bit;
          if (c.bytes == kChecked32 && i == 6) {
            // {load} mov %ebx,%ecx now names another source register.
            const uint32_t rm = (c.bytes[i] ^ (1u << bit)) & 7;
            const uint64_t src = rm == 0 ? 0x11223344u : in.gpr[rm];
            EXPECT_EQ(r.out.gpr[1], uint32_t(src)) << "bit " << bit;
          }
          continue;
        }
        ++caught;
        ASSERT_EQ(r.exit, zt_X86Exit::kMacrocall) << "byte " << i << " bit " << bit;
        EXPECT_EQ(r.macrocall, kCheckFailMacrocall);
        EXPECT_EQ(r.exitGuest, kCheckedAt);  // eip: the start of the checked block
        for (int g = 0; g < 16; ++g) EXPECT_EQ(r.out.gpr[g], in.gpr[g]) << g;
      }
    }
    EXPECT_EQ(masked > 0, c.someMasked);
    EXPECT_EQ(caught + masked, 8 * c.length);
    // Unchanged bytes run again as before.
    r = run.Run(in);
    EXPECT_EQ(r.exit, zt_X86Exit::kDirect);
  }
}

// Without code checks the same changes go unnoticed: the translation runs as translated.
TEST(X86Runner, WithoutCodeChecksChangedBytesRunAsTranslated) {
  static zt_X86Runner run;
  uint8_t* guest = reinterpret_cast<uint8_t*>(kCheckedAt);
  memcpy(guest, kChecked, sizeof kChecked);
  ASSERT_EQ(run.Translate(kChecked, sizeof kChecked, kCheckedAt), zt_X86Status::kOk);
  zt_X86State in{};
  in.rip = kCheckedAt;
  in.rflags = 2;
  guest[2] ^= 0xFF;
  const zt_X86RunResult r = run.Run(in);
  guest[2] ^= 0xFF;
  EXPECT_EQ(r.exit, zt_X86Exit::kDirect);
  EXPECT_EQ(r.out.gpr[8], 0x1122334455667788u);
}

}  // namespace

namespace {

// mov (%ebx),%eax; jmp .+0x10 (host as): a 32-bit address in 64-bit code.
constexpr uint8_t kLoad32[] = {0x67, 0x8b, 0x03, 0xeb, 0x0e};
constexpr uint64_t kLoadAt = 0x72000000;
constexpr uint64_t kData = 0x72001000;

// The mapper folds a 32-bit address computation into the access, which overflows when the
// register's upper half is not zero; once the trap side has listed an access of the guest
// range in the LD/ST overflow buffer, the range is translated with the address computed
// at 32 bits first. Other ranges keep the folded form.
TEST(X86Runner, AnAddressInTheOverflowBufferUnfoldsItsRange) {
  static zt_X86Runner run;
  ASSERT_TRUE(zt_X86Runner::MapGuest(kLoadAt, 0x2000));
  *reinterpret_cast<uint32_t*>(kData) = 0x5a5a1234;
  zt_X86State in{};
  in.gpr[0] = 0xFFFFFFFFFFFFFFFFull;
  in.gpr[3] = 0x0123456700000000ull | kData;  // upper half set: ebx alone is the address
  in.rip = kLoadAt;
  in.rflags = 2;

  trap_ClearLdStOverflow();
  ASSERT_EQ(run.Translate(kLoad32, sizeof kLoad32, kLoadAt), zt_X86Status::kOk);
  const uint32_t foldedLength = run.translation().mainLength();
  EXPECT_EQ(run.Run(in).exit, zt_X86Exit::kHostFault);

  trap_AddLdStOverflow(0x400000);  // another range: no change
  ASSERT_EQ(run.Translate(kLoad32, sizeof kLoad32, kLoadAt), zt_X86Status::kOk);
  EXPECT_EQ(run.translation().mainLength(), foldedLength);

  trap_AddLdStOverflow(kLoadAt + 3);  // any address of the range counts
  ASSERT_EQ(run.Translate(kLoad32, sizeof kLoad32, kLoadAt), zt_X86Status::kOk);
  EXPECT_GT(run.translation().mainLength(), foldedLength);
  const zt_X86RunResult r = run.Run(in);
  EXPECT_EQ(r.exit, zt_X86Exit::kDirect);
  EXPECT_EQ(r.out.gpr[0], 0x5a5a1234u);

  // The buffer holds 64 addresses: the oldest gives way.
  for (uint64_t i = 0; i < kTrapLdStOverflowSlots; ++i) trap_AddLdStOverflow(0x500000 + i);
  EXPECT_FALSE(trap_LdStOverflowInRange(kLoadAt, kLoadAt + sizeof kLoad32 - 1));
  EXPECT_TRUE(trap_LdStOverflowInRange(0x500000, 0x500000));
  trap_ClearLdStOverflow();
  EXPECT_FALSE(trap_LdStOverflowInRange(0, ~0ull));
}

}  // namespace

namespace {

void SetDumpBb(std::initializer_list<const char*> elems) {
  option_ListEntry& l = gOptionLists[OPTION_ID_dump_bb];
  l.count = 0;
  for (const char* e : elems) strcpy(l.element[l.count++], e);
  zor_BuildDumpAddrList();
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return lines;
  char buf[512];
  while (fgets(buf, sizeof buf, f) != nullptr) {
    std::string l = buf;
    if (!l.empty() && l.back() == '\n') l.pop_back();
    lines.push_back(l);
  }
  fclose(f);
  return lines;
}

// With phase_print the mapper writes a "CG" dump next to the QIR phase dumps: its header,
// every oper with the main code made for it (all of main code, in order, exits included),
// then the comp code under each CompCode entry's guest address, each listing line the word
// and its instruction. Words of no instruction class (literals) have no line. A list of dump
// addresses without the block's start address writes nothing.
TEST(X86Translation, PhasePrintWritesTheCgDump) {
  char tmpl[] = "/tmp/qbarm_cgdumpXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  option_StringEntry& d = gOptionStrings[OPTION_ID_dump_dir];
  snprintf(d.value, sizeof d.value, "%s", dir.c_str());
  d.set = true;
  gOptionBools[OPTION_ID_phase_print].value = true;
  static zt_X86Translation x;
  const std::string path = dir + "/71000ff0.flat___.1.CG";

  SetDumpBb({"401000"});
  zt_X86Options o;
  o.checkCode = true;  // a compare loop, an exit through a macrocall, comp code
  ASSERT_EQ(x.Translate(kChecked, sizeof kChecked, kCheckedAt, o), zt_X86Status::kOk);
  EXPECT_TRUE(ReadLines(path).empty());

  SetDumpBb({"71000ff0"});
  ASSERT_EQ(x.Translate(kChecked, sizeof kChecked, kCheckedAt, o), zt_X86Status::kOk);
  gOptionBools[OPTION_ID_phase_print].value = false;
  SetDumpBb({});
  d.set = false;
  d.value[0] = 0;

  const std::vector<std::string> lines = ReadLines(path);
  ASSERT_GT(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Phase 1 - CG");
  EXPECT_EQ(lines[1], "Block addr: 0x71000ff0");
  EXPECT_EQ(lines[2], "Preferred Alignment: " + std::to_string(x.image().preferredAlignment_));
  std::vector<uint32_t> main, comp;
  std::vector<uint64_t> entryAddrs;
  bool inComp = false;
  uint32_t opers = 0;
  for (size_t i = 3; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    unsigned word;
    char text[8];
    unsigned long long addr;
    if (l == "Compcode:") inComp = true;
    else if (sscanf(l.c_str(), "(0x%8x)\t%7s", &word, text) == 2) (inComp ? comp : main).push_back(word);
    else if (inComp && sscanf(l.c_str(), "--- 0x%llx", &addr) == 1) entryAddrs.push_back(addr);
    else if (l.rfind("0x0000000071", 0) == 0) ++opers;
  }
  std::vector<uint32_t> expected;
  for (uint32_t at = 0; at < x.mainLength(); at += 4) {
    uint32_t w;
    memcpy(&w, x.mainCode() + at, 4);
    if (dcdarm_ClassOfA64(w) != kDcdarmA64Other) expected.push_back(w);
  }
  EXPECT_EQ(main, expected);
  EXPECT_GT(opers, 5u);
  ASSERT_EQ(entryAddrs.size(), x.image().compCodeCount_);
  const auto* entries = reinterpret_cast<const qbarm_CompCodeEntry*>(
      reinterpret_cast<const uint8_t*>(&x.image()) + x.image().compCodeOffset_);
  for (uint32_t i = 0; i < entryAddrs.size(); ++i) EXPECT_EQ(entryAddrs[i], entries[i].guestAddr_);
  EXPECT_FALSE(comp.empty());
  std::string cmd = "rm -rf '" + dir + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
