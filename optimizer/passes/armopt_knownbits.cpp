/*
 * Works out which bits of a value are known 0, known 1 or copies of bit 63, and which source bits
 * a result's readers depend on. Facts live in pooled records reached from an oper through a marker
 * and an attribute slot. armopt_BitsInitOperands copies the facts of the sources' definitions into
 * the user's record; armopt_BitsForward and armopt_BitsBackward then work from that copy, so it
 * must be filled first. A definition without a record counts as unknown. armir_MemDepAnalysis
 * instead seeds stack-pointer facts into earlier definitions, and armopt_BitsForward merges its
 * results with facts already recorded.
 */
#include "optimizer/passes/armopt_knownbits.h"

#include "optimizer/armir_cfg.h"
#include "optimizer/armir_query.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/armir_worklist.h"
#include "optimizer/mem_alloc.h"
#include "optimizer/passes/armopt_memaccess.h"
#include "qlibc/qlibc_string.h"

namespace {

constexpr uint64_t kAll = ~uint64_t(0);
constexpr uint64_t kLow32 = 0xFFFFFFFFu;

// Bits [0, n) set; n may be 64.
constexpr uint64_t LowBits(uint32_t n) { return n >= 64 ? kAll : (uint64_t(1) << n) - 1; }

// The count builtin is undefined for 0, and ~v is 0 exactly when v is all ones, so that case gives
// 64 directly.
uint32_t LeadingOnes(uint64_t v) { return ~v ? uint32_t(__builtin_clzll(~v)) : 64; }

uint32_t TrailingOnes(uint64_t v) { return ~v ? uint32_t(__builtin_ctzll(~v)) : 64; }

// The sign-copy mask grows by the top bits that are known and equal to bit 63.
armopt_Bits Normalize(armopt_Bits b) {
  // Bit 63 cannot be known 0 and known 1 at once, so at most one of the two runs is nonzero. With
  // the top byte of z_ set and bit 55 clear, run is 8 and bits 63..56 join s_.
  uint32_t run = LeadingOnes(b.z_);
  if (run == 0) run = LeadingOnes(b.o_);
  const uint64_t known = run ? ~LowBits(64 - run) : 0;
  b.s_ |= known;
  return b;
}

// A 32-bit oper's result: its upper half is zero, so only known-zero top bits are copies of
// bit 63 (a sign copy in the low half of the 64-bit value it came from says nothing here).
armopt_Bits Finish32(armopt_Bits b) {
  b.z_ |= ~kLow32;
  b.o_ &= kLow32;
  b.s_ = 0;
  return Normalize(b);
}

// Keeps only what holds for both values. Both sign-copy masks are runs from bit 63 down, so their
// intersection is simply the shorter run.
armopt_Bits Meet(const armopt_Bits& a, const armopt_Bits& b) { return {a.z_ & b.z_, a.o_ & b.o_, a.s_ & b.s_}; }

bool Nothing(const armopt_Bits& b) { return (b.z_ | b.o_ | b.s_) == 0; }

// A 32-bit source as the 64-bit value its low half zero-extends (sext: sign-extends) to.
armopt_Bits Low32Zext(const armopt_Bits& v) { return Normalize({v.z_ | ~kLow32, v.o_ & kLow32, 0}); }
armopt_Bits Low32Sext(const armopt_Bits& v) {
  // Bits 63..31 of a sign-extended word are equal whatever bit 31 is, so s_ covers them even when
  // the sign is unknown. If the sign is known, the two lines below also fill the upper half of z_
  // or o_.
  armopt_Bits r{v.z_ & kLow32, v.o_ & kLow32, ~kLow32 | (uint64_t(1) << 31)};
  if ((v.z_ >> 31) & 1) r.z_ |= ~kLow32;
  if ((v.o_ >> 31) & 1) r.o_ |= ~kLow32;
  return Normalize(r);
}


uint32_t MemSize(const armir_Oper* o) { return 1u << ((o->attrs() >> ARMIR_ATTR_MEMSIZE_SHIFT) & 7); }
bool Is64(const armir_Oper* o) { return !(o->attrs() & ARMIR_ATTR_T32); }
bool Shifted(const armir_Oper* o) { return (o->attrs() & ARMIR_ATTR_SHIFTED) && o->src3(); }
uint32_t ShiftType(const armir_Oper* o) { return uint32_t(o->attrs() >> ARMIR_ATTR_SHIFT_SHIFT) & 3; }

armopt_Bits ShiftBy(uint32_t type, const armopt_Bits& v, uint32_t n, bool is64) {
  switch (type) {
    case 0: return armopt_BitsLsl(v, n, is64);
    case 1: return armopt_BitsLsr(v, n, is64);
    case 2: return armopt_BitsAsr(v, n, is64);
    default: return armopt_BitsRor(v, n, is64);
  }
}

// The largest shift amount an amount value with these known bits may stand for, and whether
// it is known exactly (then *exact holds it).
uint32_t AmountRange(const armopt_Bits& amt, bool is64, uint32_t* exact, bool* isExact) {
  // Only the amount modulo the register width counts, so knowledge is needed for the low 6 bits of
  // a 64-bit shift and the low 5 of a 32-bit one.
  const uint64_t width = is64 ? 63 : 31;
  *isExact = armopt_BitsKnownIn(amt, width);
  *exact = uint32_t(amt.o_ & width);
  // Sets each bit not known zero to 1. If only bits 0 and 1 may be set, the bound is 3.
  return uint32_t(width & ~amt.z_);
}

// Field of a sbfx/ubfx/bfi literal: position in the low byte, width in the next.
bool Field(const armir_Region* region, const armir_Oper* o, uint32_t* lsb, uint32_t* width) {
  const armir_Opnd* f = o->src2();
  if (!f || !armir_IsLiteral(f->reg_)) return false;
  const uint64_t v = region->literalOf(f->reg_);
  *lsb = uint32_t(v & 0xFF);
  *width = uint32_t((v >> 8) & 0xFF);
  const uint32_t size = Is64(o) ? 64 : 32;
  // Rejects an empty field and one that runs past the register. Callers rely on this: they form
  // width - 1 and shift by lsb without further checks.
  return *width != 0 && *lsb + *width <= size;
}

}  // namespace

