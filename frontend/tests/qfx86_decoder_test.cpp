// Decoder cases with a known answer: the prefix, VEX, REX and validity rules, and the
// byte limit; and the decoder against the plain reference decoder (zt_refdecoder.cpp) over
// a sweep of prefixes, escapes, opcodes and ModRM bytes in every mode and over random bytes,
// record for record. The objdump differential tests (host build) cover the tables at large.

#include "tests/support/zt_test.h"

#include "frontend/qfx86_decoder.h"
#include "frontend/tests/zt_refdecoder.h"

#include <stdlib.h>
#include <string.h>

namespace {

struct Case {
  const char* what;
  uint32_t mode;
  uint8_t bytes[16];
  uint32_t size;
  int result;
  uint32_t form;
  uint32_t length;
};

qfx86_DecodedInsn Decode(uint32_t mode, const uint8_t* bytes, uint32_t limit, int* result) {
  qfx86_DecodedInsn insn{};
  qfx86_PrepareInsn(&insn, mode, 0);
  *result = qfx86_DecodeInstruction(&insn, bytes, limit);
  return insn;
}

constexpr uint32_t k64 = kQfx86Mode64, k32 = kQfx86Mode32, k16 = kQfx86Mode16;

const Case kCases[] = {
    {"popcnt with 66 and mandatory F3", k64, {0x66, 0xF3, 0x0F, 0xB8, 0xC1}, 5, 0, QFX86_POPCNT_GVEV, 5},
    {"66 0F 6F is the SSE form", k64, {0x66, 0x0F, 0x6F, 0xC1}, 4, 0, QFX86_VMOVDQA_VDQWDQ, 4},
    {"48 90 is nop", k64, {0x48, 0x90}, 2, 0, QFX86_NOP, 2},
    {"41 90 exchanges with r8", k64, {0x41, 0x90}, 2, 0, QFX86_XCHG_EAXEAX, 2},
    {"F3 90 is pause", k64, {0xF3, 0x90}, 2, 0, QFX86_PAUSE, 2},
    {"66 E8 keeps rel32 in 64-bit code", k64, {0x66, 0xE8, 1, 2, 3, 4}, 6, 0, QFX86_CALL_JZ, 6},
    {"66 E8 is rel16 in 32-bit code", k32, {0x66, 0xE8, 1, 2}, 4, 0, QFX86_CALL_JZ, 4},
    {"vzeroupper", k64, {0xC5, 0xF8, 0x77}, 3, 0, QFX86_VZEROUPPER, 3},
    {"vzeroall is 256-bit only", k64, {0xC5, 0xFC, 0x77}, 3, 2, QFX86_UNDEFINED, 3},
    {"66 before VEX", k64, {0x66, 0xC5, 0xF8, 0x77}, 4, 2, QFX86_UNDEFINED, 2},
    {"REX before VEX", k64, {0x40, 0xC5, 0xF8, 0x77}, 4, 2, QFX86_UNDEFINED, 2},
    {"VEX map 4 is undefined", k64, {0xC4, 0xE4, 0x78, 0x58, 0xC1}, 5, 2, QFX86_UNDEFINED, 2},
    {"C5 in 32-bit code with a memory ModRM is lds", k32, {0xC5, 0x06}, 2, 0, QFX86_LDS_GVMP, 2},
    {"lock on a register destination", k64, {0xF0, 0x01, 0xC0}, 3, 2, QFX86_UNDEFINED, 3},
    {"lock add to memory", k64, {0xF0, 0x01, 0x00}, 3, 0, QFX86_ADD_EVGV, 3},
    {"lock on a form that takes none", k64, {0xF0, 0x8B, 0x00}, 3, 2, QFX86_UNDEFINED, 3},
    {"06 is undefined in 64-bit code", k64, {0x06}, 1, 2, QFX86_UNDEFINED, 1},
    {"06 is push es in 32-bit code", k32, {0x06}, 1, 0, QFX86_PUSH_ES, 1},
    {"40 is inc eax in 32-bit code", k32, {0x40}, 1, 0, QFX86_INC_EAX, 1},
    {"63 is movsxd in 64-bit code", k64, {0x48, 0x63, 0xC1}, 3, 0, QFX86_MOVSX_GVED, 3},
    {"63 is arpl in 32-bit code", k32, {0x63, 0xC1}, 2, 0, QFX86_ARPL_EWGW, 2},
    {"0F 05 is undefined outside 64-bit code", k32, {0x0F, 0x05}, 2, 2, QFX86_UNDEFINED, 2},
    {"mov rax, imm64", k64, {0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, 10, 0, QFX86_MOV_EAXIV, 10},
    {"A1 moffs64", k64, {0xA1, 1, 2, 3, 4, 5, 6, 7, 8}, 9, 0, QFX86_MOV_EAXOV, 9},
    {"67 A1 moffs32", k64, {0x67, 0xA1, 1, 2, 3, 4}, 6, 0, QFX86_MOV_EAXOV, 6},
    {"A1 moffs16", k16, {0xA1, 1, 2}, 3, 0, QFX86_MOV_EAXOV, 3},
    {"F6 /2 has no immediate", k64, {0xF6, 0xD0}, 2, 0, QFX86_NOT_EB, 2},
    {"F6 /0 takes an imm8", k64, {0xF6, 0xC0, 0x12}, 3, 0, QFX86_TEST_EBIB, 3},
    {"fifteen prefixes", k64, {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x90}, 16, 1, QFX86_GP, 15},
    {"sixteen-byte instruction", k64, {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x81, 0x84, 0x88, 1, 2, 3, 4, 5}, 16, 1, QFX86_GP, 15},
    {"lar is invalid in real mode", k16 | QFX86_INSN_REAL_MODE, {0x0F, 0x02, 0xC0}, 3, 2, QFX86_UNDEFINED, 3},
    {"lea needs memory", k64, {0x8D, 0xC0}, 2, 2, QFX86_UNDEFINED, 2},
    {"0F 24 with 66 is unimplemented", k64, {0x66, 0x0F, 0x24, 0xC0}, 4, 2, QFX86_UNIMPL, 4},
    {"x87 second level", k64, {0xD9, 0xE8}, 2, 0, QFX86_FLD1, 2},
    {"group 7 second level", k64, {0x0F, 0x01, 0xF9}, 3, 0, QFX86_RDTSCP, 3},
    {"swapgs only in 64-bit code", k32, {0x0F, 0x01, 0xF8}, 3, 2, QFX86_UNDEFINED, 3},
    {"rdrand with 66", k64, {0x66, 0x0F, 0xC7, 0xF0}, 4, 0, QFX86_RDRAND_RV, 4},
};

TEST(Qfx86Decoder, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    int result;
    qfx86_DecodedInsn insn = Decode(c.mode, c.bytes, c.size, &result);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(insn.form, c.form) << kQfx86Forms[insn.form < QFX86_FORM_COUNT ? insn.form : 0].name;
    EXPECT_EQ(insn.length, c.length);
  }
}

TEST(Qfx86Decoder, HighByteRegisters) {
  const uint8_t plain[] = {0x88, 0xE0};        // mov al, ah
  const uint8_t withRex[] = {0x40, 0x88, 0xE0};  // mov al, spl
  int result;
  qfx86_DecodedInsn a = Decode(k64, plain, sizeof plain, &result);
  EXPECT_EQ(a.reg, 4u | kQfx86HighByteReg);
  qfx86_DecodedInsn b = Decode(k64, withRex, sizeof withRex, &result);
  EXPECT_EQ(b.reg, 4u);
}

// Forms without a ModRM byte name no reg or rm: a record reused from an instruction that
// had them (rsp in both here) must come back with both zero, or a reader that looks at
// every instruction's registers sees the earlier instruction's.
TEST(Qfx86Decoder, NoModrmLeavesNoRegisters) {
  const struct {
    const char* what;
    uint8_t bytes[4];
    uint32_t size;
  } kForms[] = {
      {"cqo", {0x48, 0x99}, 2}, {"ret", {0xC3}, 1}, {"cpuid", {0x0F, 0xA2}, 2},
      {"movsb", {0xA4}, 1},     {"pushf", {0x9C}, 1}, {"add al, 1", {0x04, 0x01}, 2},
  };
  const uint8_t movRspRsp[] = {0x48, 0x89, 0xE4};  // mov rsp, rsp
  for (const auto& f : kForms) {
    qfx86_DecodedInsn insn{};
    qfx86_PrepareInsn(&insn, k64, 0);
    ASSERT_EQ(qfx86_DecodeInstruction(&insn, movRspRsp, sizeof movRspRsp), 0);
    ASSERT_EQ(insn.reg, 4u);
    qfx86_PrepareInsn(&insn, k64, 0);
    EXPECT_EQ(qfx86_DecodeInstruction(&insn, f.bytes, f.size), 0) << f.what;
    EXPECT_EQ(insn.reg, 0u) << f.what;
    EXPECT_EQ(insn.rm, 0u) << f.what;
  }
}

// The shortcut writes the segment only where it is not the prepared ds: one record decoded
// after another must name ss exactly for a base of rsp or rbp (r12, r13), not for such an
// index or a SIB byte without base, and an override must win over ss.
TEST(Qfx86Decoder, SegmentOfReusedRecord) {
  const struct {
    const char* what;
    uint8_t bytes[8];
    uint32_t size;
    uint32_t segment;
  } kSteps[] = {
      {"mov eax, [rsp + 8]", {0x8B, 0x44, 0x24, 0x08}, 4, QFX86_SEG_SS},
      {"mov eax, [rax]", {0x8B, 0x00}, 2, QFX86_SEG_DS},
      {"mov eax, [rbp - 8]", {0x8B, 0x45, 0xF8}, 3, QFX86_SEG_SS},
      {"mov eax, [rbp*2 + 0x10], no base", {0x8B, 0x04, 0x6D, 0x10, 0, 0, 0}, 7, QFX86_SEG_DS},
      {"mov eax, [r13 + 0]", {0x41, 0x8B, 0x45, 0x00}, 4, QFX86_SEG_SS},
      {"mov eax, [rax + rsp]: rsp is no index", {0x8B, 0x04, 0x20}, 3, QFX86_SEG_DS},
      {"mov eax, [r12]", {0x41, 0x8B, 0x04, 0x24}, 4, QFX86_SEG_SS},
      {"mov eax, [rip + 0]", {0x8B, 0x05, 0, 0, 0, 0}, 6, QFX86_SEG_DS},
      {"mov eax, fs:[rsp]", {0x64, 0x8B, 0x04, 0x24}, 4, QFX86_SEG_FS},
      {"add eax, ecx", {0x01, 0xC8}, 2, QFX86_SEG_DS},
  };
  qfx86_DecodedInsn insn{};
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.what);
    uint8_t window[15] = {};
    memcpy(window, step.bytes, step.size);
    qfx86_PrepareInsn(&insn, k64, 0);
    ASSERT_EQ(qfx86_DecodeInstruction(&insn, window, sizeof window), QFX86_DECODE_OK);
    EXPECT_EQ(insn.length, step.size);
    EXPECT_EQ(insn.segment, step.segment);
  }
}

