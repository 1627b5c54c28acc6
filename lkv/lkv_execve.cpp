#include "lkv/lkv_execve.h"

#include "apl/apl_main.h"
#include "apl/apl_statics.h"
#include "lkv/lkv_guestcopy.h"
#include "lkv/lkv_hifd.h"
#include "lkv/lkv_loader.h"
#include "lkv/lkv_pathcall.h"
#include "lkv/lkv_thread.h"
#include "lkv/lkv_vfs_vpaths.h"
#include "lkv/lkv_xlatcalls.h"
#include "mman/mman_area.h"
#include "mman/mman_hoststack.h"
#include "option/option.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"
#include "trap/trap_signal.h"

namespace {

constexpr const char kSource[] = "lkv_execve";
constexpr long kEnoent = -2;
constexpr long kEnoexec = -8;
constexpr long kEnametoolong = -36;
constexpr uint32_t kModeSetId = 0xc00;
constexpr int kROk = 4;
constexpr long kItimerVirtual = 1;
constexpr uint32_t kScratchBytes = 8192;

bool StartsWith(const char* s, const char* prefix, size_t n) {
  return qlibc_strlen(s) >= n && qlibc_memcmp(s, prefix, n) == 0;
}

// A 32 MB area of the low-level manager for one list; given back on every return path.
class Area {
 public:
  Area() : p_(static_cast<char*>(mman_GetLowLevelManager()->allocMemoryArea())) {}
  ~Area() { mman_GetLowLevelManager()->freeMemoryArea(p_); }
  Area(const Area&) = delete;
  Area& operator=(const Area&) = delete;
  char* base() const { return p_; }
  char** array() const { return reinterpret_cast<char**>(p_ + kLkvExecveStringBytes); }