uint64_t armopt_SignRun(uint64_t v) {
  // Bit 63 itself always counts, so the run is at least 1. For v = 5, ~v has 61 leading ones and
  // the mask covers bits 63..3; for 0 and for all ones it covers the whole word.
  const uint32_t run = (v >> 63) ? LeadingOnes(v) : LeadingOnes(~v);
  return ~LowBits(64 - run);
}

armopt_Bits armopt_BitsOfConstant(uint64_t v) { return {~v, v, armopt_SignRun(v)}; }

// ---------------------------------------------------------------------------------------
// Record pool

void armopt_MemRecordPool::init(uint32_t firstChunkBytes) {
  chunks_ = nullptr;
  free_ = nullptr;
  chunkSize_ = firstChunkBytes;
}

// Takes the head of the free list, and fetches another chunk only when that list is empty.
armopt_BitKnown* armopt_MemRecordPool::alloc() {
  if (!free_) {
    uint32_t granted = 0;
    uint8_t* chunk = static_cast<uint8_t*>(mem_AllocWithSize(chunkSize_, &granted));
    // Header: usable size, then the link to the chunk before.
    reinterpret_cast<uint64_t*>(chunk)[0] = granted;
    reinterpret_cast<void**>(chunk)[1] = chunks_;
    chunks_ = chunk;
    // The first 16 bytes hold the header, so records start after it. The loop cuts as many whole
    // 128-byte records as the granted size holds and leaves a shorter tail unused.
    for (uint32_t off = 16; off + 128 <= granted; off += 128) {
      armopt_BitKnown* r = reinterpret_cast<armopt_BitKnown*>(chunk + off);
      r->nextFree_ = free_;
      free_ = r;
    }
  }
  armopt_BitKnown* r = free_;
  free_ = r->nextFree_;
  // A recycled or new record holds stale bytes. Zeroing them makes all masks unknown and sets
  // dstIndex_ to 0, which readers take as no result recorded.
  __builtin_memset(r, 0, sizeof *r);
  r->pool_ = this;
  return r;
}

void armopt_MemRecordPool::release() {
  while (chunks_) {
    // The link sits inside the chunk, so it must be read before the chunk is freed. Every record
    // handed out by the pool is invalid once this loop ends.
    void* next = reinterpret_cast<void**>(chunks_)[1];
    mem_Free(chunks_);
    chunks_ = next;
  }
  free_ = nullptr;
}

