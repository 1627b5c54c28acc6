// The guest main thread's stack as an x86-64 Linux kernel leaves it at process start:
// argc, the argument and environment pointers, the auxiliary vector, then the strings, with
// "x86_64" (AT_PLATFORM) at the very top and the 16 AT_RANDOM bytes under the strings.
#include "apl/apl_statics.h"
#include "lkv/lkv_guestcopy.h"
#include "lkv/lkv_loader.h"
#include "lkv/lkv_rlimit.h"
#include "lkv/lkv_vdso.h"
#include "lkv/lkv_zoripc.h"
#include "lkvbase/lkv_mman.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_cpuid.h"
#include "option/option.h"
#include "qlibc/qlibc_crt.h"
#include "qlibc/qlibc_stdlib.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"
#include "tsp/tsp_model.h"

lkv_SavedAuxv gLkvSavedAuxv;

namespace {

constexpr uint64_t kDefaultStackSize = 0x800000;
constexpr uint32_t kMapGrowsdownStack = 0x2 | LKV_MAP_FIXED | LKV_MAP_ANONYMOUS | LKV_MAP_GROWSDOWN;
constexpr char kPlatform[] = "x86_64";
constexpr long kSysGetuid = 174, kSysGeteuid = 175, kSysGetgid = 176, kSysGetegid = 177;

[[noreturn]] void StackFailed() {
  zor_Error("lkv_loader", __LINE__, "lkv_Loader: Failed to create the stack of the main thread.");
}

uint64_t RoundUpPage(uint64_t v) { return (v + kLkvPageSize - 1) & ~(kLkvPageSize - 1); }

bool NonExecutableStack(const lkv_ElfHeaders* h) {
  for (uint32_t i = 0; i < h->ehdr.e_phnum; ++i)
    if (h->phdrs[i].p_type == LKV_PT_GNU_STACK) return (h->phdrs[i].p_flags & LKV_PF_X) == 0;
  return false;
}

// Total bytes of the strings with their NULs.
uint64_t StringBytes(const char* const* v, uint64_t n) {
  uint64_t sum = 0;
  for (uint64_t i = 0; i < n; ++i) sum += qlibc_strlen(v[i]) + 1;
  return sum;
}

uint64_t CountStrings(const char* const* v) {
  uint64_t n = 0;
  if (v != nullptr)
    while (v[n] != nullptr) ++n;
  return n;
}

// Stores the strings from *cursor upward and their addresses from *slot upward.
void PutStrings(const char* const* v, uint64_t n, uint64_t* cursor, uint64_t* slot) {
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t len = qlibc_strlen(v[i]) + 1;
    lkv_CopyToGuest(*slot, cursor, 8);
    lkv_CopyToGuest(*cursor, v[i], uint32_t(len));
    *cursor += len;
    *slot += 8;
  }
}

void PutWord(uint64_t* slot, uint64_t v) {
  lkv_CopyToGuest(*slot, &v, 8);
  *slot += 8;
}

}  // namespace

bool lkv_WantsExecutableStack(const lkv_LoadedImages& images) {
  if (!NonExecutableStack(images.exe)) return true;
  return images.interp != nullptr && !NonExecutableStack(images.interp);
}

uint64_t lkv_MapMainStack(const lkv_LoadedImages& images, bool aslr) {
  uint64_t size = kDefaultStackSize;
  if (option_IsIntValueSet(OPTION_ID_stack_size))
    size = (uint64_t(uint32_t(option_GetIntValue(OPTION_ID_stack_size))) + 4095) & ~uint64_t(4095);
  const uint64_t limit = lkv_GuestSoftLimit(kLkvRlimitStack);
  if (limit != kLkvRlimInfinity) size = RoundUpPage(size < limit ? size : limit);
  // The top sits where an x86-64 kernel puts it, under the last page below 2^47: the guest
  // bounds reach 2^47, but the guest's kernel refuses any buffer that ends above its user
  // limit, and a stack reaching past it would fail system calls on the topmost frames.
  const uint64_t bound = gLkvGuestMman.guest_high_;
  const uint64_t high = bound < kLkvX86UserLimit ? bound : kLkvX86UserLimit;
  if (size == 0 || size > high) StackFailed();
  uint64_t bottom = high - size;
  if (aslr) {
    const uint64_t pages = uint64_t(qlibc_random()) * 2048 / 2147483647u;
    bottom = bottom > pages * kLkvPageSize ? bottom - pages * kLkvPageSize : 0;
  }
  const int32_t prot = lkv_WantsExecutableStack(images) ? 7 : 3;
  const int64_t a = gLkvGuestMman.mmap(bottom & ~(kLkvPageSize - 1), size, prot, kMapGrowsdownStack, -1, 0);
  if (a < 0) StackFailed();
  // Like a native process's stack, which starts as a few pages and grows: a huge page here
  // would be cleared whole for the few kilobytes start-up writes. Refused without huge pages.
  qlibc_syscall3(QLIBC_SYS_madvise, a, long(size), QLIBC_MADV_NOHUGEPAGE);
  return uint64_t(a) + size;
}

