/*
 * Interprets a block oper by oper against a machine state the test owns. The test fills a
 * zt_Machine with registers, mapped bytes, start flags and the value for getres, hands it to
 * zt_Run, then inspects the same machine together with the returned zt_RunEnd. A memory oper first
 * passes a check that logs the access and looks for unmapped bytes, and only then do peek and poke
 * move data. Runtime calls are logged with their arguments but not carried out. A run that ends
 * early leaves the effects of the opers before the stopping one in the machine.
 */
#pragma once
// A small executor of the integer and lane-move opers the handlers emit, over a sparse
// guest memory that records every access. It lets a test run a handler's QIR on chosen
// register and memory contents and compare the outcome with what the C++ arithmetic of
// the test computes, and see exactly which guest bytes were read or written. Flags are
// not computed: conditions and flag reads see the flags the block started with, and one
// after a flag-defining oper stops the run as unsupported.
#include <stdint.h>

#include <map>
#include <vector>

#include "ir/qir.h"
#include "msem/msem_macrocall_desc.h"

struct zt_Access {
  uint64_t addr;
  uint32_t size;
  bool write;
  bool operator==(const zt_Access& o) const {
    return addr == o.addr && size == o.size && write == o.write;
  }
};

// args has five entries in putarg slot order; a slot that no putarg filled holds 0.
struct zt_Call {
  uint32_t opcode;  // mcall, mfallbackz or mfallbacknz
  uint32_t id;
  std::vector<uint64_t> args;
};

// Tells the test which field explains the stop: faultAddr for kFault, the last entry of calls for
// kFallback, unsupportedOpcode for kUnsupported.
enum class zt_RunEnd { kDone, kFault, kFallback, kUnsupported };

// zt_Run does not reset accesses, calls or the result fields, so running a second block on the
// same machine appends to the logs of the first.
struct zt_Machine {
  uint64_t qg[kQirGuestRegCount] = {};
  uint64_t simd[kQirSimdGuestRegCount][2] = {};
  std::map<uint64_t, uint8_t> mem;  // mapped guest bytes
  std::vector<zt_Access> accesses;
  std::vector<zt_Call> calls;
  // Bit 1 of EFLAGS is always set on x86, so 2 is the image with every status flag clear.
  uint64_t rflags = 2;      // x86 flags at the start of the block
  uint64_t nextResult = 0;  // what getres receives
  uint64_t faultAddr = 0;
  uint32_t unsupportedOpcode = 0;

  // The bytes count up from fill so that a misplaced or wrongly sized access shows in the value:
  // map(0x100, 4, 0x10) gives 10 11 12 13. The count wraps after FF.
  void map(uint64_t addr, uint32_t n, uint8_t fill = 0) {
    for (uint32_t i = 0; i < n; ++i) mem[addr + i] = uint8_t(fill + i);
  }
  // Little-endian. An unmapped byte reads as 0 and logs nothing, so a test may peek anywhere;
  // faults are decided in zt_Run's access check, not here.
  uint64_t peek(uint64_t addr, uint32_t size) const {
    uint64_t x = 0;
    for (uint32_t i = 0; i < size; ++i) {
      auto it = mem.find(addr + i);
      x |= uint64_t(it == mem.end() ? 0 : it->second) << (8 * i);
    }
    return x;
  }
  // Little-endian: poke(0x100, 2, 0x1234) puts 34 at 0x100 and 12 at 0x101. Writing an unmapped
  // byte maps it, so zt_Run must check the access before it calls this.
  void poke(uint64_t addr, uint32_t size, uint64_t x) {
    for (uint32_t i = 0; i < size; ++i) mem[addr + i] = uint8_t(x >> (8 * i));
  }
};

