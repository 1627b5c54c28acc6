// The guest program loader: finds the program under the guest image, follows #! lines,
// validates and places the executable and its ELF interpreter, maps them with their BSS,
// then builds the main thread's stack around the vDSO mapping.
#include "lkv/lkv_loader.h"

#include "apl/apl_statics.h"
#include "lkv/lkv_fdaccount.h"
#include "lkv/lkv_guestcopy.h"
#include "lkv/lkv_sysinfo.h"
#include "lkv/lkv_vdso.h"
#include "lkv/lkv_vfs_vpaths.h"
#include "lkv/lkv_zoripc.h"
#include "lkvbase/lkv_mman.h"
#include "mman/mman_area.h"
#include "option/option.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_stdlib.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"
#include "tsp/tsp_model.h"

int32_t gLkvGuestArgc;
char** gLkvGuestArgv;
char gLkvExeFullPath[4096];

void lkv_SetGuestCommandLine(int32_t argc, char** argv) {
  gLkvGuestArgc = argc;
  gLkvGuestArgv = argv;
}

namespace {

constexpr const char* kSrc = "lkv_loader";
constexpr int kEnoexec = -8;
// Host-side number: prctl is 167 on AArch64 but 157 on x86-64.
constexpr long kSysPrctl = 167;
constexpr long kPrSetName = 15;
constexpr uint64_t kPieBase = 0x555555550fffull;
constexpr uint32_t kMaxQuirkPart = 4095;
// The chrome quirk's argument area: strings from the base, pointers from here.
constexpr uint64_t kQuirkPointersAt = 0x1c000;

uint64_t RoundDown(uint64_t v) { return v & ~(kLkvPageSize - 1); }
uint64_t RoundUp(uint64_t v) { return (v + kLkvPageSize - 1) & ~(kLkvPageSize - 1); }
uint64_t Max(uint64_t a, uint64_t b) { return a > b ? a : b; }

const char* LastSlash(const char* s) {
  const char* last = nullptr;
  for (; *s != 0; ++s)
    if (*s == '/') last = s;
  return last;
}

void LockMman(int line) { tsp_AcquireLock(&gAplGuestMmanLock, "lkv_mman", line); }
void UnlockMman() { tsp_ReleaseLock(&gAplGuestMmanLock); }

// The replacement argument vector of the chrome quirk.
struct QuirkArgs {
  char* strings;
  char** pointers;
};
static_assert(sizeof(QuirkArgs) == 16);

// count is the number of pointers stored and used the string bytes taken, NULs included; each is
// also the next free position in its part of the area.
struct QuirkArgsBuilder {
  QuirkArgs* record;
  uint64_t count;
  uint64_t used;
};

// Null when there is no PT_LOAD. ImageSpan and both mapping functions use the result untested, so
// they rely on headers with at least one.
const lkv_Elf64Phdr* FirstLoad(const lkv_ElfHeaders* h) {
  for (uint32_t i = 0; i < h->ehdr.e_phnum; ++i)
    if (h->phdrs[i].p_type == LKV_PT_LOAD) return &h->phdrs[i];
  return nullptr;
}

// Last in table order, not by address. ImageSpan and the brk start take it for the top of the
// image, which holds because ELF lists PT_LOAD entries by ascending p_vaddr.
const lkv_Elf64Phdr* LastLoad(const lkv_ElfHeaders* h) {
  const lkv_Elf64Phdr* last = nullptr;
  for (uint32_t i = 0; i < h->ehdr.e_phnum; ++i)
    if (h->phdrs[i].p_type == LKV_PT_LOAD) last = &h->phdrs[i];
  return last;
}

// Bytes from the first PT_LOAD's page to the end of the last one.
uint64_t ImageSpan(const lkv_ElfHeaders* h) {
  // With the first segment at 0x400000 and the last at 0x403e10 with p_memsz 0x250, the end is
  // 0x404060 and the span 0x4060. The result is not rounded up to a page.
  const lkv_Elf64Phdr* last = LastLoad(h);
  return last->p_vaddr + last->p_memsz - RoundDown(FirstLoad(h)->p_vaddr);
}

// hint is free for size bytes inside the guest bounds; the caller holds kGuestMman.
bool HintFits(lkv_GuestMman& m, uint64_t hint, uint64_t size) {
  // The upper bound is tested by subtraction, after hint <= guest_high_ is known, so the
  // difference cannot wrap and hint + size below cannot overflow.
  if (!(m.guest_low_ <= hint && hint <= m.guest_high_ && m.guest_high_ - hint >= size)) return false;
  const lkv_Vma* r = m.findVma(hint);
  return r == nullptr || r->start >= hint + size;
}

uint64_t SearchFree(lkv_GuestMman& m, uint64_t size) {
  return m.legacy_layout_ ? m.findFreeAreaBottomUp(size) : m.findFreeAreaTopDown(size);
}

// Where the executable goes; all ones when it cannot be placed.
uint64_t PlaceExecutable(const lkv_ElfHeaders* h, bool aslr) {
  lkv_GuestMman& m = gLkvGuestMman;
  uint64_t size = ImageSpan(h);
  const uint64_t v = FirstLoad(h)->p_vaddr;
  LockMman(752);
  uint64_t load = kLkvAllOnes;
  const uint64_t low = m.guest_low_, high = m.guest_high_;
  // A fixed-address program is only checked against the guest bounds; there is no other place to
  // try. Rounding up does not move it: for v = 0x400100 the result is 0x401000, and MapExecutable
  // rounds the difference 0xf00 down to a bias of 0.
  if (h->ehdr.e_type == LKV_ET_EXEC) {
    if (low <= v && v <= high && high - v >= size) load = RoundUp(v);
  } else {
    size = RoundUp(size);
    if (size <= high - Max(low, m.mmap_min_addr_)) {
      // The random part is 18 bits in steps of 2 MiB, so the offset stays below 512 GiB and leaves
      // the low 21 bits of the base alone.
      const uint64_t offset = aslr ? (uint64_t(qlibc_random()) & 0x3ffff) << 21 : 0;
      // The mask clears the trailing fff of kPieBase: without ASLR the hint is 0x555555550000,
      // unless mmap_min_addr_ is higher.
      const uint64_t hint = Max((kPieBase + offset) & ~uint64_t(0xfff), m.mmap_min_addr_);
      load = HintFits(m, hint, size) ? hint : SearchFree(m, size);
    }
  }
  UnlockMman();
  return load;
}

uint64_t PlaceInterpreter(const lkv_ElfHeaders* h) {
  lkv_GuestMman& m = gLkvGuestMman;
  const uint64_t size = RoundUp(ImageSpan(h));
  const uint64_t v = FirstLoad(h)->p_vaddr;
  LockMman(752);
  uint64_t load = kLkvAllOnes;
  if (size <= m.guest_high_ - Max(m.guest_low_, m.mmap_min_addr_)) {
    const uint64_t hint = Max(RoundUp(v), m.mmap_min_addr_);
    // An interpreter linked at 0 has no preferred address and goes straight to the search; one
    // with a nonzero address is tried there first. Nothing is reserved here: the lock is released
    // before the caller maps the image.
    load = v != 0 && HintFits(m, hint, size) ? hint : SearchFree(m, size);
  }
  UnlockMman();
  return load;
}

// Appends one argument: the text goes to the string part, its address to the pointer part. The
// caller adds the terminating null pointer after the last one.
void lkv_ReplaceGuestArgs(QuirkArgsBuilder& b, const char* text) {
  const uint64_t len = qlibc_strlen(text);
  // The NUL lands at strings[used + len], so keeping that index below 0x1c000 keeps the text out
  // of the pointers.
  if (b.count + 2 >= kQuirkPointersAt || b.used + len >= kQuirkPointersAt)
    zor_Error("lkv_appspecificquirks", __LINE__, "Not enough space for replaced command line arguments.\n");
  b.record->pointers[b.count] = b.record->strings + b.used;
  qlibc_memcpy(b.record->strings + b.used, text, len + 1);
  b.count += 1;
  b.used += len + 1;
}

// The per-application quirks, by the base name of the host path. Returns the chrome
// replacement vector's record when one was built.
QuirkArgs* ApplyQuirks(const char* host_path, lkv_LoadContext& ctx) {
  const char* slash = LastSlash(host_path);
  // A name without a directory part gets no quirk, and neither does a file directly under the
  // root: "/opt/chrome" can match, "chrome" and "/chrome" cannot.
  if (slash == nullptr || slash == host_path) return nullptr;
  const char* base = slash + 1;
  if (uint64_t(base - host_path) > kMaxQuirkPart || qlibc_strlen(base) > kMaxQuirkPart) return nullptr;
  if (qlibc_strcmp(base, "java") == 0 || qlibc_strcmp(base, "javac") == 0) {
    gOptionEnums[OPTION_ID_smo_mode].value = OPTION_SMO_MODE_ALL;
    return nullptr;
  }
  if (qlibc_strcmp(base, "chrome") != 0) return nullptr;
  // ctx.argv will point into this area, so both allocations must live until lkv_FillMainStack has
  // run; CleanUp then releases them.
  auto* record = static_cast<QuirkArgs*>(gAplLoaderPools[2].allocElement());
  auto* area = static_cast<char*>(mman_GetLowLevelManager()->allocMemoryArea());
  if (area == nullptr) mman_LowLevelManager::allocMemoryAreaFailed();
  record->strings = area;
  record->pointers = reinterpret_cast<char**>(area + kQuirkPointersAt);
  QuirkArgsBuilder b{record, 0, 0};
  for (int32_t i = 0; i < ctx.argc; ++i) lkv_ReplaceGuestArgs(b, ctx.argv[i]);
  // Added behind the given arguments, so chrome with two arguments ends up with argc 4.
  lkv_ReplaceGuestArgs(b, "--disable-namespace-sandbox");
  record->pointers[b.count] = nullptr;
  ctx.argv = record->pointers;
  ctx.argc = int32_t(b.count);
  return record;
}

// Serves both returning paths of lkv_LoadApp and accepts a context without images or quirk.
// Closing the descriptors leaves the segments mapped, since a file mapping does not need its
// descriptor.
void CleanUp(lkv_LoadContext& ctx, QuirkArgs* quirk) {
  if (lkv_LoadedImages* im = ctx.images) {
    if (im->exe_fd >= 0) qlibc_syscall1(QLIBC_SYS_close, im->exe_fd);
    if (im->interp_fd >= 0) qlibc_syscall1(QLIBC_SYS_close, im->interp_fd);
    lkv_FreeElfHeaders(im->exe);
    lkv_FreeElfHeaders(im->interp);
    gAplLoaderPools[1].freeElement(im);
    ctx.images = nullptr;
  }
  if (quirk != nullptr) {
    // strings is the base of the whole area, so this frees the pointers too. It is read from the
    // record and must therefore go before the record does.
    mman_GetLowLevelManager()->freeMemoryArea(quirk->strings);
    gAplLoaderPools[2].freeElement(quirk);
  }
}

// Takes a negative errno from the script check or from opening the program. name is null when the
// file name option is used with an empty command line.
[[noreturn]] void ExecveFails(int32_t r, const char* name) {
  zor_Error(kSrc, __LINE__, "lkv_LoadApp: execve() is guaranteed to fail with %d (%s) for %s.\n", r,
            qlibc_strerror(r), name != nullptr ? name : "(null)");
}

void MapExecutable(lkv_LoadedImages& im, bool aslr) {
  const lkv_ElfHeaders* h = im.exe;
  const lkv_Elf64Phdr* first = FirstLoad(h);
  const uint64_t load = PlaceExecutable(h, aslr);
  if (load == kLkvAllOnes) {
    im.exe_base = uint64_t(-12);
    zor_Error(kSrc, __LINE__, "lkv_Loader: Failed to map the program image.");
  }
  const uint64_t bias = RoundDown(load - first->p_vaddr);
  im.exe_bias = bias;
  // Where file offset 0 lies in guest memory: a first segment at 0x400000 with p_offset 0 and bias
  // 0 gives 0x400000.
  im.exe_base = bias + first->p_vaddr - first->p_offset;
  for (uint32_t i = 0; i < h->ehdr.e_phnum; ++i) {
    const lkv_Elf64Phdr& p = h->phdrs[i];
    if (p.p_type != LKV_PT_LOAD) continue;
    gLkvElfSegmentLoader(im.exe_fd, p.p_vaddr + bias, p);
    // BSS is handled for each segment: p_vaddr 0x403e10, p_filesz 0x230 and p_memsz 0x250 with
    // bias 0 give the range 0x404040 to 0x404060.
    if (p.p_filesz < p.p_memsz) lkv_MapBss(p.p_vaddr + bias + p.p_filesz, p.p_vaddr + bias + p.p_memsz);
  }
  const lkv_Elf64Phdr* last = LastLoad(h);
  // The heap starts empty on the first page boundary after the image: an end at 0x404060 puts all
  // three brk fields at 0x405000.
  const uint64_t brk = RoundUp(last->p_vaddr + bias + last->p_memsz);
  lkv_GuestMman& m = gLkvGuestMman;
  m.brk_start_ = m.brk_ = m.brk_reserved_end_ = brk;
  // Holds only if the first PT_LOAD covers the program header table, because the guest reads the
  // table through this address.
  im.phdr_addr = im.exe_base + h->ehdr.e_phoff;
  im.exe_entry = h->ehdr.e_entry + bias;
}

// Differs from MapExecutable in that it leaves brk alone and sets start_entry, so a dynamically
// linked program begins in its interpreter and finds its own entry through the auxiliary vector.
void MapInterpreter(lkv_LoadedImages& im) {
  const lkv_ElfHeaders* h = im.interp;
  const uint64_t load = PlaceInterpreter(h);
  if (load == kLkvAllOnes) {
    im.interp_bias = uint64_t(-12);
    zor_Error(kSrc, __LINE__, "lkv_Loader: Failed to map the elf interpreter.");
  }
  const uint64_t bias = RoundDown(load - FirstLoad(h)->p_vaddr);
  uint64_t file_end = 0, mem_end = 0;
  for (uint32_t i = 0; i < h->ehdr.e_phnum; ++i) {
    const lkv_Elf64Phdr& p = h->phdrs[i];
    if (p.p_type != LKV_PT_LOAD) continue;
    gLkvElfSegmentLoader(im.interp_fd, p.p_vaddr + bias, p);
    file_end = Max(file_end, p.p_vaddr + bias + p.p_filesz);
    mem_end = Max(mem_end, p.p_vaddr + bias + p.p_memsz);
  }
  // Done once after the loop, from the highest file end to the highest memory end, so just the
  // tail of the image counts as BSS.
  if (file_end < mem_end) lkv_MapBss(file_end, mem_end);
  im.start_entry = h->ehdr.e_entry + bias;
  im.interp_bias = bias;
}

}  // namespace