armopt_BitKnown* armopt_BitsState::recordOf(const armir_Oper* oper) const {
  // The attribute slot holds a record pointer only while the oper carries this state's marker;
  // without it the slot's contents must not be read as one.
  if (!armir_Cfg::isMarked(oper->markers_, marker_)) return nullptr;
  return reinterpret_cast<armopt_BitKnown*>(oper->tmpAttrs_[attr_]);
}

armopt_BitKnown* armopt_BitsState::ensureRecord(armir_Oper* oper) {
  if (armopt_BitKnown* r = recordOf(oper)) return r;
  armir_Cfg::mark(oper->markers_, marker_);
  armopt_BitKnown* r = pool_->alloc();
  oper->tmpAttrs_[attr_] = reinterpret_cast<uint64_t>(r);
  return r;
}

// ---------------------------------------------------------------------------------------
// Shifts and arithmetic

armopt_Bits armopt_BitsAddSub(const armopt_Bits& a, const armopt_Bits& b, bool isAdd) {
  const uint64_t known = (a.z_ | a.o_) & (b.z_ | b.o_);
  // Carries and borrows travel upwards only, so the result is exact up to the first bit unknown in
  // either input. If a is known only in its low four bits, as 8, and b is the constant 8, the mask
  // is 15 and the low four bits of the sum are known to be 0.
  const uint64_t mask = LowBits(TrailingOnes(known));
  const uint64_t r = (isAdd ? a.o_ + b.o_ : a.o_ - b.o_) & mask;
  return Normalize({~r & mask, r, 0});
}

armopt_Bits armopt_BitsLsl(const armopt_Bits& v, uint32_t amount, bool is64) {
  const uint32_t n = amount & (is64 ? 63 : 31);
  // The vacated low bits are known zero. A sign run moves up with the value: copies in bits 63..40
  // shifted by 8 become copies in bits 63..48.
  armopt_Bits r{(v.z_ << n) | LowBits(n), v.o_ << n, is64 ? v.s_ << n : 0};
  // S << n keeps a run from the top only when the old top bit's copies reach below bit 63-n.
  if (is64 && !((v.s_ >> (63 - n)) & 1)) r.s_ = 0;
  return is64 ? Normalize(r) : Finish32(r);
}

armopt_Bits armopt_BitsLsr(const armopt_Bits& v, uint32_t amount, bool is64) {
  const uint32_t n = amount & (is64 ? 63 : 31);
  // A 32-bit shift must bring in zeros at bit 31, not bits from the upper half of the source
  // register, so that half is cleared first.
  const armopt_Bits src = is64 ? v : Low32Zext(v);
  armopt_Bits r{(src.z_ >> n) | ~(kAll >> n), src.o_ >> n, 0};
  if (n == 0) r.s_ = src.s_;
  return is64 ? Normalize(r) : Finish32(r);
}

armopt_Bits armopt_BitsAsr(const armopt_Bits& v, uint32_t amount, bool is64) {
  const uint32_t n = amount & (is64 ? 63 : 31);
  // A 32-bit shift copies bit 31, so the source is sign-extended first and the 64-bit shift below
  // then brings in the right bits. Finish32 clears the upper half again at the end.
  const armopt_Bits src = is64 ? v : Low32Sext(v);
  // The top n+1 bits of the result are all bit 63 of the source.
  const uint64_t top = ~LowBits(63 - n);
  // Shifting the masks as signed numbers repeats their own top bit: if bit 63 of the source is
  // known, the bits filled in are known to the same value.
  armopt_Bits r{uint64_t(int64_t(src.z_) >> n), uint64_t(int64_t(src.o_) >> n),
                uint64_t(int64_t(src.s_) >> n) | top};
  return is64 ? Normalize(r) : Finish32(r);
}

armopt_Bits armopt_BitsRor(const armopt_Bits& v, uint32_t amount, bool is64) {
  if (is64) {
    const uint32_t n = amount & 63;
    // An amount of 0 must leave here, because the line below would otherwise shift by 64, which is
    // undefined.
    if (n == 0) return v;
    return Normalize({(v.z_ >> n) | (v.z_ << (64 - n)), (v.o_ >> n) | (v.o_ << (64 - n)), 0});
  }
  const uint32_t n = amount & 31;
  const uint64_t z = v.z_ & kLow32, o = v.o_ & kLow32;
  if (n == 0) return Finish32(v);
  return Finish32({((z >> n) | (z << (32 - n))) & kLow32, ((o >> n) | (o << (32 - n))) & kLow32, 0});
}