namespace zt_detail {

// An x86 condition (rows 0-15 of kQirConds) on an EFLAGS image.
inline bool X86CondHolds(uint32_t cond, uint64_t f) {
  bool c = f & 1, p = (f >> 2) & 1, z = (f >> 6) & 1, s = (f >> 7) & 1, o = (f >> 11) & 1;
  bool r;
  // The upper bits of cond pick the predicate and bit 0 negates it. For 13, 13 >> 1 is 6, "not
  // zero and s == o", and the odd bit turns that into "zero or s != o", the signed less-or-equal.
  switch (cond >> 1) {
    case 0:
      r = z;
      break;
    case 1:
      r = o;
      break;
    case 2:
      r = s;
      break;
    case 3:
      r = c;
      break;
    case 4:
      r = !c && !z;
      break;
    case 5:
      r = s != o;
      break;
    case 6:
      r = !z && s == o;
      break;
    default:
      r = p;
      break;
  }
  return (cond & 1) ? !r : r;
}

// Bit of EFLAGS of a getflag index (xC aC Z S O P A).
constexpr uint32_t kFlagBitOfIndex[] = {0, 64, 6, 7, 11, 2, 4};

// A 128-bit vector value, with bits 0-63 in lo and 64-127 in hi.
struct Vec {
  uint64_t lo = 0, hi = 0;
};

inline uint64_t Trunc32(uint64_t x) { return x & 0xFFFFFFFFu; }

// Lane 3 of 4-byte elements starts at bit 96, so it comes from hi shifted right by 32. The result
// is zero-extended. Eight-byte lanes skip the mask because shifting a 64-bit one by 64 is
// undefined.
inline uint64_t Lane(const Vec& v, uint32_t elemBytes, uint32_t lane) {
  uint32_t bit = lane * elemBytes * 8;
  uint64_t word = bit < 64 ? v.lo : v.hi;
  uint64_t x = word >> (bit % 64);
  return elemBytes == 8 ? x : x & ((1ull << (8 * elemBytes)) - 1);
}

// Replaces one lane and keeps the others. x is masked first, so excess upper bits cannot spill
// into the neighbouring lane.
inline void SetLane(Vec& v, uint32_t elemBytes, uint32_t lane, uint64_t x) {
  uint32_t bit = lane * elemBytes * 8;
  uint64_t& word = bit < 64 ? v.lo : v.hi;
  uint64_t mask = elemBytes == 8 ? ~0ull : ((1ull << (8 * elemBytes)) - 1);
  word = (word & ~(mask << (bit % 64))) | ((x & mask) << (bit % 64));
}

}  // namespace zt_detail

