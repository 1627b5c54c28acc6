// The encoders against the cross binutils: every fixed form over a table of operands
// (edge registers, every shift, every immediate boundary) is assembled by
// aarch64-linux-gnu-as and compared word for word; the SIMD table rows and the SIMD
// modified immediates are disassembled by aarch64-linux-gnu-objdump and read back.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_macrocall.h"
#include "mapper/qbarm_prolog.h"
#include "mapper/tests/qbarm_bitmask.h"
#include "mapper/tests/zt_asm_cases.h"
#include "mapper/tests/zt_binutils.h"

namespace {

using Case = zt_AsmCase;

// Register 31 reads as SP or as the zero register depending on the operand.
std::string Reg(uint32_t r, bool is64, bool spFor31) {
  // With r = 31 and is64 set this gives "sp" or "xzr" by spFor31. The caller has to know which
  // reading the instruction gives that operand, because the wrong name either fails to assemble or
  // selects another encoding.
  if (r == 31) return spFor31 ? (is64 ? "sp" : "wsp") : (is64 ? "xzr" : "wzr");
  return zt_Fmt("%c%u", is64 ? 'x' : 'w', r);
}

// Both ends of the 5-bit register field plus the neighbours of each end.
// LogicalImmediateEveryPattern indexes this table modulo 4, so its length has to stay at four.
const uint32_t kEdgeRegs[] = {0, 1, 30, 31};

TEST(QbarmAsm, MoveWide) {
  std::vector<Case> cases;
  // Indexed by the instruction's opc field. Value 1 has no move-wide instruction, so its slot is
  // null and the loop below leaves it out.
  const char* names[] = {"movn", nullptr, "movz", "movk"};
  for (uint32_t opc : {0u, 2u, 3u})
    for (uint32_t hw = 0; hw < 4; ++hw)
      for (uint32_t imm : {0u, 1u, 0x8000u, 0xFFFFu})
        for (uint32_t rd : kEdgeRegs) {
          // Shift 0 goes through the builder that takes no hw argument, so one loop covers both
          // builders. The text still spells "lsl #0", which denotes the same word as no shift.
          const uint32_t w = hw ? qbarm_MoveWideShiftedWord(opc, hw, imm, rd)
                                : qbarm_MoveWideWord(opc, imm, rd);
          cases.push_back({zt_Fmt("%s %s, #%u, lsl #%u", names[opc], Reg(rd, true, false).c_str(),
                               imm, 16 * hw),
                           w});
        }
  zt_ExpectAssemblesTo(cases);
}

TEST(QbarmAsm, LoadStorePairs) {
  std::vector<Case> cases;
  for (uint32_t load : {0u, 1u})
    for (uint32_t rn : kEdgeRegs)
      for (uint32_t rt : {0u, 30u, 31u})
        for (uint32_t rt2 : {1u, 29u, 31u}) {
          // Only the pair 31, 31 can match here, since the two register lists share no other
          // number. The skip drops both the W form and the X forms below, while the store of two
          // zero registers is still tested.
          if (load && rt == rt2) continue;  // unpredictable pair loads
          cases.push_back({zt_Fmt("%s %s, %s, [%s]", load ? "ldp" : "stp", Reg(rt, false, false).c_str(),
                               Reg(rt2, false, false).c_str(), Reg(rn, true, true).c_str()),
                           qbarm_LdpStpWWord(load, rn, rt, rt2)});
          // Mode 1 is post-index, 2 a plain signed offset and 3 pre-index, as the address text
          // below spells out. The offset field is a signed 7-bit count of 8-byte units, so -512
          // (-64 * 8) and 504 (63 * 8) are its two limits.
          for (uint32_t mode : {1u, 2u, 3u})
            for (int32_t off : {-512, -8, 0, 8, 504}) {
              // Writeback to a base that is also a transfer register is unpredictable. Number 31
              // is exempt because it means SP as the base but XZR as a transfer register, so the
              // two are different registers.
              if (mode != 2 && (rn == rt || rn == rt2) && rn != 31) continue;  // writeback clash
              const std::string base = Reg(rn, true, true);
              std::string addr = mode == 1   ? zt_Fmt("[%s], #%d", base.c_str(), off)
                                 : mode == 2 ? zt_Fmt("[%s, #%d]", base.c_str(), off)
                                             : zt_Fmt("[%s, #%d]!", base.c_str(), off);
              cases.push_back({zt_Fmt("%s %s, %s, %s", load ? "ldp" : "stp",
                                   Reg(rt, true, false).c_str(), Reg(rt2, true, false).c_str(),
                                   addr.c_str()),
                               qbarm_LdpStpXWord(load, mode, rn, off, rt, rt2)});
            }
        }
  zt_ExpectAssemblesTo(cases);
}

// Words an emitter appends, through a code buffer.
template <typename Fn>
uint32_t Emitted(Fn fn) {
  alignas(8) uint8_t code[16];
  qbarm_CodeBuffers b;
  // Only the main buffer has storage; the other three are null with length zero. The helper
  // therefore suits only emitters that append to main code.
  qbarm_InitCodeBuffers(&b, code, sizeof code, nullptr, 0, nullptr, 0, nullptr, 0);
  fn(&b);
  uint32_t w = 0;
  // A failed EXPECT records the error and carries on, so the word is still returned and compared.
  // The length check catches an emitter that splits one operation into two instructions, whose
  // first word alone might look right.
  EXPECT_EQ(b.mainLength_, 4u);
  memcpy(&w, code, 4);
  return w;
}

TEST(QbarmAsm, AddSubImmediate) {
  std::vector<Case> cases;
  // Bit 31 of imm is a flag, not part of the value: it asks for the 12-bit immediate to be shifted
  // left by 12. So 0x80000FFF is written as "#4095, lsl #12" in the text.
  for (uint32_t sf : {0u, 1u})
    for (uint32_t sub : {0u, 1u})
      for (uint32_t s : {0u, 1u})
        for (uint32_t rn : kEdgeRegs)
          for (uint32_t rd : kEdgeRegs)
            for (uint32_t imm : {0u, 1u, 0xFFFu, 0x80000000u | 1u, 0x80000000u | 0xFFFu}) {
              // The source is SP for number 31 in each variant, but the destination is SP only
              // when flags are not set. With s = 1 number 31 discards the result, as in a compare,
              // and has to be spelled as the zero register.
              const std::string text =
                  zt_Fmt("%s%s %s, %s, #%u, lsl #%u", sub ? "sub" : "add", s ? "s" : "",
                      Reg(rd, sf, !s).c_str(), Reg(rn, sf, true).c_str(), imm & 0xFFF,
                      imm >> 31 ? 12 : 0);
              cases.push_back({text, Emitted([&](qbarm_Handle h) {
                                 qbarm_EmitAddSubImm(h, sf, sub, s, rn, imm, rd);
                               })});
              // This emitter has no add/sub argument and subtracts, so it is compared only in the
              // sub half of the loop, against the same text as the general emitter.
              if (sub)
                cases.push_back({text, Emitted([&](qbarm_Handle h) {
                                   qbarm_EmitSubImm(h, sf, s, rn, imm, rd);
                                 })});
              // The 64-bit emitter takes no sf argument, so it can match the text only when that
              // text names X registers.
              if (sf)
                cases.push_back({text, Emitted([&](qbarm_Handle h) {
                                   qbarm_EmitAddSubImm64(h, sub, s, rn, imm, rd);
                                 })});
            }
  zt_ExpectAssemblesTo(cases);
}

TEST(QbarmAsm, AddSubRegister) {
  // The shifted-register form reads number 31 as the zero register in each operand, hence spFor31
  // is false throughout. Writing SP would make the assembler choose the extended-register form,
  // which is another encoding.
  std::vector<Case> cases;
  for (uint32_t sf : {0u, 1u})
    for (uint32_t sub : {0u, 1u})
      for (uint32_t s : {0u, 1u})
        for (uint32_t rn : kEdgeRegs)
          for (uint32_t rm : {0u, 30u, 31u})
            for (uint32_t rd : {0u, 30u, 31u})
              for (uint32_t amount : {0u, 1u, sf ? 63u : 31u})
                cases.push_back({zt_Fmt("%s%s %s, %s, %s, lsl #%u", sub ? "sub" : "add", s ? "s" : "",
                                     Reg(rd, sf, false).c_str(), Reg(rn, sf, false).c_str(),
                                     Reg(rm, sf, false).c_str(), amount),
                                 Emitted([&](qbarm_Handle h) {
                                   qbarm_EmitAddSubReg(h, sf, sub, s, rn, rm, amount, rd);
                                 })});
  zt_ExpectAssemblesTo(cases);
}

TEST(QbarmAsm, LogicalRegister) {
  std::vector<Case> cases;
  const char* names[] = {"and", "orr", "eor", "ands"};
  // Kept in the same opc order as names, since the second loop picks one of the two tables by inv
  // and then indexes it by opc.
  const char* inverted[] = {"bic", "orn", "eon", "bics"};
  const char* shifts[] = {"lsl", "lsr", "asr", "ror"};
  for (uint32_t sf : {0u, 1u})
    for (uint32_t opc = 0; opc < 4; ++opc)
      for (uint32_t type = 0; type < 4; ++type)
        for (uint32_t rn : {0u, 30u, 31u})
          for (uint32_t rm : {1u, 31u})
            for (uint32_t rd : {0u, 31u})
              for (uint32_t amount : {0u, 7u, sf ? 63u : 31u})
                cases.push_back({zt_Fmt("%s %s, %s, %s, %s #%u", names[opc], Reg(rd, sf, false).c_str(),
                                     Reg(rn, sf, false).c_str(), Reg(rm, sf, false).c_str(),
                                     shifts[type], amount),
                                 Emitted([&](qbarm_Handle h) {
                                   qbarm_EmitLogicalReg(h, sf, opc, rn, rm, type, amount, rd);
                                 })});
  // The 64-bit emitter takes no shift but can invert rm, which the first loop never asks for. Here
  // inv = 1 turns and, orr, eor and ands into bic, orn, eon and bics.
  for (uint32_t opc = 0; opc < 4; ++opc)
    for (uint32_t inv : {0u, 1u})
      for (uint32_t rn : kEdgeRegs)
        for (uint32_t rm : {0u, 31u})
          for (uint32_t rd : {0u, 30u, 31u})
            cases.push_back({zt_Fmt("%s %s, %s, %s", (inv ? inverted : names)[opc],
                                 Reg(rd, true, false).c_str(), Reg(rn, true, false).c_str(),
                                 Reg(rm, true, false).c_str()),
                             Emitted([&](qbarm_Handle h) {
                               qbarm_EmitLogicalReg64(h, opc, inv, rn, rm, rd);
                             })});
  zt_ExpectAssemblesTo(cases);
}

// Every legal bitmask immediate of both widths, encoded by the encoder and by as.
TEST(QbarmAsm, LogicalImmediateEveryPattern) {
  std::vector<Case> cases;
  const char* names[] = {"and", "orr", "eor", "ands"};
  for (uint32_t sf : {0u, 1u}) {
    // Only the keys of the map are used; the expected word comes from the assembler, not from the
    // stored fields. An element of e bits gives e * (e - 1) values, so the 32-bit map holds 2 + 12
    // + 56 + 240 + 992 = 1302 and the 64-bit map 4032 more.
    const auto all = zt_AllBitmaskImmediates(sf ? 64 : 32);
    uint32_t i = 0;
    for (const auto& entry : all) {
      const uint64_t v = entry.first;
      // The result is signed so that a negative number can mean "not encodable". It has to be
      // checked before the cast to uint32_t below, which would turn it into a huge field value.
      const int32_t imm13 = qbarm_EncodeLogicalImm(v, sf);
      ASSERT_GE(imm13, 0) << std::hex << v;
      // Registers and the operation rotate through their edges as the values go by.
      const uint32_t opc = i % 4, rn = kEdgeRegs[(i / 4) % 4], rd = kEdgeRegs[(i / 16) % 4];
      // The operation changes with each value, rn every 4 and rd every 16, so the 64 combinations
      // repeat after 64 values. At i = 21 that is opc 1, rn = kEdgeRegs[1] = 1 and rd =
      // kEdgeRegs[1] = 1.
      ++i;
      // The destination number 31 is SP for and, orr and eor, but the zero register for ands,
      // which is opc 3.
      cases.push_back({zt_Fmt("%s %s, %s, #0x%llx", names[opc], Reg(rd, sf, opc != 3).c_str(),
                           Reg(rn, sf, false).c_str(), (unsigned long long)v),
                       Emitted([&](qbarm_Handle h) {
                         qbarm_EmitLogicalImm(h, sf, opc, rn, uint32_t(imm13), rd);
                       })});
    }
  }
  zt_ExpectAssemblesTo(cases);
}

TEST(QbarmAsm, LoadStoreUnsignedOffset) {
  std::vector<Case> cases;
  // opc 0 stores, 1 loads with zero extension, 2 sign-extends to 64 bits and 3 to 32 bits. is64 is
  // the width of the register in the text, so it differs between the two sign-extending rows of
  // one size.
  struct Form {
    uint32_t bytes, opc;
    const char* name;
    bool is64;
  } forms[] = {{1, 0, "strb", false},  {1, 1, "ldrb", false},  {1, 2, "ldrsb", true},
               {1, 3, "ldrsb", false}, {2, 0, "strh", false},  {2, 1, "ldrh", false},
               {2, 2, "ldrsh", true},  {2, 3, "ldrsh", false}, {4, 0, "str", false},
               {4, 1, "ldr", false},   {4, 2, "ldrsw", true},  {8, 0, "str", true},
               {8, 1, "ldr", true}};
  for (const Form& f : forms)
    for (uint32_t rn : {0u, 30u, 31u})
      for (uint32_t rt : {0u, 30u, 31u})
        for (uint32_t scaled : {0u, 1u, 4095u}) {
          // The instruction holds the offset as a 12-bit count of access-size units. The largest
          // is therefore 4095 * bytes, for example 32760 for an 8-byte access, and a byte offset
          // that is not a multiple of the size has no encoding here.
          const uint32_t off = scaled * f.bytes;
          const std::string text = zt_Fmt("%s %s, [%s, #%u]", f.name, Reg(rt, f.is64, false).c_str(),
                                       Reg(rn, true, true).c_str(), off);
          cases.push_back({text, Emitted([&](qbarm_Handle h) {
                             qbarm_EmitLoadStoreGpr(h, f.bytes, f.opc, rn, off, rt);
                           })});
          // This emitter is driven only with opc 0 and 1, plain store and load. Its extra argument
          // is 0 for a general register here and 1 for a SIMD register in the loop below.
          if (f.opc < 2)
            cases.push_back({text, Emitted([&](qbarm_Handle h) {
                               qbarm_EmitLoadStore(h, f.bytes, f.opc, 0, rn, off, rt);
                             })});
          if (f.opc == 1)
            cases.push_back({text, Emitted([&](qbarm_Handle h) {
                               qbarm_EmitLoadImmOffset(h, f.bytes, 0, rn, off, rt);
                             })});
        }
  // Indexed by log2 of the access size: b is 1 byte and q is 16. The offset limit grows along with
  // it, up to 4095 * 16 = 65520 for q.
  const char simdRegs[] = "bhsdq";
  for (uint32_t lg = 0; lg < 5; ++lg)
    for (uint32_t opc : {0u, 1u})
      for (uint32_t rn : {0u, 30u, 31u})
        for (uint32_t rt : {0u, 31u})
          for (uint32_t scaled : {0u, 1u, 4095u}) {
            const uint32_t bytes = 1u << lg, off = scaled * bytes;
            const std::string text = zt_Fmt("%s %c%u, [%s, #%u]", opc ? "ldr" : "str", simdRegs[lg],
                                         rt, Reg(rn, true, true).c_str(), off);
            cases.push_back({text, Emitted([&](qbarm_Handle h) {
                               qbarm_EmitLoadStore(h, bytes, opc, 1, rn, off, rt);
                             })});
            if (opc)
              cases.push_back({text, Emitted([&](qbarm_Handle h) {
                                 qbarm_EmitLoadImmOffset(h, bytes, 1, rn, off, rt);
                               })});
          }
  zt_ExpectAssemblesTo(cases);
}

// Random fields for the fixed forms, beyond the edge tables above.
TEST(QbarmAsm, RandomOperands) {
  // A constant seed makes each run draw the same operands, so a failure can be repeated.
  std::mt19937 rng(99);
  auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
  std::vector<Case> cases;
  const char* logical[] = {"and", "orr", "eor", "ands"};
  const char* shifts[] = {"lsl", "lsr", "asr", "ror"};
  // Each of the five forms gets 600 turns. The last form adds two cases per turn, a general and a
  // SIMD access, which makes 3600 cases in total.
  for (int i = 0; i < 3000; ++i) {
    const uint32_t sf = pick(2), rd = pick(32), rn = pick(32), rm = pick(32);
    switch (i % 5) {
      case 0: {
        // The small array maps the draw 0, 1 or 2 to opc 0, 2 or 3, so the unused opc 1 and its
        // empty name are never reached.
        const uint32_t opc = (const uint32_t[]){0, 2, 3}[pick(3)], hw = pick(4), imm = pick(65536);
        cases.push_back({zt_Fmt("%s %s, #%u, lsl #%u", (const char*[]){"movn", "", "movz", "movk"}[opc],
                             Reg(rd, true, false).c_str(), imm, 16 * hw),
                         qbarm_MoveWideShiftedWord(opc, hw, imm, rd)});
        break;
      }
      case 1: {
        // The low 12 bits are the immediate and bit 31 the shift request, the same convention as
        // in the table test. A bit between them would be lost from the text, which prints only imm
        // & 0xFFF.
        const uint32_t sub = pick(2), s = pick(2), imm = pick(4096) | (pick(2) << 31);
        cases.push_back({zt_Fmt("%s%s %s, %s, #%u, lsl #%u", sub ? "sub" : "add", s ? "s" : "",
                             Reg(rd, sf, !s).c_str(), Reg(rn, sf, true).c_str(), imm & 0xFFF,
                             imm >> 31 ? 12 : 0),
                         qbarm_AddSubImmWord(sf, sub, s, rn, imm, rd)});
        break;
      }
      case 2: {
        // A shift amount has to stay below the register width: up to 63 for X and 31 for W
        // registers.
        const uint32_t sub = pick(2), s = pick(2), amount = pick(sf ? 64 : 32);
        cases.push_back({zt_Fmt("%s%s %s, %s, %s, lsl #%u", sub ? "sub" : "add", s ? "s" : "",
                             Reg(rd, sf, false).c_str(), Reg(rn, sf, false).c_str(),
                             Reg(rm, sf, false).c_str(), amount),
                         qbarm_AddSubRegWord(sf, sub, s, rn, rm, amount, rd)});
        break;
      }
      case 3: {
        const uint32_t opc = pick(4), type = pick(4), amount = pick(sf ? 64 : 32);
        cases.push_back({zt_Fmt("%s %s, %s, %s, %s #%u", logical[opc], Reg(rd, sf, false).c_str(),
                             Reg(rn, sf, false).c_str(), Reg(rm, sf, false).c_str(), shifts[type],
                             amount),
                         qbarm_LogicalRegWord(sf, opc, rn, rm, type, amount, rd)});
        break;
      }
      default: {
        // Shifting the draw left by lg keeps the offset a multiple of the access size. Sizes 4 and
        // 8 share the mnemonics str and ldr, so only the W or X register name tells them apart in
        // the text.
        const uint32_t lg = pick(4), load = pick(2), off = pick(4096) << lg;
        const char* names[2][4] = {{"strb", "strh", "str", "str"}, {"ldrb", "ldrh", "ldr", "ldr"}};
        cases.push_back({zt_Fmt("%s %s, [%s, #%u]", names[load][lg], Reg(rd, lg == 3, false).c_str(),
                             Reg(rn, true, true).c_str(), off),
                         qbarm_LoadStoreWord(1u << lg, load, 0, rn, off, rd)});
        const char simd[] = "bhsdq";
        const uint32_t slg = pick(5), soff = pick(4096) << slg;
        cases.push_back({zt_Fmt("%s %c%u, [%s, #%u]", load ? "ldr" : "str", simd[slg], rd,
                             Reg(rn, true, true).c_str(), soff),
                         qbarm_LoadStoreWord(1u << slg, load, 1, rn, soff, rd)});
      }
    }
  }
  zt_ExpectAssemblesTo(cases);
}

TEST(QbarmAsm, MacrocallSequences) {
  alignas(8) uint8_t code[64];
  qbarm_CodeBuffers b;
  qbarm_InitCodeBuffers(&b, code, sizeof code, nullptr, 0, nullptr, 0, nullptr, 0);
  // The arguments sit in each other's registers, so plain moves would lose one. Three eors swap
  // them without a scratch register: from x0 = a and x1 = b, x1 becomes a^b, then x0 = b, then x1
  // = a.
  qbarm_EmitMacrocallArgMoves(&b, 2, 1, 0, -1, -1, 0);
  qbarm_EmitMacrocallArgMoves(&b, 2, -1, -1, 19, 20, 0);
  // x0 is the source of the second argument and the target of the first, so it must be copied to
  // x1 before x7 overwrites it. The constant 0x12345 does not fit in 16 bits and takes two
  // instructions, 0x2345 and then 0x1 at bit 16.
  qbarm_EmitMacrocallArgMoves(&b, 3, 7, 0, -1, -1, 0x12345);
  // Bits 2 and 30 of the mask select x2 and x30. The push lowers SP by 16 and the pop raises it by
  // the same amount, so SP ends where it started and keeps its 16-byte alignment.
  qbarm_EmitRegListPushPop(&b, 1u << 2 | 1u << 30, 5, true);
  qbarm_EmitRegListPushPop(&b, 1u << 2 | 1u << 30, 5, false);
  const char* text[] = {"eor x1, x1, x0", "eor x0, x0, x1", "eor x1, x1, x0", "mov x0, x19",
                        "mov x1, x20", "mov x1, x0", "mov x0, x7", "mov x2, #0x2345",
                        "movk x2, #0x1, lsl #16", "stp x2, x30, [sp, #-16]!",
                        "ldp x2, x30, [sp], #16"};
  std::vector<Case> cases;
  for (unsigned i = 0; i < b.mainLength_ / 4; ++i) {
    uint32_t w;
    memcpy(&w, code + 4 * i, 4);
    // A sequence longer than expected gets "nop" as text, so the array is not read past its end.
    // The size check below then reports the wrong length, and it reports a sequence that is too
    // short as well.
    cases.push_back({i < 11 ? text[i] : "nop", w});
  }
  ASSERT_EQ(cases.size(), 11u);
  zt_ExpectAssemblesTo(cases);
}

TEST(QbarmAsm, BranchRegister) {
  std::vector<Case> cases;
  for (uint32_t r : {0u, 1u, 30u}) {  // as has no name for register 31 here
    cases.push_back({zt_Fmt("br x%u", r), qbarm_BrWord(r)});
    cases.push_back({zt_Fmt("blr x%u", r), qbarm_BlrWord(r)});
  }
  zt_ExpectAssemblesTo(cases);
}

// SIMD rows: the word built from each row, for every arrangement the row's printer class
// allows, disassembled; reserved arrangements must not read as some other instruction.
const char* Arr(uint32_t log2Elem, uint32_t q) {
  static const char* names[4][2] = {{"8b", "16b"}, {"4h", "8h"}, {"2s", "4s"}, {"1d", "2d"}};
  // The mask wraps index 4 to the byte row. Callers that ask for lg + 1 with lg = 3 get a name
  // that fits no real form, and those cases are marked as possibly reserved.
  return names[log2Elem & 3][q & 1];
}

struct SimdCase {
  uint32_t word;
  std::string text;
  // Accepts a line that objdump reports as undefined in place of the text. A line that reads as a
  // different instruction still fails.
  bool mayBeReserved;
};

void ExpectDisassemblesTo(const std::vector<SimdCase>& cases) {
  std::vector<uint32_t> words;
  for (const auto& c : cases) words.push_back(c.word);
  const auto lines = zt_Disassemble(words);
  int bad = 0;
  // Pairs lines with cases by index, so the disassembly has to hold one line for each word, in the
  // same order.
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string& got = lines[i];
    const bool reserved = got.rfind(".inst", 0) == 0 || got.find("undefined") != std::string::npos;
    if (got == cases[i].text || (reserved && cases[i].mayBeReserved)) continue;
    // The counter rises on each mismatch but only the first 20 are printed, so one broken table
    // cannot flood the log and the final check still shows the total.
    if (bad++ < 20)
      ADD_FAILURE() << "0x" << std::hex << cases[i].word << ": objdump \"" << got
                    << "\", expected \"" << cases[i].text << "\"";
  }
  EXPECT_EQ(bad, 0);
}