armopt_Bits armopt_BitsShiftedOperand(const armir_Region* region, const armir_Oper* oper,
                                      const armopt_BitKnown* known) {
  if (!Shifted(oper)) return known->src_[1];
  const armir_Opnd* amt = oper->src3();
  // With the amount in a register this gives up instead of trying the possible amounts, as the
  // shift opcodes in armopt_BitsTransfer do.
  if (!armir_IsLiteral(amt->reg_)) return kArmoptNothingKnown;
  return ShiftBy(ShiftType(oper), known->src_[1], uint32_t(region->literalOf(amt->reg_)), Is64(oper));
}

// ---------------------------------------------------------------------------------------
// Forward

void armopt_BitsInitOperands(armopt_BitsState* state, armir_Oper* oper) {
  armopt_BitKnown* rec = state->ensureRecord(oper);
  uint32_t i = 0;
  for (const armir_Opnd* s = oper->srcs_; s && i < 3; s = s->next_, ++i) {
    rec->src_[i] = kArmoptNothingKnown;
    if (armir_IsLiteral(s->reg_)) {
      rec->src_[i] = armopt_BitsOfConstant(state->region_->literalOf(s->reg_));
    } else if (s->reg_ != kArmirR31 && s->def_) {
      const armopt_BitKnown* d = state->recordOf(s->def_);
      // A record describes one destination only, so its facts apply just when that is the register
      // read here. Otherwise a user of a loaded value could pick up the facts of the written-back
      // base.
      if (d && d->dstIndex_ != 0 && d->dstIndex_ == armopt_DestPos(s->def_, s->reg_)) rec->src_[i] = d->res_;
    }
  }
  for (; i < 3; ++i) rec->src_[i] = kArmoptNothingKnown;
}

