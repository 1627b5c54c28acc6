// The interpreter's execution loop, its operand model and its guest memory accesses.
#include "msem/msem_interp.h"

#include "ir/msem_calcflags.h"
#include "msem/msem_context.h"
#include "msem/msem_dumpentry.h"
#include "qlog/qlog.h"



namespace {

// A number past the slots or registers (never built) stands for the first: a compare, where
// a remainder would cost a multiply on every operand.
msem_InterpSlot* VSlot(const msem_InterpState* s, qir_Arg a) {
  const uint32_t n = qir_ArgNumber(a);
  return const_cast<msem_InterpSlot*>(&s->v_[n < kQirMaxVregs ? n : 0]);
}

uint64_t& GuestReg(qir_Arg a) {
  const uint32_t n = qir_ArgNumber(a);
  return msem_CurrentContext()->guestReg(n < uint32_t(kMsemGuestRegCount) ? int(n) : 0);
}

uint8_t* XmmBytes(qir_Arg a) { return msem_CurrentContext()->xmm_[qir_ArgNumber(a) & 15]; }

// Accesses of exactly the given size at any alignment.
typedef uint16_t __attribute__((aligned(1), may_alias)) U16;
typedef uint32_t __attribute__((aligned(1), may_alias)) U32;
typedef uint64_t __attribute__((aligned(1), may_alias)) U64;

uint64_t RawLoad(uint64_t addr, uint32_t size) {
  switch (size) {
    case 1: return *reinterpret_cast<volatile const uint8_t*>(addr);
    case 2: return *reinterpret_cast<volatile const U16*>(addr);
    case 4: return *reinterpret_cast<volatile const U32*>(addr);
    default: return *reinterpret_cast<volatile const U64*>(addr);
  }
}

void RawStore(uint64_t addr, uint64_t value, uint32_t size) {
  switch (size) {
    case 1: *reinterpret_cast<volatile uint8_t*>(addr) = uint8_t(value); break;
    case 2: *reinterpret_cast<volatile U16*>(addr) = uint16_t(value); break;
    case 4: *reinterpret_cast<volatile U32*>(addr) = uint32_t(value); break;
    default: *reinterpret_cast<volatile U64*>(addr) = value; break;
  }
}

// The first live oper at or after p, before end (the block's end, found once per run):
// deleted opers are skipped; past the block's last oper the walk ends as at an `end`.
const qir_Oper* Settle(const qir_Oper* p, const qir_Oper* end) {
  while (p < end && p->opcode_ == QIR_DELETED) ++p;
  return p < end ? p : nullptr;
}

// How the loop runs each opcode, from the oper table's classes: the packed SIMD class and
// pmov/pbitselect have routines of their own, enter and ipbase mark places and do nothing,
// everything else is scalar. One byte per opcode, so that the common scalar oper costs a
// load and a test before its call rather than the class's lookup in the wide descriptor rows.
enum Route : uint8_t { kRouteScalar, kRouteSimd, kRouteSimdSelect, kRouteSkip };
static_assert(kQirOperCount <= sizeof kQirOperDescs / sizeof kQirOperDescs[0]);
struct RouteTable {
  uint8_t route_[kQirOperCount];
};
constexpr RouteTable kRoutes = [] {
  RouteTable t{};
  for (uint32_t op = 0; op < kQirOperCount; ++op) {
    const uint32_t cls = kQirOperDescs[op].operClass_;
    t.route_[op] = op == QIR_ENTER || op == QIR_IPBASE   ? kRouteSkip
                   : cls == QIR_CLASS_SIMD              ? kRouteSimd
                   : cls == QIR_CLASS_SIMD_SELECT       ? kRouteSimdSelect
                                                        : kRouteScalar;
  }
  return t;
}();

msem_InterpStep Execute(msem_InterpState* s, const qir_Oper* o) {
  const uint32_t route = o->opcode_ < kQirOperCount ? kRoutes.route_[o->opcode_] : uint32_t(kRouteScalar);
  if (__builtin_expect(route == kRouteScalar, 1)) return msem_InterpretScalar(s, o);
  if (route == kRouteSimd) {
    msem_InterpretSimd(s, o);
  } else if (route == kRouteSimdSelect) {
    if (!msem_InterpretSimdMisc(s, o))
      zor_Error(kMsemInterpSource, __LINE__, "Can't interp packed SIMDMISC QIR instruction %s\n",
                kQirOperDescs[o->opcode_].name_);
  }
  return msem_InterpStep::kContinue;
}

}  // namespace