 private:
  char* p_;
};

// The emulated root: its text in buffer (null when it is "/"), and the descriptor of its
// shared record when other processes share it.
void ReadFsRoot(int32_t* shmfd, const char** text, lkv_FsRootStorage* buffer) {
  *shmfd = -1;
  *text = nullptr;
  lkv_FsContext* c = HostStack_t::current()->fs_root_.context_;
  if (c == nullptr) return;
  tsp_AcquireLock(&c->lock_, "lkv_vfs", __LINE__);
  if (c->shared_) *shmfd = c->shm_fd_;
  c->copyStorageTo(buffer, __LINE__);
  if (buffer->components_ != 0) *text = buffer->cwd_;
  tsp_ReleaseLock(&c->lock_);
}

// The resolved guest path of the program, inside the emulated root: the new runtime maps
// it through its own file-system view, and receives the root separately.
long ResolveProgramPathOnce(const char* path, uint32_t flags, char* out) {
  lkv_PathTraversal pt = lkv_PathTraversal::create();
  long r = lkv_ResolveGuestPath(&pt, kLkvAtFdcwd, path, lkv_PathStart::kPlain, flags);
  if (r == 0) {
    const size_t d = qlibc_strlen(pt.dir_path_);
    const size_t f = qlibc_strlen(pt.final_name_);
    if (d + f >= kLkvPathMax) {
      r = kEnametoolong;
    } else {
      qlibc_memcpy(out, pt.dir_path_, d);
      qlibc_memcpy(out + d, pt.final_name_, f + 1);
    }
  }
  lkv_PathTraversal::release(&pt);
  return r;
}

long ResolveProgramPath(const char* path, char* out, uint32_t flags = 0) {
  if (path[0] == 0) return kEnoent;
  const long r = ResolveProgramPathOnce(path, flags, out);
  if (r != 0) return r;
  lkv_FsRootStorage root;
  int32_t shmfd;
  const char* text;
  ReadFsRoot(&shmfd, &text, &root);
  if (text != nullptr) {
    // The root's text ends in '/'; the path keeps its own leading one.
    const size_t n = qlibc_strlen(text) - 1;
    if (StartsWith(out, text, n) && out[n] == '/') qlibc_memmove(out, out + n, qlibc_strlen(out + n) + 1);
  }
  return 0;
}

// The links of /proc (the process's own exe; an open descriptor's fd entry, which fexecve
// names) point at what the guest means, which neither the probe nor the new runtime could
// find under the link's own name: path becomes the target. Errors leave it as it was, for
// the steps that follow to report.
void FollowProcLink(char* path) {
  char resolved[kLkvPathMax];
  if (ResolveProgramPath(path, resolved) != 0 || !StartsWith(resolved, "/proc/", 6)) return;
  if (ResolveProgramPath(path, resolved, kLkvLookupFollow) != 0) return;
  qlibc_memcpy(path, resolved, qlibc_strlen(resolved) + 1);
}

// The program's checks before anything is copied: #! lines, execute permission, set-ID
// owner, ELF headers. 0 with the mode and whether it is a script, or -errno.
long ProbeProgram(const char* path, int32_t* mode, bool* is_script) {
  char host[kLkvPathMax];
  int r = gLkvSubstitutedFSPaths.getPathPrefix(path, host, sizeof host, true);
  if (r < 0) return r;
  lkv_LoadContext ctx;
  qlibc_memset(&ctx, 0, sizeof ctx);
  ctx.host_path = host;
  ctx.guest_path = path;
  ctx.program_fd = -1;
  ctx.check_script = 1;
  ctx.interp_index = int32_t(kLkvInterpArgSlots - 1);
  uint8_t script = 0;
  r = lkv_ProbeExecutable(host, ctx.interp_args, &ctx.interp_index, ctx.line_buffer, &script,
                          kLkvScriptDepth);
  if (r < 0) return r;
  int32_t foreign = 0;
  r = lkv_OpenProgram(ctx, &foreign);
  if (r < 0) return r;
  if (ctx.images != nullptr) {
    lkv_LoadedImages* im = ctx.images;
    qlibc_syscall1(QLIBC_SYS_close, im->exe_fd);
    if (im->interp_fd >= 0) qlibc_syscall1(QLIBC_SYS_close, im->interp_fd);
    lkv_FreeElfHeaders(im->exe);
    lkv_FreeElfHeaders(im->interp);
    gAplLoaderPools[1].freeElement(im);
  }
  *mode = foreign ? kLkvExecveForeign : kLkvExecveSelf;
  *is_script = script != 0;
  return 0;
}

// With --use-binfmt_misc, set-ID programs go to the host's binfmt_misc registration, which
// can run them with their privileges; whether this one does.
bool SetIdThroughBinfmt(const char* path) {
  qlibc_KernelStat st;
  if (qlibc_syscall4(QLIBC_SYS_newfstatat, QLIBC_AT_FDCWD, long(path), long(&st), 0) != 0) return false;
  if ((st.st_mode & kModeSetId) == 0) return false;
  if (qlibc_syscall4(QLIBC_SYS_faccessat, QLIBC_AT_FDCWD, long(path), kROk, 0) == 0) {
    lkv_LoadContext ctx;
    qlibc_memset(&ctx, 0, sizeof ctx);
    ctx.host_path = path;
    ctx.program_fd = -1;
    ctx.interp_index = int32_t(kLkvInterpArgSlots - 1);
    int32_t foreign = 0;
    if (lkv_OpenProgram(ctx, &foreign) != 0) return lkv_IsI386Executable(path);
    lkv_LoadedImages* im = ctx.images;
    if (im != nullptr) {
      qlibc_syscall1(QLIBC_SYS_close, im->exe_fd);
      if (im->interp_fd >= 0) qlibc_syscall1(QLIBC_SYS_close, im->interp_fd);
      lkv_FreeElfHeaders(im->exe);
      lkv_FreeElfHeaders(im->interp);
      gAplLoaderPools[1].freeElement(im);
    }
    return true;
  }
  const char* rest = path;
  const size_t n = qlibc_strlen(gLkvPathPrefix);
  if (n != 0 && StartsWith(path, gLkvPathPrefix, n)) rest = path + n;
  static constexpr const char* kSystemDirs[] = {"/bin", "/sbin", "/usr/bin", "/usr/sbin"};
  for (const char* dir : kSystemDirs)
    if (StartsWith(rest, dir, qlibc_strlen(dir))) return true;
  return false;
}

const char* StringOption(option_StringId id) {
  return option_IsStringValueSet(id) ? option_GetStringValue(id) : nullptr;
}

void SetMask(const uint64_t* set, uint64_t* old) {
  if (qlibc_syscall4(QLIBC_SYS_rt_sigprocmask, QLIBC_SIG_SETMASK, long(set), long(old), 8) != 0)
    zor_Error(kSource, __LINE__, "lkv_DoExecve: Failed to qlibc_sigprocmask\n");
}

void SetVirtualTimer(uint64_t usec) {
  const uint64_t value[4] = {0, usec, 0, usec};
  if (qlibc_syscall3(QLIBC_SYS_setitimer, kItimerVirtual, long(value), 0) != 0)
    zor_Error(kSource, __LINE__,
              usec == 0 ? "Failed to disable virtual timer!\n" : "Failed to setup virtual timer!\n");
}

}  // namespace