bool armopt_BitsTransfer(const armir_Region* region, const armir_Oper* oper, const armopt_BitKnown* k,
                         armopt_Bits* out, uint32_t* dstIndex) {
  const bool is64 = Is64(oper);
  const armopt_Bits& a = k->src_[0];
  const armopt_Bits& b = k->src_[1];
  armopt_Bits r = kArmoptNothingKnown;
  *dstIndex = 1;
  switch (oper->opcode_) {
    case ARMIR_OP_ADD:
    case ARMIR_OP_SUB: {
      if (Shifted(oper)) return false;
      r = armopt_BitsAddSub(a, b, oper->opcode_ == ARMIR_OP_ADD);
      if (oper->opcode_ == ARMIR_OP_ADD) {
        // Values with n leading zeros are each below 2^(64-n), so their sum is below 2^(65-n) and
        // its top n-1 bits are zero. With n = 32, bits 63..33 are known zero although the low bits
        // may all be unknown. Below n = 2 nothing is gained.
        const uint32_t za = LeadingOnes(a.z_), zb = LeadingOnes(b.z_);
        const uint32_t n = za < zb ? za : zb;
        if (n >= 2) {
          const uint64_t top = ~LowBits(65 - n);
          r.z_ |= top;
          r.o_ &= ~top;
          r.s_ |= a.s_ & top;
          r = Normalize(r);
        }
      }
      break;
    }
    case ARMIR_OP_OR:
    case ARMIR_OP_XOR:
    case ARMIR_OP_AND:
    case ARMIR_OP_BIC: {
      const armopt_Bits c = armopt_BitsShiftedOperand(region, oper, k);
      switch (oper->opcode_) {
        case ARMIR_OP_OR: r = {a.z_ & c.z_, a.o_ | c.o_, 0}; break;
        case ARMIR_OP_XOR: r = {(a.z_ & c.z_) | (a.o_ & c.o_), (a.z_ & c.o_) | (a.o_ & c.z_), 0}; break;
        case ARMIR_OP_AND: r = {a.z_ | c.z_, a.o_ & c.o_, 0}; break;
        default: r = {a.z_ | c.o_, a.o_ & c.z_, 0}; break;
      }
      // Where both inputs repeat their own bit 63, a bitwise operation repeats its result's bit 63
      // too, even if neither sign is known.
      r.s_ = a.s_ & c.s_;
      r = Normalize(r);
      break;
    }
    case ARMIR_OP_LSL:
    case ARMIR_OP_LSR:
    case ARMIR_OP_ASR:
    case ARMIR_OP_ROR: {
      // Relies on the four opcodes being consecutive in the order of ShiftBy's cases: lsl, lsr,
      // asr, ror.
      const uint32_t type = oper->opcode_ - ARMIR_OP_LSL;
      uint32_t exact = 0;
      bool isExact = false;
      const uint32_t most = AmountRange(b, is64, &exact, &isExact);
      if (isExact) {
        r = ShiftBy(type, a, exact, is64);
      } else {
        r = ShiftBy(type, a, 0, is64);
        // Keeps what holds for every amount from 0 to the bound. The range may include amounts
        // that a known-one bit rules out, which only loses precision. The loop stops early once
        // nothing is left to intersect.
        for (uint32_t n = 1; n <= most && !Nothing(r); ++n) r = Meet(r, ShiftBy(type, a, n, is64));
      }
      *out = r;  // the shift routines already finished a 32-bit result
      return !Nothing(r);
    }
    case ARMIR_OP_SBFX:
    case ARMIR_OP_UBFX: {
      uint32_t lsb, width;
      if (!Field(region, oper, &lsb, &width)) return false;
      const uint64_t fm = LowBits(width);
      r = {(a.z_ >> lsb) & fm, (a.o_ >> lsb) & fm, 0};
      if (oper->opcode_ == ARMIR_OP_UBFX) {
        r.z_ |= ~fm;
      } else {
        // Covers bit width - 1, the field's sign, and all above it. For an 8-bit field that is
        // bits 63..7, equal to each other even when the sign is unknown.
        const uint64_t top = ~LowBits(width - 1);
        if ((r.z_ >> (width - 1)) & 1) r.z_ |= top;
        if ((r.o_ >> (width - 1)) & 1) r.o_ |= top;
        r.s_ = top;
      }
      r = Normalize(r);
      break;
    }
    case ARMIR_OP_BFI: {
      uint32_t lsb, width;
      if (!Field(region, oper, &lsb, &width)) return false;
      const uint64_t fm = LowBits(width) << lsb;
      // The value being inserted into is the third source; the first supplies the field.
      const armopt_Bits& base = k->src_[2];
      r = Normalize({(base.z_ & ~fm) | ((a.z_ << lsb) & fm), (base.o_ & ~fm) | ((a.o_ << lsb) & fm), 0});
      break;
    }
    case ARMIR_OP_CMP:
    case ARMIR_OP_TST: {
      const armopt_Bits c = armopt_BitsShiftedOperand(region, oper, k);
      // Flags are folded only from two full constants, so a single unknown bit, even in the upper
      // half for a 32-bit compare, gives no result.
      if (!armopt_BitsKnownIn(a, kAll) || !armopt_BitsKnownIn(c, kAll)) return false;
      // The flags are one value: NZCV in the low four bits.
      *out = armopt_BitsOfConstant(armir_FoldCompareFlags(oper->opcode_, a.o_, c.o_, is64));
      return true;
    }
    case ARMIR_OP_MOV: r = a; break;
    // Inverting swaps known zeros and ones, while bits that were equal to bit 63 remain equal to
    // it.
    case ARMIR_OP_MVN: r = {a.o_, a.z_, a.s_}; break;
    // Either source may be selected, so only facts true of both survive.
    case ARMIR_OP_CSEL: r = Meet(a, b); break;
    case ARMIR_OP_SXT:
    case ARMIR_OP_UXT: {
      const uint32_t bits = 8 * MemSize(oper);
      if (bits >= 64) {
        r = a;
        break;
      }
      const uint64_t low = LowBits(bits);
      r = {a.z_ & low, a.o_ & low, 0};
      if (oper->opcode_ == ARMIR_OP_UXT) {
        r.z_ |= ~low;
      } else {
        const uint64_t top = ~LowBits(bits - 1);
        if ((a.z_ >> (bits - 1)) & 1) r.z_ |= top;
        if ((a.o_ >> (bits - 1)) & 1) r.o_ |= top;
        r.s_ = top;
      }
      r = Normalize(r);
      break;
    }
    case ARMIR_OP_LDR: {
      const uint32_t bits = 8 * MemSize(oper);
      if (bits >= 64) return false;
      if (oper->attrs() & ARMIR_ATTR_S) {
        // The loaded bits are unknown, but sign extension makes bits 63..bits-1 equal. A signed
        // byte load gives copies in bits 63..7.
        r.s_ = ~LowBits(bits - 1);
      } else {
        r.z_ = ~LowBits(bits);
        r = Normalize(r);
      }
      break;
    }
    case ARMIR_OP_LDRIA:
    case ARMIR_OP_LDPIA:
      // The written-back base: the base plus the literal.
      *dstIndex = oper->opcode_ == ARMIR_OP_LDRIA ? 2 : 3;
      *out = armopt_BitsAddSub(a, b, true);
      return !Nothing(*out);
    case ARMIR_OP_STRDB:
    case ARMIR_OP_STPDB:
      *out = armopt_BitsAddSub(a, b, false);
      // Like the post-increment cases above, this returns before the 32-bit finish below, so the
      // upper half of the updated base address is not forced to zero.
      return !Nothing(*out);
    default:
      return false;
  }
  if (!is64) r = Finish32(r);
  *out = r;
  return !Nothing(r);
}

