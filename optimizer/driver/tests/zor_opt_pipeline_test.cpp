// The region compile pipeline over regions cut from host-assembled guest functions: the
// stage order and what every marker finds free, the consistency check's runs, giving a
// region up from wherever that happens with nothing left behind, regions that follow each
// other sharing nothing, and the QIR stage against the runtime's own passes on the same
// buffers.
#include <elf.h>
#include "tests/support/zt_test.h"
#include <stdio.h>
#include <string.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "frontend/qfx86_frontend.h"
#include "frontend/tests/zt_qfx86.h"
#include "ir/qir_passes.h"
#include "optimizer/armir_check.h"
#include "optimizer/armir_query.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/convert/armopt_hostfeat.h"
#include "optimizer/driver/zor_opt_pipeline.h"
#include "optimizer/intake/tests/zt_intake.h"
#include "optimizer/mem_alloc.h"
#include "optimizer/tests/zt_armir.h"
#include "optimizer/tests/kernels/zt_kernels.h"
#include "optimizer/tests/zt_aarch64_as.h"
#include "optimizer/tests/zt_ralverify.h"
#include "option/option.h"
#include "regions/rgnacq_acquire.h"
#include "tests/support/zt_golden.h"
#include "zt_pipeline_blocks.h"

namespace {

constexpr uint64_t kBase = 0x401000;
constexpr uint32_t E = RDESCR_BLOCK_ENTRY;

zt_RawBlock Function(const std::string& name, uint32_t flags = E) {
  const uint32_t b = zt_LabelOffset(kZtGuestLabels, "b_" + name), e = zt_LabelOffset(kZtGuestLabels, "e_" + name);
  return zt_Block(kBase + b, flags, std::vector<uint8_t>(kZtGuestCode + b, kZtGuestCode + e));
}

void SetList(uint32_t id, std::initializer_list<const char*> elements) {
  option_ListEntry& l = gOptionLists[id];
  l.count = 0;
  for (const char* e : elements) strcpy(l.element[l.count++], e);
}

// The phases after which the tests check the region IR: from the conversion on, those of
// the stages that have bodies.
bool IsCheckedPhase(const std::string& p) {
  return p == "armir_init" || p == "ige" || p == "flags_expand" || p == "du" || p == "rename" ||
         p == "dce" || p == "expand" || p == "ral_rse";
}

// The literals legalisation leaves in instruction fields, each as the assembler line of the
// instruction that holds it (the code generator's form of the oper), for the cross
// assembler to judge. Literals no instruction field holds (a mov's constant, a call's
// number, a branch's address) become sequences of their own and are not collected.
class LiteralLines {
 public:
  // The immediate classes and the number of distinct lines a run must at least meet.
  LiteralLines(uint32_t required, size_t minLines) : required_(required), minLines_(minLines) {}
  void Collect(const armir_Region* r, const std::string& where) {
    for (armir_Node* n = r->cfg_.nodesHead_; n; n = n->next_) {
      if (!n->first_) continue;
      for (armir_Oper* o = n->first_->next_; o != n->last_; o = o->next_) {
        CollectOper(r, o, where);
        if (o->compCode_)
          for (armir_Oper* c = o->compCode_->code_; c; c = c->next_) CollectOper(r, c, where);
      }
    }
  }
  void ExpectAssembled() {
    std::vector<std::string> text;
    for (const auto& [line, where] : lines_) text.push_back(line);
    const std::set<size_t> refused = zt_AssemblerRefusals(ZT_AARCH64_AS, text);
    for (size_t i : refused) ADD_FAILURE() << text[i] << " (" << lines_[text[i]] << ")";
    EXPECT_EQ(classes_ & required_, required_);
    EXPECT_GE(lines_.size(), minLines_);
  }

