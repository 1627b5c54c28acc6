#include "defs/msem_macrocall.h"

#include "ir/msem_macrocall_desc.h"
#include "msem/msem_atomic.h"
#include "msem/msem_calcflags_impl.h"
#include "msem/msem_context.h"
#include "msem/msem_cpuid.h"
#include "msem/msem_div.h"
#include "msem/msem_dumpentry.h"
#include "msem/msem_eflags.h"
#include "msem/msem_faults.h"
#include "msem/msem_general.h"
#include "msem/msem_prologue.h"
#include "msem/msem_rep.h"
#include "msem/msem_segmentation.h"
#include "msem/msem_sse.h"
#include "msem/msem_x87.h"
#include "msem/msem_x87arith.h"
#include "msem/msem_x87conv.h"
#include "qlog/qlog.h"
#if defined(__aarch64__)
#include "qlibc/qlibc_crt.h"
#endif

void msem_MacrocallNotYetBuilt(int id) {
  const char* name = id >= 0 && id < kMsemMacrocallCount ? kMacrocallDescs[id].name_ : nullptr;
  zor_Error("msem_macrocall", __LINE__, "Macrocall %d \"%s\" is not built yet\n", id,
            name ? name : "(reserved)");
}

uint64_t msem_GetMacrocallAddress(int id) { return gMacrocallTable[id]; }