bool armopt_BitsForward(armopt_BitsState* state, armir_Oper* oper) {
  armopt_BitKnown* rec = state->ensureRecord(oper);
  armopt_Bits v;
  uint32_t index = 1;
  if (!armopt_BitsTransfer(state->region_, oper, rec, &v, &index)) {
    // No rule, or a rule that knows nothing: the record keeps what it had.
    return !Nothing(rec->res_) && rec->dstIndex_ != 0;
  }
  // Old facts about the same destination, such as those seeded by armir_MemDepAnalysis, are added
  // to the new ones. If the two contradict in some bit, only the new facts are kept; facts about
  // another destination are replaced.
  if (rec->dstIndex_ == index) {
    const uint64_t z = v.z_ | rec->res_.z_, o = v.o_ | rec->res_.o_;
    if ((z & o) == 0) v = {z, o, v.s_ | rec->res_.s_};
  }
  rec->res_ = v;
  rec->dstIndex_ = index;
  return !Nothing(v);
}

// ---------------------------------------------------------------------------------------
// Backward

void armopt_BitsBackward(const armir_Region* region, const armir_Oper* oper, const armopt_BitKnown* k,
                         uint64_t d, uint64_t demand[3]) {
  const bool is64 = Is64(oper);
  const uint32_t group = kArmirOpInfo[oper->opcode_].group_;
  // The demand d cannot be attributed to one of several destinations, so all bits are taken as
  // needed.
  if (oper->dsts_ && oper->dsts_->next_) d = kAll;
  demand[0] = demand[1] = demand[2] = kAll;
  switch (oper->opcode_) {
    case ARMIR_OP_AND:
    case ARMIR_OP_TST:
      // Where the second source is known 0 the result is 0 whatever the first holds. For x & 0xFF
      // with every result bit demanded, only 0xFF of x is. The second source stays fully demanded.
      demand[0] = Shifted(oper) ? d : d & ~k->src_[1].z_;
      break;
    case ARMIR_OP_BIC:
      demand[0] = Shifted(oper) ? d : d & ~k->src_[1].o_;
      break;
    case ARMIR_OP_LSL:
    case ARMIR_OP_LSR:
    case ARMIR_OP_ASR:
    case ARMIR_OP_ROR: {
      const uint32_t width = is64 ? 64 : 32;
      const uint64_t wmask = LowBits(width);
      const uint64_t dd = d & wmask;
      uint32_t exact = 0;
      bool isExact = false;
      const uint32_t most = AmountRange(k->src_[1], is64, &exact, &isExact);
      uint64_t acc = 0;
      // Collects the demand of each amount that may occur, or of the one exact amount. For lsr by
      // exactly 8 with d = 0xFF, the source bits demanded are 0xFF00.
      for (uint32_t n = isExact ? exact : 0; n <= (isExact ? exact : most); ++n) {
        switch (oper->opcode_) {
          case ARMIR_OP_LSL: acc |= dd >> n; break;
          case ARMIR_OP_LSR: acc |= (dd << n) & wmask; break;
          case ARMIR_OP_ASR:
            acc |= (dd << n) & wmask;
            // The top n bits of the result copy the source's top bit.
            if (n && (dd & ~LowBits(width - n) & wmask)) acc |= uint64_t(1) << (width - 1);
            break;
          default:
            acc |= n ? ((dd << n) | (dd >> (width - n))) & wmask : dd;
            break;
        }
      }
      demand[0] = acc;
      break;
    }
    case ARMIR_OP_SBFX:
    case ARMIR_OP_UBFX: {
      uint32_t lsb, width;
      if (!Field(region, oper, &lsb, &width)) break;
      const uint64_t fm = LowBits(width);
      uint64_t r = (d & fm) << lsb;
      // Result bits above the field are copies of its top bit, so demanding one of them demands
      // that bit. With lsb 8, width 8 and d = 0x100, the demand becomes 0x8000.
      if (oper->opcode_ == ARMIR_OP_SBFX && (d & ~fm & (is64 ? kAll : kLow32)))
        r |= uint64_t(1) << (lsb + width - 1);
      demand[0] = r;
      break;
    }
    case ARMIR_OP_BFI: {
      uint32_t lsb, width;
      if (!Field(region, oper, &lsb, &width)) break;
      const uint64_t fm = LowBits(width) << lsb;
      // Each result bit comes from exactly one place: field bits from the first source, moved down
      // to bit 0, and the others from the third.
      demand[0] = (d & fm) >> lsb;
      demand[2] = d & ~fm;
      break;
    }
    case ARMIR_OP_MOV: demand[0] = d; break;
    case ARMIR_OP_SXT:
    case ARMIR_OP_UXT: {
      const uint32_t bits = 8 * MemSize(oper);
      if (bits >= 64) {
        demand[0] = d;
        break;
      }
      const uint64_t low = LowBits(bits);
      demand[0] = d & low;
      // With an 8-bit extension and d = 0x100, no low bit is demanded directly, but bit 8 copies
      // bit 7, so the demand is 0x80.
      if (oper->opcode_ == ARMIR_OP_SXT && (d & ~low & (is64 ? kAll : kLow32)))
        demand[0] |= uint64_t(1) << (bits - 1);
      break;
    }
    default: break;
  }
  // A 32-bit integer oper reads only the low halves of its register sources.
  if (!is64 && group <= ARMIR_GROUP_MOVE)
    for (uint32_t i = 0; i < 3; ++i) demand[i] &= kLow32;
}