std::string V(uint32_t r, const char* arr) { return zt_Fmt("v%u.%s", r, arr); }

TEST(QbarmAsm, SimdThreeSameRows) {
  std::vector<SimdCase> cases;
  // Number 31 is an ordinary register, v31, in the SIMD file, so it exercises the top of the field
  // without the SP or zero-register question.
  const uint32_t rn = 31, rm = 2, rd = 0;
  for (uint32_t row = 0; row < kDcdSimdThreeSameRows; ++row) {
    const dcdarm_SimdRow& r = kDcdSimdThreeSame[row];
    for (uint32_t q = 0; q < 2; ++q) {
      const uint32_t vb = q ? 16 : 8;
      // Logical rows work on bits, so they are written with byte arrangements only, and no element
      // size is varied.
      if (r.printerClass == kDcdSimdSameLogical) {
        const char* a = Arr(0, q);
        cases.push_back({qbarm_SimdThreeSameWord(row, vb, rn, rm, rd),
                         zt_Fmt("%s %s, %s, %s", r.mnemonic, V(rd, a).c_str(), V(rn, a).c_str(),
                             V(rm, a).c_str()),
                         false});
      } else if (r.printerClass == kDcdSimdSameFp) {
        // Bit 22 chooses single (0) or double (1) precision. Double with q = 0 would be a lone 1d
        // element, which vector arithmetic reserves, hence the flag on that one combination.
        for (uint32_t sz = 0; sz < 2; ++sz) {
          const char* a = Arr(2 + sz, q);
          cases.push_back({qbarm_SimdThreeSameWord(row, vb, rn, rm, rd) | sz << 22,
                           zt_Fmt("%s %s, %s, %s", r.mnemonic, V(rd, a).c_str(), V(rn, a).c_str(),
                               V(rm, a).c_str()),
                           sz == 1 && q == 0});
        }
      } else {
        // Integer rows are tried with 1, 2, 4 and 8-byte elements. Not every operation exists for
        // the larger ones, so a reserved reading is accepted from 4 bytes up, while bytes and
        // halfwords have to decode.
        for (uint32_t lg = 0; lg < 4; ++lg) {
          const char* a = Arr(lg, q);
          cases.push_back({qbarm_SimdThreeSameSizedWord(row, vb, 1u << lg, rn, rm, rd),
                           zt_Fmt("%s %s, %s, %s", r.mnemonic, V(rd, a).c_str(), V(rn, a).c_str(),
                               V(rm, a).c_str()),
                           lg >= 2});
        }
      }
    }
  }
  ExpectDisassemblesTo(cases);
}