namespace {

// The stub's parameter type tells the stubs apart from the routines at compile time (the
// call through the table passes whatever the caller has in the argument registers).
struct NotBuiltTag {};
template <int Id>
void NotYetBuilt(NotBuiltTag) {
  msem_MacrocallNotYetBuilt(Id);
}

// "Calcflags" takes its fourth argument, the mask, from the context.
void CalcFlagsCall(uint64_t code, uint64_t arg1, uint64_t arg2) {
  msem_CalcFlags(code, arg1, arg2, msem_CurrentContext()->mcall_arg4_);
}

using Nothing = void (*)();

// Ids 47-54 in order: unsigned then signed, from 16-by-8 to 128-by-64.
constexpr void (*kDivRoutines[])(uint64_t) = {
    &msemx86_UDiv16By8,  &msemx86_SDiv16By8,  &msemx86_UDiv32By16,  &msemx86_SDiv32By16,
    &msemx86_UDiv64By32, &msemx86_SDiv64By32, &msemx86_UDiv128By64, &msemx86_SDiv128By64};
static_assert(sizeof kDivRoutines / sizeof kDivRoutines[0] == kMsemDivLast - kMsemDivFirst + 1);

// The routine of one id: none for the reserved ids, a routine where one is built, the
// stopping stub otherwise.
template <uint32_t Id>
constexpr auto RoutineOf() {
  constexpr uint32_t kOcps = kMsemOcpCount;
  if constexpr (Id >= kMsemReservedFirst && Id <= kMsemReservedLast) return Nothing(nullptr);
  else if constexpr (Id == kMsemBreak) return &msemx86_Break;
  else if constexpr (Id == kMsemUnimplemented) return &msemx86_Unimplemented;
  else if constexpr (Id == kMsemFaultUd) return &msemx86_FaultUd;
  else if constexpr (Id == kMsemFaultGp) return &msemx86_FaultGp;
  else if constexpr (Id == kMsemFaultDe) return &msemx86_FaultDe;
  else if constexpr (Id == kMsemFaultDb) return &msemx86_FaultDb;
  else if constexpr (Id == kMsemTrapBp) return &msemx86_TrapBp;
  else if constexpr (Id == kMsemTrapOf) return &msemx86_TrapOf;
  else if constexpr (Id == kMsemCpuid) return &msemx86_Cpuid;
#if defined(__aarch64__)
  else if constexpr (Id == kMsemRdtsc) return &msemx86_Rdtsc;
  else if constexpr (Id == kMsemRdtscp) return &msemx86_Rdtscp;
  else if constexpr (Id == kMsemSetupCs) return &msemx86_SetupCS;
  else if constexpr (Id == kMsemSetSreg) return &msemx86_SetSreg;
  else if constexpr (Id == kMsemCallf) return &msemx86_Callf;
  else if constexpr (Id == kMsemIret) return &msemx86_Iret;
  else if constexpr (Id == kMsemPrologue) return &msemx86_Prologue;
  else if constexpr (Id == kMsemVerrVerw) return &msemx86_VerrVerw;
  else if constexpr (Id == kMsemArpl) return &msemx86_Arpl;
  else if constexpr (Id == kMsemLar) return &msemx86_Lar;
  else if constexpr (Id == kMsemLsl) return &msemx86_Lsl;
  else if constexpr (Id == kMsemGetLdtSel) return &msemx86_GetLdtSel;
  else if constexpr (Id == kMsemGetTssSel) return &msemx86_GetTssSel;
#endif
  else if constexpr (Id == kMsemSahf) return &msemx86_Sahf;
  else if constexpr (Id >= kMsemDivFirst && Id <= kMsemDivLast) return kDivRoutines[Id - kMsemDivFirst];
  else if constexpr (Id == kMsemGetFullFlags) return &msemx86_GetFullFlags;
  else if constexpr (Id == kMsemPopf) return &msemx86_Popf;
  else if constexpr (Id == kMsemRclReg) return &msemx86_RclReg;
  else if constexpr (Id == kMsemRcrReg) return &msemx86_RcrReg;
  else if constexpr (Id == kMsemRclMem) return &msemx86_RclMem;
  else if constexpr (Id == kMsemRcrMem) return &msemx86_RcrMem;
  else if constexpr (Id >= kMsemRepFirst && Id <= kMsemRepLast) return msemx86_RepRoutineOf<int(Id)>();
#if defined(__aarch64__)
  else if constexpr (Id == kMsemRepMovs32Fast) return &msemx86_RepMovs32Fast;
  else if constexpr (Id == kMsemRepMovs64Fast) return &msemx86_RepMovs64Fast;
  else if constexpr (Id == kMsemRepStos32Fast) return &msemx86_RepStos32Fast;
  else if constexpr (Id == kMsemRepStos64Fast) return &msemx86_RepStos64Fast;
#endif
  else if constexpr (Id >= kMsemAtomicFirst && Id <= kMsemAtomicLast)
    return &msemx86_AtomicEntry<int(Id)>;
  else if constexpr (Id >= kMsemLockCmpxchgFirst && Id <= kMsemLockCmpxchgLast)
    return &msemx86_LockCmpxchgEntry<int(Id)>;
  else if constexpr (Id >= kMsemLockBitFirst && Id <= kMsemLockBitLast)
    return &msemx86_LockBitOpEntry<int(Id)>;
  else if constexpr (Id == kMsemCmpxchg8b) return &msemx86_Cmpxchg8b;
  else if constexpr (Id == kMsemCmpxchg16b) return &msemx86_Cmpxchg16b;
  else if constexpr (Id == kMsemLockCmpxchg8b) return &msemx86_LockCmpxchg8b;
  else if constexpr (Id == kMsemLockCmpxchg16b) return &msemx86_LockCmpxchg16b;
  else if constexpr (Id == kMsemBound) return &msemx86_Bound;
  else if constexpr (Id == kMsemEnter) return &msemx86_Enter;
  else if constexpr (Id == kMsemPusha) return &msemx86_Pusha;
  else if constexpr (Id == kMsemPopa) return &msemx86_Popa;
  else if constexpr (Id == kMsemClflush) return &msemx86_Clflush;
  else if constexpr (Id == kMsemAaa) return &msemx86_Aaa;
  else if constexpr (Id == kMsemAad) return &msemx86_Aad;
  else if constexpr (Id == kMsemAam) return &msemx86_Aam;
  else if constexpr (Id == kMsemAas) return &msemx86_Aas;
  else if constexpr (Id == kMsemDaa) return &msemx86_Daa;
  else if constexpr (Id == kMsemDas) return &msemx86_Das;
  else if constexpr (Id == kMsemPopcnt) return &msemx86_Popcnt;
  else if constexpr (Id == kMsemCrc32) return &msemx86_Crc32;
  else if constexpr (Id == kMsemBsf) return &msemx86_Bsf;
  else if constexpr (Id == kMsemBsr) return &msemx86_Bsr;
  else if constexpr (Id == kMsemBextr) return &msemx86_Bextr;
  else if constexpr (Id == kMsemPdep) return &msemx86_Pdep;
  else if constexpr (Id == kMsemPext) return &msemx86_Pext;
  else if constexpr (Id == kMsemFinit) return &msemx86_Finit;
  else if constexpr (Id == kMsemFcmpFsw) return &msemx86_FcmpFsw;
  else if constexpr (Id == kMsemFxam) return &msemx86_Fxam;
  else if constexpr (Id == kMsemFldcwNonflat) return &msemx86_FldcwNonflat;
  else if constexpr (Id == kMsemFldcwFlat) return &msemx86_FldcwFlat;
  else if constexpr (Id == kMsemFnstcwNonflat) return &msemx86_FnstcwNonflat;
  else if constexpr (Id == kMsemFnstcwFlat) return &msemx86_FnstcwFlat;
  else if constexpr (Id == kMsemFnstswNonflat) return &msemx86_FnstswNonflat;
  else if constexpr (Id == kMsemFnstswFlat) return &msemx86_FnstswFlat;
  else if constexpr (Id == kMsemFldenv) return &msemx86_Fldenv;
  else if constexpr (Id == kMsemFnstenv) return &msemx86_Fnstenv;
  else if constexpr (Id == kMsemFrstor) return &msemx86_Frstor;
  else if constexpr (Id == kMsemFsave) return &msemx86_Fsave;
  else if constexpr (Id == kMsemGetfsw) return &msemx86_Getfsw;
  else if constexpr (Id == kMsemFclex) return &msemx86_Fclex;
  else if constexpr (Id == kMsemLoadUnalignedNonflat) return &msemx86_LoadUnalignedNonflat;
  else if constexpr (Id == kMsemLoadUnalignedFlat) return &msemx86_LoadUnalignedFlat;
  else if constexpr (Id == kMsemStoreUnalignedNonflat) return &msemx86_StoreUnalignedNonflat;
  else if constexpr (Id == kMsemStoreUnalignedFlat) return &msemx86_StoreUnalignedFlat;
  else if constexpr (Id == kMsemRcp) return &msemx86_Rcp;
  else if constexpr (Id == kMsemRsqrt) return &msemx86_Rsqrt;
  else if constexpr (Id == kMsemLdmxcsr) return &msemx86_Ldmxcsr;
  else if constexpr (Id == kMsemFxrstor) return &msemx86_Fxrstor;
  else if constexpr (Id == kMsemFxsave) return &msemx86_Fxsave;
  else if constexpr (Id == kMsemPhminposuw) return &msemx86_Phminposuw;
  else if constexpr (Id == kMsemMpsadbw) return &msemx86_Mpsadbw;
  else if constexpr (Id == kMsemClmul) return &msemx86_Clmul;
  else if constexpr (Id == kMsemAesimc) return &msemx86_Aesimc;
  else if constexpr (Id == kMsemRoundMxcsr32) return &msemx86_RoundMxcsr32;
  else if constexpr (Id == kMsemRoundMxcsr64) return &msemx86_RoundMxcsr64;
  else if constexpr (Id == kMsemRoundImm32) return &msemx86_RoundImm32;
  else if constexpr (Id == kMsemRoundImm64) return &msemx86_RoundImm64;
  else if constexpr (Id == kMsemPcmpstr) return &msemx86_Pcmpstr;
  else if constexpr (Id == kMsemF2xm1) return &msemx86_F2xm1;
  else if constexpr (Id == kMsemFyl2x) return &msemx86_Fyl2x;
  else if constexpr (Id == kMsemFyl2xp1) return &msemx86_Fyl2xp1;
  else if constexpr (Id == kMsemFptan) return &msemx86_Fptan;
  else if constexpr (Id == kMsemFpatan) return &msemx86_Fpatan;
  else if constexpr (Id == kMsemFxtract) return &msemx86_Fxtract;
  else if constexpr (Id == kMsemFscale) return &msemx86_Fscale;
  else if constexpr (Id == kMsemFprem) return &msemx86_Fprem;
  else if constexpr (Id == kMsemFprem1) return &msemx86_Fprem1;
  else if constexpr (Id == kMsemFsincos) return &msemx86_Fsincos;
  else if constexpr (Id == kMsemFsin) return &msemx86_Fsin;
  else if constexpr (Id == kMsemFcos) return &msemx86_Fcos;
  else if constexpr (Id == kMsemFrndint) return &msemx86_Frndint;
  else if constexpr (Id == kMsemFild64) return &msemx86_Fild64;
  else if constexpr (Id == kMsemFist16) return &msemx86_Fist16;
  else if constexpr (Id == kMsemFist32) return &msemx86_Fist32;
  else if constexpr (Id == kMsemFist64) return &msemx86_Fist64;
  else if constexpr (Id == kMsemFistt16) return &msemx86_Fistt16;
  else if constexpr (Id == kMsemFistt32) return &msemx86_Fistt32;
  else if constexpr (Id == kMsemFistt64) return &msemx86_Fistt64;
  else if constexpr (Id == kMsemFstore80) return &msemx86_Fstore80;
  else if constexpr (Id == kMsemFload80) return &msemx86_Fload80;
  else if constexpr (Id == kMsemFbld) return &msemx86_Fbld;
  else if constexpr (Id == kMsemFbstp) return &msemx86_Fbstp;
  else if constexpr (Id == kMsemCalcFlags) return &CalcFlagsCall;
  else if constexpr (Id == kMsemCalcFlagsOcp) return &msem_CalcFlagsOcp;
  else if constexpr (Id == kMsemCalcFlagsOcpCf) return &msem_CalcFlagsOcpCf;
  else if constexpr (Id == kMsemCalcFlagsOcpZf) return &msem_CalcFlagsOcpZf;
#if defined(__aarch64__)
  else if constexpr (Id == kMsemMcount) return &DetectSpecialFunc;
#endif
  else if constexpr (Id >= kMsemMcallMaterialiserBase && Id < kMsemMcallCfGetterBase)
    return &msem_cf::Materialise<Id - kMsemMcallMaterialiserBase>;
  else if constexpr (Id >= kMsemMcallCfGetterBase && Id < kMsemMcallZfGetterBase)
    return &msem_cf::GetCf<Id - kMsemMcallCfGetterBase>;
  else if constexpr (Id >= kMsemMcallZfGetterBase && Id < kMsemMcallZfGetterBase + kOcps)
    return &msem_cf::GetZf<Id - kMsemMcallZfGetterBase>;
  else return &NotYetBuilt<int(Id)>;
}

// Whether id has a routine of its own (not the stopping stub, not a reserved id).
template <uint32_t Id>
constexpr bool Built() {
  return !(Id >= kMsemReservedFirst && Id <= kMsemReservedLast) &&
         !__is_same(decltype(RoutineOf<Id>()), void (*)(NotBuiltTag));
}

}  // namespace

