// The interpreter's conditions over the flag bytes, its bcmp comparisons, its macrocall
// calls and its eager flag materialisation.
#include "ir/msem_calcflags.h"
#include "ir/msem_macrocall_desc.h"
#include "msem/msem_context.h"
#include "msem/msem_dumpentry.h"
#include "msem/msem_interp.h"
#include "qlog/qlog.h"

bool msem_CalculateCondition(uint32_t cond) {
  const msem_GuestContext* c = msem_CurrentContext();
  switch (cond) {
    case QIR_COND_Z_X86: case QIR_COND_EQ_ARM: return c->zf_ != 0;
    case QIR_COND_NZ_X86: case QIR_COND_NE_ARM: return c->zf_ == 0;
    case QIR_COND_O_X86: case QIR_COND_VS_ARM: return c->of_ != 0;
    case QIR_COND_NO_X86: case QIR_COND_VC_ARM: return c->of_ == 0;
    case QIR_COND_S_X86: case QIR_COND_MI_ARM: return c->sf_ != 0;
    case QIR_COND_NS_X86: case QIR_COND_PL_ARM: return c->sf_ == 0;
    case QIR_COND_C_X86: return c->cf_ != 0;
    case QIR_COND_NC_X86: return c->cf_ == 0;
    case QIR_COND_A_X86: return c->cf_ == 0 && c->zf_ == 0;
    case QIR_COND_NA_X86: return c->cf_ != 0 || c->zf_ != 0;
    case QIR_COND_L_X86: return c->sf_ != c->of_;
    case QIR_COND_NL_X86: return c->sf_ == c->of_;
    case QIR_COND_G_X86: return c->zf_ == 0 && c->sf_ == c->of_;
    case QIR_COND_NG_X86: return c->zf_ != 0 || c->sf_ != c->of_;
    case QIR_COND_P_X86: return c->pf_ != 0;
    case QIR_COND_NP_X86: return c->pf_ == 0;
    default:
      zor_Error(kMsemInterpSource, __LINE__, "msem_CalculateCondition : unsupported condition: %d\n", int(cond));
  }
}

uint64_t msem_CalculateBcmpResult(uint64_t cond, uint64_t a, uint64_t b, bool wide) {
  if (!wide) {
    a = uint32_t(a);
    b = uint32_t(b);
  }
  const int64_t sa = wide ? int64_t(a) : int64_t(int32_t(a)), sb = wide ? int64_t(b) : int64_t(int32_t(b));
  switch (cond) {
    case QIR_BCMP_COND_INT_Z: return a == 0;
    case QIR_BCMP_COND_INT_NZ: return a != 0;
    case QIR_BCMP_COND_INT_E: return a == b;
    case QIR_BCMP_COND_INT_NE: return a != b;
    case QIR_BCMP_COND_INT_SIGN_L: return sa < sb;
    case QIR_BCMP_COND_INT_SIGN_NL: return sa >= sb;
    case QIR_BCMP_COND_INT_UNSIGN_L: return a < b;
    case QIR_BCMP_COND_INT_UNSIGN_NL: return a >= b;
    case QIR_BCMP_COND_ADDCARRY:
      zor_Error(kMsemInterpSource, __LINE__, "msem_CalculateBcmpResult: QIR_BCMP_COND_ADDCARRY");
    case QIR_BCMP_COND_ADDOVERFLOW:
      zor_Error(kMsemInterpSource, __LINE__, "msem_CalculateBcmpResult: QIR_BCMP_COND_ADDOVERFLOW");
    default:
      if (cond < 20)
        zor_Error(kMsemInterpSource, __LINE__, "msem_CalculateBcmpResult: unsupported cond: %d\n", int(cond));
      zor_Error(kMsemInterpSource, __LINE__, "msem_CalculateBcmpResult: invalid value %d\n", int(cond));
  }
}

uint64_t msem_InvokeMacrocall(uint32_t id, const uint64_t* w) {
  if (id >= uint32_t(kMsemMacrocallCount) || gMacrocallTable[id] == 0)
    zor_Error(kMsemInterpSource, __LINE__, "Macrocall %u has no entry\n", id);
  const msem_MacrocallDesc& d = kMacrocallDescs[id];
  const uint64_t entry = gMacrocallTable[id];
  uint64_t r;
  if (d.argCount_ > 3) {
    msem_GuestContext* c = msem_CurrentContext();
    c->mcall_arg4_ = w[3];
    if (d.argCount_ != 4) c->mcall_arg5_ = w[4];
  }
  switch (d.argCount_) {
    case 0: r = reinterpret_cast<uint64_t (*)()>(entry)(); break;
    case 1: r = reinterpret_cast<uint64_t (*)(uint64_t)>(entry)(w[0]); break;
    case 2: r = reinterpret_cast<uint64_t (*)(uint64_t, uint64_t)>(entry)(w[0], w[1]); break;
    default: r = reinterpret_cast<uint64_t (*)(uint64_t, uint64_t, uint64_t)>(entry)(w[0], w[1], w[2]); break;
  }
  return d.resCount_ != 0 ? r : 0;
}

void msem_InterpMaterialiseFlags(const qir_Oper* oper, uint64_t value1, uint64_t value2, uint32_t ocp) {
  if (oper->flagsMask_ == 0) return;
  if (ocp >= uint32_t(kMsemOcpCount))
    zor_Error(kMsemInterpSource, __LINE__, "Unknown lazy flags operation %u\n", ocp);
  // The materialiser macrocall of each kind is this table's routine: called straight, it
  // costs no descriptor lookup and no argument words on every flag-setting oper.
  kCalcFlagsTable.materialise_[ocp](value1, value2, oper->flagsMask_);
  msem_CurrentContext()->flags_opcode_ = 0;
}

DBG_GUEST_STATE_DUMP_ENTRY()
