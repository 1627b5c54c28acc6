// The allocator's renaming before live ranges: virtual webs apart, guest registers onto
// their host registers or onto VQG webs bound to them.
#include "optimizer/armir_region.h"
#include "optimizer/driver/zor_opt_tables.h"
#include "optimizer/passes/armopt_rename.h"
#include "optimizer/regalloc/armral_ranges.h"

namespace {

// Guest SIMD register n lives in host vector register n + 16, so SIMDG 3 becomes CR 19.
constexpr uint32_t kHostVectorBase = 16;

// The lowest VQG register not in use, made present.
armir_Reg NewVqgReg(armir_Region* region) {
  armir_RegTable& t = region->regs_;
  int32_t i = armir_Bitset::nextClear(&t.present_[ARMIR_REG_VQG], -1);
  if (i < 0) {
    // No clear bit means every register the table has room for is present, so it grows and the
    // search runs again.
    t.grow(ARMIR_REG_VQG, t.count(ARMIR_REG_VQG));
    i = armir_Bitset::nextClear(&t.present_[ARMIR_REG_VQG], -1);
  }
  const armir_Reg r = armir_MakeReg(ARMIR_REG_VQG, uint32_t(i));
  // Marking it present makes the next call's search pass over it, so no two webs get the same VQG
  // register.
  t.makePresent(r);
  return r;
}

// A guest register's fixed host register as a register word, or 0 when it has none.
armir_Reg FixedHost(armir_Reg qg) {
  const uint32_t g = armir_RegIndex(qg);
  // An index past the table counts as having no host register; callers test the result as a truth
  // value.
  const int32_t h = g < kArmralGuestRegs ? gZorOptGuestHostRegs[g] : -1;
  return h < 0 ? 0 : armir_MakeReg(ARMIR_REG_R, uint32_t(h));
}

armir_Reg HostVector(armir_Reg simd) {
  return armir_MakeReg(ARMIR_REG_CR, armir_RegIndex(simd) + kHostVectorBase);
}

}  // namespace

void armral_Allocator::renameVirtualWebs() {
  // A dead phi would still join the values it merges into one web, so it goes before the webs are
  // split.
  region_->removeDeadPhis();
  armopt_RenameWebsOfKind(region_, ARMIR_REG_V);
}

// Sources without a fixed host register are left alone here; they are renamed with their web when
// its definition is reached.
void armral_Allocator::armral_RenameGuestRegs() {
  for (armir_Node* n = cfg_->nodesHead_; n; n = n->next_) {
    if (n == cfg_->start_ || n == cfg_->stop_ || !n->first_) continue;
    for (armir_Oper* o = n->first_->next_; o && o != n->last_; o = o->next_) {
      for (armir_Opnd* s = o->srcs_; s; s = s->next_) {
        const uint32_t kind = armir_RegKindOf(s->reg_);
        if (kind == ARMIR_REG_SIMDG) {
          region_->replaceSrcReg(s, HostVector(s->reg_));
        } else if (kind == ARMIR_REG_QG) {
          if (const armir_Reg h = FixedHost(s->reg_)) {
            region_->regs_.makePresent(h);
            region_->replaceSrcReg(s, h);
          }
        }
      }
      for (armir_Def* d = o->dsts_; d; d = d->next_) {
        const uint32_t kind = armir_RegKindOf(d->reg_);
        if (kind == ARMIR_REG_SIMDG) {
          region_->replaceDefReg(d, HostVector(d->reg_));
        } else if (kind == ARMIR_REG_QG) {
          if (const armir_Reg h = FixedHost(d->reg_)) {
            region_->regs_.makePresent(h);
            region_->replaceDefReg(d, h);
          } else if (!armopt_IsTiedReg(region_, o, d->reg_)) {
            // Read before the recoloring, which replaces the guest register in this definition.
            const uint32_t guest = armir_RegIndex(d->reg_);
            const armir_Reg vqg = NewVqgReg(region_);
            armopt_RecolorWeb(region_, o, d, vqg);
            // Separate webs of one guest register each get their own VQG register, all bound to
            // that guest; the node rewrite gives up on a VQG range without a binding.
            guestBindings_.set(armir_RegIndex(vqg), guest);
          }
        }
      }
    }
  }
}
