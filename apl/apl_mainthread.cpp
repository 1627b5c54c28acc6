// zor_MainThreadStart: the start-up steps that run on the main guest thread's own block.
// They bring up the kernel virtualisation, put the dispatcher's stubs at the start of the
// code cache, load the guest program, install the host signal handlers, set the initial
// guest CPU state and enter the dispatcher.
#include "apl/apl_binfmt.h"
#include "apl/apl_main.h"
#include "apl/apl_mainthread.h"

#include "apl/apl_procfiles.h"
#include "apl/apl_statics.h"
#include "cache/tc_cache.h"
#include "cache/tc_dispatch.h"
#include "cache/tc_runtimestub.h"
#include "debug/dbg_perfmap.h"
#include "engine/cb_load.h"
#include "engine/msem_syscall.h"
#include "engine/trap_signal.h"
#include "lkv/lkv_fdaccount.h"
#include "lkv/lkv_hifd.h"
#include "lkv/lkv_loader.h"
#include "lkv/lkv_open.h"
#include "lkv/lkv_rlimit.h"
#include "lkv/lkv_sigframe.h"
#include "lkv/lkv_signals.h"
#include "lkv/lkv_strace.h"
#include "lkv/lkv_sysinfo.h"
#include "lkv/lkv_thread.h"
#include "lkv/lkv_vfs_init.h"
#include "lkv/lkv_vfs_vpaths.h"
#include "lkv/lkv_xlatcalls.h"
#include "lkv/lkv_zoripc.h"
#include "lkvbase/lkv_mman.h"
#include "lkvbase/lkv_x86segments.h"
#include "mapper/qbarm_stubs.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_context.h"
#include "msem/msem_segment.h"
#include "msem/msem_segmentation.h"
#include "option/option.h"
#include "qlibc/qlibc_crt.h"
#include "qlibc/qlibc_stdlib.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"
#include "regions/rgnacq_profiler.h"
#include "regions/rgnacq_transmitter.h"
#include "tp/tp_real.h"
#include "trap/trap_storm.h"