TEST(Qfx86Decoder, MemoryOperands) {
  int result;
  // mov eax, [rip + 0x11223344]
  const uint8_t rip[] = {0x8B, 0x05, 0x44, 0x33, 0x22, 0x11};
  qfx86_DecodedInsn a = Decode(k64, rip, sizeof rip, &result);
  EXPECT_EQ(a.flags & (QFX86_INSN_MEM | QFX86_INSN_RIP | QFX86_INSN_BASE), QFX86_INSN_MEM | QFX86_INSN_RIP);
  EXPECT_EQ(a.disp, 0x11223344);
  qfx86_DecodedInsn b = Decode(k32, rip, sizeof rip, &result);
  EXPECT_EQ(b.flags & (QFX86_INSN_RIP | QFX86_INSN_BASE), 0u);
  // mov eax, [r13 + r12*8 - 8]: REX.B and REX.X, ss by the base number before REX.B
  const uint8_t sib[] = {0x43, 0x8B, 0x44, 0xE5, 0xF8};
  qfx86_DecodedInsn c = Decode(k64, sib, sizeof sib, &result);
  EXPECT_EQ(c.base, 13u);
  EXPECT_EQ(c.index, 12u);
  EXPECT_EQ(c.scale, 3u);
  EXPECT_EQ(c.disp, -8);
  EXPECT_EQ(c.segment, QFX86_SEG_SS);
  EXPECT_EQ(c.modrmOffset, 2);
  // 16-bit [bp + di - 2]
  const uint8_t a16[] = {0x8B, 0x43, 0xFE};
  qfx86_DecodedInsn d = Decode(k16, a16, sizeof a16, &result);
  EXPECT_EQ(d.base, 5u);
  EXPECT_EQ(d.index, 7u);
  EXPECT_EQ(d.disp, 0xFFFE);
  EXPECT_EQ(d.segment, QFX86_SEG_SS);
  EXPECT_EQ(d.opSize, 2);
  // 2E and 3E leave ds in 64-bit code; 64 selects fs everywhere.
  const uint8_t cs64[] = {0x2E, 0x8B, 0x00};
  EXPECT_EQ(Decode(k64, cs64, 3, &result).segment, QFX86_SEG_DS);
  EXPECT_EQ(Decode(k32, cs64, 3, &result).segment, QFX86_SEG_CS);
  const uint8_t fs[] = {0x64, 0x8B, 0x00};
  EXPECT_EQ(Decode(k64, fs, 3, &result).segment, QFX86_SEG_FS);
  EXPECT_EQ(Decode(k16, fs, 3, &result).segment, QFX86_SEG_FS);
}

