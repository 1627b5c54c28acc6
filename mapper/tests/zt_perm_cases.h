#pragma once
// The packed compare, shift, lane-move, lane-map, byte-shuffle, sign-mask and all-lanes-test
// cases both execution routes are checked with: the host CPU's results for the x86
// instructions (ZT_PERM_TABLE, written by zt_simd_perm_oracle.c) and the QIR oper that
// carries each instruction in every operand arrangement the oper allows. Read by the
// mapper's and the interpreter's tests.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/zt_test.h"

#include "ir/qir.h"

namespace zt_perm {

constexpr uint32_t Lg(uint32_t bytes) { return uint32_t(__builtin_ctz(bytes)); }
// Format word: vector bytes, element bytes, float, then the fields above bit 7.
constexpr uint16_t Fmt(uint32_t v, uint32_t e, uint32_t flt = 0, uint32_t extra = 0) {
  return uint16_t(Lg(v) | Lg(e) << 3 | flt << 6 | extra);
}
// smov: the source side's size in bits 0-2, the result side's in bits 12-14.
constexpr uint16_t SmovFmt(uint32_t source, uint32_t e, uint32_t result, uint32_t extra) {
  return uint16_t(Lg(source) | Lg(e) << 3 | Lg(result) << 12 | extra);
}
constexpr uint32_t kScalar = 0x80, kSigned = 1u << 13, kBroadcast = 1u << 15;
constexpr uint32_t Sel(uint32_t s) { return s << 8; }

struct Case {
  uint64_t a[2], b[2], r[2];
};
using Key = std::tuple<std::string, int, int>;

inline const std::map<Key, std::vector<Case>>& Table() {
  static std::map<Key, std::vector<Case>> table;
  if (!table.empty()) return table;
  FILE* f = fopen(ZT_PERM_TABLE, "r");
  if (!f) return table;
  char name[32];
  int p1, p2;
  Case c;
  while (fscanf(f, "%31s %d %d %lx %lx %lx %lx %lx %lx", name, &p1, &p2, &c.a[0], &c.a[1], &c.b[0],
                &c.b[1], &c.r[0], &c.r[1]) == 9)
    table[Key(name, p1, p2)].push_back(c);
  fclose(f);
  return table;
}

// Where a form's result is read: a whole XMM register, its low 8 bytes, or RBX.
enum class Out { kXmm, kXmmLow, kGpr };

// One QIR form of a table entry in one operand arrangement.
struct Form {
  Out out = Out::kXmm;
  uint32_t reg = 1;       // XMM register of the result
  bool bIntoA = false;    // the run starts with XMM1 = b (an in-place single-source form)
  bool ok = false;
};

inline qir_Arg X(uint32_t k) { return qir_ArgSimdG(k); }
inline const qir_Arg kRax = qir_ArgQG(QIR_QG_RAX), kRbx = qir_ArgQG(QIR_QG_RBX);

// ---- Lane maps of the x86 shuffles: lane k of the result is lane `lane` of the destination
// (fromA) or of the source.

struct Lane {
  bool fromA;
  uint32_t lane;
};
struct Shuffle {
  uint32_t e = 4;
  std::vector<Lane> lanes;
};

inline bool ShuffleOf(const std::string& n, int imm, Shuffle* s) {
  auto set = [&](uint32_t e, std::vector<Lane> l) {
    s->e = e;
    s->lanes = std::move(l);
    return true;
  };
  auto field = [&](uint32_t k) { return uint32_t(imm >> (2 * k)) & 3; };
  if (n == "pshufd") return set(4, {{0, field(0)}, {0, field(1)}, {0, field(2)}, {0, field(3)}});
  if (n == "shufps") return set(4, {{1, field(0)}, {1, field(1)}, {0, field(2)}, {0, field(3)}});
  if (n == "pshuflw")
    return set(2, {{0, field(0)}, {0, field(1)}, {0, field(2)}, {0, field(3)}, {0, 4}, {0, 5}, {0, 6}, {0, 7}});
  if (n == "pshufhw")
    return set(2, {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4 + field(0)}, {0, 4 + field(1)},
                   {0, 4 + field(2)}, {0, 4 + field(3)}});
  if (n == "shufpd") return set(8, {{1, uint32_t(imm & 1)}, {0, uint32_t(imm >> 1) & 1}});
  if (n == "blendps" || n == "blendpd") {
    const uint32_t lanes = n == "blendps" ? 4 : 2;
    std::vector<Lane> l;
    for (uint32_t k = 0; k < lanes; ++k) l.push_back({((imm >> k) & 1) == 0, k});
    return set(16 / lanes, l);
  }
  if (n == "palignr") {
    std::vector<Lane> l;
    for (uint32_t k = 0; k < 4; ++k) {
      const uint32_t c = uint32_t(imm) / 4 + k;
      l.push_back(c < 4 ? Lane{0, c} : Lane{1, c - 4});
    }
    return set(4, l);
  }
  if (n == "unpcklps") return set(4, {{1, 0}, {0, 0}, {1, 1}, {0, 1}});
  if (n == "unpckhps") return set(4, {{1, 2}, {0, 2}, {1, 3}, {0, 3}});
  if (n == "unpcklpd") return set(8, {{1, 0}, {0, 0}});
  if (n == "unpckhpd") return set(8, {{1, 1}, {0, 1}});
  if (n == "movlhps") return set(4, {{1, 0}, {1, 1}, {0, 0}, {0, 1}});
  if (n == "movhlps") return set(4, {{0, 2}, {0, 3}, {1, 2}, {1, 3}});
  if (n == "movss") return set(4, {{0, 0}, {1, 1}, {1, 2}, {1, 3}});
  if (n == "movsd") return set(8, {{0, 0}, {1, 1}});
  if (n == "movsldup") return set(4, {{0, 0}, {0, 0}, {0, 2}, {0, 2}});
  if (n == "movshdup") return set(4, {{0, 1}, {0, 1}, {0, 3}, {0, 3}});
  return false;
}