 private:
  static std::string Num(uint64_t v) { return std::to_string(int64_t(v)); }
  void CollectOper(const armir_Region* r, const armir_Oper* o, const std::string& where) {
    uint32_t pos = 0;
    for (const armir_Opnd* s = o->srcs_; s; s = s->next_, ++pos) {
      if (!armir_IsLiteral(s->reg_) || s->ccUsage_) continue;
      const uint32_t mask = armir_FormatSrcMask(kArmirOpInfo[o->opcode_].format_, pos) & kArmirImmClasses;
      const std::string line = Line(r, o, mask, r->literalOf(s->reg_));
      if (line.empty()) continue;
      classes_ |= mask;
      lines_.emplace(line, where + ": " + kArmirOpInfo[o->opcode_].name_);
    }
  }
  static std::string Line(const armir_Region* r, const armir_Oper* o, uint32_t mask, uint64_t c) {
    const bool w = o->attrs_ & ARMIR_ATTR_T32;
    const std::string x = w ? "w" : "x";
    const uint32_t size = 1u << ((o->attrs_ >> ARMIR_ATTR_MEMSIZE_SHIFT) & 7);
    const char* kShifts[] = {"lsl", "lsr", "asr", "ror"};
    const uint32_t op = o->opcode_;
    switch (mask) {
      case ARMIR_IMM_ARITH12:
        if (op == ARMIR_OP_CMP || op == ARMIR_OP_CMN) return "cmp " + x + "1, #" + Num(c);
        return "add " + x + "0, " + x + "1, #" + Num(c);
      case ARMIR_IMM_LOGICAL:
        if (op == ARMIR_OP_TST) return "tst " + x + "1, #" + Num(c);
        return "and " + x + "0, " + x + "1, #" + Num(c);
      case ARMIR_IMM_U5: return "ccmp " + x + "1, #" + Num(c) + ", #0, eq";
      case ARMIR_IMM_SHIFT:
        if (op >= ARMIR_OP_LSL && op <= ARMIR_OP_ROR)
          return std::string(kShifts[op - ARMIR_OP_LSL]) + " " + x + "0, " + x + "1, #" + Num(c);
        // The shifted second operand of an arithmetic, logical or compare oper.
        return std::string(kArmirOpInfo[op].format_ == 0 || kArmirOpInfo[op].format_ == 5 ? "add " : "and ") + x +
               "0, " + x + "1, " + x + "2, " + kShifts[(o->attrs_ >> ARMIR_ATTR_SHIFT_SHIFT) & 3] + " #" + Num(c);
      case ARMIR_IMM_BITFIELD: {
        const std::string f = "#" + Num(c & 0xFF) + ", #" + Num((c >> 8) & 0xFF);
        if (op == ARMIR_OP_BFI) return "bfi " + x + "0, " + x + "1, " + f;
        return std::string(op == ARMIR_OP_SBFX ? "sbfx " : "ubfx ") + x + "0, " + x + "1, " + f;
      }
      case ARMIR_IMM_ZERO_REG: {
        const std::string z = c == 0 ? x + "zr" : "#" + Num(c);
        if (op == ARMIR_OP_CSEL) return armir_IsZeroOneSelect(r, o) ? "cset " + x + "0, eq" : "csel " + x + "0, " + z + ", " + z + ", eq";
        if (op == ARMIR_OP_BFI) return "bfi " + x + "0, " + z + ", #0, #1";
        return "str " + z + ", [x1]";
      }
      case ARMIR_IMM_MEMOFFSET: {
        const std::string off = "#" + Num(c);
        auto reg = [&](const char* fp) -> std::string {
          if (fp) return std::string(1, fp[size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : size == 8 ? 3 : 4]) + "0";
          return size == 8 ? "x0" : "w0";
        };
        const char* kFp = "bhsdq";
        const char* suffix = size == 1 ? "b" : size == 2 ? "h" : "";
        switch (op) {
          case ARMIR_OP_LDR: return std::string("ldr") + suffix + " " + reg(nullptr) + ", [x1, " + off + "]";
          case ARMIR_OP_STR: return std::string("str") + suffix + " " + reg(nullptr) + ", [x1, " + off + "]";
          case ARMIR_OP_LDRIA: return std::string("ldr") + suffix + " " + reg(nullptr) + ", [x1], " + off;
          case ARMIR_OP_STRDB: return std::string("str") + suffix + " " + reg(nullptr) + ", [x1, " + off + "]!";
          case ARMIR_OP_FLDR: case ARMIR_OP_VLDR: return "ldr " + reg(kFp) + ", [x1, " + off + "]";
          case ARMIR_OP_FSTR: case ARMIR_OP_VSTR: return "str " + reg(kFp) + ", [x1, " + off + "]";
          default: {
            const std::string a = size == 16 ? "q0" : size == 8 ? "x0" : "w0", b = size == 16 ? "q2" : size == 8 ? "x2" : "w2";
            if (op == ARMIR_OP_LDP) return "ldp " + a + ", " + b + ", [x1, " + off + "]";
            if (op == ARMIR_OP_STP) return "stp " + a + ", " + b + ", [x1, " + off + "]";
            if (op == ARMIR_OP_LDPIA) return "ldp " + a + ", " + b + ", [x1], " + off;
            return "stp " + a + ", " + b + ", [x1, " + off + "]!";
          }
        }
      }
      default: return "";
    }
  }
  std::map<std::string, std::string> lines_;  // line, where it was first met
  uint32_t classes_ = 0;
  uint32_t required_;
  size_t minLines_;
};

using Observer = std::function<void(armir_Region*, const char*, bool)>;

// The pipeline's frame is tested on regions whose QIR stays QIR: the conversion to armir
// (stages 4 and 5) is skipped, as it gives up every region whose opers it cannot convert yet,
// and so are the stages that work on armir (9, the def-use links; 14, renaming; 19, dead
// code) and 8, flag expansion; 24, legalisation).
constexpr uint32_t kFrameOnly =
    (1u << 3) | (1u << 4) | (1u << 7) | (1u << 8) | (1u << 13) | (1u << 18) | (1u << 23);

// The calcgf and gf2zf opers left in the nodes' code: none from flag expansion on.
uint32_t FlagOpersLeft(const armir_Region* r) {
  uint32_t n = 0;
  for (const armir_Node* node = r->cfg_.nodesHead_; node; node = node->next_)
    for (const armir_Oper* o = node->first_; o; o = o == node->last_ ? nullptr : o->next_)
      n += o->opcode_ == ARMIR_OP_CALCGF || o->opcode_ == ARMIR_OP_GF2ZF;
  return n;
}
bool FlagOpersGone(const std::string& p) { return p != "armir_init" && p != "ige"; }

void CallObserver(armir_Region* region, const char* phase, bool checked, void* cookie) {
  (*static_cast<Observer*>(cookie))(region, phase, checked);
}

class PipelineTest : public zt::Test {
 protected:
  void SetUp() override {
    qfx86_InitHandlerTable();
    zt_SetThreadFlat(true);
    SetList(OPTION_ID_true_list, {});
    SetList(OPTION_ID_opt_dump_phase_list, {});
    gOptionBools[OPTION_ID_opt_check].value = false;
    gOptionBools[OPTION_ID_opt_dump].value = false;
  }
  void TearDown() override {
    zor_OptSetPhaseObserver(nullptr, nullptr);
    SetList(OPTION_ID_true_list, {});
    SetList(OPTION_ID_opt_dump_phase_list, {});
    gOptionBools[OPTION_ID_opt_check].value = false;
    gOptionBools[OPTION_ID_opt_dump].value = false;
    mem_SetArenaLimit(0);
    mem_SetResetScribble(false);
  }