TEST(QbarmAsm, SimdTwoRegMiscRows) {
  std::vector<SimdCase> cases;
  const uint32_t rn = 31, rd = 1;
  for (uint32_t row = 0; row < kDcdSimdTwoRegMiscRows; ++row) {
    const dcdarm_SimdRow& r = kDcdSimdTwoRegMisc[row];
    const std::string m = r.mnemonic;
    for (uint32_t q = 0; q < 2; ++q) {
      const uint32_t vb = q ? 16 : 8;
      switch (r.printerClass) {
        case kDcdSimdMiscLogical:
          // objdump prints the preferred alias mvn for the vector not, so the expected text has to
          // use it.
          cases.push_back({qbarm_SimdTwoRegMiscWord(row, vb, 1, rn, rd),
                           zt_Fmt("%s %s, %s", m == "not" ? "mvn" : m.c_str(), V(rd, Arr(0, q)).c_str(),
                               V(rn, Arr(0, q)).c_str()),
                           false});
          break;
        case kDcdSimdMiscFp:
        case kDcdSimdMiscFpCmpZero:
        case kDcdSimdMiscFp32:
        case kDcdSimdMiscFpNarrow:
        case kDcdSimdMiscFpLong:
          for (uint32_t sz = 0; sz < 2; ++sz) {
            const uint32_t w = qbarm_SimdTwoRegMiscWord(row, vb, 1, rn, rd) | sz << 22;
            std::string text;
            // Narrowing reads a full 128-bit source and writes half a register; q = 1 picks the
            // upper half and adds the "2" suffix. With sz = 0 and q = 1 the operands are v1.8h and
            // v31.4s. The long form below mirrors this with the operands exchanged.
            if (r.printerClass == kDcdSimdMiscFpNarrow)
              text = zt_Fmt("%s%s %s, %s", r.mnemonic, q ? "2" : "", V(rd, Arr(1 + sz, q)).c_str(),
                         V(rn, Arr(2 + sz, 1)).c_str());
            else if (r.printerClass == kDcdSimdMiscFpLong)
              text = zt_Fmt("%s%s %s, %s", r.mnemonic, q ? "2" : "", V(rd, Arr(2 + sz, 1)).c_str(),
                         V(rn, Arr(1 + sz, q)).c_str());
            else
              text = zt_Fmt("%s %s, %s%s", r.mnemonic, V(rd, Arr(2 + sz, q)).c_str(),
                         V(rn, Arr(2 + sz, q)).c_str(),
                         r.printerClass == kDcdSimdMiscFpCmpZero ? ", #0.0" : "");
            // Double with q = 0 is reserved where both operands have the same shape. The narrowing
            // and long forms are exempt because their wide side is 2d for either q. Rows of the
            // Fp32 class exist in single precision only, so sz = 1 is reserved for them at both
            // widths.
            const bool reserved = (sz == 1 && q == 0 && r.printerClass != kDcdSimdMiscFpNarrow &&
                                   r.printerClass != kDcdSimdMiscFpLong) ||
                                  (sz == 1 && r.printerClass == kDcdSimdMiscFp32);
            cases.push_back({w, text, reserved});
          }
          break;
        default:
          for (uint32_t lg = 0; lg < 4; ++lg) {
            const uint32_t w = qbarm_SimdTwoRegMiscWord(row, vb, 1u << lg, rn, rd);
            std::string text;
            // Narrowing takes elements of twice the size from a full register, while pair-long
            // keeps the register width and halves the element count. For lg = 0 and q = 0,
            // narrowing gives v1.8b from v31.8h and pair-long gives v1.4h from v31.8b.
            if (r.printerClass == kDcdSimdMiscNarrow)
              text = zt_Fmt("%s%s %s, %s", r.mnemonic, q ? "2" : "", V(rd, Arr(lg, q)).c_str(),
                         V(rn, Arr(lg + 1, 1)).c_str());
            else if (r.printerClass == kDcdSimdMiscPairLong)
              text = zt_Fmt("%s %s, %s", r.mnemonic, V(rd, Arr(lg + 1, q)).c_str(),
                         V(rn, Arr(lg, q)).c_str());
            else
              text = zt_Fmt("%s %s, %s%s", r.mnemonic, V(rd, Arr(lg, q)).c_str(),
                         V(rn, Arr(lg, q)).c_str(),
                         r.printerClass == kDcdSimdMiscCmpZero ? ", #0" : "");
            // Some operations of this group, such as rev16, exist for bytes only, so larger
            // elements may be reserved while the byte form has to decode.
            cases.push_back({w, text, lg >= 1});
          }
      }
    }
  }
  ExpectDisassemblesTo(cases);
}