namespace {

constexpr const char* kSource = "zor_al";
constexpr long kSysPrctl = 167, kSysPrlimit64 = 261, kSysPersonality = 92;
constexpr long kPrSetPtracer = 0x59616d61, kPrSetPtracerAny = -1;
constexpr int kRlimitData = 2, kRlimitStack = 3, kRlimitAs = 9;
constexpr uint64_t kRlimInfinity = ~uint64_t(0);
constexpr uint64_t kGuestHigh = 0x800000000000ull;
constexpr uint64_t kLegacyMmapBase = 0x2aaaaaaaaaaaull;
constexpr uint64_t kMmapTop = 0x7ffff7800000ull;
constexpr uint64_t kLargestStackGap = 0x6aaaaaaaaaaaull;
constexpr uint64_t kHugeStackMmapBase = 0x15554cd55555ull;
constexpr uint64_t kAslrStep = 2ull << 20;
// SIGILL, SIGTRAP, SIGBUS, SIGFPE, SIGSEGV and SIGSYS.
constexpr uint64_t kSyncSignals = 0x400004d8;
constexpr long kItimerVirtual = 1, kProfileTickUsec = 10000;
constexpr uint64_t kFpcrRoundingMask = 3ull << 22, kFpcrFlushToZero = 1ull << 24;

struct HostRlimit {
  uint64_t cur_;
  uint64_t max_;
};

HostRlimit ReadHostLimit(int resource) {
  HostRlimit r{kRlimInfinity, kRlimInfinity};
  if (qlibc_syscall4(kSysPrlimit64, 0, resource, 0, long(&r)) != 0)
    zor_Error("lkv_rlimit", __LINE__, "failed to read initial resource limits.\n");
  return r;
}

void SetUpLimits() {
  lkv_InitProcessRLimits(HostStack_t::current()->rlimits_);
  // The guest's limits are virtual from now on; the runtime's own reservations need the
  // host's address-space and data limits out of the way.
  constexpr int kUnlimited[] = {kRlimitAs, kRlimitData};
  for (int resource : kUnlimited) {
    ReadHostLimit(resource);
    const HostRlimit unlimited{kRlimInfinity, kRlimInfinity};
    qlibc_syscall4(kSysPrlimit64, 0, resource, long(&unlimited), 0);
  }
}

void SetUpSegments() {
  msemx86_SetupSSSpecialData(kMsemSegmentCs, kLkvCodeSelector);
  msemx86_SetupSSSpecialData(kMsemSegmentSs, kLkvDataSelector);
  // As the kernel starts a 64-bit process: null DS and ES.
  msemx86_SetSreg(kMsemSegmentDs, 0);
  msemx86_SetSreg(kMsemSegmentEs, 0);
  // A 64-bit Linux process starts with null FS and GS selectors and zero bases.
  msemx86_SetupSSSpecialData(kMsemSegmentFs, kLkvWideBaseSelector);
  msemx86_SetupSSSpecialData(kMsemSegmentGs, kLkvWideBaseSelector);
}

void SetUpSignalsAndPersonality() {
  lkv_InitSignals();
  lkv_InstallEngineHooks();
  // Only a core dump through gdb needs another process to trace this one.
  if (option_GetBoolValue(OPTION_ID_make_zor_coredumps))
    qlibc_syscall2(kSysPrctl, kPrSetPtracer, kPrSetPtracerAny);
  if (option_IsStringValueSet(OPTION_ID_ipc_emul_server))
    zor_Error("../qlibc/qlibc_ipc", __LINE__, "External IPC emulation is used on Android only.");
  const long personality = qlibc_syscall1(kSysPersonality, 0xffffffffL);
  gLkvGuestPersonality = personality < 0 ? 0 : uint32_t(personality);
}

tc_EntryTrampoline GenerateStubs() {
  zor_SetDispatcherMacrocalls();
  msemx86_SetSyscallMacrocall();
  if (!qbarm_GenerateDispatchWithLinkStub() || !qbarm_GenerateInvCmpFailStub() ||
      !qbarm_GenerateMacroFallbackStub())
    zor_Error(kSource, __LINE__, "Failed to install the dispatcher's stubs in the code cache.\n");
  // Only a debugger calls the dump stub; without one attached it is not made.
  if (option_GetBoolValue(OPTION_ID_gdb_calls) && tc_GenerateRuntimeStub() == 0)
    zor_Error(kSource, __LINE__, "Failed to install the dispatcher's stubs in the code cache.\n");
  const uint64_t trampoline = tc_GenerateEntryTrampoline();
  if (trampoline == 0)
    zor_Error(kSource, __LINE__, "Failed to install the dispatcher's stubs in the code cache.\n");
  gTranslationCache.beginTranslations();
  tp_InstallPageHooks();
  tp_InstallEventHooks();
  rgnacq_InstallEventHooks();
  // The program's segments, mapped next, bring their stored regions with them.
  gLkvElfSegmentLoader = cb_LoadAllRegionsForElf;
  if (option_GetBoolValue(OPTION_ID_dump_bt_map_for_perf)) gDbgPerfMap.init();
  if (option_IsStringValueSet(OPTION_ID_host_solib_binary) || option_IsStringValueSet(OPTION_ID_host_elf_interp))
    zor_Error("lkv_hostsolibloader", __LINE__, "Host solib loader is not implemented for this arch");
  return reinterpret_cast<tc_EntryTrampoline>(trampoline);
}

[[noreturn]] void ExecForeignTranslator() {
  char** argv = gZorSavedArgv;
  int zorIndex = -1, useOpt = -1, foreignOpt = -1;
  for (int i = 1; i < gZorSavedArgc && qlibc_strcmp(argv[i], "--") != 0; ++i) {
    if (zorIndex < 0 && qlibc_strcmp(argv[i], "--foreign-zor-binary") == 0 && i + 1 < gZorSavedArgc)
      zorIndex = i + 1;
    else if (useOpt < 0 && qlibc_strcmp(argv[i], "--use_opt") == 0) useOpt = i;
    else if (foreignOpt < 0 && qlibc_strcmp(argv[i], "--foreign-opt-binary") == 0) foreignOpt = i;
  }
  if (zorIndex >= 0) {
    char* t = argv[0];
    argv[0] = argv[zorIndex];
    argv[zorIndex] = t;
  }
  static char kUseOpt[] = "--use_opt", kForeignOpt[] = "--foreign-opt-binary";
  if (useOpt >= 0) argv[useOpt] = kForeignOpt;
  if (foreignOpt >= 0) argv[foreignOpt] = kUseOpt;
  const long r = qlibc_syscall3(QLIBC_SYS_execve, long(argv[0]), long(argv), long(qlibc_environ));
  zor_Error(kSource, __LINE__, "Can't run foreign zor: %d\n", int(-r));
}

void LoadGuest(uint64_t* entry, uint64_t* stack) {
  lkv_SetGuestCommandLine(gZorGuestArgc, gZorGuestArgv);
  if (lkv_LoadApp(entry, stack) == -8) ExecForeignTranslator();
  // The stored regions of the last executable segment mapped.
  cb_LoadPendingStoredRegions();
}

// A program started through binfmt_misc must be one the guest's file system shows, or
// its own path names would lead elsewhere.
void CheckBinfmtProgramVisible() {
  if (!gZorLaunchedViaBinfmt || !option_IsStringValueSet(OPTION_ID_exe_file_name)) return;
  const char* path = option_GetStringValue(OPTION_ID_exe_file_name);
  const int fd = lkv_OpenAt(QLIBC_AT_FDCWD, path, QLIBC_O_RDONLY, 0);
  if (fd < 0)
    zor_Error(kSource, __LINE__,
              "ZOR: assertion \"fd >= 0\" failed.\nThe file '%s' does not belong to the guest image "
              "'%s' and is not visible in the guest FS.\nMove it to a location visible in the guest FS "
              "or reconfigure the guest FS to make the current location visible.\n",
              path, gLkvPathPrefix);
  qlibc_syscall1(QLIBC_SYS_close, fd);
}

void InstallHostHandlers() {
  gTrapSyncSignals |= kSyncSignals;
  // The profiler's SIGVTALRM; from then on the guest's ITIMER_VIRTUAL is emulated.
  gLkvRuntimeVirtualTimer = rgnacq_ProfilerWanted();
  trap_InstallHostHandlers();
  if (gLkvRuntimeVirtualTimer) {
    const long every[4] = {0, kProfileTickUsec, 0, kProfileTickUsec};
    if (qlibc_syscall3(QLIBC_SYS_setitimer, kItimerVirtual, long(every), 0) != 0)
      zor_Error("trap_real", __LINE__, "Failed to setup virtual timer!\n");
  }
  trap_StartAsyncStorm();
  uint64_t handled = gTrapHandledSignals;
  if (qlibc_syscall4(QLIBC_SYS_rt_sigprocmask, 1 /* SIG_UNBLOCK */, long(&handled), 0, 8) != 0)
    zor_Error("trap_real", __LINE__, "trap_Init: failed to qlibc_sigprocmask\n");
}

// The optimizer link, and the regions compiled before the guest runs when asked.
void StartOptimizer() {
  const bool atStart = option_IsStringValueSet(OPTION_ID_compile_rgn_at_start);
  const bool useOpt = option_IsStringValueSet(OPTION_ID_use_opt);
  if (!atStart) {
    if (useOpt) rgnacq_DeferLink();
    return;
  }
  if (useOpt) rgnacq_StartLink(-1);
  if (gRgnacqTransmitter.state() == RGNACQ_LINK_OFF)
    zor_Error("rgnacq_transmitter", __LINE__, "Using --compile_rgn_at_start without --use_opt not allowed.\n");
  rgnacq_CompileRegionsAtStart();
}

void SetInitialGuestState(uint64_t entry, uint64_t stack) {
  msem_GuestContext* ctx = msem_CurrentContext();
  ctx->gpr_[4] = stack;
  ctx->rip_ = entry;
  uint64_t fpcr;
  asm volatile("mrs %0, fpcr" : "=r"(fpcr));
  fpcr &= ~(kFpcrRoundingMask | kFpcrFlushToZero);
  if (option_GetBoolValue(OPTION_ID_fast_math)) fpcr |= kFpcrFlushToZero;
  ctx->fpcr_fpu_ = fpcr;
  ctx->fpcr_sse_ = fpcr;
  ctx->fcw_ = 0x37f;
  ctx->fsw_ = 0;
  ctx->fpsr_top_ = 0;
  ctx->eflags_other_ = 0x200;
  // An x86-64 process starts with every SSE exception masked.
  ctx->mxcsr_ = 0x1f80;
}

}  // namespace