TEST(Qfx86Decoder, FlagEffectsUnderRep) {
  int result;
  const uint8_t repeCmpsb[] = {0xF3, 0xA6};
  qfx86_DecodedInsn a = Decode(k64, repeCmpsb, 2, &result);
  EXPECT_EQ(a.flagsWritten, 0);
  EXPECT_EQ(a.flagsUndefined, 0x3f);
  const uint8_t popcnt[] = {0xF3, 0x0F, 0xB8, 0xC1};
  qfx86_DecodedInsn b = Decode(k64, popcnt, 4, &result);
  EXPECT_EQ(b.flagsWritten, 0);
  EXPECT_EQ(b.flagsUndefined, 0x3f);
  const uint8_t bsf[] = {0x0F, 0xBC, 0xC1};
  qfx86_DecodedInsn c = Decode(k64, bsf, 3, &result);
  EXPECT_EQ(c.flagsWritten, 0x3f);
  EXPECT_EQ(c.flagsUndefined, 0);
}

// Every prefix of a complete instruction is cut by the limit: the decoder reports it as
// undefined with the bytes available, and never reads beyond them (ASan checks the host
// build, where each buffer is exactly the allowed size).
TEST(Qfx86Decoder, LimitCutsInstructions) {
  for (const Case& c : kCases) {
    if (c.result != 0) continue;
    for (uint32_t limit = 0; limit < c.length; ++limit) {
      SCOPED_TRACE(c.what);
      uint8_t* buf = new uint8_t[limit ? limit : 1];
      for (uint32_t i = 0; i < limit; ++i) buf[i] = c.bytes[i];
      int result;
      qfx86_DecodedInsn insn = Decode(c.mode, buf, limit, &result);
      EXPECT_EQ(result, QFX86_DECODE_UNDEFINED);
      EXPECT_EQ(insn.form, QFX86_UNDEFINED);
      EXPECT_EQ(insn.length, limit);
      delete[] buf;
    }
  }
}