 public:
  // Cuts the blocks into a fresh context, as the service loop does before compiling.
  rdescr_CutResult Cut(const std::vector<zt_RawBlock>& blocks, uint32_t number = 1) {
    context_ = zt_FreshRegion(number);
    return zt_Cut(context_.get(), zt_Descriptor(blocks));
  }
  zor_OptOutcome Compile(uint32_t skip = kFrameOnly) {
    zor_OptInitImage(image_->image(), 1);
    return zor_OptCompileRegion(context_.get(), image_->image(), skip);
  }
  // Compiles with the observer installed for this call only.
  zor_OptOutcome CompileObserved(Observer observer, uint32_t skip = kFrameOnly) {
    zor_OptSetPhaseObserver(CallObserver, &observer);
    zor_OptOutcome outcome = Compile(skip);
    zor_OptSetPhaseObserver(nullptr, nullptr);
    return outcome;
  }

 protected:
  std::unique_ptr<rdescr_Region> context_;
  std::unique_ptr<zor_OptImageBuffer> image_{new zor_OptImageBuffer()};
};

// Every stage marks a compiled region; a region refused by the code generator misses its mark.
std::vector<std::string> ExpectedMarkers(bool compiled = false) {
  std::vector<std::string> names;
  for (uint32_t i = 0; i + (compiled ? 0 : 1) < kZorOptStageCount; ++i) names.push_back(zor_OptStageName(i));
  return names;
}

TEST_F(PipelineTest, StagesMarkInOrderWithEverySlotFree) {
  ASSERT_TRUE(Cut({Function("sseloop"), Function("caller")}).ok());
  std::vector<std::string> seen;
  zor_OptOutcome outcome = CompileObserved([&](armir_Region* r, const char* phase, bool) {
    seen.push_back(phase);
    SCOPED_TRACE(phase);
    // Temporary attributes and markers are given back within the stage that took them.
    EXPECT_EQ(r->cfg_.nodeAttrFree_, 0xFu);
    EXPECT_EQ(r->operAttrFree_, 0xFu);
    for (uint32_t s = 0; s < kArmirMarkerSlots; ++s) {
      EXPECT_EQ(r->cfg_.nodeMarkers_.free_[s], 1) << s;
      EXPECT_EQ(r->operMarkers_.free_[s], 1) << s;
    }
    EXPECT_EQ(gArmirCurrentRegion, r);
  });
  EXPECT_EQ(seen, ExpectedMarkers());
  EXPECT_FALSE(outcome.compiled());
  EXPECT_STREQ(outcome.reason_, "no host registers");
  EXPECT_EQ(gArmirCurrentRegion, nullptr);
}

// The switches that turn stage bodies off change neither the markers nor the dump numbers.
// With the conversion on, a region whose QIR holds an oper the converter cannot take (here
// an x87 fused multiply-add planted into the SSE loop) is given up there, its reason naming
// the oper, and nothing of it stays.
TEST_F(PipelineTest, ConversionGivesUpRegionsItCannotConvert) {
  ASSERT_TRUE(Cut({Function("sseloop"), Function("caller")}).ok());
  std::vector<std::string> seen;
  zor_OptOutcome o = CompileObserved(
      [&](armir_Region* r, const char* phase, bool) {
        seen.push_back(phase);
        if (std::string(phase) != "qir_opt") return;
        for (armir_Node* n = r->cfg_.nodesHead_; n; n = n->next_) {
          if (!n->qirCode_) continue;
          auto* b = const_cast<qir_Block*>(n->qirCode_);
          for (uint32_t i = 0; i < b->operCount_; ++i)
            if (b->opers_[i].opcode_ == QIR_PADD) b->opers_[i].opcode_ = QIR_FFMA64;
        }
      },
      0);
  EXPECT_FALSE(o.compiled());
  EXPECT_EQ(std::string(o.reason_), "unsupported qir oper ffma64");
  EXPECT_EQ(seen, std::vector<std::string>({"guest_code", "qir", "qir_opt"}));
  EXPECT_EQ(mem_ArenaUsed(), 0u);
}

// SSE float arithmetic on a host without FEAT_AFP converts, its NaN fix-up with it: the
// region of the SSE loop compiles whether the host is taken to have the feature or not, the
// fix-up opers (or their compares) only without it.
TEST_F(PipelineTest, SseArithmeticConvertsWithAndWithoutAfp) {
  for (int afp : {1, 0}) {
    ASSERT_TRUE(Cut({Function("sseloop")}).ok());
    uint32_t compares = 0;
    armopt_ForceHostAfp(afp);
    zor_OptOutcome o = CompileObserved(
        [&](armir_Region* r, const char* phase, bool) {
          if (std::string(phase) != "armir_init") return;
          for (armir_Node* n = r->cfg_.nodesHead_; n; n = n->next_)
            for (armir_Oper* x = n->first_; x; x = x->next_)
              compares += x->opcode_ == ARMIR_OP_FCEQ || x->opcode_ == ARMIR_OP_FNANFIX;
        },
        0);
    armopt_ForceHostAfp(-1);
    EXPECT_TRUE(o.compiled()) << afp << ": " << o.reason_;
    EXPECT_EQ(compares > 0, afp == 0) << compares;
  }
}

// Integer regions convert whole, and the region IR is consistent after the conversion, the
// entry nodes, flag expansion (which leaves no calcgf or gf2zf), the def-use links, renaming,
// dead-code elimination, legalisation and register allocation, after which the main code
// names host registers only.
TEST_F(PipelineTest, IntegerRegionsConvertWhole) {
  const std::vector<std::vector<zt_RawBlock>> regions = {
      {Function("intloop")}, {Function("intcall"), Function("intloop", 0)}};
  for (const auto& blocks : regions) {
    ASSERT_TRUE(Cut(blocks).ok());
    std::vector<std::string> seen;
    zor_OptOutcome o = CompileObserved(
        [&](armir_Region* r, const char* phase, bool) {
          seen.push_back(phase);
          const std::string p = phase;
          if (IsCheckedPhase(p)) {
            armir_CheckReport report;
            EXPECT_EQ(r->checkConsistency(&report), 0u) << p << ": " << report.first_;
            if (FlagOpersGone(p)) {
              EXPECT_EQ(FlagOpersLeft(r), 0u) << p;
            }
            if (p == "ral_rse") {
              EXPECT_EQ(zt_UnallocatedOperand(*r), "");
            }
          }
        },
        0);
    EXPECT_TRUE(o.compiled()) << o.reason_;
    EXPECT_EQ(seen, ExpectedMarkers(true));
  }
}

// Every corpus instruction as a region of its own: the region IR is consistent after the
// conversion, the entry nodes, flag expansion (no calcgf or gf2zf left), the def-use links,
// renaming, dead-code elimination, legalisation and register allocation (after which the main
// code names host registers only, and every read finds, on every path, the value it read
// before), every oper the conversion made fits its operand format, every literal legalisation leaves is one the cross assembler takes in its
// instruction, and the forms whose regions are given up before code generation are exactly
// those of the golden list, each with its reason (BLESS=1 refreshes it). Integer forms
// convert whole; the list holds the forms whose opers are not converted yet.
TEST_F(PipelineTest, CorpusFormsConvertOrAreListed) {
  std::vector<zt_CorpusInstance> instances;
  ASSERT_TRUE(zt_CorpusInstances(&instances));
  std::map<std::string, std::string> refused;
  uint32_t regions = 0, converted = 0;
  LiteralLines literals(ARMIR_IMM_ARITH12 | ARMIR_IMM_LOGICAL | ARMIR_IMM_MEMOFFSET | ARMIR_IMM_SHIFT |
                            ARMIR_IMM_BITFIELD | ARMIR_IMM_ZERO_REG,
                        200);
  for (const zt_CorpusInstance& inst : instances) {
    if (inst.mode != 64) continue;
    ASSERT_TRUE(Cut({zt_Block(0x7f0000001000, E, std::vector<uint8_t>(inst.bytes, inst.bytes + inst.length))}).ok())
        << inst.text;
    gOptionBools[OPTION_ID_opt_check].value = false;
    std::string problem;
    zor_OptOutcome o = CompileObserved(
        [&](armir_Region* r, const char* phase, bool) {
          const std::string p = phase;
          if (!IsCheckedPhase(p)) return;
          armir_CheckReport report;
          if (r->checkConsistency(&report) != 0 && problem.empty()) problem = p + ": " + report.first_;
          if ((p == "armir_init" || p == "ige") && problem.empty()) {
            const std::string format = zt_OperFormatProblem(*r);
            if (!format.empty()) problem = p + ": " + format;
          }
          if (FlagOpersGone(p) && FlagOpersLeft(r) != 0 && problem.empty()) problem = p + ": calcgf or gf2zf left";
          if (p == "ral_rse" && problem.empty()) {
            const std::string left = zt_UnallocatedOperand(*r);
            if (!left.empty()) problem = p + ": " + left + " names an unallocated register";
          }
          if (p == "expand") literals.Collect(r, inst.text);
        },
        0);
    ++regions;
    EXPECT_EQ(problem, "") << inst.text;
    if (o.compiled()) ++converted;
    else refused.emplace(inst.form, o.reason_);
  }
  std::string listing;
  for (const auto& [form, reason] : refused) listing += form + ": " + reason + "\n";
  EXPECT_EQ(zt_CheckGolden(ZT_PIPELINE_GOLDEN_DIR "/refused_forms.txt", listing), "");
  EXPECT_GT(converted, regions / 3);
  literals.ExpectAssembled();
}

// The kernels program's code bytes at a guest address range, through its program headers;
// empty when the file is not the static x86-64 program the build made.
std::vector<uint8_t> ProgramBytes(const std::vector<uint8_t>& elf, uint64_t from, uint64_t to) {
  Elf64_Ehdr eh;
  if (elf.size() < sizeof eh) return {};
  memcpy(&eh, elf.data(), sizeof eh);
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_machine != EM_X86_64) return {};
  for (uint32_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    const uint64_t at = eh.e_phoff + uint64_t(i) * eh.e_phentsize;
    if (at + sizeof ph > elf.size()) return {};
    memcpy(&ph, elf.data() + at, sizeof ph);
    if (ph.p_type != PT_LOAD || from < ph.p_vaddr || to > ph.p_vaddr + ph.p_filesz) continue;
    const uint64_t off = ph.p_offset + (from - ph.p_vaddr);
    if (off + (to - from) > elf.size()) return {};
    return std::vector<uint8_t>(elf.data() + off, elf.data() + off + (to - from));
  }
  return {};
}

