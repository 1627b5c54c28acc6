// Register bookkeeping of a region: which registers of each counted kind exist, and how
// often each is read and written. The new-register routines hand out absent indices, so a
// count that goes wrong shows up as two values sharing one register.
#include "optimizer/armir.h"
#include "optimizer/mem_alloc.h"
#include "qlibc/qlibc_string.h"
#include "qlog/qlog.h"

// Keeps a presence bitset and a parallel array of read and write counts for each counted register
// kind. init sizes them from kKindShapes. addPresent and countOper grow a kind when they meet an
// index past its end, and newRegAfter takes the next clear bit, growing the kind when none is
// left. Growth replaces both arrays, so a pointer or reference into them must not be held across
// it. The armir_Oper routines at the end relink uses from one defining oper to another and touch
// no table.
armir_OperAttrs gArmirDefaultAttrs = 0;

namespace {

struct KindShape {
  uint32_t count_;
  bool allPresent_;
  uint32_t step_;  // growth step; 0 for kinds that never grow
};
constexpr KindShape kKindShapes[kArmirCountedKindSlots] = {
    {62, true, 0},    // QG
    {512, false, 512},  // VQG
    {512, false, 512},  // V
    {32, true, 0},    // R
    {16, false, 0},   // SimdG
    {256, false, 256},  // CV
    {0, false, 0},    // CR: not counted
    {1, true, 0},     // Flags
};

constexpr int32_t WordsFor(uint32_t bits) { return int32_t((bits + 63) / 64); }

}  // namespace

// The search starts just past pos, so pos 5 starts at 6 and a negative pos covers the whole set.
// The result is -1 when nothing below count_ is clear.
int32_t armir_Bitset::nextClear(const armir_Bitset* set, int32_t pos) {
  for (int32_t i = pos < 0 ? 0 : pos + 1; i < set->count_;) {
    // Inverting turns clear positions into ones and the shift drops those below i. Unused bits of
    // the last word look free too: with all 62 QG bits set the hit is 62, which the range test
    // turns into -1.
    uint64_t free = ~set->bits_[i >> 6] >> (i & 63);
    if (free) {
      int32_t r = i + __builtin_ctzll(free);
      return r < set->count_ ? r : -1;
    }
    i = (i | 63) + 1;
  }
  return -1;
}

void armir_RegTable::init() {
  for (uint32_t k = 0; k < kArmirCountedKindSlots; ++k) {
    const KindShape& s = kKindShapes[k];
    armir_Bitset& b = present_[k];
    b = {int32_t(s.count_), WordsFor(s.count_), nullptr};
    counts_[k] = nullptr;
    if (!s.count_) continue;
    b.bits_ = static_cast<uint64_t*>(mem_Alloc(uint32_t(b.words_) * 8));
    qlibc_memset(b.bits_, 0, size_t(b.words_) * 8);
    if (s.allPresent_)
      for (uint32_t i = 0; i < s.count_; ++i) b.set(int32_t(i));
    counts_[k] = static_cast<armir_RegUse*>(mem_Alloc(s.count_ * sizeof(armir_RegUse)));
    qlibc_memset(counts_[k], 0, s.count_ * sizeof(armir_RegUse));
  }
}

// newCount must not be below the old count, because the old words and counts are copied whole.
// Added entries start absent, with zero counts.
void armir_RegTable::resize(uint32_t kind, uint32_t newCount) {
  armir_Bitset& b = present_[kind];
  uint32_t oldCount = uint32_t(b.count_);
  int32_t words = WordsFor(newCount);
  auto* bits = static_cast<uint64_t*>(mem_Alloc(uint32_t(words) * 8));
  qlibc_memset(bits, 0, size_t(words) * 8);
  if (b.bits_) qlibc_memcpy(bits, b.bits_, size_t(b.words_) * 8);
  auto* counts = static_cast<armir_RegUse*>(mem_Alloc(newCount * sizeof(armir_RegUse)));
  qlibc_memset(counts, 0, newCount * sizeof(armir_RegUse));
  if (counts_[kind]) qlibc_memcpy(counts, counts_[kind], oldCount * sizeof(armir_RegUse));
  if (b.bits_) mem_Free(b.bits_);
  if (counts_[kind]) mem_Free(counts_[kind]);
  b = {int32_t(newCount), words, bits};
  counts_[kind] = counts;
}

