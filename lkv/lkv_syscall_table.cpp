// The x86-64 system-call table. Each number belongs to one family; the family decides the
// slot: a built family's handler, the refusal of numbers this system does not provide, or
// the not-yet-built handler for families still to come. Every slot is filled at compile
// time and the family lists are checked to cover each number exactly once.
#include "lkv/lkv_execve.h"
#include "lkv/lkv_exit.h"
#include "lkv/lkv_fdcalls.h"
#include "lkv/lkv_filecalls.h"
#include "lkv/lkv_iocalls.h"
#include "lkv/lkv_ioctl.h"
#include "lkv/lkv_memcalls.h"
#include "lkv/lkv_passthrough.h"
#include "lkv/lkv_prctl.h"
#include "lkv/lkv_process.h"
#include "lkv/lkv_rlimit.h"
#include "lkv/lkv_segmentbase.h"
#include "lkv/lkv_sigsys.h"
#include "lkv/lkv_socket.h"
#include "lkv/lkv_syscall.h"
#include "lkv/lkv_sysinfo.h"
#include "lkv/lkv_sysvipc.h"
#include "lkv/lkv_xlatcalls.h"
#include "lkvbase/lkv_x86segments.h"

#include <utility>

namespace {

using F = lkv_SyscallFamily;

// Points at one of the arrays below and carries its length, so that lists of different sizes can
// stand in one array.
struct FamilyList {
  F family_;
  const uint16_t* numbers_;
  uint32_t count_;
};

template <size_t N>
constexpr FamilyList List(F f, const uint16_t (&n)[N]) {
  return {f, n, uint32_t(N)};
}

// HandlerOf reads the family itself only for this list, kNoSysQuiet, kArchPrctl and the
// pass-through rows. A number in another list finds its handler by number, so moving it between
// those other lists changes only what lkv_FamilyOfSyscall answers.
constexpr uint16_t kUnimplemented[] = {134, 136, 139, 154, 155, 169, 172, 173, 174, 175, 176,
                                       177, 178, 179, 180, 181, 182, 183, 184, 185, 205, 211,
                                       212, 214, 215, 219, 236, 246, 256, 298, 312, 313, 316,
                                       317, 320, 323, 324, 329, 330, 331, 333, 334};
constexpr uint16_t kNoSysQuiet[] = {156};
constexpr uint16_t kTranslated[] = {27,  36,  37,  38,  40,  99,  101, 167, 168, 188, 189,
                                    191, 192, 194, 195, 197, 198, 202, 206, 207, 222, 233,
                                    237, 238, 239, 247, 250, 254, 275, 279, 321, 326};
constexpr uint16_t kProcessCreation[] = {56, 57, 58, 272, 308};
// 322 (execveat) counts as kExecution here, yet HandlerOf gives it the quiet refusal before any
// module's table is searched.
constexpr uint16_t kExecution[] = {59, 322};
// exit, set_tid_address, exit_group, set_robust_list and get_robust_list; HandlerOf names the
// handler of each directly.
constexpr uint16_t kExit[] = {60, 218, 231, 273, 274};
constexpr uint16_t kMemory[] = {9, 10, 11, 12, 25};
constexpr uint16_t kIo[] = {7,   19,  20,  23,  201, 209, 232, 270, 271,
                            278, 281, 295, 296, 310, 311, 327, 328};
constexpr uint16_t kArchPrctl[] = {158};
constexpr uint16_t kOpen[] = {2, 85, 257};
constexpr uint16_t kPathCalls[] = {4,   5,   6,   76,  83,  84,  86,  87,  88,  90,  92,
                                   94,  132, 133, 137, 138, 235, 258, 259, 260, 261, 262,
                                   263, 265, 266, 268, 280, 301, 303, 332};
constexpr uint16_t kPathViewCalls[] = {21, 63, 79, 80, 82, 89, 161, 163, 165, 166, 264, 267, 269};
constexpr uint16_t kDescriptorCreation[] = {3,   22,  32,  41,  72,  213, 240, 253, 282, 283,
                                            284, 289, 290, 291, 293, 294, 300, 304, 319};
constexpr uint16_t kSockets[] = {42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 288, 299, 307};
constexpr uint16_t kSysvIpc[] = {29, 30, 31, 64, 65, 66, 67, 68, 69, 70, 71, 220};
// 97, 135, 157, 160 and 302 are named in HandlerOf ahead of the module tables; a row for them in
// such a table would have no effect.
constexpr uint16_t kKernelServices[] = {13,  14,  15,  16,  33,  34,  62,  78,  97,
                                        127, 128, 129, 130, 131, 135, 157, 160, 200,
                                        217, 230, 234, 244, 292, 297, 302};

// A new list must be added here too: a number whose list is absent counts zero times and fails the
// assertion below.
constexpr FamilyList kLists[] = {
    List(F::kUnimplemented, kUnimplemented),
    List(F::kNoSysQuiet, kNoSysQuiet),
    List(F::kTranslated, kTranslated),
    List(F::kProcessCreation, kProcessCreation),
    List(F::kExecution, kExecution),
    List(F::kExit, kExit),
    List(F::kMemory, kMemory),
    List(F::kIo, kIo),
    List(F::kArchPrctl, kArchPrctl),
    List(F::kOpen, kOpen),
    List(F::kPathCalls, kPathCalls),
    List(F::kPathViewCalls, kPathViewCalls),
    List(F::kDescriptorCreation, kDescriptorCreation),
    List(F::kSockets, kSockets),
    List(F::kSysvIpc, kSysvIpc),
    List(F::kKernelServices, kKernelServices),
};

// The pass-through family is the row table itself.
constexpr int Listed(uint32_t n) {
  // A pass-through row counts like a list entry, so a number with both counts 2 and is rejected.
  int times = lkv_PassRowIndex(n) >= 0 ? 1 : 0;
  for (const FamilyList& l : kLists)
    for (uint32_t i = 0; i < l.count_; ++i) times += l.numbers_[i] == n;
  return times;
}

constexpr bool EveryNumberOnce() {
  for (uint32_t n = 0; n < kLkvSyscallCount; ++n)
    if (Listed(n) != 1) return false;
  // The first loop tests only 0 to 334, so a stray 335 in a list would go unseen without this
  // second pass.
  for (const FamilyList& l : kLists)
    for (uint32_t i = 0; i < l.count_; ++i)
      if (l.numbers_[i] >= kLkvSyscallCount) return false;
  return true;
}
static_assert(EveryNumberOnce(), "each x86-64 number belongs to exactly one family");

constexpr F FamilyOf(uint32_t n) {
  if (lkv_PassRowIndex(n) >= 0) return F::kPassThrough;
  for (const FamilyList& l : kLists)
    for (uint32_t i = 0; i < l.count_; ++i)
      if (l.numbers_[i] == n) return l.family_;
  // Reached only by a number with no pass-through row and no list entry, which the assertion rules
  // out below 335.
  return F::kUnimplemented;
}

// Chooses the slot of number N at compile time by the first branch that matches, so the order of
// the branches matters. Fixed refusals and handlers named by number come first, then the modules'
// handler tables one after another, where a number with rows in two tables takes the earlier one.
// What no branch claims gets lkv_SysNotYetBuilt, until one of the searched tables has a row for
// it.
template <uint32_t N>
constexpr lkv_SyscallHandler HandlerOf() {
  // 35 stands in no list, so the assertion means that it has a pass-through row; its test must
  // precede the one for kPassThrough, or it would get the plain handler.
  constexpr F f = FamilyOf(N);
  // nanosleep goes on after the runtime's own signals for the time left: its row gives the guards.
  if constexpr (N == 35) return &lkv_SysNanosleep;
  else if constexpr (f == F::kPassThrough) return &lkv_PassThroughHandler<N>;
  else if constexpr (f == F::kUnimplemented) return &lkv_SysUnimplemented;
  // execveat is refused quietly whatever becomes of execve.
  else if constexpr (f == F::kNoSysQuiet || N == 322) return &lkv_SysNoSysQuiet;
  else if constexpr (N == 60) return &lkv_SysExit;
  else if constexpr (N == 218) return &lkv_SysSetTidAddress;
  else if constexpr (N == 231) return &lkv_SysExitGroup;
  else if constexpr (N == 273) return &lkv_SysSetRobustList;
  else if constexpr (N == 274) return &lkv_SysGetRobustList;
  else if constexpr (f == F::kArchPrctl) return &lkv_SysArchPrctl;
  else if constexpr (N == 9) return &lkv_SysMmap;
  else if constexpr (N == 10) return &lkv_SysMprotect;
  else if constexpr (N == 11) return &lkv_SysMunmap;
  else if constexpr (N == 12) return &lkv_SysBrk;
  else if constexpr (N == 25) return &lkv_SysMremap;
  else if constexpr (N == 63) return &lkv_SysUname;
  else if constexpr (N == 97) return &lkv_SysGetrlimit;
  else if constexpr (N == 135) return &lkv_SysPersonality;
  else if constexpr (N == 157) return &lkv_SysPrctl;
  else if constexpr (N == 160) return &lkv_SysSetrlimit;
  else if constexpr (N == 302) return &lkv_SysPrlimit64;
  else if constexpr (lkv_FindHandler(kLkvTranslatedCallHandlers, N) != nullptr)
    return lkv_FindHandler(kLkvTranslatedCallHandlers, N);
  else if constexpr (lkv_FindHandler(kLkvSignalCallHandlers, N) != nullptr)
    return lkv_FindHandler(kLkvSignalCallHandlers, N);
  else if constexpr (lkv_FindHandler(kLkvFileCallHandlers, N) != nullptr)
    return lkv_FindHandler(kLkvFileCallHandlers, N);
  else if constexpr (lkv_FindHandler(kLkvFdCallHandlers, N) != nullptr)
    return lkv_FindHandler(kLkvFdCallHandlers, N);
  else if constexpr (lkv_FindHandler(kLkvIoCallHandlers, N) != nullptr)
    return lkv_FindHandler(kLkvIoCallHandlers, N);
  else if constexpr (lkv_FindHandler(kLkvProcessCallHandlers, N) != nullptr)
    return lkv_FindHandler(kLkvProcessCallHandlers, N);
  else if constexpr (lkv_FindHandler(kLkvExecveCallHandlers, N) != nullptr)
    return lkv_FindHandler(kLkvExecveCallHandlers, N);
  else if constexpr (lkv_FindHandler(kLkvIoctlCallHandlers, N) != nullptr)
    return lkv_FindHandler(kLkvIoctlCallHandlers, N);
  else if constexpr (lkv_FindHandler(kLkvSysvIpcCallHandlers, N) != nullptr)
    return lkv_FindHandler(kLkvSysvIpcCallHandlers, N);
  else if constexpr (lkv_FindHandler(kLkvSocketCallHandlers, N) != nullptr)
    return lkv_FindHandler(kLkvSocketCallHandlers, N);
  else return &lkv_SysNotYetBuilt;
}

// Declared only; the specialization below exists to recover the numbers 0 to 334 from the
// sequence.
template <class Seq>
struct Slots;
template <uint32_t... N>
struct Slots<std::integer_sequence<uint32_t, N...>> {
  // The pack expands in order, so slot N holds what HandlerOf chose for N: slot 9 is lkv_SysMmap.
  // The dispatcher indexes by number and relies on this.
  static constexpr lkv_SyscallHandler kAll[] = {HandlerOf<N>()...};
};
using TableSlots = Slots<std::make_integer_sequence<uint32_t, kLkvSyscallCount>>;

// The dispatcher calls the slot it finds without a null test, so a null one must stop the build.
constexpr bool EverySlotFilled() {
  for (lkv_SyscallHandler h : TableSlots::kAll)
    if (h == nullptr) return false;
  return true;
}
static_assert(EverySlotFilled());
static_assert(sizeof(TableSlots::kAll) / sizeof(TableSlots::kAll[0]) == kLkvSyscallCount);

}  // namespace

