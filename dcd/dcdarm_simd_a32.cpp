// The Advanced SIMD classes of A32 and T32 built so far: the one-register modified
// immediate (VMOV, VORR, VMVN, VBIC). The U bit of ARM state's bit 24 is bit 28 in Thumb.
#include "dcd/dcdarm_aarch32.h"

using namespace dcdarm32;

namespace {

bool Thumb(const dcdarm_DecodedInstr* d) { return (d->flags & kDcdarmFlagThumb) != 0; }
uint32_t UBit(const dcdarm_DecodedInstr* d, uint32_t w) { return F(w, Thumb(d) ? 28 : 24, Thumb(d) ? 28 : 24); }

// Operations and printed names by op:cmode.
constexpr uint32_t ModImmOp(uint32_t index) {
  if (index < 12) return index % 2 == 0 ? dcdarm_Op("n_vmov_i") : dcdarm_Op("n_vorr_i");
  if (index < 16) return dcdarm_Op("n_vmov_i");
  if (index < 28) return index % 2 == 0 ? dcdarm_Op("n_vmvn_i") : dcdarm_Op("n_vbic_i");
  if (index < 30) return dcdarm_Op("n_vmvn_i");
  return dcdarm_Op("n_vmov_i");
}
constexpr const char* kModImmNames[32] = {
    "vmov.i32", "vorr.i32", "vmov.i32", "vorr.i32", "vmov.i32", "vorr.i32", "vmov.i32", "vorr.i32",
    "vmov.i16", "vorr.i16", "vmov.i16", "vorr.i16", "vmov.i32", "vmov.i32", "vmov.i8",  "vmov.f32",
    "vmvn.i32", "vbic.i32", "vmvn.i32", "vbic.i32", "vmvn.i32", "vbic.i32", "vmvn.i32", "vbic.i32",
    "vmvn.i16", "vbic.i16", "vmvn.i16", "vbic.i16", "vmvn.i32", "vmvn.i32", "vmov.i64", "vmov.f64",
};

dcdarm_SIMDConst ModImm(const dcdarm_DecodedInstr* d, uint32_t w) {
  return dcdarm_SIMDConst{F(w, 5, 5) << 4 | F(w, 11, 8), UBit(d, w) << 7 | F(w, 18, 16) << 4 | F(w, 3, 0)};
}

}  // namespace

// The constant is replicated to 64 bits by the element size.
int dcdarm_DecodeSimdModifiedImm(dcdarm_DecodedInstr* d, uint32_t w) {
  const dcdarm_SIMDConst c = ModImm(d, w);
  const bool q = B(w, 6);
  d->rd = F(w, 22, 22) << 4 | F(w, 15, 12);
  d->groupBytes[0] = q ? 16 : 8;
  if (c.index == 31) return Unsupported(d);
  d->op = ModImmOp(c.index);
  uint64_t v = c.getConst();
  switch (c.getElemSizeLog()) {
    case 0: v = (v & 0xff) * 0x0101010101010101ull; break;
    case 1: v = (v & 0xffff) * 0x0001000100010001ull; break;
    case 2: v = (v & 0xffffffffull) * 0x0000000100000001ull; break;
    default: break;
  }
  d->constant = v;
  if (q && B(w, 12)) return Invalid(d);
  return kDcdarmDecoded;
}

void dcdarm_PrintSimdModifiedImm(uint32_t w, const dcdarm_DecodedInstr* d, qlog_Printer* p) {
  const dcdarm_SIMDConst c = ModImm(d, w);
  const bool q = B(w, 6);
  const uint32_t reg = F(w, 22, 22) << 4 | F(w, 15, 12);
  dcdarm_PrintWord(w, p, "%s%s\t%c%d, #0x%llx", kModImmNames[c.index], Cond(d), q ? 'q' : 'd', int(q ? reg / 2 : reg),
                   (unsigned long long)c.getConst());
}