// Both decoders on the same bytes and the same record, filled with garbage first so that
// the fields each leaves alone must be the same ones too. The bytes end the buffer, so that
// ASan (host build) sees any read beyond the limit.
struct Differ {
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  uint32_t compared = 0;
  uint32_t Next() {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return uint32_t(seed >> 11);
  }
  // Returns false (after reporting) when the two differ. The second decoder is the reference
  // one unless told; *secondDefined tells whether it decoded the bytes.
  bool Compare(uint32_t mode, const uint8_t* bytes, uint32_t limit,
               int (*second)(qfx86_DecodedInsn*, const uint8_t*, uint32_t) = zt_refdecoder::DecodeInstruction,
               bool* secondDefined = nullptr) {
    uint8_t buf[16];
    uint8_t* at = buf + sizeof buf - limit;
    memcpy(at, bytes, limit);
    qfx86_DecodedInsn a, b;
    uint8_t fill[sizeof a];
    for (uint8_t& f : fill) f = uint8_t(Next());
    memcpy(&a, fill, sizeof a);
    memcpy(&b, fill, sizeof b);
    qfx86_PrepareInsn(&a, mode, 0x1000);
    qfx86_PrepareInsn(&b, mode, 0x1000);
    const int ra = qfx86_DecodeInstruction(&a, at, limit);
    const int rb = second(&b, at, limit);
    if (secondDefined != nullptr) *secondDefined = rb == QFX86_DECODE_OK;
    ++compared;
    if (ra == rb && memcmp(&a, &b, sizeof a) == 0) return true;
    char hex[64] = {};
    for (uint32_t i = 0; i < limit; ++i) snprintf(hex + 3 * i, 4, "%02x ", bytes[i]);
    ADD_FAILURE() << "mode " << mode << " limit " << limit << " bytes " << hex << ": result " << ra << "/" << rb
                  << " form " << a.form << "/" << b.form << " length " << int(a.length) << "/" << int(b.length)
                  << " flags " << a.flags << "/" << b.flags;
    return false;
  }
};