TEST(QbarmAsm, SimdThreeDifferentRowsAndWidenUnzip) {
  std::vector<SimdCase> cases;
  const uint32_t rn = 31, rm = 3, rd = 0;
  for (uint32_t row = 0; row < kDcdSimdThreeDifferentRows; ++row) {
    const dcdarm_SimdRow& r = kDcdSimdThreeDifferent[row];
    for (uint32_t q = 0; q < 2; ++q)
      for (uint32_t lg = 0; lg < 3; ++lg) {
        // The narrow side uses half a register chosen by q, and the wide side a full one with
        // elements twice as large. lg stops at 2 because the wide elements then reach 8 bytes, the
        // largest arrangement.
        const char* narrow = Arr(lg, q);
        const char* wide = Arr(lg + 1, 1);
        std::string ops;
        if (r.printerClass == kDcdSimdDiffLong)
          ops = V(rd, wide) + ", " + V(rn, narrow) + ", " + V(rm, narrow);
        else if (r.printerClass == kDcdSimdDiffWide)
          ops = V(rd, wide) + ", " + V(rn, wide) + ", " + V(rm, narrow);
        else
          ops = V(rd, narrow) + ", " + V(rn, wide) + ", " + V(rm, wide);
        // No combination is marked as possibly reserved, so each row has to decode for all three
        // element sizes.
        cases.push_back({qbarm_SimdThreeDifferentWord(row, q, 1u << lg, rn, rm, rd),
                         zt_Fmt("%s%s %s", r.mnemonic, q ? "2" : "", ops.c_str()), false});
      }
  }
  // smull into two temporaries, then uzp1/uzp2: the packed multiply's high or low halves.
  for (uint32_t high : {0u, 1u}) {
    alignas(8) uint8_t code[16];
    qbarm_CodeBuffers b;
    qbarm_InitCodeBuffers(&b, code, sizeof code, nullptr, 0, nullptr, 0, nullptr, 0);
    // v4 and v5 receive the 32-bit products of the low and high lanes. uzp1 gathers the even
    // halfwords, which are the low halves of the products, and uzp2 the odd ones. A product of
    // 0x1234 * 0x100 = 0x00123400 gives 0x3400 or 0x0012.
    qbarm_EmitSimdWidenUnzipRegs(&b, 2, 8, high, 2, 17, 18, 19, 4, 5);
    uint32_t w[3];
    memcpy(w, code, sizeof w);
    cases.push_back({w[0], "smull v4.4s, v17.4h, v18.4h", false});
    cases.push_back({w[1], "smull2 v5.4s, v17.8h, v18.8h", false});
    cases.push_back({w[2], zt_Fmt("uzp%u v19.8h, v4.8h, v5.8h", high + 1), false});
  }
  ExpectDisassemblesTo(cases);
}

