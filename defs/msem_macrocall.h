#pragma once
// Macrocalls: runtime routines that translated code reaches by number. The entry address
// table holds every routine the runtime has; ids whose routine does not exist yet point at
// a stub per id that stops naming the macrocall, so that no call lands at address 0.
#include <stdint.h>

inline constexpr int kMsemMacrocallCount = 582;

enum msem_MacrocallId : int32_t {
  kMsemDispatchWithLink = 0,
  kMsemDispatch = 1,
  kMsemJDynDispatch = 2,
  kMsemCDynDispatch = 3,
  kMsemMacroFallback = 4,
  kMsemSyscall = 5,
  kMsemBreak = 12,
  kMsemUnimplemented = 13,
  kMsemFaultUd = 14,
  kMsemFaultGp = 15,
  kMsemFaultDe = 16,
  kMsemFaultDb = 17,
  kMsemTrapBp = 18,
  kMsemTrapOf = 19,
  kMsemSetupCs = 20,
  kMsemSetSreg = 21,
  kMsemCpuid = 22,
  kMsemRdtsc = 23,
  kMsemRdtscp = 24,
  kMsemSahf = 29,
  kMsemVerrVerw = 30,
  kMsemArpl = 31,
  kMsemLar = 32,
  kMsemLsl = 33,
  kMsemGetLdtSel = 34,
  kMsemGetTssSel = 35,
  kMsemCallf = 45,
  kMsemIret = 46,
  kMsemDivFirst = 47,  // UDiv16By8, SDiv16By8, UDiv32By16, ... SDiv128By64
  kMsemDivLast = 54,
  kMsemRepFirst = 59,
  kMsemRepLast = 178,
  kMsemGetFullFlags = 179,
  kMsemPopf = 180,
  kMsemRclReg = 181,
  kMsemRclMem = 182,
  kMsemRcrReg = 183,
  kMsemRcrMem = 184,
  kMsemCalcFlags = 287,
  kMsemCalcFlagsOcp = 288,
  kMsemCalcFlagsOcpCf = 289,
  kMsemCalcFlagsOcpZf = 290,
  kMsemMcount = 291,
  kMsemTranslationInvCmpFail = 293,
};
// Setup CS takes the selector of a far return, or with kMsemSetupCsJump or-ed in, of a far
// jump.
inline constexpr uint64_t kMsemSetupCsJump = 0x10000;
// Or-ed into the segment argument of Fnstenv, Fldenv, Fsave and Frstor for the 16-bit
// images.
inline constexpr uint64_t kMsemFpuImage16 = 0x100;
// Ids 6-10 are reserved: no descriptor name and no entry.
inline constexpr int kMsemReservedFirst = 6;
inline constexpr int kMsemReservedLast = 10;
// The macrocall wrapper of the routines that touch no vector register (the flags' routines):
// "MCW Unsafe Unsafe" without the guest's vectors saved and loaded around the call.
inline constexpr int kMsemMcwNoVectors = 11;
static_assert(kMsemTranslationInvCmpFail < kMsemMacrocallCount);

// Entry address of every macrocall, indexed by id. Start-up fills what the file cannot hold
// and replaces the entries of the routines that translated code reaches by a PC-relative
// branch with trampolines inside the code cache.
extern uint64_t gMacrocallTable[kMsemMacrocallCount];

// The host address the interpreter's return-address stack pushes carry: the dispatcher's
// entry that first calls the returning code's continuation in X30 (the flags it left
// pending go to the guest state), then dispatches. 0 where no dispatcher is linked in:
// the pushes carry Dispatch's entry.
extern uint64_t gMsemReturnDispatch;

// The routine a translated SYSCALL site calls first, for the calls that return at once
// (msemx86_QuickSyscall; its own convention, not a macrocall). 0 where none is linked in or
// system calls are traced: the mapper then emits the site without it.
extern uint64_t gMsemQuickSyscallEntry;
// Its instruction after the svc (the result moved to RAX, then the ret), set with it: where
// the host signal handler takes a signal at the site's poll (trap_signal.cpp). 0 as above.
extern uint64_t gMsemQuickSyscallAfterSvc;

// One entry of gMacrocallTable.
uint64_t msem_GetMacrocallAddress(int id);

// Whether id's entry is a routine of its own rather than the stub below.
bool msem_MacrocallIsBuilt(int id);

// Where every id whose routine is not built yet leads: stops with a fatal error naming the
// macrocall.
[[noreturn]] void msem_MacrocallNotYetBuilt(int id);