constexpr uint32_t kModes[] = {k64, k32, k16, k16 | QFX86_INSN_REAL_MODE};

// Prefixes, escapes (legacy maps, VEX two- and three-byte, EVEX) and every opcode, with
// ModRM bytes of each mod and the rm values that change the addressing; the rest of the 15
// bytes random, and every instruction also cut one byte short.
TEST(Qfx86Decoder, SameAsReferenceSweep) {
  static const uint8_t kPrefixSets[][4] = {
      {0}, {1, 0x66}, {1, 0xF2}, {1, 0xF3}, {1, 0x48}, {1, 0x41}, {2, 0x66, 0x48}, {1, 0xF0},
      {1, 0x67}, {2, 0x2E, 0x65}, {2, 0xF3, 0x66}, {3, 0x66, 0xF2, 0x44}, {2, 0x40, 0x66}};
  static const uint8_t kEscapes[][5] = {
      {0}, {1, 0x0F}, {2, 0x0F, 0x38}, {2, 0x0F, 0x3A}, {2, 0xC5, 0xF8}, {2, 0xC5, 0x79},
      {3, 0xC4, 0xE2, 0x79}, {3, 0xC4, 0x03, 0xFD}, {3, 0xC4, 0xE1, 0xF9}, {4, 0x62, 0xF1, 0x7C, 0x48}};
  static const uint8_t kModrms[] = {0x00, 0x04, 0x05, 0x06, 0x44, 0x86, 0xC0, 0xD1, 0xF8, 0x7C};
  const bool full = getenv("ZT_DECODER_FULL") != nullptr;
  Differ d;
  uint32_t failures = 0;
  for (uint32_t mode : kModes) {
    for (const auto& p : kPrefixSets) {
      for (const auto& e : kEscapes) {
        for (uint32_t op = 0; op < 256; ++op) {
          for (uint32_t m = 0; m < (full ? 256u : sizeof kModrms); ++m) {
            uint8_t bytes[15];
            uint32_t n = 0;
            for (uint32_t i = 0; i < p[0]; ++i) bytes[n++] = p[1 + i];
            for (uint32_t i = 0; i < e[0]; ++i) bytes[n++] = e[1 + i];
            bytes[n++] = uint8_t(op);
            bytes[n++] = full ? uint8_t(m) : kModrms[m];
            while (n < sizeof bytes) bytes[n++] = uint8_t(d.Next());
            if (!d.Compare(mode, bytes, 15)) ++failures;
            qfx86_DecodedInsn probe{};
            qfx86_PrepareInsn(&probe, mode, 0);
            zt_refdecoder::DecodeInstruction(&probe, bytes, 15);
            if (probe.length > 0 && !d.Compare(mode, bytes, probe.length - 1u)) ++failures;
            if (failures > 20) return;
          }
        }
      }
    }
  }
  EXPECT_GT(d.compared, 100000u);
}

