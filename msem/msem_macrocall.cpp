#include "msem/msem_macrocall.h"

#include "debug/dbg_dumphook.h"
#include "msem/msem_atomic.h"
#include "msem/msem_calcflags_impl.h"
#include "msem/msem_context.h"
#include "msem/msem_eflags.h"
#include "msem/msem_macrocall_desc.h"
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

template <int Id>
void NotYetBuilt() {
  msem_MacrocallNotYetBuilt(Id);
}

// "Calcflags" takes its fourth argument, the mask, from the context.
void CalcFlagsCall(uint64_t code, uint64_t arg1, uint64_t arg2) {
  msem_CalcFlags(code, arg1, arg2, msem_CurrentContext()->mcall_arg4_);
}

using Nothing = void (*)();

// The routine of one id: none for the reserved ids, a routine where one is built, the
// stopping stub otherwise. The REP string entries are stubs too until start-up stores the
// REP routines over them: a call through an empty entry would jump to address 0.
template <uint32_t Id>
constexpr auto RoutineOf() {
  constexpr uint32_t kOcps = kMsemOcpCount;
  if constexpr (Id >= kMsemReservedFirst && Id <= kMsemReservedLast) return Nothing(nullptr);
  else if constexpr (Id == kMsemSahf) return &msemx86_Sahf;
  else if constexpr (Id == kMsemGetFullFlags) return &msemx86_GetFullFlags;
  else if constexpr (Id == kMsemPopf) return &msemx86_Popf;
  else if constexpr (Id == kMsemRclReg) return &msemx86_RclReg;
  else if constexpr (Id == kMsemRcrReg) return &msemx86_RcrReg;
  else if constexpr (Id == kMsemRclMem) return &msemx86_RclMem;
  else if constexpr (Id == kMsemRcrMem) return &msemx86_RcrMem;
  else if constexpr (Id >= kMsemAtomicFirst && Id <= kMsemAtomicLast)
    return &msemx86_AtomicEntry<int(Id)>;
  else if constexpr (Id >= kMsemLockCmpxchgFirst && Id <= kMsemLockCmpxchgLast)
    return &msemx86_LockCmpxchgEntry<int(Id)>;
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

uint64_t gMacrocallTable[] = {
    MSEM_E100(0),   MSEM_E100(100), MSEM_E100(200), MSEM_E100(300), MSEM_E100(400),
    MSEM_E10(500),  MSEM_E10(510),  MSEM_E10(520),  MSEM_E10(530),  MSEM_E10(540),
    MSEM_E10(550),  MSEM_E10(560),  MSEM_E10(570),  MSEM_E(580),    MSEM_E(581),
};
static_assert(sizeof(gMacrocallTable) / sizeof(gMacrocallTable[0]) == kMsemMacrocallCount);
#undef MSEM_E

namespace {

// The address of the stopping stub an id starts with, 0 for an id with a routine.
template <uint32_t Id>
constexpr bool StartsAsStub() {
  if constexpr (__is_same(decltype(RoutineOf<Id>()), Nothing)) return RoutineOf<Id>() == &NotYetBuilt<int(Id)>;
  else return false;
}
#define MSEM_E(id) (StartsAsStub<(id)>() ? reinterpret_cast<uint64_t>(&NotYetBuilt<(id)>) : 0)
const uint64_t kStubAtLink[] = {
    MSEM_E100(0),   MSEM_E100(100), MSEM_E100(200), MSEM_E100(300), MSEM_E100(400),
    MSEM_E10(500),  MSEM_E10(510),  MSEM_E10(520),  MSEM_E10(530),  MSEM_E10(540),
    MSEM_E10(550),  MSEM_E10(560),  MSEM_E10(570),  MSEM_E(580),    MSEM_E(581),
};
#undef MSEM_E

}  // namespace

bool msem_MacrocallIsBuilt(int id) {
  if (id < 0 || id >= kMsemMacrocallCount || gMacrocallTable[id] == 0) return false;
  return kStubAtLink[id] == 0 || gMacrocallTable[id] != kStubAtLink[id];
}

DBG_GUEST_STATE_DUMP_ENTRY()