lkv_ElfSegmentLoader gLkvElfSegmentLoader = lkv_MapElfSegment;

void lkv_MapElfSegment(int32_t fd, uint64_t address, const lkv_Elf64Phdr& phdr) {
  // Widens the segment to whole pages: address 0x403e10, p_filesz 0x230 and p_offset 0x2e10 give
  // in_page 0xe10, length 0x2000 and file_start 0x2000, mapped at 0x403000.
  const uint64_t in_page = address & (kLkvPageSize - 1);
  const uint64_t length = (in_page + phdr.p_filesz + kLkvPageSize - 1) & ~(kLkvPageSize - 1);
  // Reached by a page-aligned segment without file bytes; its memory comes entirely from
  // lkv_MapBss.
  if (length == 0) return;
  int32_t prot = 0;
  if (phdr.p_flags & LKV_PF_R) prot |= LKV_PROT_READ;
  if (phdr.p_flags & LKV_PF_W) prot |= LKV_PROT_WRITE;
  if (phdr.p_flags & LKV_PF_X) prot |= LKV_PROT_EXEC;
  const uint64_t file_start = phdr.p_offset - in_page;
  // A p_offset smaller than in_page wraps, but by less than a page, so its low bits are nonzero
  // and this test rejects it as well.
  if ((file_start & (kLkvPageSize - 1)) != 0 ||
      gLkvGuestMman.mmap(address - in_page, length, prot, 0x2 | LKV_MAP_FIXED, fd,
                     file_start / kLkvPageSize) < 0)
    zor_Error("lkv_loader", __LINE__, "lkv_Loader: Failed to map an ELF segment.\n");
}