// The value an objdump line of MOVI, MVNI or FMOV (vector, immediate, Q = 1) loads into
// each 64-bit half; false for the other forms of the group (ORR, BIC, the MSL shifts).
bool ValueOfImmediateMove(const std::string& line, uint64_t* value) {
  char m[16], arr[8];
  char rest[96] = "";
  // The field widths leave room for the terminator in each array. The pattern insists on v0, so
  // the words to be read have to be built with destination 0.
  if (sscanf(line.c_str(), "%15s v0.%7[0-9a-z], #%95[^\n]", m, arr, rest) != 3) return false;
  const std::string mn = m, a = arr, r = rest;
  // An MSL shift fills with ones instead of zeros, so the plain shift below would compute a wrong
  // value for it.
  if (r.find("msl") != std::string::npos) return false;
  if (mn == "fmov") {
    const double d = strtod(rest, nullptr);
    if (a == "2d") {
      memcpy(value, &d, 8);
    } else {
      // The immediates fmov can hold are exact in single precision, so going through double loses
      // nothing. The 32-bit pattern is then repeated in both halves.
      const float f = float(d);
      uint32_t bits;
      memcpy(&bits, &f, 4);
      *value = uint64_t(bits) << 32 | bits;
    }
    return true;
  }
  if (mn != "movi" && mn != "mvni") return false;
  char* end;
  uint64_t imm = strtoull(rest, &end, 0);
  unsigned shift = 0;
  // When no shift follows the number, nothing is assigned and shift stays 0.
  sscanf(end, ", lsl #%u", &shift);
  imm <<= shift;
  // The multiplication copies one lane into the whole half, since the shifted immediate fits its
  // lane. For 8h, 0x12 with lsl #8 is 0x1200 and becomes 0x1200120012001200.
  if (a == "16b") imm *= 0x0101010101010101ull;
  else if (a == "8h") imm *= 0x0001000100010001ull;
  else if (a == "4s") imm *= 0x0000000100000001ull;
  else if (a != "2d") return false;
  // Inverting has to come after the replication so that the upper bits of each lane turn into
  // ones: mvni 8h with 0x12 gives 0xFFEDFFEDFFEDFFED.
  if (mn == "mvni") imm = ~imm;
  *value = imm;
  return true;
}

