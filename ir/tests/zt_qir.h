#pragma once
// Test helpers for QIR blocks: a fresh block, a compact rendering of the live opers, and
// a recount of use and def counts from scratch to compare with the maintained ones.
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>

#include "ir/qir.h"

inline std::unique_ptr<qir_Block> zt_NewBlock(uint64_t start = 0x401000) {
  std::unique_ptr<qir_Block> b(new qir_Block);
  memset(static_cast<void*>(b.get()), 0xA5, sizeof(qir_Block));
  qir_ResetBlock(b.get());
  b->liveOutFlags_ = kQirX86Flags;
  b->guestStart_ = start;
  b->flat_ = 1;
  return b;
}

// "name" per live oper, with "/0x.." when its flags mask is not 0, separated by spaces.
inline std::string zt_Render(const qir_Block* b) {
  std::string s;
  for (const qir_Oper& o : qir_LiveOpers(b)) {
    if (!s.empty()) s += ' ';
    s += kQirOperDescs[o.opcode_].name_;
    if (o.flagsMask_ != 0) {
      char buf[16];
      snprintf(buf, sizeof buf, "/0x%x", o.flagsMask_);
      s += buf;
    }
  }
  return s;
}

// Empty when every maintained count equals a recount over the live opers; otherwise the
// first difference.
inline std::string zt_CheckCounts(const qir_Block* b) {
  static uint16_t v[kQirMaxVregs], qgU[kQirGuestRegCount], qgD[kQirGuestRegCount];
  static uint16_t sU[kQirSimdGuestRegCount], sD[kQirSimdGuestRegCount];
  memset(v, 0, sizeof v);
  memset(qgU, 0, sizeof qgU);
  memset(qgD, 0, sizeof qgD);
  memset(sU, 0, sizeof sU);
  memset(sD, 0, sizeof sD);
  for (const qir_Oper& o : qir_LiveOpers(b)) {
    for (qir_Arg a : {o.op1_, o.op2_, o.op3_}) {
      uint32_t n = qir_ArgNumber(a);
      switch (qir_ArgKindOf(a)) {
        case QIR_ARG_V: ++v[n]; break;
        case QIR_ARG_QG: ++qgU[n]; break;
        case QIR_ARG_SIMDG: ++sU[n]; break;
        default: break;
      }
    }
    uint32_t n = qir_ArgNumber(o.res_);
    if (qir_ArgKindOf(o.res_) == QIR_ARG_QG) ++qgD[n];
    if (qir_ArgKindOf(o.res_) == QIR_ARG_SIMDG) ++sD[n];
  }
  char buf[96];
  for (uint32_t i = 0; i < b->vregCount_; ++i)
    if (v[i] != b->vUseCounts_[i]) {
      snprintf(buf, sizeof buf, "V%u uses: counted %u, recounted %u", i, b->vUseCounts_[i], v[i]);
      return buf;
    }
  for (uint32_t i = 0; i < kQirGuestRegCount; ++i)
    if (qgU[i] != b->qgUseCounts_[i] || qgD[i] != b->qgDefCounts_[i]) {
      snprintf(buf, sizeof buf, "QG%u: counted %u/%u, recounted %u/%u", i, b->qgUseCounts_[i],
               b->qgDefCounts_[i], qgU[i], qgD[i]);
      return buf;
    }
  for (uint32_t i = 0; i < kQirSimdGuestRegCount; ++i)
    if (sU[i] != b->simdgUseCounts_[i] || sD[i] != b->simdgDefCounts_[i]) {
      snprintf(buf, sizeof buf, "SimdG%u: counted %u/%u, recounted %u/%u", i,
               b->simdgUseCounts_[i], b->simdgDefCounts_[i], sU[i], sD[i]);
      return buf;
    }
  if (qir_BlockFailures(b) != 0) return "block failure bits set";
  return "";
}