uint64_t zor_ChooseMmapBase(uint64_t stackSoftLimit, bool aslr, uint32_t random) {
  uint64_t base;
  if (stackSoftLimit == kRlimInfinity) base = kLegacyMmapBase;
  else if (stackSoftLimit <= kLargestStackGap) base = kMmapTop - stackSoftLimit;
  else base = kHugeStackMmapBase;
  if (aslr) base -= uint64_t(random & 0x3ffff) * kAslrStep;
  return base & ~uint64_t(kLkvPageSize - 1);
}

void zor_InitGuestAddressSpace() {
  lkv_GuestMman* mm = &gLkvGuestMman;
  mm->construct(&gAplGuestMmanLock);
  mm->guest_low_ = 0;
  mm->guest_high_ = kGuestHigh;
  zoripc_Block* b = zoripc_OwnBlock();
  b->thread_start_[0] = 0;
  b->thread_start_[1] = kGuestHigh;
  const HostRlimit stack = ReadHostLimit(kRlimitStack);
  mm->legacy_layout_ = stack.cur_ == kRlimInfinity ? 1 : 0;
  const bool aslr = mm->isAslrEnabled() != 0;
  mm->mmap_base_ = zor_ChooseMmapBase(stack.cur_, aslr, aslr ? uint32_t(qlibc_random()) : 0);
  mm->free_area_cache_ = mm->mmap_base_;
  mm->cached_hole_size_ = kLkvAllOnes;
}

extern "C" void zor_MainThreadStart() {
  lkv_ChooseHifdBase();
  // Once, whatever later start-up steps open: the guest owns what the process inherited.
  static const bool counted = [] {
    lkv_OpenFdAccount* account = lkv_OpenFdCount();
    account->count_ = lkv_CountInitialOpenFds(account);
    return true;
  }();
  (void)counted;
  lkv_VFS::init();
  // After the private descriptor area exists: the trace descriptor goes there.
  lkv_StraceSetUp();
  SetUpSegments();
  SetUpLimits();
  zor_InitGuestAddressSpace();
  SetUpSignalsAndPersonality();
  CheckBinfmtProgramVisible();
  const tc_EntryTrampoline enter = GenerateStubs();

  uint64_t entry = 0, stack = 0;
  LoadGuest(&entry, &stack);
  InstallHostHandlers();
  zoripc_OwnBlock()->ready_ = 1;
  // Translations made from now on keep the 64-bit address computation of every access.
  gOptionBools[OPTION_ID_disable_ldst_addr_opt].value = true;
  SetInitialGuestState(entry, stack);
  StartOptimizer();
  zor_AppendCurrentLog();
  enter(&zor_DispatcherEntry, msem_CurrentContext());
  __builtin_unreachable();
}