// The pmov literal: the format in the low 16 bits, the lane map in the upper 32; lanes
// whose source is `secondIsA` ? the destination : the source take operand bit 1.
inline uint64_t PmovLiteral(const Shuffle& sh, bool secondIsA, uint32_t v = 16) {
  uint64_t map = 0;
  for (uint32_t k = 0; k < v / sh.e; ++k) {
    const uint32_t second = sh.lanes[k].fromA == secondIsA ? 1 : 0;
    map |= uint64_t(second | sh.lanes[k].lane << 1) << (4 * k);
  }
  return Fmt(v, sh.e) | map << 32;
}

// Appends the QIR of table entry `key` in arrangement `arr` through the route's builder r
// (Emit, NewV, block); Form::ok is false past the last arrangement.
template <typename Builder>
Form Build(Builder& r, const Key& key, int arr) {
  const std::string& n = std::get<0>(key);
  const int p1 = std::get<1>(key), p2 = std::get<2>(key);
  Form f;
  auto done = [&](Out out, uint32_t reg) {
    f.out = out;
    f.reg = reg;
    f.ok = true;
    return f;
  };
  const uint32_t e = uint32_t(p1 & 15);
  if (n == "pcmpeq" || n == "pcmpgt") {  // the XMM form, then the MMX-sized one
    if (arr > 1 || (arr == 1 && e == 8)) return f;
    const uint32_t extra = n == "pcmpgt" ? Sel(1) | kSigned : 0;
    r.Emit(QIR_PCMP, Fmt(arr == 0 ? 16 : 8, e, 0, extra), X(1), X(2), kQirNoArg, X(1));
    return done(arr == 0 ? Out::kXmm : Out::kXmmLow, 1);
  }
  if (n == "pcmpx") {
    if (arr > 0) return f;
    r.Emit(QIR_PCMP, Fmt(16, e, 0, Sel(p2) | (p1 & 16 ? kSigned : 0)), X(1), X(2), kQirNoArg, X(3));
    return done(Out::kXmm, 3);
  }
  if (n == "pcmpz" || n == "cmpz") {
    if (arr > 0) return f;
    r.Emit(QIR_PCMP, Fmt(16, e, n == "cmpz", Sel(p2) | kSigned), X(1), qir_ArgS(0), kQirNoArg, X(3));
    return done(Out::kXmm, 3);
  }
  if (n == "cmpp" || n == "cmps") {
    if (arr > 0) return f;
    r.Emit(QIR_PCMP, Fmt(16, e, 1, Sel(p2) | (n == "cmps" ? kScalar : 0)), X(1), X(2), kQirNoArg, X(1));
    return done(Out::kXmm, 1);
  }
  if (n == "pshifti" || n == "pshiftr") {
    // The 16-byte form in place, then the 8-byte (MMX-sized) form into another register.
    if (arr > 1) return f;
    const uint32_t v = arr == 0 ? 16 : 8;
    const qir_Arg count = n == "pshifti" ? qir_ArgS(uint32_t(p2)) : X(2);
    r.Emit(QIR_PSHIFT, Fmt(v, e, 0, Sel(uint32_t(p1) >> 4)), X(1), count, kQirNoArg, X(arr == 0 ? 1 : 3));
    return done(arr == 0 ? Out::kXmm : Out::kXmmLow, arr == 0 ? 1 : 3);
  }
  if (n == "pshiftw") {  // whole register, in place and into another register
    if (arr > 1) return f;
    r.Emit(QIR_PSHIFT, Fmt(16, 16, 0, Sel(p1 ? 0 : 1)), X(1), qir_ArgS(uint32_t(p2)), kQirNoArg,
           X(arr == 0 ? 1 : 3));
    return done(Out::kXmm, arr == 0 ? 1 : 3);
  }
  if (n == "ins") {  // into the destination itself, and merged into another register
    if (arr > 1) return f;
    r.Emit(QIR_SMOV, SmovFmt(e == 8 ? 8 : 4, e, 16, Sel(p2)), kRax, X(1), kQirNoArg, X(arr == 0 ? 1 : 3));
    return done(Out::kXmm, arr == 0 ? 1 : 3);
  }
  if (n == "bcast") {
    if (arr > 0) return f;
    r.Emit(QIR_SMOV, SmovFmt(e == 8 ? 8 : 4, e, 16, kBroadcast), kRax, kQirNoArg, kQirNoArg, X(3));
    return done(Out::kXmm, 3);
  }
  if (n == "ext") {  // into a 4-byte result (not for doublewords), then an 8-byte one
    if (arr > 1 || (arr == 0 && e == 8)) return f;
    r.Emit(QIR_SMOV, Fmt(16, e, 0, 0x40 | Sel(p2) | (arr == 0 ? 2u : 3u) << 12), X(1), kQirNoArg,
           kQirNoArg, kRbx);
    return done(Out::kGpr, 0);
  }
  if (n == "l2" || n == "l3") {
    // op2 the result itself, op2 absent (the result's own lanes stay), op2 another register.
    if (arr > 2) return f;
    const uint32_t kind = n == "l2" ? 0x80 : 0xC0;
    const uint32_t res = arr == 2 ? 3 : 1;
    r.Emit(QIR_SMOV, SmovFmt(16, e, 16, kind | Sel(p2)), X(2), arr == 1 ? kQirNoArg : X(1), kQirNoArg,
           X(res));
    return done(Out::kXmm, res);
  }
  if (n == "l2v") {  // into a virtual register, then copied out whole
    if (arr > 0) return f;
    const qir_Arg v = r.NewV();
    r.Emit(QIR_SMOV, SmovFmt(16, e, 16, 0x80 | Sel(p2)), X(2), kQirNoArg, kQirNoArg, v);
    const uint64_t identity = Fmt(16, 4) | uint64_t(0x6420) << 32;
    r.Emit(QIR_PMOV, Fmt(16, 4), v, kQirNoArg, qir_MakeLiteral(r.block(), identity), X(3));
    return done(Out::kXmm, 3);
  }
  Shuffle sh;
  if (ShuffleOf(n, p1, &sh)) {
    bool usesA = false;
    for (const Lane& l : sh.lanes) usesA = usesA || l.fromA;
    const uint16_t fmt = Fmt(16, sh.e);
    auto lit = [&](bool secondIsA) { return qir_MakeLiteral(r.block(), PmovLiteral(sh, secondIsA)); };
    if (usesA) {
      switch (arr) {
        case 0:  // op2 is the destination, merged into (the front end's form)
          r.Emit(QIR_PMOV, fmt, X(2), X(1), lit(true), X(1));
          return done(Out::kXmm, 1);
        case 1:  // op2 absent: its lanes are the result register's own
          r.Emit(QIR_PMOV, fmt, X(2), kQirNoArg, lit(true), X(1));
          return done(Out::kXmm, 1);
        case 2:  // op1 is the destination and the result, op2 another register
          r.Emit(QIR_PMOV, fmt, X(1), X(2), lit(false), X(1));
          return done(Out::kXmm, 1);
        case 3:  // a third register receives the result
          r.Emit(QIR_PMOV, fmt, X(1), X(2), lit(false), X(3));
          return done(Out::kXmm, 3);
        default: return f;
      }
    }
    switch (arr) {
      case 0:
        r.Emit(QIR_PMOV, fmt, X(2), kQirNoArg, lit(true), X(1));
        return done(Out::kXmm, 1);
      case 1:
        r.Emit(QIR_PMOV, fmt, X(2), kQirNoArg, lit(true), X(3));
        return done(Out::kXmm, 3);
      case 2:  // in place
        r.Emit(QIR_PMOV, fmt, X(1), kQirNoArg, lit(true), X(1));
        f.bIntoA = true;
        return done(Out::kXmm, 1);
      case 3:  // pshuflw's low half is the MMX pshufw: the 8-byte form
        if (n != "pshuflw") return f;
        r.Emit(QIR_PMOV, Fmt(8, 2), X(2), kQirNoArg,
               qir_MakeLiteral(r.block(), PmovLiteral(sh, true, 8)), X(3));
        return done(Out::kXmmLow, 3);
      default: return f;
    }
  }
  if (n == "pshufb") {
    if (arr > 0) return f;
    r.Emit(QIR_PSHUFB, Fmt(uint32_t(p1), 1), X(1), X(2), kQirNoArg, X(p1 == 16 ? 1 : 3));
    return done(p1 == 16 ? Out::kXmm : Out::kXmmLow, p1 == 16 ? 1 : 3);
  }
  if (n == "signmask") {
    if (arr > 0) return f;
    r.Emit(QIR_PSIGNMASK, Fmt(uint32_t(p2), e), X(1), kQirNoArg, kQirNoArg, kRbx);
    return done(Out::kGpr, 0);
  }
  if (n == "pbcmp") {
    if (arr > 0) return f;
    r.Emit(QIR_PBCMP, Fmt(16, e), qir_ArgS(uint32_t(p2)), X(1), X(2), kRbx);
    return done(Out::kGpr, 0);
  }
  ADD_FAILURE() << "no QIR form for " << n;
  return f;
}

}  // namespace zt_perm