std::vector<uint8_t> ReadFile(const char* path) {
  std::vector<uint8_t> out;
  if (FILE* f = fopen(path, "rb")) {
    uint8_t buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
    fclose(f);
  }
  return out;
}

// Each kernel of the region harness (optimizer/tests/kernels), its whole code one region:
// it converts whole, its IR is consistent after every stage with a body, no calcgf or gf2zf
// is left from flag expansion on, register allocation leaves host registers only in the
// main code and every read the value it read before, and the literals legalisation leaves are
// the assembler's.
TEST_F(PipelineTest, KernelRegionsConvertWhole) {
  const std::vector<uint8_t> records = ReadFile(ZT_KERNEL_RECORDS);
  const std::vector<uint8_t> program = ReadFile(ZT_KERNEL_PROGRAM);
  ASSERT_FALSE(records.empty()) << ZT_KERNEL_RECORDS;
  ASSERT_EQ(records.size() % sizeof(zt_KernelRecord), 0u);
  std::vector<zt_KernelRecord> kernels(records.size() / sizeof(zt_KernelRecord));
  memcpy(kernels.data(), records.data(), records.size());
  LiteralLines literals(ARMIR_IMM_ARITH12 | ARMIR_IMM_MEMOFFSET, 20);
  for (const zt_KernelRecord& k : kernels) {
    SCOPED_TRACE(k.name);
    const std::vector<uint8_t> code = ProgramBytes(program, k.entry, k.end);
    ASSERT_FALSE(code.empty());
    ASSERT_TRUE(Cut({zt_Block(k.entry, E, code)}).ok());
    std::vector<std::string> seen;
    zor_OptOutcome o = CompileObserved(
        [&](armir_Region* r, const char* phase, bool) {
          const std::string p = phase;
          seen.push_back(p);
          if (!IsCheckedPhase(p)) return;
          armir_CheckReport report;
          EXPECT_EQ(r->checkConsistency(&report), 0u) << p << ": " << report.first_;
          if (FlagOpersGone(p)) {
            EXPECT_EQ(FlagOpersLeft(r), 0u) << p;
          }
          if (p == "ral_rse") {
            EXPECT_EQ(zt_UnallocatedOperand(*r), "");
          }
          if (p == "expand") literals.Collect(r, k.name);
        },
        0);
    EXPECT_TRUE(o.compiled()) << o.reason_;
    EXPECT_EQ(seen, ExpectedMarkers(true));
  }
  EXPECT_EQ(kernels.size(), size_t(ZT_KERNEL_COUNT));
  literals.ExpectAssembled();
}