// ---------------------------------------------------------------------------------------

int armir_ConditionImplies(uint64_t z1, uint64_t o1, uint64_t z2, uint64_t o2, uint32_t e) {
  // Recursive case split. Each call fixes one unknown bit both ways, so at most eight levels are
  // needed before both numbers are fully known.
  z1 &= 15, o1 &= 15, z2 &= 15, o2 &= 15;
  const uint64_t k1 = z1 | o1, k2 = z2 | o2;
  if (k1 == 15 && k2 == 15) return ((o1 + o2) & 15) == (e & 15) ? 1 : -1;
  uint64_t *z, *o;
  uint64_t unknown;
  if (k1 != 15) {
    z = &z1, o = &o1, unknown = ~k1 & 15;
  } else {
    z = &z2, o = &o2, unknown = ~k2 & 15;
  }
  uint64_t bit = 8;
  while (!(unknown & bit)) bit >>= 1;
  // z and o point at this call's own parameters; they are saved so that the second trial does not
  // inherit the bit set for the first.
  const uint64_t sz = *z, so = *o;
  *z = sz | bit;
  const int zero = armir_ConditionImplies(z1, o1, z2, o2, e);
  *z = sz;
  *o = so | bit;
  const int one = armir_ConditionImplies(z1, o1, z2, o2, e);
  *o = so;
  // Only agreeing answers survive. If x is 8 and y is 0 or 8, the sum modulo 16 is 8 or 0: e = 0
  // gives "depends", while e = 4 gives -1 in both trials.
  return zero == one ? zero : 0;
}