static_assert(kMsemMcallZfGetterBase + kMsemOcpCount == kMsemMacrocallCount);

// The addresses are link-time constants, so the table is initialised data, not start-up
// code; the macros spell out ids 0 to 581.
#define MSEM_E(id) reinterpret_cast<uint64_t>(RoutineOf<(id)>())
#define MSEM_E10(x)                                                                       \
  MSEM_E(x + 0), MSEM_E(x + 1), MSEM_E(x + 2), MSEM_E(x + 3), MSEM_E(x + 4), MSEM_E(x + 5), \
      MSEM_E(x + 6), MSEM_E(x + 7), MSEM_E(x + 8), MSEM_E(x + 9)
#define MSEM_E100(x)                                                                      \
  MSEM_E10(x + 0), MSEM_E10(x + 10), MSEM_E10(x + 20), MSEM_E10(x + 30), MSEM_E10(x + 40), \
      MSEM_E10(x + 50), MSEM_E10(x + 60), MSEM_E10(x + 70), MSEM_E10(x + 80), MSEM_E10(x + 90)

uint64_t gMsemReturnDispatch = 0;
uint64_t gMsemQuickSyscallEntry = 0;
uint64_t gMsemQuickSyscallAfterSvc = 0;

uint64_t gMacrocallTable[] = {
    MSEM_E100(0),   MSEM_E100(100), MSEM_E100(200), MSEM_E100(300), MSEM_E100(400),
    MSEM_E10(500),  MSEM_E10(510),  MSEM_E10(520),  MSEM_E10(530),  MSEM_E10(540),
    MSEM_E10(550),  MSEM_E10(560),  MSEM_E10(570),  MSEM_E(580),    MSEM_E(581),
};
static_assert(sizeof(gMacrocallTable) / sizeof(gMacrocallTable[0]) == kMsemMacrocallCount);

#undef MSEM_E
#define MSEM_E(id) Built<(id)>()
namespace {
constexpr bool kBuilt[] = {
    MSEM_E100(0),   MSEM_E100(100), MSEM_E100(200), MSEM_E100(300), MSEM_E100(400),
    MSEM_E10(500),  MSEM_E10(510),  MSEM_E10(520),  MSEM_E10(530),  MSEM_E10(540),
    MSEM_E10(550),  MSEM_E10(560),  MSEM_E10(570),  MSEM_E(580),    MSEM_E(581),
};
static_assert(sizeof(kBuilt) == kMsemMacrocallCount);
}  // namespace
#undef MSEM_E

bool msem_MacrocallIsBuilt(int id) { return id >= 0 && id < kMsemMacrocallCount && kBuilt[id]; }

DBG_GUEST_STATE_DUMP_ENTRY()