// ---- Operand access -------------------------------------------------------------------------

uint64_t msem_InterpReadArg64(const msem_InterpState* s, qir_Arg a) {
  switch (qir_ArgKindOf(a)) {
    case QIR_ARG_NONE: return 0;
    case QIR_ARG_QG: return GuestReg(a);
    case QIR_ARG_V: return VSlot(s, a)->lo_;
    case QIR_ARG_S: return qir_ArgNumber(a);
    case QIR_ARG_L: return qir_GetArgValue(s->block_, a);
    default: zor_Error(kMsemInterpSource, __LINE__, "Unknown argument type.\n");
  }
}

uint32_t msem_InterpReadArg32(const msem_InterpState* s, qir_Arg a) { return uint32_t(msem_InterpReadArg64(s, a)); }

void msem_InterpWriteRes64(msem_InterpState* s, qir_Arg a, uint64_t value) {
  switch (qir_ArgKindOf(a)) {
    case QIR_ARG_QG: GuestReg(a) = value; break;
    case QIR_ARG_V: VSlot(s, a)->lo_ = value; break;
    default: zor_Error(kMsemInterpSource, __LINE__, "Unknown result type.\n");
  }
}

void msem_InterpWriteRes32(msem_InterpState* s, qir_Arg a, uint32_t value) { msem_InterpWriteRes64(s, a, value); }

msem_InterpSlot msem_InterpReadArg128(const msem_InterpState* s, qir_Arg a) {
  msem_InterpSlot v{};
  switch (qir_ArgKindOf(a)) {
    case QIR_ARG_V: return *VSlot(s, a);
    case QIR_ARG_SIMDG: __builtin_memcpy(&v, XmmBytes(a), 16); return v;
    default: zor_Error(kMsemInterpSource, __LINE__, "Unknown argument type.\n");
  }
}

void msem_InterpWriteRes128(msem_InterpState* s, qir_Arg a, uint64_t lo, uint64_t hi) {
  const msem_InterpSlot v{lo, hi};
  switch (qir_ArgKindOf(a)) {
    case QIR_ARG_V: *VSlot(s, a) = v; break;
    case QIR_ARG_SIMDG: __builtin_memcpy(XmmBytes(a), &v, 16); break;
    default: zor_Error(kMsemInterpSource, __LINE__, "Unknown result type.\n");
  }
}

msem_InterpSlot* msem_InterpFpSlot(msem_InterpState* s, qir_Arg a, bool result) {
  if (qir_ArgKindOf(a) != QIR_ARG_V)
    zor_Error(kMsemInterpSource, __LINE__, result ? "Unknown result type.\n" : "Unknown argument type.\n");
  return VSlot(s, a);
}

// ---- Guest memory -------------------------------------------------------------------------

void msem_InterpFullBarrier() {
#if defined(__aarch64__)
  asm volatile("dmb sy" ::: "memory");
#else
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
}

uint64_t msem_InterpGuestLoad(const qir_Oper* o, uint64_t addr, uint32_t size) {
  msem_GuestContext* ctx = msem_CurrentContext();
  const uint64_t saved = ctx->rip_;
  ctx->rip_ = o->guestAddr_;
  msem_InterpFullBarrier();
  const uint64_t v = RawLoad(addr, size);
  msem_InterpFullBarrier();
  ctx->rip_ = saved;
  return v;
}