// Random bytes, weighted towards prefix and escape bytes, at every limit.
TEST(Qfx86Decoder, SameAsReferenceRandom) {
  static const uint8_t kLikely[] = {0x66, 0x67, 0xF0, 0xF2, 0xF3, 0x2E, 0x3E, 0x26, 0x36, 0x64, 0x65, 0x40,
                                    0x48, 0x4F, 0x0F, 0x38, 0x3A, 0xC4, 0xC5, 0x62, 0x90, 0xF6, 0xF7, 0xA1,
                                    0xB8, 0x8F, 0xFF, 0xD9, 0xDF, 0x01, 0x77, 0x20};
  const uint32_t rounds = getenv("ZT_DECODER_FULL") != nullptr ? 20000000u : 200000u;
  Differ d;
  d.seed = 0x243F6A8885A308D3ull;
  uint32_t failures = 0;
  for (uint32_t r = 0; r < rounds && failures <= 20; ++r) {
    uint8_t bytes[15];
    for (uint8_t& x : bytes) {
      const uint32_t v = d.Next();
      x = (v & 3) == 0 ? kLikely[(v >> 2) % sizeof kLikely] : uint8_t(v >> 8);
    }
    const uint32_t v = d.Next();
    // A run of prefixes brings the escapes and operands near the 15-byte limit.
    if ((v & 0x40000) != 0)
      for (uint32_t i = 0, n = (v >> 20) % 15; i < n; ++i) bytes[i] = kLikely[d.Next() % 14];
    if (!d.Compare(kModes[v & 3], bytes, (v >> 2) % 16)) ++failures;
  }
  EXPECT_EQ(failures, 0u);
}

// The shortcut for the common instructions of 64-bit code against the general path alone,
// record for record from the same garbage: every opcode of the one-byte map, without REX
// and with each REX, every ModRM byte, SIB bytes with each base and index class, and
// random displacement and immediate bytes. The shortcut refuses some of them (prefixes,
// escapes, undefined forms); those go through the general path and must also match.
// With ZT_DECODER_FULL=1 every REX prefix and every SIB byte.
TEST(Qfx86Decoder, CommonPathSameAsGeneral) {
  static const uint8_t kSibs[] = {0x00, 0x24, 0x25, 0x65, 0xA5, 0x1C, 0xE5, 0x5C};
  const bool full = getenv("ZT_DECODER_FULL") != nullptr;
  Differ d;
  d.seed = 0xB7E151628AED2A6Bull;
  // No REX prefix (0), each bit alone, W with R and B, and all four.
  static const uint8_t kRexes[] = {0, 0x40, 0x41, 0x42, 0x44, 0x48, 0x4D, 0x4F};
  uint32_t failures = 0;
  for (uint32_t r = 0; r < (full ? 17u : uint32_t(sizeof kRexes)) && failures < 20; ++r) {
    const uint32_t rex = full ? (r == 16 ? 0 : 0x40 + r) : kRexes[r];
    for (uint32_t op = 0; op < 256; ++op) {
      for (uint32_t modrm = 0; modrm < 256; ++modrm) {
        // Without a memory operand no SIB byte is read: one case covers the register forms.
        const uint32_t sibs = (modrm >> 6) == 3 ? 1u : full ? 256u : uint32_t(sizeof kSibs);
        for (uint32_t k = 0; k < sibs; ++k) {
          uint8_t bytes[15];
          uint32_t n = 0;
          if (rex != 0) bytes[n++] = uint8_t(rex);
          bytes[n++] = uint8_t(op);
          bytes[n++] = uint8_t(modrm);
          bytes[n++] = full ? uint8_t(k) : kSibs[k];
          while (n < sizeof bytes) bytes[n++] = uint8_t(d.Next());
          if (!d.Compare(k64, bytes, sizeof bytes, qfx86_DecodeInstructionGeneral)) {
            if (++failures >= 20) return;
          }
        }
      }
    }
  }
  EXPECT_GT(d.compared, 1000000u);
}