// Runs the live opers of the block in order.
inline zt_RunEnd zt_Run(const qir_Block* b, zt_Machine& m) {
  using namespace zt_detail;
  // Static, so vregs are not cleared between runs: a block must write a vreg before reading it, or
  // it sees what an earlier run left there. It also means two runs must not overlap in different
  // threads.
  static uint64_t v[kQirMaxVregs];
  static Vec vv[kQirMaxVregs];
  std::vector<uint64_t> args(5, 0);
  // An operand of any other kind yields 0, which lets the loop evaluate all three operands of
  // every oper whether or not it uses them.
  auto val = [&](qir_Arg a) -> uint64_t {
    switch (qir_ArgKindOf(a)) {
      case QIR_ARG_QG:
        return m.qg[qir_ArgNumber(a)];
      case QIR_ARG_V:
        return v[qir_ArgNumber(a)];
      case QIR_ARG_S:
      case QIR_ARG_L:
        return qir_GetArgValue(b, a);
      default:
        return 0;
    }
  };
  auto vec = [&](qir_Arg a) -> Vec {
    if (qir_ArgKindOf(a) == QIR_ARG_SIMDG) {
      uint32_t n = qir_ArgNumber(a);
      return {m.simd[n][0], m.simd[n][1]};
    }
    // Vector values live in an array of their own, so an integer write to a vreg number does not
    // change the vector value held under that number.
    if (qir_ArgKindOf(a) == QIR_ARG_V) return vv[qir_ArgNumber(a)];
    return {};
  };
  // Stores all 64 bits, so a 32-bit oper must cut its result beforehand. A result operand of
  // another kind is dropped, as for an oper run only for its flags.
  auto set = [&](qir_Arg r, uint64_t x) {
    if (qir_ArgKindOf(r) == QIR_ARG_QG) m.qg[qir_ArgNumber(r)] = x;
    if (qir_ArgKindOf(r) == QIR_ARG_V) v[qir_ArgNumber(r)] = x;
  };
  auto setVec = [&](qir_Arg r, Vec x) {
    if (qir_ArgKindOf(r) == QIR_ARG_SIMDG) {
      m.simd[qir_ArgNumber(r)][0] = x.lo;
      m.simd[qir_ArgNumber(r)][1] = x.hi;
    }
    if (qir_ArgKindOf(r) == QIR_ARG_V) vv[qir_ArgNumber(r)] = x;
  };
  // false when a byte is not mapped: the access faults.
  bool flagsDefined = false;  // a flag-defining oper ran: the start flags no longer hold
  auto access = [&](uint64_t addr, uint32_t size, bool write) {
    // Logged before the check, so a faulting access is the last entry of the list.
    m.accesses.push_back({addr, size, write});
    for (uint32_t i = 0; i < size; ++i)
      if (m.mem.find(addr + i) == m.mem.end()) {
        // The first missing byte, not the start of the access: 8 bytes at 0xFFC with nothing
        // mapped from 0x1000 on report 0x1000.
        m.faultAddr = addr + i;
        return false;
      }
    return true;
  };
  for (const qir_Oper& o : qir_LiveOpers(b)) {
    // All operands are read before the result is written, so an oper may name the same register as
    // source and result.
    uint64_t a = val(o.op1_), c = val(o.op2_), d = val(o.op3_);
    bool w = false;  // 64-bit member of a pair
    uint16_t op = o.opcode_;
    // Opers that rely on fit, sgn or bits for a 64-bit result must be listed here, or their upper
    // half is lost. Others, such as the 64-bit sign extensions and getf64, handle their width in
    // their own case.
    switch (op) {
      case QIR_MOV64:
      case QIR_ADD64:
      case QIR_SUB64:
      case QIR_OR64:
      case QIR_XOR64:
      case QIR_AND64:
      case QIR_MUL64:
      case QIR_SHL64:
      case QIR_SHR64:
      case QIR_SAR64:
      case QIR_UDIV64:
      case QIR_UMOD64:
      case QIR_SDIV64:
      case QIR_SMOD64:
      case QIR_UMMUL64:
      case QIR_SMMUL64:
      case QIR_REV64:
      case QIR_LEA64:
      case QIR_BCMP64:
      case QIR_MERGEZ64:
        w = true;
        break;
      default:
        break;
    }
    // Set before the oper itself runs. calcflags is left out because its own case sets the flag
    // whatever its mask.
    if (o.flagsMask_ != 0 && op != QIR_CALCFLAGS) flagsDefined = true;
    auto fit = [&](uint64_t x) { return w ? x : Trunc32(x); };
    uint32_t bits = w ? 64 : 32;
    // Signed view at the oper's width: 0xFFFFFFFF is -1 for a 32-bit oper and 4294967295 for a
    // 64-bit one.
    auto sgn = [&](uint64_t x) { return w ? int64_t(x) : int64_t(int32_t(uint32_t(x))); };
    switch (op) {
      case QIR_MOV32:
      case QIR_MOV64:
        set(o.res_, fit(a));
        break;
      case QIR_ADD32:
      case QIR_ADD64:
        set(o.res_, fit(a + c));
        break;
      case QIR_SUB32:
      case QIR_SUB64:
        set(o.res_, fit(a - c));
        break;
      case QIR_OR32:
      case QIR_OR64:
        set(o.res_, fit(a | c));
        break;
      case QIR_XOR32:
      case QIR_XOR64:
        set(o.res_, fit(a ^ c));
        break;
      case QIR_AND32:
      case QIR_AND64:
        set(o.res_, fit(a & c));
        break;
      case QIR_MUL32:
      case QIR_MUL64:
        set(o.res_, fit(a * c));
        break;
      // The count wraps at the operand width, so a 32-bit shift by 33 shifts by 1.
      case QIR_SHL32:
      case QIR_SHL64:
        set(o.res_, fit(a << (c & (bits - 1))));
        break;
      // The operand is cut before the shift as well, or bits above 31 would move into the result:
      // 0x100000000 shifted right by 4 in 32 bits must give 0, not 0x10000000.
      case QIR_SHR32:
      case QIR_SHR64:
        set(o.res_, fit(fit(a) >> (c & (bits - 1))));
        break;
      // The shift works on the sign-extended value: 0x80000000 by 4 gives 0xF8000000 in 32 bits.
      case QIR_SAR32:
      case QIR_SAR64:
        set(o.res_, fit(uint64_t(sgn(a) >> (c & (bits - 1)))));
        break;
      // The full product of two 32-bit values fits in 64 bits: 0xFFFFFFFF squared is
      // 0xFFFFFFFE00000001, so the result is 0xFFFFFFFE.
      case QIR_UMMUL32:
        set(o.res_, (Trunc32(a) * Trunc32(c)) >> 32);
        break;
      case QIR_UMMUL64:
        set(o.res_, uint64_t((unsigned __int128)a * c >> 64));
        break;
      case QIR_SMMUL32:
        set(o.res_, Trunc32(uint64_t((sgn(a) * sgn(c)) >> 32)));
        break;
      case QIR_SMMUL64:
        set(o.res_, uint64_t((__int128)int64_t(a) * int64_t(c) >> 64));
        break;
      case QIR_UDIV32:
      case QIR_UDIV64:
      case QIR_UMOD32:
      case QIR_UMOD64:
      case QIR_SDIV32:
      case QIR_SDIV64:
      case QIR_SMOD32:
      case QIR_SMOD64: {
        // No division by zero is carried out; the run stops instead. For a 32-bit oper only the
        // low half of the divisor counts.
        if (fit(c) == 0) return m.unsupportedOpcode = op, zt_RunEnd::kUnsupported;
        bool isSigned =
            op == QIR_SDIV32 || op == QIR_SDIV64 || op == QIR_SMOD32 || op == QIR_SMOD64;
        bool isMod = op == QIR_UMOD32 || op == QIR_UMOD64 || op == QIR_SMOD32 || op == QIR_SMOD64;
        uint64_t r;
        if (isSigned) {
          // 128 bits keep the most negative value divided by -1 defined: the quotient 2^63 is cut
          // back to 0x8000000000000000 and the remainder is 0. Division truncates toward zero, so
          // -7 by 2 gives -3, remainder -1.
          __int128 x = sgn(a), y = sgn(c);
          r = uint64_t(isMod ? x % y : x / y);
        } else {
          r = isMod ? fit(a) % fit(c) : fit(a) / fit(c);
        }
        set(o.res_, fit(r));
        break;
      }
      // Base plus shifted index plus displacement: 0x1000, index 3, shift 2 and displacement 8
      // give 0x1014. The 32-bit form cuts only the final sum.
      case QIR_LEA32:
      case QIR_LEA64:
        set(o.res_, fit(a + (c << (o.extra_ & 63)) + d));
        break;
      case QIR_SXT8_32:
        set(o.res_, Trunc32(uint64_t(int64_t(int8_t(a)))));
        break;
      case QIR_SXT8_64:
        set(o.res_, uint64_t(int64_t(int8_t(a))));
        break;
      case QIR_SXT16_32:
        set(o.res_, Trunc32(uint64_t(int64_t(int16_t(a)))));
        break;
      case QIR_SXT16_64:
        set(o.res_, uint64_t(int64_t(int16_t(a))));
        break;
      case QIR_SXT32_64:
        set(o.res_, uint64_t(int64_t(int32_t(a))));
        break;
      case QIR_ZXT8:
        set(o.res_, a & 0xFF);
        break;
      case QIR_ZXT16:
        set(o.res_, a & 0xFFFF);
        break;
      case QIR_REV32:
        set(o.res_, __builtin_bswap32(uint32_t(a)));
        break;
      case QIR_REV64:
        set(o.res_, __builtin_bswap64(a));
        break;
      case QIR_INSF: {
        // The first operand packs source start, target start and length, one byte each from the
        // bottom. With 0x080800, the low byte of c replaces bits 8-15 of d: c = 0xAB and d =
        // 0x1122 give 0xAB22.
        uint32_t s = a & 0xFF, t = (a >> 8) & 0xFF, len = (a >> 16) & 0xFF;
        uint64_t mask = len >= 64 ? ~0ull : (1ull << len) - 1;
        set(o.res_, (d & ~(mask << t)) | (((c >> s) & mask) << t));
        break;
      }
      case QIR_GETF32:
      case QIR_GETF64: {
        uint32_t s = a & 0xFF, len = (a >> 16) & 0xFF;
        uint64_t x = (c >> s) & ((1ull << len) - 1);
        if ((a >> 24) & 1) x = uint64_t(int64_t(x << (64 - len)) >> (64 - len));
        set(o.res_, op == QIR_GETF32 ? Trunc32(x) : x);
        break;
      }
      case QIR_BCMP32:
      case QIR_BCMP64: {
        bool r;
        // The first operand is the condition code, and the values compared are the second and
        // third. In 32 bits, 0xFFFFFFFF is below 1 for the signed test but not for the unsigned
        // one.
        switch (a) {
          case QIR_BCMP_COND_INT_Z:
            r = fit(c) == 0;
            break;
          case QIR_BCMP_COND_INT_NZ:
            r = fit(c) != 0;
            break;
          case QIR_BCMP_COND_INT_E:
            r = fit(c) == fit(d);
            break;
          case QIR_BCMP_COND_INT_NE:
            r = fit(c) != fit(d);
            break;
          case QIR_BCMP_COND_INT_SIGN_L:
            r = sgn(c) < sgn(d);
            break;
          case QIR_BCMP_COND_INT_SIGN_NL:
            r = sgn(c) >= sgn(d);
            break;
          case QIR_BCMP_COND_INT_UNSIGN_L:
            r = fit(c) < fit(d);
            break;
          case QIR_BCMP_COND_INT_UNSIGN_NL:
            r = fit(c) >= fit(d);
            break;
          default:
            return m.unsupportedOpcode = op, zt_RunEnd::kUnsupported;
        }
        set(o.res_, r ? 1 : 0);
        break;
      }
      case QIR_MERGEZ32:
      case QIR_MERGEZ64:
        set(o.res_, fit(d != 0 ? a : c));
        break;
      case QIR_LOAD8:
      case QIR_LOAD16:
      case QIR_LOAD32:
      case QIR_LOAD64: {
        // Relies on the four load opcodes being consecutive from 8 to 64 bits: LOAD32 is 2 past
        // LOAD8, hence 4 bytes. The stores and atomics derive their size the same way.
        uint32_t size = 1u << (op - QIR_LOAD8);
        if (!access(a, size, false)) return zt_RunEnd::kFault;
        set(o.res_, m.peek(a, size));
        break;
      }
      case QIR_STORE8:
      case QIR_STORE16:
      case QIR_STORE32:
      case QIR_STORE64: {
        uint32_t size = 1u << (op - QIR_STORE8);
        // Returning before poke means a store that is only partly mapped changes no byte at all.
        if (!access(a, size, true)) return zt_RunEnd::kFault;
        m.poke(a, size, c);
        break;
      }
      case QIR_STOREZ8:
      case QIR_STOREZ16:
      case QIR_STOREZ32:
      case QIR_STOREZ64: {
        // A skipped store makes no access, so it neither appears in the log nor faults.
        if (d != 0) break;
        uint32_t size = 1u << (op - QIR_STOREZ8);
        if (!access(a, size, true)) return zt_RunEnd::kFault;
        m.poke(a, size, c);
        break;
      }
      case QIR_SMOV: {
        qir_SimdFormatArg f{o.extra_};
        uint32_t e = 1u << f.elementSizeCode(), lane = f.selector();
        // Kind 1 reads a lane into an integer result; kind 0 inserts an integer into a copy of the
        // second operand, whose other lanes pass through to the result.
        uint32_t kind = (o.extra_ >> 6) & 3;
        if (kind == 1) {
          set(o.res_, Lane(vec(o.op1_), e, lane));
        } else if (kind == 0) {
          Vec x = vec(o.op2_);
          SetLane(x, e, lane, a);
          setVec(o.res_, x);
        } else {
          return m.unsupportedOpcode = op, zt_RunEnd::kUnsupported;
        }
        break;
      }
      case QIR_PSHIFT: {
        qir_SimdFormatArg f{o.extra_};
        uint32_t e = 1u << f.elementSizeCode();
        if (f.selector() != 2 || qir_ArgKindOf(o.op2_) != QIR_ARG_S)
          return m.unsupportedOpcode = op, zt_RunEnd::kUnsupported;
        Vec x = vec(o.op1_), r;
        for (uint32_t i = 0; i < 16 / e; ++i) {
          uint64_t lane = Lane(x, e, i);
          int64_t s = e == 8 ? int64_t(lane) : int64_t(int32_t(uint32_t(lane)));
          SetLane(r, e, i, uint64_t(s >> c));
        }
        setVec(o.res_, r);
        break;
      }
      case QIR_PAND: {
        Vec x = vec(o.op1_), y = vec(o.op2_);
        setVec(o.res_, {x.lo & y.lo, x.hi & y.hi});
        break;
      }
      case QIR_PLOAD: {
        // Bits 12-14 of the extra word hold the log2 of the size: 2 means 4 bytes and 4 means 16.
        // Whatever a shorter load does not cover stays zero in the result.
        uint32_t size = 1u << ((o.extra_ >> 12) & 7);
        if (!access(a, size, false)) return zt_RunEnd::kFault;
        Vec x;
        x.lo = m.peek(a, size < 8 ? size : 8);
        if (size > 8) x.hi = m.peek(a + 8, size - 8);
        setVec(o.res_, x);
        break;
      }
      case QIR_PSTORE: {
        uint32_t size = 1u << ((o.extra_ >> 12) & 7);
        // The whole range is checked once, as one logged access, before either half is written.
        if (!access(a, size, true)) return zt_RunEnd::kFault;
        Vec x = vec(o.op2_);
        m.poke(a, size < 8 ? size : 8, x.lo);
        if (size > 8) m.poke(a + 8, size - 8, x.hi);
        break;
      }
      case QIR_PUTARG:
        args[qir_GetArgValue(b, o.op2_) % 5] = a;
        break;
      case QIR_MCALL:
        m.calls.push_back({op, uint32_t(a), args});
        // Cleared so that the next call does not show arguments left over from this one.
        args.assign(5, 0);
        break;
      case QIR_GETRES:
        set(o.res_, m.nextResult);
        break;
      case QIR_MFALLBACKZ:
      case QIR_MFALLBACKNZ:
        // Both sides are truth values: the Z form stops on c == 0, and the NZ form stops when both
        // are false, that is on a nonzero c.
        if ((c == 0) == (op == QIR_MFALLBACKZ)) {
          m.calls.push_back({op, uint32_t(a), args});
          return zt_RunEnd::kFallback;
        }
        break;
      case QIR_CALCFLAGS:
        flagsDefined = true;  // the flags are not computed here
        break;
      case QIR_MERGECC32:
      case QIR_MERGECC64:
        // Conditions past NP are not plain x86 ones, and X86CondHolds would treat them as parity.
        if (flagsDefined || d > QIR_COND_NP_X86)
          return m.unsupportedOpcode = op, zt_RunEnd::kUnsupported;
        set(o.res_, op == QIR_MERGECC32 ? Trunc32(X86CondHolds(uint32_t(d), m.rflags) ? a : c)
                                        : (X86CondHolds(uint32_t(d), m.rflags) ? a : c));
        break;
      case QIR_GETFLAG:
        // Index 1 has only a placeholder in kFlagBitOfIndex, whose 64 is no valid shift count, and
        // indices above 6 lie past its end.
        if (flagsDefined || a > 6 || a == 1)
          return m.unsupportedOpcode = op, zt_RunEnd::kUnsupported;
        set(o.res_, (m.rflags >> kFlagBitOfIndex[a]) & 1);
        break;
      case QIR_ATOMIC_ARG_8:
      case QIR_ATOMIC_ARG_16:
      case QIR_ATOMIC_ARG_32:
      case QIR_ATOMIC_ARG_64: {
        uint32_t size = 1u << (op - QIR_ATOMIC_ARG_8);
        if (o.extra_ != 0)
          return m.unsupportedOpcode = op, zt_RunEnd::kUnsupported;  // exchange only
        // An exchange logs two accesses of the same range, the read and then the write. If the
        // read faults, the write is not logged.
        if (!access(a, size, false) || !access(a, size, true)) return zt_RunEnd::kFault;
        uint64_t old = m.peek(a, size);
        m.poke(a, size, c);
        set(o.res_, old);
        break;
      }
      default:
        m.unsupportedOpcode = op;
        return zt_RunEnd::kUnsupported;
    }
  }
  return zt_RunEnd::kDone;
}