// The register allocation keeps every value (optimizer/tests/zt_ralverify.h): each kernel
// and the integer corpus regions, recorded as "ral_rse" gets them and checked after it. By
// default every eighth corpus instance; ZT_RALVERIFY_ALL=1 takes them all.
TEST_F(PipelineTest, AllocationKeepsEveryValue) {
  uint32_t verified = 0, uses = 0, exits = 0;
  auto compile = [&](const std::string& what) {
    zt_RalVerifier v;
    std::vector<std::string> failures;
    bool checked = false;
    CompileObserved(
        [&](armir_Region* r, const char* phase, bool) {
          const std::string p = phase;
          if (p == "cse_lits") v.Record(r);
          if (p == "ral_rse") {
            failures = v.Verify(r);
            checked = true;
          }
        },
        0);
    if (!checked) return;
    ++verified;
    uses += v.usesChecked_;
    exits += v.exitsChecked_;
    std::string all;
    for (const std::string& f : failures) all += "  " + f + "\n";
    EXPECT_EQ(all, "") << what;
  };
  const std::vector<uint8_t> records = ReadFile(ZT_KERNEL_RECORDS);
  const std::vector<uint8_t> program = ReadFile(ZT_KERNEL_PROGRAM);
  std::vector<zt_KernelRecord> kernels(records.size() / sizeof(zt_KernelRecord));
  memcpy(kernels.data(), records.data(), kernels.size() * sizeof(zt_KernelRecord));
  ASSERT_EQ(kernels.size(), size_t(ZT_KERNEL_COUNT));
  for (const zt_KernelRecord& k : kernels) {
    ASSERT_TRUE(Cut({zt_Block(k.entry, E, ProgramBytes(program, k.entry, k.end))}).ok()) << k.name;
    compile(std::string("kernel ") + k.name);
  }
  EXPECT_EQ(verified, kernels.size());
  std::vector<zt_CorpusInstance> instances;
  ASSERT_TRUE(zt_CorpusInstances(&instances));
  const bool all = getenv("ZT_RALVERIFY_ALL") != nullptr;
  printf("%s\n", all ? "every corpus instance (ZT_RALVERIFY_ALL=1)"
                     : "every eighth corpus instance (ZT_RALVERIFY_ALL=1: every one)");
  uint32_t index = 0;
  for (const zt_CorpusInstance& inst : instances) {
    if (inst.mode != 64 || (!all && index++ % 8 != 0)) continue;
    ASSERT_TRUE(Cut({zt_Block(0x7f0000001000, E, std::vector<uint8_t>(inst.bytes, inst.bytes + inst.length))}).ok());
    compile(std::string(inst.form) + " " + inst.text);
  }
  printf("allocation verified in %u regions: %u uses, %u exits\n", verified, uses, exits);
  EXPECT_GT(verified, 500u);
}