void lkv_MapBss(uint64_t file_end, uint64_t memory_end) {
  if ((file_end & (kLkvPageSize - 1)) != 0) {
    LockMman(336);
    const lkv_Vma* r = gLkvGuestMman.findVma(file_end);
    // The tail of a page the guest may not write keeps its file contents, as storing zeros there
    // would fault.
    const bool writable = r != nullptr && r->start <= file_end && (r->prot & LKV_PROT_WRITE) != 0;
    UnlockMman();
    if (writable) {
      static const uint8_t kZeros[kLkvPageSize] = {};
      // The mman lock is dropped after the lookup and taken again here, so that gAplTCRemoveLock
      // comes first. Keep this order, and the reverse on release.
      tsp_AcquireLock(&gAplTCRemoveLock, kSrc, 1499);
      LockMman(1500);
      lkv_CopyToGuestLocked(file_end, kZeros, uint32_t(RoundUp(file_end) - file_end));
      UnlockMman();
      tsp_ReleaseLock(&gAplTCRemoveLock);
    }
    file_end = RoundUp(file_end);
  }
  // When the BSS ends inside the page just handled, file_end is now at or past memory_end and
  // nothing is mapped: 0x404040 became 0x405000 against an end of 0x404060.
  if (file_end < memory_end &&
      gLkvGuestMman.mmap(file_end, memory_end - file_end, LKV_PROT_READ | LKV_PROT_WRITE,
                     0x2 | LKV_MAP_FIXED | LKV_MAP_ANONYMOUS, -1, 0) < 0)
    zor_Error(kSrc, __LINE__, "lkv_Loader: Failed to map BSS pages.\n");
}