void armir_RegTable::grow(uint32_t kind, uint32_t index) {
  uint32_t step = kKindShapes[kind].step_;
  uint32_t count = this->count(kind);
  // A fixed kind cannot name an index beyond its registers; going on would write past the
  // table, so the caller's error stops the program here.
  ZOR_ASSERT(step != 0 && index < 0x10000, "armir_RegTable::grow: register %u of fixed kind %u",
             index, kind);
  // Whole steps are added until index fits. For V at 512 entries and index 1500, extra is 988 /
  // 512 * 512 = 512, giving 1536 entries.
  uint32_t extra = index >= count ? (index - count) / step * step : 0;
  resize(kind, count + step + extra);
}

void armir_RegTable::addPresent(armir_Reg r) {
  uint32_t k = armir_RegKindOf(r), i = armir_RegIndex(r);
  if (i >= count(k)) grow(k, i);
  // A register already present keeps the counts gathered so far.
  if (present_[k].test(int32_t(i))) return;
  present_[k].set(int32_t(i));
  counts_[k][i] = {0, 0};
}

void armir_RegTable::markHostRegUsed(uint32_t n) { makePresent(armir_MakeReg(ARMIR_REG_R, n)); }
void armir_RegTable::markGuestRegUsed(uint32_t n) { makePresent(armir_MakeReg(ARMIR_REG_QG, n)); }

void armir_RegTable::countOper(const armir_Oper* oper) {
  for (const armir_Opnd* s = oper->srcs_; s; s = s->next_) {
    if (!armir_IsCounted(s->reg_)) continue;
    if (armir_RegIndex(s->reg_) >= count(armir_RegKindOf(s->reg_)))
      grow(armir_RegKindOf(s->reg_), armir_RegIndex(s->reg_));
    ++use(s->reg_).uses_;
  }
  for (const armir_Def* d = oper->dsts_; d; d = d->next_) {
    if (!armir_IsCounted(d->reg_)) continue;
    if (armir_RegIndex(d->reg_) >= count(armir_RegKindOf(d->reg_)))
      grow(armir_RegKindOf(d->reg_), armir_RegIndex(d->reg_));
    ++use(d->reg_).defs_;
  }
}

uint32_t armir_RegTable::newRegAfter(uint32_t kind, uint32_t index) {
  int32_t i = armir_Bitset::nextClear(&present_[kind], int32_t(index));
  if (i < 0) {
    // Asking for index + 1 puts at least one fresh, clear position after index, so the second
    // search succeeds. With V full at 512 and index 511, the result is 512.
    grow(kind, index + 1);
    i = armir_Bitset::nextClear(&present_[kind], int32_t(index));
  }
  present_[kind].set(i);
  counts_[kind][i] = {0, 0};
  return uint32_t(i);
}

uint32_t armir_RegTable::newVRegAfter(uint32_t index) { return newRegAfter(ARMIR_REG_V, index); }
uint32_t armir_RegTable::newCVRegAfter(uint32_t index) { return newRegAfter(ARMIR_REG_CV, index); }

namespace {

// Moves one use to the head of another oper's use list.
void MoveUse(armir_Opnd* u, armir_Oper* to) {
  u->prevUse_->nextUse_ = u->nextUse_;
  u->nextUse_->prevUse_ = u->prevUse_;
  u->prevUse_ = &to->uses_;
  // The old head must be read before it is overwritten two lines below. An empty list works
  // because its sentinel links to itself.
  u->nextUse_ = to->uses_.nextUse_;
  to->uses_.nextUse_->prevUse_ = u;
  to->uses_.nextUse_ = u;
  u->def_ = to;
}

}  // namespace

void armir_Oper::moveUsesTo(armir_Oper* from, armir_Oper* to) {
  // With one oper on both sides the loop would not end, as each moved use would return to the same
  // list.
  if (from == to) return;
  while (armir_Opnd* u = from->firstUse()) MoveUse(u, to);
}

void armir_Oper::moveRegUsesTo(armir_Oper* from, armir_Oper* to, armir_Reg reg) {
  if (from == to) return;
  for (armir_Opnd* u = from->firstUse(); u;) {
    // Fetched before the move, since MoveUse relinks u into the other list.
    armir_Opnd* next = from->nextUse(u);
    if (u->reg_ == reg) MoveUse(u, to);
    u = next;
  }
}
