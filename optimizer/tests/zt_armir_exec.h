#pragma once
// Runs straight-line armir under the CPU: a test-only encoder for the opers the flag stages
// emit (moves, add/sub/logic with register or literal operands, shifts by an amount,
// compares and conditional compares, csel, extensions, host-frame loads and stores of 1 or
// 8 bytes, and the flags-materialising macrocalls), with the mapper's word builders, and the
// mapper tests' executor: the code runs with SP at a guest context, as compiled code does.
//
// Registers: V registers take host registers in the order the test binds or first meets
// them (x3-x15, x19-x27); R n is xn; QG n lives in its context slot (0x20 + 8n) and goes
// through x16/x17; literals are built in x16/x17 (0 is the zero register). x28 keeps the
// return address across macrocalls.
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "ir/msem_calcflags.h"
#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_encode_ext.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"

class zt_ArmirEncoder {
 public:
  explicit zt_ArmirEncoder(const armir_Region* r) : r_(r) {}

  // V register v is held in host register h (which must be in the pool).
  void Bind(armir_Reg v, uint32_t h) {
    map_[v] = h;
    used_ |= 1u << h;
  }
  uint32_t HostOf(armir_Reg v) { return Map(v); }

  // Encodes the opers from first up to (not including) stop; false with error() set for an
  // oper this encoder does not know.
  bool Encode(const armir_Oper* first, const armir_Oper* stop) {
    words_.clear();
    Word(qbarm_LogicalRegWord(1, 1, 31, 30, 0, 0, 28));  // mov x28, x30
    for (const armir_Oper* o = first; o && o != stop; o = o->next_)
      if (!EncodeOper(o)) return false;
    Word(qbarm_LogicalRegWord(1, 1, 31, 28, 0, 0, 30));  // mov x30, x28
    Word(0xD65F03C0u);                                    // ret
    return true;
  }
  const std::vector<uint32_t>& words() const { return words_; }
  const std::string& error() const { return error_; }

