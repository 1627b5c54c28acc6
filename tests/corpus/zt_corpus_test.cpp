// The corpus checked against itself and the decoder: every instance decodes to the form
// its line names, with the flag effects and operand size the decoder's tables give; each
// case changes only what its instance says it may; memory operands and lea results land
// where the decoded addressing says; the reader refuses damaged images.

#include "tests/support/zt_test.h"
#include <string.h>

#include <vector>

#include "frontend/qfx86_decoder.h"
#include "tests/corpus/zt_corpus.h"

namespace {

// The fixture loads the corpus once for the whole suite and shares it through statics, so a test
// must leave it unchanged. Tests that need altered data, such as RejectsDamagedImages, work on
// copies.
class ZtCorpus : public zt::Test {
 protected:
  static void SetUpTestSuite() {
    corpus_ = new zt_Corpus{};
    loaded_ = zt_CorpusLoad(corpus_, nullptr);
  }
  static void TearDownTestSuite() {
    zt_CorpusFree(corpus_);
    delete corpus_;
  }
  // The load result is checked here rather than in SetUpTestSuite, so a corpus that fails to load
  // stops each fixture test before its body and shows the reader's own error. The pattern test
  // below is a plain TEST and runs without the corpus.
  void SetUp() override { ASSERT_TRUE(loaded_) << zt_CorpusError(corpus_); }

  static std::string Describe(const zt_CorpusCaseView& v) {
    char buf[4096];
    zt_CorpusDescribe(&v, buf, sizeof buf);
    return buf;
  }