// The same for prefixed instructions and the 0F maps: each prefix class alone and in the
// pairs and triples compilers emit, REX before and after them, more prefixes than the
// shortcut takes, and every opcode of each escape, with every ModRM reg field over random
// mod and rm bits and random bytes after them. With ZT_DECODER_FULL=1 every ModRM byte.
TEST(Qfx86Decoder, CommonPathSameAsGeneralPrefixed) {
  struct Prefixes {
    uint8_t n, b[4];
  };
  static const Prefixes kPrefixSets[] = {
      {0, {}},           {1, {0x66}},        {1, {0xF3}},       {1, {0xF2}},       {1, {0xF0}},
      {1, {0x67}},       {1, {0x64}},        {1, {0x65}},       {1, {0x2E}},       {2, {0x66, 0xF3}},
      {2, {0xF3, 0x66}}, {2, {0xF2, 0xF3}},  {2, {0xF0, 0x66}}, {2, {0x64, 0x67}}, {2, {0x66, 0x2E}},
      {2, {0x48, 0x66}}, {2, {0x66, 0x48}},  {3, {0x66, 0x66, 0x2E}}, {3, {0xF3, 0x41, 0x4C}},
      {4, {0x66, 0x66, 0x66, 0x2E}},
  };
  static const Prefixes kEscapes[] = {{0, {}}, {1, {0x0F}}, {2, {0x0F, 0x38}}, {2, {0x0F, 0x3A}}};
  static const uint8_t kRexes[] = {0, 0x41, 0x4C, 0x48};
  const bool full = getenv("ZT_DECODER_FULL") != nullptr;
  Differ d;
  d.seed = 0x243F6A8885A308D3ull;
  uint32_t defined = 0, failures = 0;
  for (const Prefixes& p : kPrefixSets) {
    for (const Prefixes& e : kEscapes) {
      for (uint8_t rex : kRexes) {
        for (uint32_t op = 0; op < 256; ++op) {
          for (uint32_t m = 0; m < (full ? 256u : 16u); ++m) {
            uint8_t bytes[15];
            uint32_t n = 0;
            for (uint32_t i = 0; i < p.n; ++i) bytes[n++] = p.b[i];
            if (rex != 0) bytes[n++] = rex;
            for (uint32_t i = 0; i < e.n; ++i) bytes[n++] = e.b[i];
            bytes[n++] = uint8_t(op);
            // Each reg field twice, with random mod and rm bits.
            bytes[n++] = full ? uint8_t(m) : uint8_t(((m & 7) << 3) | (d.Next() & 0xC7));
            while (n < sizeof bytes) bytes[n++] = uint8_t(d.Next());
            bool generalDefined = false;
            if (!d.Compare(k64, bytes, sizeof bytes, qfx86_DecodeInstructionGeneral, &generalDefined)) {
              if (++failures >= 20) return;
            }
            defined += generalDefined;
          }
        }
      }
    }
  }
  EXPECT_GT(d.compared, 1000000u);
  EXPECT_GT(defined, d.compared / 4);
}

}  // namespace
