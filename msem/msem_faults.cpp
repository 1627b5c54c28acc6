#include "msem/msem_faults.h"

#include "msem/msem_context.h"
#include "msem/msem_dumpentry.h"
#include "qlog/qlog.h"
#include "msem/msem_exception.h"

namespace {
constexpr uint32_t kVectorDb = 1, kVectorBp = 3, kVectorOf = 4;
}

void msemx86_Break(uint64_t address) {
  qlog_Print("Break 0x%llx\n", static_cast<unsigned long long>(address));
}

void msemx86_Unimplemented(uint64_t stop) {
  const unsigned long long rip = msem_CurrentContext()->rip_;
  // Flag 0 marks forms the virtual CPU does not advertise: the guest gets the #UD it would
  // get on such a CPU. Anything else is a gap in the translator, which must not go unseen.
  if ((stop & 0xFF) == 0) {
    qlog_Print("Unimpletemnted instruction executed at 0x%llx\n", rip);
    trap_RaiseGuestException(kMsemVectorUd, 0);
  }
  zor_Error("msemx86_general", __LINE__, "Unimpletemnted instruction executed at 0x%llx\n", rip);
}

void msemx86_FaultUd() { trap_RaiseGuestException(kMsemVectorUd, 0); }
void msemx86_FaultGp(uint64_t errorCode) { trap_RaiseGuestExceptionCode(kMsemVectorGp, 0, uint32_t(errorCode)); }
void msemx86_FaultDe() { trap_RaiseGuestException(kMsemVectorDe, 0); }
void msemx86_FaultDb() { trap_RaiseGuestException(kVectorDb, 0); }
void msemx86_TrapBp(uint64_t rip) { trap_RaiseGuestException(kVectorBp, rip); }
void msemx86_TrapOf(uint64_t rip) { trap_RaiseGuestException(kVectorOf, rip); }

DBG_GUEST_STATE_DUMP_ENTRY()