int32_t lkv_CopyGuestStringList(uint64_t guest_array, char* area) {
  char** array = reinterpret_cast<char**>(area + kLkvExecveStringBytes);
  uint32_t used = 0, count = 0;
  for (;; ++count) {
    uint64_t p = 0;
    const int32_t r = lkv_ReadGuestU64(guest_array + 8ull * count, &p);
    if (r < 0) return r;
    if (p == 0) break;
    if (used == kLkvExecveStringBytes) return int32_t(kLkvE2big);
    const int32_t n = lkv_CopyStringFromGuest(p, area + used, kLkvExecveStringBytes - used,
                                              int32_t(kLkvE2big));
    if (n < 0) return n;
    array[count] = area + used;
    used += uint32_t(n);
  }
  array[count] = nullptr;
  return 0;
}

bool lkv_IsI386Executable(const char* path) { return lkv_IsForeignArchElf(path); }

// Only a vfork child that shares its parent's memory leaves anything behind when its
// execve succeeds: the parent's slot takes the areas, and frees them once the kernel lets
// it run again. A process of its own memory loses them with the exec.
void lkv_ExecveCommitting(void* const* areas, int32_t count) {
  HostStack_t* self = HostStack_t::current();
  if (self->vfork_child_ == 0 || self->vfork_areas_ == nullptr) return;
  for (int32_t k = 0; k < count && k < kLkvExecveAreaCount; ++k)
    __atomic_store_n(&self->vfork_areas_[k], areas[k], __ATOMIC_RELEASE);
}

// Taken back before the areas are freed here, so that the parent never frees them twice.
void lkv_ExecveFailed(void* const*, int32_t count) {
  HostStack_t* self = HostStack_t::current();
  if (self->vfork_child_ == 0 || self->vfork_areas_ == nullptr) return;
  for (int32_t k = 0; k < count && k < kLkvExecveAreaCount; ++k)
    __atomic_store_n(&self->vfork_areas_[k], nullptr, __ATOMIC_RELEASE);
}

