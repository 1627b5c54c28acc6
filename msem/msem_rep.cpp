#include "msem/msem_rep.h"

#include "ir/msem_calcflags.h"
#include "ir/qir_tables.h"
#include "msem/msem_context.h"
#include "msem/msem_dumpentry.h"
#include "msem/msem_guestmem.h"
#include "msem/msem_segment.h"
#include "qlog/qlog.h"

namespace {

constexpr int kRax = 0, kRcx = 1, kRsi = 6, kRdi = 7;

template <uint32_t Log2>
struct Element;
template <> struct Element<0> { using T = uint8_t; };
template <> struct Element<1> { using T = uint16_t; };
template <> struct Element<2> { using T = uint32_t; };
template <> struct Element<3> { using T = uint64_t; };

// Guest memory is accessed once per element at its own width; no wider or merged access,
// so a fault names the element it happened in.
template <typename T>
T Load(uint64_t address) { return msem_LoadGuest<T>(address); }
template <typename T>
void Store(uint64_t address, T v) { msem_StoreGuest<T>(address, v); }

// The element loop of all five operations.
template <uint32_t Op, uint32_t AddrLog2, uint32_t OpndLog2, bool Flat>
[[gnu::always_inline]] inline void RepElements([[maybe_unused]] uint64_t repe,
                                               [[maybe_unused]] uint64_t srcSegment) {
  static_assert(Op <= kMsemRepStos && (AddrLog2 == 2 || AddrLog2 == 3) && OpndLog2 <= 3);
  using T = typename Element<OpndLog2>::T;
  constexpr uint64_t kSize = uint64_t(1) << OpndLog2;
  constexpr uint64_t kMask = AddrLog2 == 2 ? 0xFFFFFFFFull : ~uint64_t(0);
  constexpr bool kReadsSource = Op == kMsemRepCmps || Op == kMsemRepMovs || Op == kMsemRepLods;
  constexpr bool kUsesDest = Op != kMsemRepLods;
  constexpr bool kCompares = Op == kMsemRepScas || Op == kMsemRepCmps;

  msem_GuestContext* ctx = msem_CurrentContext();
  uint64_t* gpr = ctx->gpr_;
  uint64_t count = gpr[kRcx] & kMask;
  if (count == 0) return;
  uint64_t si = gpr[kRsi] & kMask, di = gpr[kRdi] & kMask;
  const uint64_t step = ctx->eflags_d_ != 0 ? uint64_t(0) - kSize : kSize;
  // STOS stores and SCAS compares the accumulator as it was at the start.
  const T acc = T(gpr[kRax]);
  T left = 0, right = 0;
  do {
    uint64_t src = si, dst = di;
    if constexpr (!Flat) {
      if constexpr (kReadsSource) src = msemx86_SegmentOperand(srcSegment, si, kSize);
      if constexpr (kUsesDest) dst = msemx86_SegmentOperand(kMsemSegmentEs, di, kSize);
    }
    if constexpr (Op == kMsemRepMovs) {
      Store<T>(dst, Load<T>(src));
    } else if constexpr (Op == kMsemRepStos) {
      Store<T>(dst, acc);
    } else if constexpr (Op == kMsemRepLods) {
      const uint64_t v = Load<T>(src);
      // 8 and 16 bits replace AL or AX only; 32 bits clear the upper half.
      gpr[kRax] = OpndLog2 >= 2 ? v : (gpr[kRax] & ~uint64_t(T(~T(0)))) | v;
    } else if constexpr (Op == kMsemRepScas) {
      left = acc;
      right = Load<T>(dst);
    } else {
      left = Load<T>(src);
      right = Load<T>(dst);
    }
    // The element's accesses are done: only now do the registers move past it.
    asm volatile("" ::: "memory");
    count = (count - 1) & kMask;
    gpr[kRcx] = count;
    if constexpr (kReadsSource) gpr[kRsi] = si = (si + step) & kMask;
    if constexpr (kUsesDest) gpr[kRdi] = di = (di + step) & kMask;
    asm volatile("" ::: "memory");
    if constexpr (kCompares) {
      if (uint64_t(left == right) != repe) break;
    }
  } while (count != 0);
  if constexpr (kCompares)
    kCalcFlagsTable.materialise_[QIR_OCP_CMP8 + OpndLog2](left, right, kQirX86Flags);
}

}  // namespace

template <uint32_t AddrLog2, uint32_t OpndLog2, bool Flat>
void msemx86_RepScas(uint64_t repe, uint64_t srcSegment) {
  RepElements<kMsemRepScas, AddrLog2, OpndLog2, Flat>(repe, srcSegment);
}
template <uint32_t AddrLog2, uint32_t OpndLog2, bool Flat>
void msemx86_RepCmps(uint64_t repe, uint64_t srcSegment) {
  RepElements<kMsemRepCmps, AddrLog2, OpndLog2, Flat>(repe, srcSegment);
}
template <uint32_t AddrLog2, uint32_t OpndLog2, bool Flat>
void msemx86_RepMovs(uint64_t repe, uint64_t srcSegment) {
  RepElements<kMsemRepMovs, AddrLog2, OpndLog2, Flat>(repe, srcSegment);
}
template <uint32_t AddrLog2, uint32_t OpndLog2, bool Flat>
void msemx86_RepLods(uint64_t repe, uint64_t srcSegment) {
  RepElements<kMsemRepLods, AddrLog2, OpndLog2, Flat>(repe, srcSegment);
}
template <uint32_t AddrLog2, uint32_t OpndLog2, bool Flat>
void msemx86_RepStos(uint64_t repe, uint64_t srcSegment) {
  RepElements<kMsemRepStos, AddrLog2, OpndLog2, Flat>(repe, srcSegment);
}

template <uint32_t OpndLog2, bool Flat>
void msemx86_ReportRepWrongSizes() {
  zor_Error("msemx86_rep", 207,
            "REP macrocall was executed with wrong sizes for this execution mode: addr_size %u, "
            "opnd_size %u, is_seg_flat %u\n",
            16u, 8u << OpndLog2, Flat ? 1u : 0u);
}

// Every routine the table names is instantiated here.
#define MSEM_REP_KIND(op, a, n)                          \
  template void op<a, n, false>(uint64_t, uint64_t); \
  template void op<a, n, true>(uint64_t, uint64_t);
#define MSEM_REP_ADDR(op, a) \
  MSEM_REP_KIND(op, a, 0) MSEM_REP_KIND(op, a, 1) MSEM_REP_KIND(op, a, 2) MSEM_REP_KIND(op, a, 3)
#define MSEM_REP_OP(op) MSEM_REP_ADDR(op, 2) MSEM_REP_ADDR(op, 3)
MSEM_REP_OP(msemx86_RepScas)
MSEM_REP_OP(msemx86_RepCmps)
MSEM_REP_OP(msemx86_RepMovs)
MSEM_REP_OP(msemx86_RepLods)
MSEM_REP_OP(msemx86_RepStos)
#undef MSEM_REP_OP
#undef MSEM_REP_ADDR
#undef MSEM_REP_KIND
template void msemx86_ReportRepWrongSizes<0, false>();
template void msemx86_ReportRepWrongSizes<0, true>();
template void msemx86_ReportRepWrongSizes<1, false>();
template void msemx86_ReportRepWrongSizes<1, true>();
template void msemx86_ReportRepWrongSizes<2, false>();
template void msemx86_ReportRepWrongSizes<2, true>();
template void msemx86_ReportRepWrongSizes<3, false>();
template void msemx86_ReportRepWrongSizes<3, true>();

DBG_GUEST_STATE_DUMP_ENTRY()
