// PCMPESTRI, PCMPESTRM, PCMPISTRI and PCMPISTRM: the packed string compares of SSE4.2,
// which the system library's string functions use.
#include "msem/msem_context.h"
#include "msem/msem_dumpentry.h"
#include "msem/msem_sse.h"

namespace {

enum : uint32_t { kEqualAny = 0, kRanges = 1, kEqualEach = 2, kEqualOrdered = 3 };

struct Elements {
  int32_t v_[16];
  uint32_t count_;
};

// The elements of a 16-byte operand by the control byte's format (bit 0 words, bit 1 signed).
Elements Unpack(const uint8_t* bytes, uint32_t control) {
  Elements e{};
  const bool words = (control & 1) != 0, isSigned = (control & 2) != 0;
  e.count_ = words ? 8 : 16;
  for (uint32_t i = 0; i < e.count_; ++i) {
    if (words) {
      uint16_t w;
      __builtin_memcpy(&w, bytes + 2 * i, 2);
      e.v_[i] = isSigned ? int32_t(int16_t(w)) : int32_t(w);
    } else {
      e.v_[i] = isSigned ? int32_t(int8_t(bytes[i])) : int32_t(bytes[i]);
    }
  }
  return e;
}

// The index of the first zero element, or the element count.
uint32_t ImplicitLength(const Elements& e) {
  for (uint32_t i = 0; i < e.count_; ++i)
    if (e.v_[i] == 0) return i;
  return e.count_;
}

// |length| as the operand size takes it from RAX or RDX, saturated to the element count.
uint32_t ExplicitLength(uint64_t reg, uint64_t operandSize, uint32_t count) {
  const int64_t v = operandSize == 8 ? int64_t(reg) : int64_t(int32_t(uint32_t(reg)));
  const uint64_t magnitude = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
  return magnitude < count ? uint32_t(magnitude) : count;
}

}  // namespace

uint32_t msem_PcmpstrResult(const uint8_t* first, const uint8_t* second, uint32_t firstLength,
                            uint32_t secondLength, uint32_t control) {
  const Elements a = Unpack(first, control), b = Unpack(second, control);
  const uint32_t n = a.count_;
  const uint32_t la = firstLength < n ? firstLength : n, lb = secondLength < n ? secondLength : n;
  uint32_t res = 0;
  switch ((control >> 2) & 3) {
    case kEqualAny:
      // Element j of the second operand equals some element of the first; past either
      // length the pair is false.
      for (uint32_t j = 0; j < lb; ++j)
        for (uint32_t i = 0; i < la; ++i)
          if (a.v_[i] == b.v_[j]) res |= 1u << j;
      break;
    case kRanges:
      // Element j lies in one of the ranges [a0, a1], [a2, a3] ... of the first operand; a
      // range needs both its bounds within the length.
      for (uint32_t j = 0; j < lb; ++j)
        for (uint32_t i = 0; i + 1 < la; i += 2)
          if (b.v_[j] >= a.v_[i] && b.v_[j] <= a.v_[i + 1]) res |= 1u << j;
      break;
    case kEqualEach:
      // Position by position; two elements both past their lengths compare equal.
      for (uint32_t i = 0; i < n; ++i) {
        const bool va = i < la, vb = i < lb;
        if (va && vb ? a.v_[i] == b.v_[i] : !va && !vb) res |= 1u << i;
      }
      break;
    default:
      // The first operand as a substring starting at j of the second: a first-operand
      // element past its length matches anything, one within it fails past the second's.
      for (uint32_t j = 0; j < n; ++j) {
        bool match = true;
        for (uint32_t i = 0; i + j < n && match; ++i) {
          if (i >= la) break;
          match = j + i < lb && a.v_[i] == b.v_[j + i];
        }
        if (match) res |= 1u << j;
      }
      break;
  }
  const uint32_t all = (1u << n) - 1;
  switch ((control >> 4) & 3) {
    case 1: res ^= all; break;
    case 3: res ^= (1u << lb) - 1; break;
    default: break;
  }
  return res & all;
}

void msemx86_Pcmpstr(uint64_t explicitLength, uint64_t maskOutput, uint64_t control) {
  msem_GuestContext* c = msem_CurrentContext();
  const uint8_t* first = c->mcall_scratch_ + 16;
  const uint8_t* second = c->mcall_scratch_ + 32;
  const uint32_t imm = uint32_t(control);
  const uint32_t n = (imm & 1) != 0 ? 8 : 16;
  uint32_t la, lb;
  if (explicitLength != 0) {
    la = ExplicitLength(c->gpr_[0], c->mcall_arg4_, n);
    lb = ExplicitLength(c->gpr_[2], c->mcall_arg4_, n);
  } else {
    la = ImplicitLength(Unpack(first, imm));
    lb = ImplicitLength(Unpack(second, imm));
  }
  const uint32_t res = msem_PcmpstrResult(first, second, la, lb, imm);
  const bool msb = (imm & 0x40) != 0;
  if (maskOutput == 0) {
    c->gpr_[1] = res == 0 ? n : msb ? 31 - uint32_t(__builtin_clz(res)) : uint32_t(__builtin_ctz(res));
  } else {
    uint8_t* out = c->mcall_scratch_;
    __builtin_memset(out, 0, 16);
    if (!msb) {
      const uint16_t bits = uint16_t(res);
      __builtin_memcpy(out, &bits, 2);
    } else {
      const uint32_t size = 16 / n;
      for (uint32_t i = 0; i < n; ++i)
        if (((res >> i) & 1) != 0) __builtin_memset(out + size * i, 0xFF, size);
    }
  }
  c->cf_ = res != 0;
  c->zf_ = lb < n;
  c->sf_ = la < n;
  c->of_ = res & 1;
  c->pf_ = 0;
  c->af_ = 0;
}

DBG_GUEST_STATE_DUMP_ENTRY()