long lkv_DoExecve(const char* host_path, const char* program_path, uint64_t guest_argv,
                  uint64_t guest_envp, uint64_t guest_extra, int32_t mode) {
  if (mode < kLkvExecveSelf || mode > kLkvExecveBinfmt)
    zor_Error(kSource, __LINE__, "Undefined lkv_ExecveMode: %d\n", mode);
  Area args, options;
  long r = guest_argv != 0 ? lkv_CopyGuestStringList(guest_argv, args.base()) : 0;
  if (guest_argv == 0) args.array()[0] = nullptr;
  if (r < 0) return r;

  char self[kLkvPathMax];
  r = qlibc_syscall4(QLIBC_SYS_readlinkat, QLIBC_AT_FDCWD, long("/proc/self/exe"), long(self),
                     sizeof self);
  if (r < 0) return r;
  if (r == long(sizeof self)) return kEnametoolong;
  self[r] = 0;

  const char* foreign_zor = StringOption(OPTION_ID_foreign_zor_binary);
  const char* use_opt = StringOption(OPTION_ID_use_opt);
  const char* foreign_opt = StringOption(OPTION_ID_foreign_opt_binary);
  lkv_ExecveArgvInputs in = {};
  in.saved_argc = gZorSavedArgc;
  in.saved_argv = gZorSavedArgv;
  in.program_path = host_path;
  in.guest_argv = args.array();
  in.path_prefix = gLkvPathPrefix[0] != 0 ? gLkvPathPrefix : nullptr;
  in.hifd_base = gLkvHifdBase;
  lkv_FsRootStorage root;
  ReadFsRoot(&in.fs_root_shmfd, &in.fs_root, &root);

  bool as_foreign = mode == kLkvExecveForeign;
  in.binfmt = mode == kLkvExecveBinfmt;
  if (in.binfmt) as_foreign = lkv_IsI386Executable(program_path);
  if (mode != kLkvExecveForeign && guest_extra != 0) {
    r = lkv_CopyGuestStringList(guest_extra, options.base());
    if (r < 0) return r;
    in.extra_options = options.array();
  }
  if (as_foreign) {
    // The foreign translator is told that this runtime is its foreign translator.
    in.translator = foreign_zor;
    in.foreign_zor_binary = self;
    in.use_opt = foreign_opt;
    in.foreign_opt_binary = use_opt;
  } else {
    in.translator = self;
    in.foreign_zor_binary = foreign_zor;
    in.use_opt = use_opt;
    in.foreign_opt_binary = foreign_opt;
  }
  Area built;
  char scratch[kScratchBytes];
  const char** argv = const_cast<const char**>(built.array());
  const int32_t b = lkv_BuildExecveArgv(in, argv, kLkvExecveArgvEntries, scratch, sizeof scratch);
  if (b == kLkvExecveJpcc)
    zor_Error(kSource, __LINE__, "Creation of jpcc for application that performs execve is unsupported.");
  if (b < 0) return b;

  Area env;
  env.array()[0] = nullptr;
  if (guest_envp != 0) {
    r = lkv_CopyGuestStringList(guest_envp, env.base());
    if (r < 0) return r;
  }

  // The new program starts with the guest's blocked mask, as the kernel would leave it.
  uint64_t runtime_mask = 0, guest_blocked = 0;
  SetMask(&gAllSignalsMask, &runtime_mask);
  const lkv_ThreadSignalState* s = HostStack_t::current()->signal_state_;
  if (s != nullptr) guest_blocked = s->blocked_;
  SetMask(&guest_blocked, nullptr);

  const char* program = mode == kLkvExecveSelf      ? self
                        : mode == kLkvExecveForeign ? foreign_zor
                                                    : program_path;
  const bool timer = gLkvRuntimeVirtualTimer;
  if (timer) {
    if (*lkv_ThreadVirtualTimerArmed()) qlog_Print("Warning! Guest virtual timer enabled before execve()!\n");
    SetVirtualTimer(0);
  }
  void* const areas[kLkvExecveAreaCount] = {args.base(), options.base(), built.base(),
                                            env.base()};
  lkv_ExecveCommitting(areas, kLkvExecveAreaCount);
  r = qlibc_syscall3(QLIBC_SYS_execve, long(program), long(argv), long(env.array()));
  lkv_ExecveFailed(areas, kLkvExecveAreaCount);
  if (timer) SetVirtualTimer(10000);
  SetMask(&runtime_mask, nullptr);
  return r;
}

long lkv_ExecveCommon(uint64_t guest_path, uint64_t guest_argv, uint64_t guest_envp,
                      uint64_t guest_extra) {
  char path[kLkvPathMax + 1];
  const int32_t n = lkv_CopyPathFromGuest(guest_path, path);
  if (n < 0) return n;
  if (option_GetBoolValue(OPTION_ID_force_binfmt_misc) ||
      (option_GetBoolValue(OPTION_ID_use_binfmt_misc) && SetIdThroughBinfmt(path)))
    return lkv_DoExecve(path, path, guest_argv, guest_envp, guest_extra, kLkvExecveBinfmt);

  FollowProcLink(path);
  int32_t mode = kLkvExecveSelf;
  bool is_script = false;
  long r = ProbeProgram(path, &mode, &is_script);
  if (r < 0) return r;
  // Without a foreign translator to run it, a 32-bit program is not executable here.
  if (mode == kLkvExecveForeign && !option_IsStringValueSet(OPTION_ID_foreign_zor_binary))
    return kEnoexec;
  // A script goes as it was named: the new runtime's loader follows its #! line.
  if (is_script) return lkv_DoExecve(path, path, guest_argv, guest_envp, guest_extra, mode);
  char resolved[kLkvPathMax];
  r = ResolveProgramPath(path, resolved);
  if (r < 0) return r;
  return lkv_DoExecve(resolved, path, guest_argv, guest_envp, guest_extra, mode);
}

// A null path is a fault, as the kernel has it: the path copy refuses it.
void lkv_SysExecve() {
  lkv_SetSyscallResult(lkv_ExecveCommon(lkv_SyscallArg(0), lkv_SyscallArg(1), lkv_SyscallArg(2), 0));
}

void lkv_SysExecveFlags() {
  lkv_SetSyscallResult(
      lkv_ExecveCommon(lkv_SyscallArg(0), lkv_SyscallArg(1), lkv_SyscallArg(2), lkv_SyscallArg(3)));
}