// All 8192 words of the modified-immediate group, read back by objdump, give every value a
// move can load; the encoder must find each of them and refuse everything else.
TEST(QbarmAsm, SimdModifiedImmediateMatchesTheAssembler) {
  std::vector<uint32_t> words;
  // The argument packs imm8 into the upper 32 bits and op and cmode into the lower ones. The
  // encoder returns the same packing, so check can pass its result straight back to the word
  // builder.
  for (uint32_t op = 0; op < 2; ++op)
    for (uint32_t cmode = 0; cmode < 16; ++cmode)
      for (uint32_t imm8 = 0; imm8 < 256; ++imm8)
        words.push_back(qbarm_SimdModImmWord(uint64_t(imm8) << 32 | (op << 4 | cmode), 16, 0));
  const auto lines = zt_Disassemble(words);
  // Keyed by word, because several words can load one value, such as zero with different shifts.
  // check accepts whichever the encoder picks, as long as that word loads the value asked for.
  std::map<uint32_t, uint64_t> valueOfWord;
  std::map<uint64_t, int> loadable;
  for (size_t i = 0; i < words.size(); ++i) {
    uint64_t v;
    if (ValueOfImmediateMove(lines[i], &v)) {
      valueOfWord[words[i]] = v;
      loadable[v] = 1;
    }
  }
  // Guards against a change in objdump's output format: if few lines parsed, loadable would be
  // nearly empty and the test would be judging the encoder against the wrong set.
  ASSERT_GT(loadable.size(), 3000u);
  int bad = 0;
  auto check = [&](uint64_t v) {
    const uint64_t enc = qbarm_EncodeSimdModImm(v);
    const bool can = loadable.count(v) != 0;
    if (!can) {
      // The mismatch test comes first, so bad counts only real failures. A value outside loadable
      // has to come back as kQbarmSimdImmNone.
      if (uint32_t(enc) != kQbarmSimdImmNone && bad++ < 20)
        ADD_FAILURE() << std::hex << "0x" << v << " has no move, encoder gives kind "
                      << uint32_t(enc);
      return;
    }
    const uint32_t w = qbarm_SimdModImmWord(enc, 16, 0);
    auto it = valueOfWord.find(w);
    if ((uint32_t(enc) == kQbarmSimdImmNone || it == valueOfWord.end() || it->second != v) &&
        bad++ < 20)
      ADD_FAILURE() << std::hex << "0x" << v << ": kind " << uint32_t(enc) << " imm8 "
                    << (enc >> 32) << " word 0x" << w;
  };
  std::mt19937_64 rng(7);
  for (const auto& [v, unused] : loadable) {
    check(v);
    // Flips each third bit, 22 per value, to get near misses. These are the inputs most likely to
    // be accepted by an encoder that overlooks part of the pattern.
    for (int b = 0; b < 64; b += 3) check(v ^ (1ull << b));
  }
  for (int i = 0; i < 100000; ++i) {
    const uint64_t r = rng();
    // A plain random value is hardly ever loadable and so tests refusal. The two derived values,
    // with alternate bytes cleared and with one 32-bit half repeated, lie closer to the shapes the
    // immediates have.
    check(r);
    check(r & 0x00FF00FF00FF00FFull);
    check((r & 0xFFFFFFFF) * 0x0000000100000001ull);
  }
  EXPECT_EQ(bad, 0);
}

}  // namespace