void armir_MemDepAnalysis(armir_Region* region, armopt_BitsState* state, armir_Oper* oper) {
  const armir_Reg sp = armir_MakeReg(ARMIR_REG_QG, 4);
  region->regs_.makePresent(sp);
  armir_Oper* d0 = nullptr;
  // The search stays inside oper's node, stopping at its BEGIN; without a write of the register
  // there, nothing is recorded.
  for (armir_Oper* o = oper->prev_; o && o->opcode_ != ARMIR_OP_BEGIN; o = o->prev_)
    if (armir_DefinesReg(region, o, sp)) {
      d0 = o;
      break;
    }
  if (!d0 || state->recordOf(d0)) return;
  armopt_BitKnown* rec = state->ensureRecord(d0);
  // Low four bits known zero: the value is a multiple of 16.
  rec->res_ = {0xF, 0, 0};
  rec->dstIndex_ = armopt_DestPos(d0, sp);
  armir_WorkNode* list = armir_WorkListInsert(d0, nullptr);
  while (list) {
    armir_WorkNode* node = list;
    armir_Oper* h = static_cast<armir_Oper*>(node->payload_);
    // The list is circular, so a node that is its own successor is the last one; otherwise it is
    // unlinked before being freed.
    if (node->next_ == node) {
      list = nullptr;
    } else {
      list = node->next_;
      node->prev_->next_ = node->next_;
      node->next_->prev_ = node->prev_;
      node->next_ = node->prev_ = node;
    }
    armir_WorkNodeFree(node);
    const armopt_BitKnown* hr = state->recordOf(h);
    armopt_AccessClass cls;
    if (h->opcode_ == ARMIR_OP_PHI) {
      const armopt_Bits v = hr && hr->dstIndex_ == 1 ? hr->res_ : kArmoptNothingKnown;
      for (armir_Opnd* s = h->srcs_; s; s = s->next_) {
        // An existing record also serves as the visited mark. It keeps the walk from looping
        // through phis around a cycle, and the first facts to reach a definition stay.
        if (!s->def_ || state->recordOf(s->def_)) continue;
        armopt_BitKnown* ur = state->ensureRecord(s->def_);
        ur->res_ = v;
        ur->dstIndex_ = armopt_DestPos(s->def_, s->reg_);
        list = armir_WorkListInsert(s->def_, list);
      }
    } else if (armopt_MempClassifyAccess(region, h, &cls)) {
      armir_Opnd* base = h->src1();
      armir_Oper* u = base ? base->def_ : nullptr;
      if (!u || state->recordOf(u)) continue;
      armopt_BitKnown* ur = state->ensureRecord(u);
      // The base before the access is the written-back one minus the change; only an exactly
      // known written-back value says anything about it.
      armopt_Bits v = kArmoptNothingKnown;
      // kind_ is used here as the 1-based position of the written-back base among the
      // destinations.
      const armir_Def* wb = h->dsts_;
      for (uint32_t i = 1; wb && i < cls.kind_; ++i) wb = wb->next_;
      if (hr && wb && hr->dstIndex_ == armopt_DestPos(h, wb->reg_) && armopt_BitsKnownIn(hr->res_, 15)) {
        // If a push with change_ -8 leaves the pointer at 0 modulo 16, it started from 0 + 8 = 8,
        // so v has bit 3 known 1 and bits 2..0 known 0.
        const uint64_t before = (hr->res_.o_ - uint64_t(cls.change_)) & 15;
        v = {~before & 15, before, 0};
      }
      ur->res_ = v;
      ur->dstIndex_ = armopt_DestPos(u, base->reg_);
      list = armir_WorkListInsert(u, list);
    }
  }
}

// Never returns 0, which keeps that value free to mean that a record describes no destination yet.
uint32_t armopt_DestPos(const armir_Oper* oper, armir_Reg reg) {
  uint32_t pos = 1;
  for (const armir_Def* d = oper->dsts_; d; d = d->next_, ++pos)
    if (d->reg_ == reg) return pos;
  return uint32_t(-1);
}

void armopt_BitsForwardPhi(armopt_BitsState* state, armir_Oper* phi) {
  armopt_BitKnown* rec = state->ensureRecord(phi);
  // All ones is the neutral start for the intersection below, not a real fact. A phi without
  // operands must therefore not keep it, which is what any guards against.
  armopt_Bits v = {~uint64_t(0), ~uint64_t(0), ~uint64_t(0)};
  bool any = false;
  for (armir_Opnd* s = phi->srcs_; s; s = s->next_) {
    any = true;
    const armopt_BitKnown* d = s->def_ ? state->recordOf(s->def_) : nullptr;
    // One operand without usable facts settles the phi as unknown. This includes a loop's
    // back-edge value whose definition has not been given a record yet.
    if (!d || d->dstIndex_ == 0 || d->dstIndex_ != armopt_DestPos(s->def_, s->reg_)) {
      v = kArmoptNothingKnown;
      break;
    }
    v = {v.z_ & d->res_.z_, v.o_ & d->res_.o_, v.s_ & d->res_.s_};
  }
  // Unlike armopt_BitsForward, this overwrites whatever result the record held before.
  rec->res_ = any ? v : kArmoptNothingKnown;
  rec->dstIndex_ = 1;
}