// A reference, not a copy: it and the range row below name the same array.
const lkv_SyscallHandler (&gLkvSyscallTable)[kLkvSyscallCount] = TableSlots::kAll;

// Indexed by number minus 0x420000, so 0x420002 takes slot 2, lkv_SysExecveFlags; 0x420003 is past
// the end and gets ENOSYS from the dispatcher.
const lkv_SyscallHandler gLkvPrivateSyscallTable[kLkvPrivateSyscallCount] = {
    &lkv_SysUnimplemented,  // 0x420000 "zor_sys0"
    &lkv_SysNoSysQuiet,     // 0x420001 "doglcall"
    &lkv_SysExecveFlags,    // 0x420002 "execve_flags"
};

// Beside the tables, so that it is constant data: the table's reference, read in another
// file, would make it a value the start-up stores.
const lkv_SyscallRange kLkvSyscallRanges[kLkvSyscallRangeCount] = {
    {0, TableSlots::kAll, kLkvSyscallCount},
    {kLkvPrivateSyscallFirst, gLkvPrivateSyscallTable, kLkvPrivateSyscallCount},
};

// Family and handler can differ: 322 answers kExecution though it is refused, and a number outside
// the lists and rows answers kUnimplemented.
lkv_SyscallFamily lkv_FamilyOfSyscall(uint32_t number) { return FamilyOf(number); }