// An oper no conversion exists for (planted here before the conversion runs) gives the
// region up, rather than compiling it with the operation missing.
TEST_F(PipelineTest, UnsupportedOperGivesTheRegionUp) {
  ASSERT_TRUE(Cut({Function("onenode")}).ok());
  zor_OptOutcome o = CompileObserved(
      [&](armir_Region* r, const char* phase, bool) {
        if (std::string(phase) != "qir_opt") return;
        for (armir_Node* n = r->cfg_.nodesHead_; n; n = n->next_) {
          if (!n->qirCode_) continue;
          auto* b = const_cast<qir_Block*>(n->qirCode_);
          for (uint32_t i = 0; i < b->operCount_; ++i)
            if (b->opers_[i].opcode_ == QIR_ENTER) b->opers_[i].opcode_ = QIR_FFMA64;
        }
      },
      0);
  EXPECT_FALSE(o.compiled());
  EXPECT_STREQ(o.reason_, "unsupported qir oper ffma64");
}

TEST_F(PipelineTest, SwitchedOffStagesStillMarkAndCount) {
  gOptionBools[OPTION_ID_opt_dump].value = true;
  SetList(OPTION_ID_opt_dump_phase_list, {"no such phase"});
  std::vector<std::vector<std::pair<std::string, uint32_t>>> runs;
  for (bool switched : {false, true}) {
    SetList(OPTION_ID_true_list, switched ? std::initializer_list<const char*>{"qg2vreg", "leaexpr_d"}
                                          : std::initializer_list<const char*>{});
    ASSERT_TRUE(Cut({Function("sseloop"), Function("caller")}).ok());
    runs.emplace_back();
    CompileObserved([&](armir_Region* r, const char* phase, bool) { runs.back().emplace_back(phase, r->phaseCounter_); });
  }
  EXPECT_EQ(runs[0], runs[1]);
  ASSERT_FALSE(runs[0].empty());
  EXPECT_EQ(runs[0].back().second, kZorOptStageCount - 1);
}

TEST_F(PipelineTest, ConsistencyCheckRunsAfterEveryMarkerButCodeGeneration) {
  for (bool check : {false, true}) {
    gOptionBools[OPTION_ID_opt_check].value = check;
    ASSERT_TRUE(Cut({Function("caller"), Function("onenode", 0)}).ok());
    uint32_t checks = 0;
    CompileObserved([&](armir_Region*, const char*, bool checked) { checks += checked; });
    EXPECT_EQ(checks, check ? kZorOptStageCount - 1 : 0);
  }
}

// With --opt_check, IR that a stage left inconsistent gives the region up at the next
// marker, naming that stage and the first problem, instead of compiling on from it.
TEST_F(PipelineTest, ConsistencyCheckGivesUpInconsistentRegions) {
  gOptionBools[OPTION_ID_opt_check].value = true;
  ASSERT_TRUE(Cut({Function("intloop")}).ok());
  zor_OptOutcome o = CompileObserved([](armir_Region* region, const char* phase, bool) {
    // The marker-only stage after the loop tree finds a node's begin oper naming no node.
    if (std::string(phase) != "loop_tree") return;
    for (armir_Node* n = region->cfg_.nodesHead_; n; n = n->next_)
      if (n->first_) {
        n->first_->node_ = nullptr;
        return;
      }
  }, 0);
  ASSERT_FALSE(o.compiled());
  const std::string reason = o.reason_;
  EXPECT_EQ(reason.rfind("consistency check failed after flags_opt: oper ", 0), 0u) << reason;
  EXPECT_NE(reason.find("but names node -1"), std::string::npos) << reason;
  EXPECT_EQ(mem_ArenaUsed(), 0u);
  // The next region starts clean and compiles.
  ASSERT_TRUE(Cut({Function("intloop")}).ok());
  const zor_OptOutcome next = Compile(0);
  EXPECT_TRUE(next.compiled()) << (next.reason_ ? next.reason_ : "");
}

// A region whose only block is an instruction the decoder rejects at the end of the copied
// bytes (0F 0D with a register operand) has no node to enter: it is refused, not answered
// with an image the runtime cannot install.
TEST_F(PipelineTest, RegionWithoutGuestEntryIsRefused) {
  ASSERT_TRUE(Cut({zt_Block(0x401850, 0, {0x0f, 0x0d, 0xc1})}).ok());
  const zor_OptOutcome o = Compile(0);
  ASSERT_FALSE(o.compiled());
  EXPECT_STREQ(o.reason_, "no guest entry");
  EXPECT_EQ(image_->image()->geCount_, 0u);
  EXPECT_EQ(mem_ArenaUsed(), 0u);
}