uint64_t lkv_FillMainStack(const lkv_StackInputs& in, uint64_t top) {
  const lkv_LoadedImages& images = *in.images;
  const lkv_LoadContext& ctx = *in.ctx;
  const uint8_t* host_random = nullptr;
  for (const qlibc_AuxvEntry* e = qlibc_auxv; e != nullptr && e->type != QLIBC_AT_NULL; ++e)
    if (e->type == LKV_AT_RANDOM) host_random = reinterpret_cast<const uint8_t*>(e->value);

  const char* const* words = ctx.interp_args + ctx.interp_index;
  const uint64_t nwords = uint64_t(kLkvInterpArgSlots - 1 - ctx.interp_index);
  const char* const* args = ctx.argv;
  const uint64_t nargs = uint64_t(ctx.argc);
  const char* const* env = qlibc_environ;
  const uint64_t nenv = CountStrings(env);
  const uint64_t a1 = StringBytes(words, nwords), a2 = StringBytes(args, nargs);
  const uint64_t e = StringBytes(env, nenv);
  const uint64_t argc = nwords + nargs;

  const uint32_t npairs = host_random != nullptr ? 19 : 18;
  const uint64_t auxv_bytes = uint64_t(npairs) * sizeof(lkv_AuxvPair);
  // Everything below the platform string must fit in the mapping: [sp, top - 7).
  const uint64_t need = a1 + a2 + e + 16 + 16 + auxv_bytes + 8 * (argc + nenv + 3) + 16;
  const lkv_GuestMman& m = gLkvGuestMman;
  if (top < 7 + need || top - 7 - need < m.guest_low_) StackFailed();

  const uint64_t s = (top - 7 - (a1 + a2 + e)) & ~uint64_t(15);
  const uint64_t floor = host_random != nullptr ? s - 16 : s;
  const uint64_t sp = (floor - (auxv_bytes + 8 * (argc + nenv + 3))) & ~uint64_t(15);
  // Checked before the first write: the host signal handlers that would catch a fault in a
  // guest copy are not installed yet while the program loads.
  if (!lkv_IsGuestRangeAccessible(sp, top - 7 - sp, LKV_PROT_READ | LKV_PROT_WRITE)) StackFailed();
  lkv_CopyToGuest(top - 7, kPlatform, sizeof kPlatform);
  if (host_random != nullptr) lkv_CopyToGuest(floor, host_random, 16);

  uint64_t slot = sp;
  PutWord(&slot, argc);
  uint64_t cursor = s;
  PutStrings(words, nwords, &cursor, &slot);
  PutStrings(args, nargs, &cursor, &slot);
  const uint64_t args_end = cursor;
  PutWord(&slot, 0);
  PutStrings(env, nenv, &cursor, &slot);
  PutWord(&slot, 0);

  const uint32_t uid = uint32_t(qlibc_syscall0(kSysGetuid));
  const uint32_t euid = uint32_t(qlibc_syscall0(kSysGeteuid));
  const uint32_t gid = uint32_t(qlibc_syscall0(kSysGetgid));
  const uint32_t egid = uint32_t(qlibc_syscall0(kSysGetegid));
  // As the kernel does for a set-ID start, so the guest's dynamic loader runs in secure mode.
  const uint64_t secure = uid != euid || gid != egid ? 1 : 0;
  const lkv_AuxvPair table[] = {
      {LKV_AT_SYSINFO_EHDR, gLkvVdsoBase},
      {LKV_AT_HWCAP, msemx86_CpuidLookup(1, 0).edx_},
      {LKV_AT_PAGESZ, kLkvPageSize},
      {LKV_AT_CLKTCK, 100},
      {LKV_AT_PHDR, images.phdr_addr},
      {LKV_AT_PHENT, sizeof(lkv_Elf64Phdr)},
      {LKV_AT_PHNUM, images.exe->ehdr.e_phnum},
      {LKV_AT_BASE, images.interp_bias},
      {LKV_AT_FLAGS, 0},
      {LKV_AT_ENTRY, images.exe_entry},
      {LKV_AT_UID, uid},
      {LKV_AT_EUID, euid},
      {LKV_AT_GID, gid},
      {LKV_AT_EGID, egid},
      {LKV_AT_SECURE, secure},
      {LKV_AT_EXECFN, s},
      {LKV_AT_RANDOM, floor},
      {LKV_AT_PLATFORM, top - 7},
      {LKV_AT_NULL, 0},
  };
  static_assert(sizeof table / sizeof table[0] == kLkvAuxvMaxPairs);
  uint32_t n = 0;
  for (const lkv_AuxvPair& p : table)
    if (p.type != LKV_AT_RANDOM || host_random != nullptr) gLkvSavedAuxv.pairs[n++] = p;
  gLkvSavedAuxv.count = n;
  lkv_CopyToGuest(slot, gLkvSavedAuxv.pairs, uint32_t(n * sizeof(lkv_AuxvPair)));

  zoripc_Block* b = zoripc_OwnBlock();
  const uint64_t low = m.guest_low_, high = m.guest_high_;
  if (s >= low && s < high) {
    b->args_start_ = s;
    b->args_length_ = b->args_end_ > s ? int64_t(b->args_end_ - s) : -1;
  }
  if (args_end >= low && args_end < high) {
    b->args_end_ = args_end;
    b->args_length_ = args_end > b->args_start_ ? int64_t(args_end - b->args_start_) : -1;
  }
  b->stack_top_ = top;
  b->vdso_ = gLkvVdsoBase;
  b->brk_start_ = m.brk_start_;
  return sp;
}