uint64_t msem_InterpGuestLoad64(const qir_Oper* o, uint64_t addr) { return msem_InterpGuestLoad(o, addr, 8); }
uint64_t msem_InterpGuestLoad32(const qir_Oper* o, uint64_t addr) { return msem_InterpGuestLoad(o, addr, 4); }
uint64_t msem_InterpGuestLoad16(const qir_Oper* o, uint64_t addr) { return msem_InterpGuestLoad(o, addr, 2); }
uint64_t msem_InterpGuestLoad8(const qir_Oper* o, uint64_t addr) { return msem_InterpGuestLoad(o, addr, 1); }

void msem_InterpGuestStore(const qir_Oper* o, uint64_t addr, uint64_t value, uint32_t size) {
  msem_GuestContext* ctx = msem_CurrentContext();
  const uint64_t saved = ctx->rip_;
  ctx->rip_ = o->guestAddr_;
  msem_InterpFullBarrier();
  RawStore(addr, value, size);
  msem_InterpFullBarrier();
  ctx->rip_ = saved;
}

uint64_t msem_InterpHostLoad(uint64_t addr, uint32_t size) { return RawLoad(addr, size); }
void msem_InterpHostStore(uint64_t addr, uint64_t value, uint32_t size) { RawStore(addr, value, size); }

// ---- Execution loop -------------------------------------------------------------------------

msem_InterpExit msem_InterpRunBlock(msem_InterpState* s) {
  msem_ThreadArea* area = msem_CurrentThreadArea();
  msem_GuestContext* ctx = &area->context_;
  // Flags left pending by translated code: from here on they are kept materialised.
  const uint32_t pending = uint32_t(ctx->flags_opcode_);
  if (pending != 0) {
    if (pending >= uint32_t(kMsemOcpCount))
      zor_Error(kMsemInterpSource, __LINE__, "Unknown lazy flags operation %u\n", pending);
    kCalcFlagsTable.materialise_[pending](ctx->flags_arg1_, ctx->flags_arg2_, kQirX86Flags);
    ctx->flags_opcode_ = 0;
  }

  const qir_Block* b = s->block_;
  // A V register reads 0 until written, as a fresh register of translated code does.
  const uint32_t vregs = b->vregCount_ < kQirMaxVregs ? b->vregCount_ : kQirMaxVregs;
  for (uint32_t i = 0; i < vregs; ++i) s->v_[i] = {0, 0};
  const qir_Oper* const end = b->opers_ + (b->operCount_ < kQirMaxOpers ? b->operCount_ : kQirMaxOpers);
  const qir_Oper* o = Settle(b->opers_, end);
  if (o == nullptr || o->opcode_ == QIR_END) return msem_InterpExit::kEnd;
  uint64_t insn = o->guestAddr_;
  s->trapFlag_ = area->single_step_;
  s->lastResult_ = 0;
  for (;;) {
    const msem_InterpStep step = Execute(s, o);
    if (step == msem_InterpStep::kCodeModified) {
      // Nothing of the changed code ran: no trap for it.
      s->trapFlag_ = 0;
      return msem_InterpExit::kCodeModified;
    }
    const qir_Oper* next = Settle(o + 1, end);
    if (next == nullptr || next->opcode_ == QIR_END || step == msem_InterpStep::kStop) {
      if (s->trapFlag_ != 0) return msem_InterpExit::kSingleStep;
      return step == msem_InterpStep::kStop ? msem_InterpExit::kTaken : msem_InterpExit::kEnd;
    }
    if (next->guestAddr_ != insn) {
      if (s->trapFlag_ != 0) return msem_InterpExit::kSingleStep;
      insn = next->guestAddr_;
      s->trapFlag_ = area->single_step_;
      s->lastResult_ = 0;
    }
    o = next;
  }
}
DBG_GUEST_STATE_DUMP_ENTRY()