  static zt_Corpus* corpus_;
  static bool loaded_;
};
zt_Corpus* ZtCorpus::corpus_;
bool ZtCorpus::loaded_;

// Decodes only the first instruction of the instance and succeeds even when bytes are left over.
// Callers that care about the length compare it with inst.length themselves.
bool Decode(const zt_CorpusInstance& inst, qfx86_DecodedInsn* insn) {
  *insn = {};
  qfx86_PrepareInsn(insn, kQfx86Mode64, 0);
  return qfx86_DecodeInstruction(insn, inst.bytes, inst.length) == QFX86_DECODE_OK;
}

// The last instruction of an instance: the second of a pair, else the only one.
bool DecodeLast(const zt_CorpusInstance& inst, qfx86_DecodedInsn* insn) {
  if (!Decode(inst, insn)) return false;
  if (inst.insns != 2) return true;
  // The first length is saved because insn is cleared and reused for the second decode. With a
  // 3-byte first instruction in a 5-byte instance, the second decode starts at byte 3 with 2 bytes
  // left and must use both.
  const uint32_t first = insn->length;
  if (first >= inst.length) return false;
  *insn = {};
  qfx86_PrepareInsn(insn, kQfx86Mode64, 0);
  return qfx86_DecodeInstruction(insn, inst.bytes + first, inst.length - first) == QFX86_DECODE_OK &&
         first + insn->length == inst.length;
}

// Translates the corpus's EFLAGS bit positions into the decoder's own flag bits so that the two
// sets can be compared. Bits other than these six are dropped, so they take no part in the
// comparison.
uint8_t ToDecoderFlags(uint32_t efl) {
  uint8_t f = 0;
  if (efl & ZT_EFL_CF) f |= QFX86_FLAG_CF;
  if (efl & ZT_EFL_ZF) f |= QFX86_FLAG_ZF;
  if (efl & ZT_EFL_SF) f |= QFX86_FLAG_SF;
  if (efl & ZT_EFL_OF) f |= QFX86_FLAG_OF;
  if (efl & ZT_EFL_PF) f |= QFX86_FLAG_PF;
  if (efl & ZT_EFL_AF) f |= QFX86_FLAG_AF;
  return f;
}

// Instructions with one of these attributes may leave rip somewhere other than the next
// instruction, so the rip check in CasesChangeOnlyWhatTheirInstanceWrites exempts them.
constexpr uint32_t kBranchAttrs = QFX86_ATTR_RELATIVE_BRANCH | QFX86_ATTR_INDIRECT_JUMP |
                                  QFX86_ATTR_DIRECT_CALL | QFX86_ATTR_INDIRECT_CALL |
                                  QFX86_ATTR_RETURN;

// A width of 64 is handled apart because shifting a 64-bit value by 64 is undefined in C++.
// Mask(8) is 0xff and Mask(32) is 0xffffffff.
uint64_t Mask(int bits) { return bits >= 64 ? ~0ull : (1ull << bits) - 1; }

// The effective address the decoded fields give for the initial registers.
uint64_t EffectiveAddress(const qfx86_DecodedInsn& d, const zt_CorpusRegs& r, int length) {
  // The displacement is sign-extended before it becomes unsigned, so -8 turns into
  // 0xfffffffffffffff8 and the wrapping additions below subtract 8.
  uint64_t ea = uint64_t(int64_t(d.disp));
  if (d.flags & QFX86_INSN_BASE) ea += r.gpr[d.base];
  // The scale is a shift count, not a factor: a scale of 3 multiplies the index by 8.
  if (d.flags & QFX86_INSN_INDEX) ea += r.gpr[d.index] << d.scale;
  // RIP-relative addresses count from the end of the instruction, while r.rip is its start, so the
  // length is added.
  if (d.flags & QFX86_INSN_RIP) ea += r.rip + length;
  // In 64-bit code the ADDR32 bit means 64-bit addresses; a 67 prefix clears it.
  if (!(d.flags & QFX86_INSN_ADDR32)) ea &= 0xffffffffull;
  // Truncation comes after the full sum, so with a 67 prefix a base of 0x100000010 and a
  // displacement of 8 give 0x18.
  return ea;
}

TEST_F(ZtCorpus, CountsAgree) {
  const uint32_t instances = zt_CorpusInstanceCount(corpus_);
  // An empty corpus must stop here, because every later comparison would hold trivially with zero
  // on both sides.
  ASSERT_GT(instances, 0u);
  uint64_t sum = 0;
  for (uint32_t i = 0; i < instances; ++i) {
    EXPECT_GT(zt_CorpusInstanceAt(corpus_, i)->caseCount, 0u) << zt_CorpusInstanceAt(corpus_, i)->text;
    sum += zt_CorpusInstanceAt(corpus_, i)->caseCount;
  }
  EXPECT_EQ(sum, zt_CorpusCaseCount(corpus_));
  // Asking for the index just past the last instance must give null rather than a stray pointer.
  EXPECT_EQ(zt_CorpusInstanceAt(corpus_, instances), nullptr);

  // Cases come grouped by instance, in instance order.
  zt_CorpusCursor cur;
  zt_CorpusCaseView v;
  uint32_t last = 0, seen = 0;
  // The counter rises in the loop's step, so inside the body it equals the number of cases already
  // passed. That is the index the current case must carry, and after the loop it is the total.
  for (zt_CorpusBegin(corpus_, &cur); zt_CorpusNext(corpus_, &cur, &v); ++seen) {
    ASSERT_GE(v.rec->instance, last);
    last = v.rec->instance;
    ASSERT_EQ(v.index, seen);
  }
  EXPECT_EQ(seen, zt_CorpusCaseCount(corpus_));
}

TEST_F(ZtCorpus, InstancesDecodeToTheirForms) {
  int failures = 0;
  // Reporting stops after ten bad instances, so one decoder error that touches many forms does not
  // flood the log.
  for (uint32_t i = 0; i < zt_CorpusInstanceCount(corpus_) && failures < 10; ++i) {
    const zt_CorpusInstance& inst = *zt_CorpusInstanceAt(corpus_, i);
    qfx86_DecodedInsn d;
    std::string problems;
    if (!Decode(inst, &d)) {
      problems = "does not decode; ";
    } else {
      if (strcmp(kQfx86Forms[d.form].name, inst.form) != 0)
        problems += std::string("decodes as ") + kQfx86Forms[d.form].name + "; ";
      qfx86_DecodedInsn last;
      if (inst.insns == 2) {
        // A pair: the second instruction ends the instance and reads what the first wrote.
        if (!DecodeLast(inst, &last)) problems += "the pair's second instruction does not decode to its end; ";
        else if (last.flagsRead == 0 || (last.flagsRead & ~ToDecoderFlags(inst.flagsWritten)) != 0)
          problems += "the pair's second instruction reads no flag, or one the first does not write; ";
      } else if (d.length != inst.length) {
        problems += "decoded length differs; ";
      }
      // The decoder gives the operand size in bytes and the corpus in bits, so 4 matches 32. For a
      // pair, d is still the first instruction, and this check and the flag checks below describe
      // that one.
      if (d.opSize * 8 != inst.opBits) problems += "decoded operand size differs; ";
      // The decoder's flags effects, which the dead-flags pass trusts, must agree with the
      // form list: the same flags read, and the written-or-undefined ones exactly those
      // the instruction may change.
      if (d.flagsRead != ToDecoderFlags(inst.flagsRead)) problems += "flags read differ; ";
      if ((d.flagsWritten | d.flagsUndefined) != ToDecoderFlags(inst.flagsWritten))
        problems += "flags written differ; ";
    }
    // These checks concern the instance line alone, so they run even when the bytes did not
    // decode.
    if (inst.mode != 64) problems += "mode; ";
    if (inst.flagsUndefined & ~inst.flagsWritten) problems += "undefined flags not written; ";
    // A destReg of 0xff means there is no destination register. Otherwise the index is bounded
    // before it is used as a shift count, and the register must be among those written. A shift of
    // 8 is allowed only for the high byte registers: ah is register 0 with shift 8 and 8 bits.
    if (inst.destReg != 0xff &&
        (inst.destReg >= 16 || !(inst.regsWritten & (1u << inst.destReg)) ||
         !(inst.destShift == 0 || (inst.destShift == 8 && inst.destBits == 8 && inst.destReg < 4))))
      problems += "destination register; ";
    if (!problems.empty() && failures++ < 10)
      ADD_FAILURE() << inst.form << " `" << inst.text << "`: " << problems;
  }
}

TEST_F(ZtCorpus, CasesChangeOnlyWhatTheirInstanceWrites) {
  zt_CorpusCursor cur;
  zt_CorpusCaseView v;
  int failures = 0;
  for (zt_CorpusBegin(corpus_, &cur); zt_CorpusNext(corpus_, &cur, &v) && failures < 10;) {
    const zt_CorpusInstance& inst = *v.instance;
    const zt_CorpusRegs& in = v.rec->in;
    const zt_CorpusRegs& out = v.rec->out;
    std::vector<std::string> problems;
    if (in.rip != ZT_CORPUS_CODE_BASE) problems.push_back("initial rip");
    // Bit 1 of RFLAGS always reads as one on x86, so both recorded states must have it set, and no
    // bit outside the recorded set may appear.
    if (in.rflags & ~uint64_t(ZT_EFL_RECORDED) || out.rflags & ~uint64_t(ZT_EFL_RECORDED) ||
        !(in.rflags & 2) || !(out.rflags & 2))
      problems.push_back("rflags outside the recorded bits");
    qfx86_DecodedInsn d;
    // The last instruction decides, so a pair that ends in a jump counts as a branch. If decoding
    // fails, branches is false and the rip check still applies.
    const bool branches = DecodeLast(inst, &d) && (kQfx86FormAttrs[d.form] & kBranchAttrs);
    if (v.rec->fault == ZT_CORPUS_FAULT_NONE && !branches && out.rip != in.rip + inst.length)
      problems.push_back("rip does not move past the instruction");
    // x86 faults are precise: a faulting case ends in its initial state.
    const bool faulted = v.rec->fault != ZT_CORPUS_FAULT_NONE;
    if (faulted && memcmp(&in, &out, sizeof in) != 0)
      problems.push_back("a fault that changed the state");
    // The fault flag sits in the loop condition, so a case without a fault skips this loop and its
    // memory is judged by the write ranges further down.
    for (int k = 0; faulted && k < v.rec->windowCount; ++k)
      if (memcmp(v.Before(k), v.After(k), v.windows[k].size) != 0)
        problems.push_back("a fault that changed memory");
    for (int r = 0; r < 16; ++r) {
      if (!(inst.regsWritten & (1u << r)) && in.gpr[r] != out.gpr[r])
        problems.push_back("register " + std::to_string(r) + " changed");
    }
    // A faulting case is left out because its register keeps its initial value, whose upper half
    // may well be non-zero. An undefined result is left out because nothing is promised about its
    // bits.
    if (inst.destReg != 0xff && !v.rec->resultUndefined && !faulted) {
      const uint64_t before = in.gpr[inst.destReg], after = out.gpr[inst.destReg];
      if (inst.destBits == 32) {
        if (after >> 32) problems.push_back("32-bit write not zero-extended");
      } else if (inst.destBits < 32) {
        // Writes of 8 and 16 bits keep the rest of the register. For ah the lane is 0xff << 8, or
        // 0xff00, so 0x1234 may become 0xab34 but not 0xab35.
        const uint64_t lane = Mask(inst.destBits) << inst.destShift;
        if ((before & ~lane) != (after & ~lane)) problems.push_back("bits outside the lane changed");
      }
    }
    const uint32_t kept = ZT_EFL_RECORDED & ~inst.flagsWritten;
    if ((in.rflags & kept) != (out.rflags & kept)) problems.push_back("unwritten flags changed");
    // A case may name undefined flags of its own, but only from among those its instance is
    // allowed to change.
    if (v.rec->flagsUndefined & ~inst.flagsWritten) problems.push_back("undefined flags not written");
    for (int k = 0; k < v.rec->windowCount; ++k) {
      const zt_CorpusWindow& w = v.windows[k];
      if (w.addr < ZT_CORPUS_SANDBOX_BASE || w.addr + w.size > ZT_CORPUS_SANDBOX_BASE + ZT_CORPUS_SANDBOX_SIZE)
        problems.push_back("window outside the sandbox");
      for (uint32_t i = 0; i < w.size; ++i) {
        // The range that may change is half open: an offset of 8 and a size of 4 permit bytes 8 to
        // 11. With a size of 0 no byte may change. The break limits the report to the first bad
        // byte of each window.
        if ((i < w.writeOffset || i >= w.writeOffset + w.writeSize) && v.Before(k)[i] != v.After(k)[i]) {
          problems.push_back("window byte " + std::to_string(i) + " outside the write range changed");
          break;
        }
      }
    }
    if (!problems.empty()) {
      ++failures;
      std::string all;
      for (const std::string& p : problems) all += p + "; ";
      ADD_FAILURE() << all << "\n" << Describe(v);
    }
  }
}

// Memory operands sit where the decoded addressing puts them (the window's guard is 8
// bytes each side), and lea computes what the decoded addressing says: the decoder's
// address fields checked against the CPU over every addressing shape.
TEST_F(ZtCorpus, AddressesMatchTheDecodedAddressing) {
  zt_CorpusCursor cur;
  zt_CorpusCaseView v;
  int failures = 0, leaCases = 0, memCases = 0;
  for (zt_CorpusBegin(corpus_, &cur); zt_CorpusNext(corpus_, &cur, &v) && failures < 10;) {
    const zt_CorpusInstance& inst = *v.instance;
    qfx86_DecodedInsn d;
    ASSERT_TRUE(Decode(inst, &d));
    if (!(d.flags & QFX86_INSN_MEM)) continue;
    const uint64_t ea = EffectiveAddress(d, v.rec->in, inst.length);
    if (d.form == QFX86_LEA_GVM) {
      ++leaCases;
      // lea cuts the address to its operand size, so both sides are masked: a 16-bit lea is
      // compared on its low 16 bits only.
      const uint64_t got = v.rec->out.gpr[inst.destReg] & Mask(inst.opBits);
      if (got != (ea & Mask(inst.opBits)) && failures++ < 10)
        ADD_FAILURE() << "lea result " << std::hex << got << " vs decoded address " << ea << "\n"
                      << Describe(v);
    } else {
      ++memCases;
      bool found = false;
      // A window starts 8 bytes before its operand, so an operand at 0x1008 needs a window at
      // 0x1000. One matching window is enough, since a case may have several.
      for (int k = 0; k < v.rec->windowCount; ++k) found |= v.windows[k].addr + 8 == ea;
      if (!found && failures++ < 10)
        ADD_FAILURE() << "no window at the decoded address " << std::hex << ea << "\n" << Describe(v);
    }
  }
  // Both counts must be above zero, or the test could pass without having compared a single
  // address.
  EXPECT_GT(leaCases, 0);
  EXPECT_GT(memCases, 0);
}

// Cases the issue names by value reach the corpus: both carry-ins of adc, the 32-bit
// zero extension, the high byte registers, both address sizes of lea.
TEST_F(ZtCorpus, CoversTheNamedShapes) {
  bool adcCarry[2] = {}, highByte = false, zeroExtend = false, lea32 = false, lea64 = false,
       ripRelative = false;
  zt_CorpusCursor cur;
  zt_CorpusCaseView v;
  for (zt_CorpusBegin(corpus_, &cur); zt_CorpusNext(corpus_, &cur, &v);) {
    const zt_CorpusInstance& inst = *v.instance;
    qfx86_DecodedInsn d;
    ASSERT_TRUE(Decode(inst, &d));
    // Bit 0 of RFLAGS is the carry flag, so it serves directly as the index for the carry-in.
    if (zt_CorpusFormMatches("adc_*", inst.form)) adcCarry[v.rec->in.rflags & 1] = true;
    highByte |= inst.destShift == 8;
    // The register must start with a non-zero upper half; otherwise a missing zero extension would
    // go unnoticed.
    zeroExtend |= inst.destBits == 32 && (v.rec->in.gpr[inst.destReg] >> 32) != 0;
    if (d.form == QFX86_LEA_GVM) {
      (d.flags & QFX86_INSN_ADDR32 ? lea64 : lea32) = true;
    }
    // lea is left out because it only computes an address. A RIP-relative operand that is really
    // accessed is wanted here.
    ripRelative |= (d.flags & QFX86_INSN_RIP) && d.form != QFX86_LEA_GVM;
  }
  EXPECT_TRUE(adcCarry[0] && adcCarry[1]);
  EXPECT_TRUE(highByte);
  EXPECT_TRUE(zeroExtend);
  EXPECT_TRUE(lea32 && lea64);
  EXPECT_TRUE(ripRelative);
}

// The comparison later routes use: the CPU's own outcome passes; a changed register,
// defined flag, rip, memory byte or fault kind fails and is named; an undefined flag or an
// undefined destination may differ.
TEST_F(ZtCorpus, CheckOutcomeComparesWhatIsDefined) {
  zt_CorpusCursor cur;
  zt_CorpusCaseView v, withMemory{}, withUndefinedFlag{};
  for (zt_CorpusBegin(corpus_, &cur); zt_CorpusNext(corpus_, &cur, &v);) {
    // The first match is kept, since rec stays null until a case is chosen. The window must have a
    // written part, because the memory check below flips a byte inside it.
    if (!withMemory.rec && v.rec->windowCount && v.windows[0].writeSize) withMemory = v;
    if (!withUndefinedFlag.rec && v.rec->flagsUndefined & ZT_EFL_AF) withUndefinedFlag = v;
  }
  ASSERT_TRUE(withMemory.rec && withUndefinedFlag.rec);
  char why[512];
  for (const zt_CorpusCaseView* c : {&withMemory, &withUndefinedFlag}) {
    SCOPED_TRACE(c->instance->text);
    const uint8_t* after[ZT_CORPUS_MAX_WINDOWS];
    std::vector<uint8_t> mem[ZT_CORPUS_MAX_WINDOWS];
    for (int k = 0; k < c->rec->windowCount; ++k) {
      // The expected memory is copied into buffers the test can alter, leaving the shared corpus
      // intact.
      mem[k].assign(c->After(k), c->After(k) + c->windows[k].size);
      after[k] = mem[k].data();
    }
    zt_CorpusRegs regs = c->rec->out;
    EXPECT_TRUE(zt_CorpusCheckOutcome(c, c->rec->fault, &regs, after, why, sizeof why)) << why;
    EXPECT_STREQ(why, "");

    // Bit 40 lies in the upper half of r9, so a comparison of only the low 32 bits would miss it.
    // Each step below starts again from the recorded registers, so only one change is tested at a
    // time.
    regs.gpr[9] ^= 1ull << 40;
    EXPECT_FALSE(zt_CorpusCheckOutcome(c, c->rec->fault, &regs, after, why, sizeof why));
    EXPECT_NE(strstr(why, "r9="), nullptr) << why;
    regs = c->rec->out;
    regs.rip += 1;
    EXPECT_FALSE(zt_CorpusCheckOutcome(c, c->rec->fault, &regs, after, why, sizeof why));
    EXPECT_NE(strstr(why, "rip="), nullptr) << why;
    regs = c->rec->out;
    regs.rflags ^= ZT_EFL_ZF;
    EXPECT_FALSE(zt_CorpusCheckOutcome(c, c->rec->fault, &regs, after, why, sizeof why));
    EXPECT_NE(strstr(why, "rflags="), nullptr) << why;
    regs = c->rec->out;
    // All undefined flags are flipped at once and the outcome must still pass. For a case with no
    // undefined flags this changes nothing.
    regs.rflags ^= c->rec->flagsUndefined;
    EXPECT_TRUE(zt_CorpusCheckOutcome(c, c->rec->fault, &regs, after, why, sizeof why)) << why;
    regs = c->rec->out;
    EXPECT_FALSE(zt_CorpusCheckOutcome(c, ZT_CORPUS_FAULT_GP, &regs, after, why, sizeof why));
    EXPECT_NE(strstr(why, "fault #GP"), nullptr) << why;
    if (c->rec->windowCount) {
      // This flip stays in place for the checks that follow: they show that the same difference is
      // ignored when no memory is passed or when the result is marked undefined.
      mem[0][c->windows[0].writeOffset] ^= 0x80;
      EXPECT_FALSE(zt_CorpusCheckOutcome(c, c->rec->fault, &regs, after, why, sizeof why));
      EXPECT_NE(strstr(why, "memory "), nullptr) << why;
      // Without windows, memory is not compared.
      EXPECT_TRUE(zt_CorpusCheckOutcome(c, c->rec->fault, &regs, nullptr, nullptr, 0));
      // An undefined result may differ in the written bytes, and only there.
      zt_CorpusCase marked = *c->rec;
      marked.resultUndefined = 1;
      zt_CorpusCaseView u = *c;
      // Only the record is replaced by a marked copy. The view's other members are taken over from
      // the original case.
      u.rec = &marked;
      EXPECT_TRUE(zt_CorpusCheckOutcome(&u, c->rec->fault, &regs, after, why, sizeof why)) << why;
      // Byte 0 lies outside the write range only when that range starts later, so the check is
      // skipped for an offset of 0.
      if (c->windows[0].writeOffset > 0) {
        mem[0][0] ^= 1;
        EXPECT_FALSE(zt_CorpusCheckOutcome(&u, c->rec->fault, &regs, after, why, sizeof why));
      }
    }
    if (c->instance->destReg != 0xff) {
      zt_CorpusCase marked = *c->rec;
      marked.resultUndefined = 1;
      zt_CorpusCaseView u = *c;
      u.rec = &marked;
      regs = c->rec->out;
      regs.gpr[c->instance->destReg] ^= 0x5a5a;
      // Memory is left out by passing null, because mem[0] may still hold the bytes flipped above
      // and would hide whether the register alone decides.
      EXPECT_FALSE(zt_CorpusCheckOutcome(c, c->rec->fault, &regs, nullptr, why, sizeof why));
      EXPECT_TRUE(zt_CorpusCheckOutcome(&u, c->rec->fault, &regs, nullptr, why, sizeof why)) << why;
    }
  }
}

TEST(ZtCorpusReader, FormPatterns) {
  // A star matches any run of characters, even an empty one, a question mark exactly one, and the
  // pattern must cover the whole name. In xadd_EbGb, "*a*b*" finds its a after the x and its b
  // after the E.
  struct {
    const char* pattern;
    const char* form;
    bool match;
  } const kCases[] = {
      {"add_EbGb", "add_EbGb", true}, {"add_*", "add_EvIz", true}, {"add_*", "adc_EvIz", false},
      {"*_EbGb", "xor_EbGb", true},   {"*", "", true},             {"add_E?Gv", "add_EvGv", true},
      {"add_E?Gv", "add_EbGb", false}, {"*Iz", "cmp_eAXIz", true}, {"add", "add_EbGb", false},
      {"*a*b*", "xadd_EbGb", true},   {"?", "", false},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(zt_CorpusFormMatches(c.pattern, c.form), c.match) << c.pattern << " " << c.form;
}

// A small valid image (the real file's header, instances and first cases) and damaged
// copies of it: each must be refused with a reason, never read out of bounds.
TEST_F(ZtCorpus, RejectsDamagedImages) {
  const zt_CorpusHeader& h = *corpus_->header_;
  // Everything before casesOffset is copied whole, so the instance table stays complete and the
  // instance numbers in the copied cases remain valid.
  std::vector<uint8_t> image(corpus_->data_, corpus_->data_ + h.casesOffset);
  zt_CorpusCursor cur;
  zt_CorpusCaseView v;
  zt_CorpusBegin(corpus_, &cur);
  // Zero can mean "not found" because the image already holds the header, so no case can start at
  // offset 0.
  uint64_t firstCase = 0, memCase = 0;
  for (int n = 0; n < 40 && zt_CorpusNext(corpus_, &cur, &v); ++n) {
    if (v.rec->windowCount && !memCase) memCase = image.size();
    if (n == 0) firstCase = image.size();
    const uint8_t* p = reinterpret_cast<const uint8_t*>(v.rec);
    image.insert(image.end(), p, p + v.rec->recordSize);
  }
  // Keep a case with a window in the small image.
  if (!memCase) {
    // The first 40 cases had no window, so the search starts over and adds the first case that has
    // one as number 41. The window damages below need such a record.
    zt_CorpusBegin(corpus_, &cur);
    while (zt_CorpusNext(corpus_, &cur, &v) && !v.rec->windowCount) {
    }
    ASSERT_TRUE(v.rec->windowCount);
    memCase = image.size();
    const uint8_t* p = reinterpret_cast<const uint8_t*>(v.rec);
    image.insert(image.end(), p, p + v.rec->recordSize);
    reinterpret_cast<zt_CorpusHeader*>(image.data())->caseCount = 41;
  } else {
    reinterpret_cast<zt_CorpusHeader*>(image.data())->caseCount = 40;
  }
  // The header must describe the shortened image, so its size is updated along with the case
  // count. The header pointer is taken anew each time because insert may move the vector's
  // storage.
  reinterpret_cast<zt_CorpusHeader*>(image.data())->fileSize = image.size();
  zt_Corpus small{};
  // The undamaged image has to parse first; only then does a later refusal show that the damage
  // was noticed.
  ASSERT_TRUE(zt_CorpusParse(&small, image.data(), image.size())) << zt_CorpusError(&small);
  zt_CorpusFree(&small);

  using Damage = void (*)(std::vector<uint8_t>*, uint64_t, uint64_t);
  // Each entry makes one change to its own copy of the image. Its function receives the copy, the
  // offset of the first case and the offset of a case with a window.
  struct {
    const char* what;
    Damage damage;
  } const kDamages[] = {
      {"truncated by a byte",
       [](std::vector<uint8_t>* im, uint64_t, uint64_t) { im->pop_back(); }},
      {"cut inside the header", [](std::vector<uint8_t>* im, uint64_t, uint64_t) { im->resize(20); }},
      {"empty", [](std::vector<uint8_t>* im, uint64_t, uint64_t) { im->clear(); }},
      {"bad magic", [](std::vector<uint8_t>* im, uint64_t, uint64_t) { (*im)[0] ^= 1; }},
      {"other version",
       [](std::vector<uint8_t>* im, uint64_t, uint64_t) {
         reinterpret_cast<zt_CorpusHeader*>(im->data())->version++;
       }},
      {"more cases than the file holds",
       [](std::vector<uint8_t>* im, uint64_t, uint64_t) {
         reinterpret_cast<zt_CorpusHeader*>(im->data())->caseCount++;
       }},
      {"instance table past the end",
       [](std::vector<uint8_t>* im, uint64_t, uint64_t) {
         reinterpret_cast<zt_CorpusHeader*>(im->data())->instanceCount = 0x7fffffff;
       }},
      {"case naming a missing instance",
       [](std::vector<uint8_t>* im, uint64_t first, uint64_t) {
         reinterpret_cast<zt_CorpusCase*>(im->data() + first)->instance = 0xffffffff;
       }},
      {"record size zero",
       [](std::vector<uint8_t>* im, uint64_t first, uint64_t) {
         // A reader that steps from record to record by this size would never advance if it
         // accepted zero.
         reinterpret_cast<zt_CorpusCase*>(im->data() + first)->recordSize = 0;
       }},
      {"record size past the end",
       [](std::vector<uint8_t>* im, uint64_t first, uint64_t) {
         // This value is a multiple of 8 just below 2^32, so it passes an alignment check, and
         // adding it to an offset in 32 bits would wrap round to a small number.
         reinterpret_cast<zt_CorpusCase*>(im->data() + first)->recordSize = 0xfffffff8;
       }},
      {"too many windows",
       [](std::vector<uint8_t>* im, uint64_t, uint64_t mem) {
         reinterpret_cast<zt_CorpusCase*>(im->data() + mem)->windowCount = ZT_CORPUS_MAX_WINDOWS + 1;
       }},
      {"window bytes past the record",
       [](std::vector<uint8_t>* im, uint64_t, uint64_t mem) {
         // The window entries follow directly after the fixed part of the case record.
         reinterpret_cast<zt_CorpusWindow*>(im->data() + mem + sizeof(zt_CorpusCase))->size = 0x10000;
       }},
      {"write range past the window",
       [](std::vector<uint8_t>* im, uint64_t, uint64_t mem) {
         auto* w = reinterpret_cast<zt_CorpusWindow*>(im->data() + mem + sizeof(zt_CorpusCase));
         // An offset equal to the size is the end of the window, so a single written byte already
         // crosses it.
         w->writeOffset = w->size;
         w->writeSize = 1;
       }},
      {"unknown fault kind",
       [](std::vector<uint8_t>* im, uint64_t first, uint64_t) {
         reinterpret_cast<zt_CorpusCase*>(im->data() + first)->fault = ZT_CORPUS_FAULT_COUNT;
       }},
      {"unterminated form name",
       [](std::vector<uint8_t>* im, uint64_t, uint64_t) {
         // The whole name field is filled, leaving no room for a terminating zero.
         memset(im->data() + sizeof(zt_CorpusHeader), 'x', ZT_CORPUS_FORM_NAME);
       }},
      {"trailing bytes",
       [](std::vector<uint8_t>* im, uint64_t, uint64_t) {
         // The file size is raised to match, so a simple size comparison passes and the reader
         // must notice that the cases end before the file does.
         im->insert(im->end(), 8, 0);
         reinterpret_cast<zt_CorpusHeader*>(im->data())->fileSize = im->size();
       }},
  };
  for (const auto& d : kDamages) {
    SCOPED_TRACE(d.what);
    std::vector<uint8_t> copy = image;
    d.damage(&copy, firstCase, memCase);
    zt_Corpus c{};
    EXPECT_FALSE(zt_CorpusParse(&c, copy.data(), copy.size()));
    EXPECT_NE(zt_CorpusError(&c)[0], 0);
    // A refused image must leave the corpus empty, with a reason set, and freeing it afterwards
    // must still work.
    EXPECT_EQ(zt_CorpusCaseCount(&c), 0u);
    zt_CorpusFree(&c);
  }
  zt_Corpus missing{};
  EXPECT_FALSE(zt_CorpusLoad(&missing, "/nonexistent/corpus.bin"));
  // The error for a file that cannot be opened has to contain its path.
  EXPECT_NE(strstr(zt_CorpusError(&missing), "/nonexistent/corpus.bin"), nullptr);
}

}  // namespace