// A region asked for with kRgnacqRequestNeedsLoop compiles only when a loop runs in its code.
// An interpreter's dispatch that calls each handler through a pointer and loops back from its
// return point has a cycle in the guest code but none in the region's: every way round leaves
// at the call.
TEST_F(PipelineTest, RegionWithoutALoopOfItsOwnIsRefusedWhenOneIsNeeded) {
  // mov rdi, rbx; call [rax + 0x10] | mov [rbx + 8], rax; test rax, rax; jne back to the mov
  const std::vector<zt_RawBlock> callLoop = {zt_Block(0x401000, 0, {0x48, 0x89, 0xdf, 0xff, 0x50, 0x10}),
                                             zt_Block(0x401006, 0, {0x48, 0x89, 0x43, 0x08, 0x48, 0x85, 0xc0, 0x75, 0xf1})};
  // add eax, 1; jne back to the add | ret
  const std::vector<zt_RawBlock> ownLoop = {zt_Block(0x401000, 0, {0x83, 0xc0, 0x01, 0x75, 0xfb}),
                                            zt_Block(0x401005, 0, {0xc3})};
  // mov eax, [rdi]; add eax, 1; ret
  const std::vector<zt_RawBlock> straight = {zt_Block(0x401000, 0, {0x8b, 0x07, 0x83, 0xc0, 0x01, 0xc3})};
  // A switch: cmp eax, 1; ja out | lea rdx, [table]; movsxd rax, [rdx + rax*4]; add rax, rdx;
  // jmp rax | the table at 0x401020. With both cases at the dispatch itself (as a walk can
  // take its own block for a case) no run stays in the region; with a case that jumps back to
  // the dispatch (dec eax; jmp to the lea), in a region entered at the dispatch, whose loop
  // the dispatch heads, one does.
  const std::vector<uint8_t> check = {0x83, 0xf8, 0x01, 0x77, 0x79};
  const std::vector<uint8_t> dispatch = {0x48, 0x8d, 0x15, 0x14, 0x00, 0x00, 0x00, 0x48, 0x63,
                                         0x04, 0x82, 0x48, 0x01, 0xd0, 0xff, 0xe0};
  constexpr uint32_t kTable = RDESCR_BLOCK_UNDECODED | RDESCR_BLOCK_TABLE;
  const std::vector<zt_RawBlock> selfCases = {zt_Block(0x401000, 0, check), zt_Block(0x401005, 0, dispatch),
                                              zt_Block(0x401020, kTable, {0xe5, 0xff, 0xff, 0xff, 0xe5, 0xff, 0xff, 0xff})};
  const std::vector<zt_RawBlock> loopCases = {zt_Block(0x401005, 0, dispatch),
                                              zt_Block(0x401015, 0, {0xff, 0xc8, 0xeb, 0xec}),
                                              zt_Block(0x401020, kTable, {0xf5, 0xff, 0xff, 0xff, 0xf5, 0xff, 0xff, 0xff})};
  struct Case {
    const char* what;
    const std::vector<zt_RawBlock>& blocks;
    bool needsLoop;
    bool compiled;
  };
  const Case cases[] = {
      {"a call in every way round, loop needed", callLoop, true, false},
      {"a call in every way round, no loop needed", callLoop, false, true},
      {"straight code, loop needed", straight, true, false},
      {"a loop of its own, loop needed", ownLoop, true, true},
      {"a dispatch whose cases are its own node, loop needed", selfCases, true, false},
      {"a dispatch whose case jumps back, loop needed", loopCases, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Cut(c.blocks).ok());
    context_->needsLoop_ = c.needsLoop;
    const zor_OptOutcome o = Compile(0);
    EXPECT_EQ(o.compiled(), c.compiled) << (o.reason_ ? o.reason_ : "");
    if (!c.compiled) {
      EXPECT_STREQ(o.reason_, "no loop in region code");
    }
  }
}