// The path buffer and the context are static, so calls must not overlap; the context is reset on
// entry. Failures end in zor_Error, apart from the foreign-binary return.
int32_t lkv_LoadApp(uint64_t* entry_out, uint64_t* stack_out) {
  static char host_path[kLkvPathMax];
  static lkv_LoadContext ctx;
  ctx = lkv_LoadContext{};
  ctx.program_fd = -1;
  ctx.argc = gLkvGuestArgc;
  ctx.argv = gLkvGuestArgv;
  char* argv0 = ctx.argc > 0 && ctx.argv != nullptr ? ctx.argv[0] : nullptr;

  // 1. The executable's name.
  const bool named = option_IsStringValueSet(OPTION_ID_exe_file_name);
  const char* guest_name = named ? option_GetStringValue(OPTION_ID_exe_file_name) : argv0;
  // A program descriptor alone is not enough to start: a name is required even when program_fd is
  // set.
  if (!named && argv0 == nullptr) zor_Error(kSrc, __LINE__, "lkv_LoadApp: no application to start.\n");
  if (named || option_IsStringValueSet(OPTION_ID_path_prefix)) {
    const int r = gLkvSubstitutedFSPaths.getPathPrefix(guest_name, host_path, sizeof host_path, true);
    if (r < 0)
      zor_Error(kSrc, __LINE__,
                "lkv_LoadApp: failed to map the guest executable file name to the host name. (%s)\n",
                qlibc_strerror(r));
    ctx.host_path = host_path;
  } else {
    ctx.host_path = argv0;
  }
  ctx.guest_path = guest_name;

  // 2. Quirks; 3. the rest of the context.
  QuirkArgs* quirk = ApplyQuirks(ctx.host_path, ctx);
  ctx.check_script = 1;
  ctx.interp_index = kLkvInterpArgSlots - 1;
  if (option_IsIntValueSet(OPTION_ID_program_fd)) {
    ctx.program_fd = option_GetIntValue(OPTION_ID_program_fd);
    ctx.check_script = 0;
    // The program's descriptor is the runtime's, not one the guest holds.
    lkv_OpenFdAccount* account = lkv_OpenFdCount();
    // If the count drops below zero, accounting is switched off instead of going on with a
    // negative count.
    if (__atomic_sub_fetch(&account->count_, 1, __ATOMIC_SEQ_CST) < 0)
      __atomic_store_n(&account->enabled_, 0, __ATOMIC_SEQ_CST);
  }
  int32_t argc = 0;
  while (argc < ctx.argc && ctx.argv[argc] != nullptr) ++argc;
  // Cuts argc at the first null pointer. It runs after the quirks because they may have replaced
  // the vector.
  ctx.argc = argc;

  // 4. Scripts.
  if (ctx.check_script) {
    uint8_t is_script = 0;
    int32_t opened = -1;
    const int32_t r = lkv_CheckScript(ctx.host_path, ctx.interp_args, &ctx.interp_index,
                                      ctx.line_buffer, &is_script, kLkvScriptDepth, &opened);
    if (r < 0) ExecveFails(r, argv0);
    // The program the check has just read is the one to load: no second open.
    if (opened >= 0) ctx.program_fd = opened;
    // The interpreter has to be given the script's path, and argv[0] may be a different name when
    // the file name option is set. The store goes through ctx.argv, so without a quirk vector it
    // changes the guest command line itself.
    if (is_script) {
      if (ctx.argc > 0) {
        ctx.argv[0] = const_cast<char*>(ctx.guest_path);
      } else {
        // -f with an empty command line: the script's path is the only argument.
        static char* only[2];
        // Being static, the array starts zeroed, and only[1] is the terminating null.
        only[0] = const_cast<char*>(ctx.guest_path);
        ctx.argv = only;
        ctx.argc = 1;
      }
    }
  }

  // 5. Open and verify.
  int32_t is_foreign = 0;
  const int32_t r = lkv_OpenProgram(ctx, &is_foreign);
  if (r < 0) ExecveFails(r, argv0);
  if (is_foreign) {
    if (option_IsStringValueSet(OPTION_ID_foreign_zor_binary)) {
      // Nothing has been mapped for the guest yet, so the caller gets control back with just
      // descriptors and records to release.
      CleanUp(ctx, quirk);
      return kEnoexec;
    }
    zor_Error(kSrc, __LINE__,
              "lkv_LoadApp: Can't execute foreign arch binary. Set '--foreign-zor-binary' option.\n");
  }
  lkv_LoadedImages& im = *ctx.images;

  // 6. The path the executable was opened by.
  char link[32];
  qlibc_snprintf(link, sizeof link, "/proc/self/fd/%d", im.exe_fd);
  const long n = qlibc_syscall4(QLIBC_SYS_readlinkat, QLIBC_AT_FDCWD, long(link),
                                long(gLkvExeFullPath), sizeof gLkvExeFullPath);
  // readlinkat cuts a long path silently, so a completely filled buffer counts as failure. That
  // also leaves room for the NUL, which the call does not write.
  if (n < 0 || n == long(sizeof gLkvExeFullPath))
    zor_Error(kSrc, __LINE__, "lkv_LoadApp: failed to determine the full path to the guest executable file.\n");
  gLkvExeFullPath[n] = 0;
  // The address is published, not the text; the buffer is global and stays valid after the load.
  zoripc_OwnBlock()->exe_path_ = reinterpret_cast<uint64_t>(gLkvExeFullPath);

  // 7, 8.
  const bool aslr = gLkvGuestMman.isAslrEnabled() != 0;
  // Has to precede the image and stack mappings, so that the flag is already set when they are
  // made.
  if (lkv_WantsExecutableStack(im))
    __atomic_fetch_or(&gLkvGuestPersonality, kLkvReadImpliesExec, __ATOMIC_RELAXED);

  // 9-12. The images.
  // The executable's descriptor link was read above.
  lkv_GuestMman::holdFileInfo(im.exe_fd, gLkvExeFullPath);
  MapExecutable(im, aslr);
  lkv_GuestMman::dropHeldFileInfo();
  if (im.interp != nullptr) {
    lkv_GuestMman::holdFileInfo(im.interp_fd, nullptr);
    MapInterpreter(im);
    lkv_GuestMman::dropHeldFileInfo();
  } else {
    // Without an interpreter the guest starts at the program's own entry, and AT_BASE is 0.
    im.start_entry = im.exe_entry;
    im.interp_bias = 0;
  }

  // 13. Stack, vDSO, arguments.
  const uint64_t top = lkv_MapMainStack(im, aslr);
  // Mapped before the stack is filled, because the auxiliary vector has an entry for the vDSO's
  // address.
  lkv_VDSO::map();
  *stack_out = lkv_FillMainStack({&im, &ctx, aslr}, top);
  *entry_out = im.start_entry;

  // 15. The process name the host shows.
  if (option_GetBoolValue(OPTION_ID_disguise_as_guest)) {
    // Uses the base name of the host path; without a slash the name stays as it is. The kernel
    // keeps at most 15 characters.
    if (const char* slash = LastSlash(ctx.host_path))
      qlibc_SyscallResult(qlibc_syscall2(kSysPrctl, kPrSetName, long(slash + 1)));
  }
  // Must stay after lkv_FillMainStack and the process name, which still read the images and the
  // context.
  CleanUp(ctx, quirk);
  return 0;
}