 private:
  static constexpr uint32_t kPool[] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 19, 20, 21, 22, 23, 24, 25, 26, 27};

  void Word(uint32_t w) { words_.push_back(w); }
  uint32_t Map(armir_Reg v) {
    auto it = map_.find(v);
    if (it != map_.end()) return it->second;
    for (uint32_t h : kPool)
      if (!(used_ >> h & 1)) {
        Bind(v, h);
        return h;
      }
    error_ = "out of host registers";
    return 31;
  }
  void MovImm(uint64_t v, uint32_t rd) {
    Word(qbarm_MoveWideShiftedWord(2, 0, uint32_t(v & 0xFFFF), rd));
    for (uint32_t hw = 1; hw < 4; ++hw)
      if ((v >> (16 * hw)) & 0xFFFF) Word(qbarm_MoveWideShiftedWord(3, hw, uint32_t(v >> (16 * hw)) & 0xFFFF, rd));
  }
  // A source in a host register; scratch alternates between x16 and x17.
  uint32_t Src(armir_Reg reg) {
    const uint32_t k = armir_RegKindOf(reg);
    if (armir_IsLiteral(reg)) {
      const uint64_t v = r_->literalOf(reg);
      if (v == 0) return 31;
      const uint32_t t = NextScratch();
      MovImm(v, t);
      return t;
    }
    if (k == ARMIR_REG_QG) {
      const uint32_t t = NextScratch();
      Word(qbarm_LoadStoreWord(8, 1, 0, 31, 0x20 + 8 * armir_RegIndex(reg), t));
      return t;
    }
    if (k == ARMIR_REG_R) return armir_RegIndex(reg);
    return Map(reg);
  }
  uint32_t NextScratch() { return scratch_ ^= 1, 16 + scratch_; }
  // The register a result is computed into, and the store that puts it where it belongs.
  uint32_t Dst(armir_Reg reg) {
    const uint32_t k = armir_RegKindOf(reg);
    if (k == ARMIR_REG_QG) return pendingQg_ = reg, 16;
    if (k == ARMIR_REG_R) return armir_RegIndex(reg);
    return Map(reg);
  }
  void FinishDst() {
    if (pendingQg_ == kNoQg) return;
    Word(qbarm_LoadStoreWord(8, 0, 0, 31, 0x20 + 8 * armir_RegIndex(pendingQg_), 16));
    pendingQg_ = kNoQg;
  }
  static uint32_t Cond(const armir_Oper* o) { return uint32_t(o->attrs() >> ARMIR_ATTR_COND_SHIFT) & 15; }

  bool EncodeOper(const armir_Oper* o) {
    const armir_OperAttrs a = o->attrs();
    const uint32_t sf = (a & ARMIR_ATTR_T32) ? 0 : 1;
    const armir_Opnd* s1 = o->src1();
    const armir_Opnd* s2 = o->src2();
    const armir_Opnd* s3 = o->src3();
    const uint32_t d = o->firstDef() && armir_RegKindOf(o->firstDef()->reg_) != ARMIR_REG_FLAGS
                           ? Dst(o->firstDef()->reg_)
                           : 31;
    switch (o->opcode_) {
      case ARMIR_OP_MOV: Word(qbarm_LogicalRegWord(sf, 1, 31, Src(s1->reg_), 0, 0, d)); break;
      case ARMIR_OP_ADD: case ARMIR_OP_SUB: case ARMIR_OP_CMP: case ARMIR_OP_CMN: {
        const uint32_t n = Src(s1->reg_), m = Src(s2->reg_);
        const bool sub = o->opcode_ == ARMIR_OP_SUB || o->opcode_ == ARMIR_OP_CMP;
        const bool flags = o->opcode_ == ARMIR_OP_CMP || o->opcode_ == ARMIR_OP_CMN;
        Word(qbarm_AddSubRegWord(sf, sub, flags, n, m, 0, flags ? 31 : d));
        break;
      }
      case ARMIR_OP_AND: case ARMIR_OP_OR: case ARMIR_OP_XOR: case ARMIR_OP_TST: {
        const uint32_t opc = o->opcode_ == ARMIR_OP_OR ? 1 : o->opcode_ == ARMIR_OP_XOR ? 2 : o->opcode_ == ARMIR_OP_TST ? 3 : 0;
        const uint32_t n = Src(s1->reg_), m = Src(s2->reg_);
        uint32_t type = 0, amount = 0;
        if ((a & ARMIR_ATTR_SHIFTED) && s3) {
          type = uint32_t(a >> ARMIR_ATTR_SHIFT_SHIFT) & 3;
          amount = uint32_t(r_->literalOf(s3->reg_));
        }
        Word(qbarm_LogicalRegWord(sf, opc, n, m, type, amount, o->opcode_ == ARMIR_OP_TST ? 31 : d));
        break;
      }
      case ARMIR_OP_LSL: case ARMIR_OP_LSR: case ARMIR_OP_ASR: {
        const uint32_t kind = o->opcode_ == ARMIR_OP_LSL ? 0 : o->opcode_ == ARMIR_OP_LSR ? 1 : 2;
        const uint32_t n = Src(s1->reg_), m = Src(s2->reg_);
        Word(qbarm_ShiftVariableWord(sf, kind, n, m, d));
        break;
      }
      case ARMIR_OP_CCMP: case ARMIR_OP_CCMN: {
        const uint32_t n = Src(s1->reg_), m = Src(s2->reg_);
        const uint32_t nzcv = uint32_t(r_->literalOf(s3->reg_)) & 15;
        const uint32_t base = o->opcode_ == ARMIR_OP_CCMP ? 0x7A400000u : 0x3A400000u;
        Word(base | sf << 31 | m << 16 | Cond(o) << 12 | n << 5 | nzcv);
        break;
      }
      case ARMIR_OP_CSEL: {
        const uint32_t n = Src(s1->reg_), m = Src(s2->reg_);
        Word(qbarm_CondSelectWord(sf, Cond(o), 0, n, m, d));
        break;
      }
      case ARMIR_OP_SXT: case ARMIR_OP_UXT: {
        const uint32_t bytes = 1u << ((a >> ARMIR_ATTR_MEMSIZE_SHIFT) & 7);
        Word(qbarm_BitfieldWord(sf, o->opcode_ == ARMIR_OP_SXT ? 0 : 2, 0, 8 * bytes - 1, Src(s1->reg_), d));
        break;
      }
      case ARMIR_OP_LDR: case ARMIR_OP_STR: {
        const uint32_t bytes = 1u << ((a >> ARMIR_ATTR_MEMSIZE_SHIFT) & 7);
        if (s1->reg_ != kArmirR31 || !armir_IsLiteral(s2->reg_)) return Fail(o, "not a host-frame access");
        const uint32_t offset = uint32_t(r_->literalOf(s2->reg_));
        if (o->opcode_ == ARMIR_OP_LDR) Word(qbarm_LoadStoreWord(bytes, 1, 0, 31, offset, d));
        else Word(qbarm_LoadStoreWord(bytes, 0, 0, 31, offset, Src(s3->reg_)));
        break;
      }
      case ARMIR_OP_MCALL: {
        const uint64_t number = r_->literalOf(s1->reg_);
        if (number < uint64_t(kMsemMcallMaterialiserBase) || number >= uint64_t(kMsemMcallCfGetterBase))
          return Fail(o, "macrocall other than a flags materialiser");
        MovImm(uint64_t(kCalcFlagsTable.materialise_[number - kMsemMcallMaterialiserBase]), 16);
        Word(qbarm_BlrWord(16));
        break;
      }
      default:
        return Fail(o, kArmirOpInfo[o->opcode_].name_);
    }
    FinishDst();
    return error_.empty();
  }
  bool Fail(const armir_Oper*, const std::string& why) {
    error_ = why;
    return false;
  }

  static constexpr armir_Reg kNoQg = ~armir_Reg(0);
  const armir_Region* r_;
  std::map<armir_Reg, uint32_t> map_;
  uint32_t used_ = 0;
  uint32_t scratch_ = 0;
  armir_Reg pendingQg_ = kNoQg;
  std::vector<uint32_t> words_;
  std::string error_;
};
