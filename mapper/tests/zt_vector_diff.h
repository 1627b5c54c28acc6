#pragma once
// The differences in XMM results that a corpus case may show on an AArch64 host without
// failing, shared by the routes that run the vector corpus (translated code, the
// interpreter): each kind is counted and printed by name.
#include <stdint.h>
#include <string.h>

#include "tests/corpus/zt_corpus.h"

// Floating-point SSE arithmetic whose NaN results still follow the host's rules where the
// host lacks the alternate floating-point behaviour (FEAT_AFP, FPCR.AH), and whose minimum
// and maximum select the unflushed input under DAZ. Add, subtract, addsub, multiply, divide
// and square root (scalar and packed) give x86's NaNs on every host: a NaN difference there
// fails.
inline constexpr const char* kFpArithmetic[] = {"vmin*_V*", "vmax*_V*", "vrsqrt*",
                                                "vrcp*", "vhadd*", "vhsub*", "vdpp*"};

// Vector differences a case may show on this host without failing; each kind is counted
// and printed by name.
enum class VectorDiff { kNone, kHostNanRule, kDazMinMax, kOther };

inline VectorDiff ClassifyVectorDiff(const zt_CorpusCaseView& v, const uint8_t (*got)[16], bool hostAfp) {
  const char* form = v.instance->form;
  bool fp = false;
  for (const char* p : kFpArithmetic) fp = fp || zt_CorpusFormMatches(p, form);
  const bool minMax = zt_CorpusFormMatches("vmin*", form) || zt_CorpusFormMatches("vmax*", form);
  const uint32_t e = zt_CorpusFormMatches("*pd_*", form) || zt_CorpusFormMatches("*sd_*", form) ? 8 : 4;
  const uint64_t expMask = e == 8 ? 0x7ff0000000000000ull : 0x7f800000u;
  const uint64_t signBit = e == 8 ? 1ull << 63 : 1ull << 31;
  auto isNan = [&](uint64_t x) { return (x & expMask) == expMask && (x & ~expMask & ~signBit) != 0; };
  auto isDenormal = [&](uint64_t x) { return (x & expMask) == 0 && (x & ~signBit) != 0; };
  VectorDiff worst = VectorDiff::kNone;
  for (int k = 0; k < 16; ++k) {
    for (uint32_t i = 0; i < 16; i += e) {
      uint64_t a = 0, b = 0;
      memcpy(&a, got[k] + i, e);
      memcpy(&b, v.vout->xmm[k] + i, e);
      if (a == b) continue;
      VectorDiff d = VectorDiff::kOther;
      if (fp && !hostAfp && isNan(a) && isNan(b)) d = VectorDiff::kHostNanRule;
      if (minMax && (v.vin->mxcsr & 0x40) && (b & ~signBit) == 0 && isDenormal(a) && (a & signBit) == b)
        d = VectorDiff::kDazMinMax;
      if (d > worst) worst = d;
    }
  }
  return worst;
}