// Each planted cause gives the region up with its reason, leaves the arena empty, and the
// next region compiles as if nothing had happened.
TEST_F(PipelineTest, RefusedRegionsLeaveNothingBehind) {
  struct Case {
    const char* what;
    std::function<rdescr_CutResult(PipelineTest*)> cut;  // the region given up
    std::function<zor_OptOutcome(PipelineTest*)> compile;
    const char* reason;
  };
  const Case cases[] = {
      {"an arena too small for the region",
       [](PipelineTest* t) { return t->Cut({Function("sseloop"), Function("caller")}); },
       [](PipelineTest* t) {
         mem_SetArenaLimit(mem_ArenaUsed() + 4096);
         zor_OptOutcome o = t->Compile();
         mem_SetArenaLimit(0);
         return o;
       },
       "arena exhausted"},
      {"a stage that gives the region up",
       [](PipelineTest* t) { return t->Cut({Function("sseloop")}); },
       [](PipelineTest* t) {
         return t->CompileObserved([](armir_Region*, const char* phase, bool) {
           if (std::string(phase) == "loop_tree") zor_OptRefuseRegion("planted refusal");
         });
       },
       "planted refusal"},
      {"a cut whose code does not fit the copy",
       [](PipelineTest* t) {
         std::vector<zt_RawBlock> big;
         for (uint64_t a = 0; a < 40; ++a) big.push_back(zt_Block(0x500000 + a * 0x1000, E, std::vector<uint8_t>(4000, 0x90)));
         return t->Cut(big);
       },
       nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rdescr_CutResult cut = c.cut(this);
    if (!c.compile) {
      EXPECT_FALSE(cut.ok());
    } else {
      ASSERT_TRUE(cut.ok()) << cut.refusal_;
      zor_OptOutcome o = c.compile(this);
      EXPECT_FALSE(o.compiled());
      EXPECT_STREQ(o.reason_, c.reason);
      EXPECT_EQ(mem_ArenaUsed(), 0u);
      EXPECT_EQ(gArmirCurrentRegion, nullptr);
      EXPECT_EQ(image_->image()->mainLength_, 0u);
    }
    ASSERT_TRUE(Cut({Function("caller"), Function("onenode", 0)}).ok());
    std::vector<std::string> seen;
    zor_OptOutcome next = CompileObserved([&](armir_Region*, const char* phase, bool) { seen.push_back(phase); });
    EXPECT_EQ(seen, ExpectedMarkers());
    EXPECT_STREQ(next.reason_, "no host registers");
  }
}

// A thousand regions in a row, every other one given up half way: the arena a full
// compilation reaches stays the same, and a given-up one leaves it empty.
TEST_F(PipelineTest, ManyRegionsKeepMemoryFlat) {
  uint64_t peak = 0;
  for (int i = 0; i < 1000; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(Cut({Function("sseloop"), Function("caller")}, uint32_t(i + 1)).ok());
    uint64_t reached = 0;
    const bool refuse = i % 2 == 1;
    zor_OptOutcome o = CompileObserved([&](armir_Region*, const char* phase, bool) {
      reached = std::max(reached, mem_ArenaUsed());
      if (refuse && std::string(phase) == "qir_opt") zor_OptRefuseRegion("planted");
    });
    ASSERT_FALSE(o.compiled());
    if (refuse) {
      ASSERT_EQ(mem_ArenaUsed(), 0u);
    } else {
      if (peak == 0) peak = reached;
      ASSERT_EQ(reached, peak);
    }
  }
}

// What the stages see of a region, at the last stage that still has its QIR.
std::string Fingerprint(armir_Region* r) {
  std::string s;
  for (armir_Node* n = r->cfg_.nodesHead_; n; n = n->next_) {
    s += std::to_string(n->number_) + "@" + std::to_string(n->guestAddr_) + " loop" + std::to_string(n->loopKind_) +
         " dom" + std::to_string(n->domDepth_) + ":";
    for (armir_Edge* e = n->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) s += " ->" + std::to_string(e->to_->number_);
    if (const qir_Block* b = n->qirCode_)
      for (uint32_t i = 0; i < b->operCount_; ++i)
        s += " " + std::to_string(b->opers_[i].opcode_) + "/" + std::to_string(b->opers_[i].used_) + "/" +
             std::to_string(b->opers_[i].nonzero_);
    s += "\n";
  }
  return s;
}

// The second of two regions in a row compiles exactly as it does alone, even with the
// arena overwritten at every reset: nothing of the first one is read.
TEST_F(PipelineTest, RegionsInARowShareNothing) {
  auto fingerprintOf = [&](const std::vector<zt_RawBlock>& blocks) {
    std::string f;
    EXPECT_TRUE(Cut(blocks).ok());
    CompileObserved([&](armir_Region* r, const char* phase, bool) {
      if (std::string(phase) == "loop_tree") f = Fingerprint(r);
    });
    return f;
  };
  const std::vector<zt_RawBlock> second = {Function("caller"), Function("onenode", 0)};
  const std::string alone = fingerprintOf(second);
  ASSERT_FALSE(alone.empty());
  mem_SetResetScribble(true);
  fingerprintOf({Function("sseloop"), Function("caller")});
  EXPECT_EQ(fingerprintOf(second), alone);
}

// Dead flags per node are the runtime's pass on the same buffer; a one-node region's SIMD
// annotations are what the runtime's two trace scans write for the same trace.
TEST_F(PipelineTest, QirStageMatchesTheRuntimePasses) {
  struct Copy {
    const qir_Block* node;
    std::unique_ptr<qir_Block> expect;
  };
  for (bool oneNode : {true, false}) {
    SCOPED_TRACE(oneNode ? "one node" : "several nodes");
    ASSERT_TRUE(Cut(oneNode ? std::vector<zt_RawBlock>{Function("onenode")}
                            : std::vector<zt_RawBlock>{Function("sseloop"), Function("caller")})
                    .ok());
    std::vector<Copy> copies;
    uint32_t nodes = 0;
    CompileObserved([&](armir_Region* r, const char* phase, bool) {
      const std::string p = phase;
      if (p == "qir") {
        for (armir_Node* n = r->cfg_.nodesHead_; n; n = n->next_) {
          if (!n->qirCode_) continue;
          ++nodes;
          copies.push_back({n->qirCode_, std::unique_ptr<qir_Block>(new qir_Block(*n->qirCode_))});
          qir_Block* b = copies.back().expect.get();
          qir_DFE(b);
          if (oneNode) {
            uint8_t formats[kRgnacqSimdRegs];
            memset(formats, 0x20, sizeof formats);
            rgnacq_ScanSimdFormatsBackward(b, formats);
            rgnacq_ScanSimdFormatsForward(b, formats);
          }
        }
      } else if (p == "qir_opt") {
        for (const Copy& c : copies) {
          ASSERT_EQ(c.node->operCount_, c.expect->operCount_);
          for (uint32_t i = 0; i < c.node->operCount_; ++i) {
            const qir_Oper& got = c.node->opers_[i];
            const qir_Oper& want = c.expect->opers_[i];
            EXPECT_EQ(got.opcode_, want.opcode_) << i;
            EXPECT_EQ(got.flagsMask_, want.flagsMask_) << i;
            if (oneNode) {
              EXPECT_EQ(got.used_, want.used_) << i;
              EXPECT_EQ(got.nonzero_, want.nonzero_) << i;
            }
          }
        }
      }
    });
    EXPECT_EQ(nodes, oneNode ? 1u : copies.size());
    EXPECT_GT(copies.size(), 0u);
  }
}

}  // namespace
