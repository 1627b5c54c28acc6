// Whether the guest program can run at all, decided before anything is mapped: #! lines
// followed, set-ID programs refused, the executable and its PT_INTERP interpreter opened and
// their headers validated strictly enough that placement and mapping can trust every
// offset and size. Failures are -errno, which the loader reports as execve's answer.
#include "apl/apl_statics.h"
#include "lkv/lkv_loader.h"
#include "lkv/lkv_open.h"
#include "lkv/lkv_vfs_vpaths.h"
#include "lkvbase/lkv_mman.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_string.h"
#include "qlibc/qlibc_sys.h"
#include "qlog/qlog.h"

namespace {

constexpr long kSysPread64 = 67;
constexpr long kSysGetuid = 174;
constexpr long kSysGetgid = 176;
constexpr int kEnoexec = -8;
constexpr int kEio = -5;
constexpr int kEacces = -13;
constexpr int kEinval = -22;
constexpr int kEperm = -1;
constexpr uint32_t kModeTypeMask = 0xf000;
constexpr uint32_t kModeRegular = 0x8000;
constexpr uint32_t kModeSetUid = 0x800;
constexpr uint32_t kModeSetGid = 0x400;
constexpr uint64_t kMaxInterpText = 4096;

// pread64 repeated while the kernel reports EINTR: the raw result.
long Pread(int32_t fd, void* buf, uint64_t n, uint64_t offset) {
  long r;
  do {
    r = qlibc_syscall4(kSysPread64, fd, long(buf), long(n), long(offset));
  } while (r == -QLIBC_EINTR);
  return r;
}

long Fstat(int32_t fd, qlibc_KernelStat* st) {
  return qlibc_syscall4(QLIBC_SYS_newfstatat, fd, long(""), long(st), QLIBC_AT_EMPTY_PATH);
}

void Close(int32_t fd) { qlibc_syscall1(QLIBC_SYS_close, fd); }

// Below the top level a path is the guest's: it opens through the guest VFS.
int32_t OpenGuestPath(const char* guest_path) {
  return lkv_OpenAt(QLIBC_AT_FDCWD, guest_path, QLIBC_O_RDONLY, 0);
}

mman_Pool* HeadersPool() { return &gAplLoaderPools[0]; }
mman_Pool* ImagesPool() { return &gAplLoaderPools[1]; }

bool IsWhite(char c) { return c == ' ' || c == '\t'; }

// [offset, offset + n) lies inside a file of size bytes.
bool InsideFile(uint64_t offset, uint64_t n, uint64_t size) {
  return offset <= size && n <= size - offset;
}

int32_t CheckElfHeader(const lkv_Elf64Ehdr& h, uint64_t size) {
  static constexpr uint8_t kMagic[4] = {0x7f, 'E', 'L', 'F'};
  if (qlibc_memcmp(h.e_ident, kMagic, 4) != 0) return kEnoexec;
  if (h.e_ident[4] != 2 || h.e_ident[5] != 1 || h.e_ident[6] != 1) return kEnoexec;
  if (h.e_ident[7] != 0 && h.e_ident[7] != 3) return kEnoexec;
  if (h.e_type != LKV_ET_EXEC && h.e_type != LKV_ET_DYN) return kEnoexec;
  if (h.e_machine != LKV_EM_X86_64 || h.e_version != 1) return kEnoexec;
  if (h.e_ehsize != sizeof(lkv_Elf64Ehdr) || h.e_phentsize != sizeof(lkv_Elf64Phdr)) return kEnoexec;
  if (h.e_shnum != 0 && h.e_shentsize != 64) return kEnoexec;
  if (h.e_phnum < 1 || h.e_phnum > kLkvMaxPhdrs) return kEnoexec;
  if (!(size > h.e_phoff) || (size - h.e_phoff) / h.e_phentsize < h.e_phnum) return kEnoexec;
  if (!(size > h.e_shoff)) return kEnoexec;
  if (h.e_shentsize != 0 && (size - h.e_shoff) / h.e_shentsize < h.e_shnum) return kEnoexec;
  return 0;
}

// interp_fd (may be null): where the first interpreter's descriptor stays open; the
// caller closes it when the check fails.
int32_t CheckProgramHeaders(int32_t fd, const lkv_ElfHeaders& rec, uint64_t size, int32_t* interp_fd) {
  const lkv_GuestMman& m = gLkvGuestMman;
  const uint64_t low = m.guest_low_, high = m.guest_high_;
  int loads = 0, interps = 0;
  bool position_independent = false;
  for (uint32_t i = 0; i < rec.ehdr.e_phnum; ++i) {
    const lkv_Elf64Phdr& p = rec.phdrs[i];
    const bool load = p.p_type == LKV_PT_LOAD;
    if ((load || p.p_type == LKV_PT_INTERP || p.p_type == LKV_PT_PHDR) && p.p_filesz > p.p_memsz)
      return kEnoexec;
    if (!InsideFile(p.p_offset, p.p_filesz, size) && !(load && (p.p_flags == 0 || p.p_filesz == 0)))
      return kEnoexec;
    if (p.p_type == LKV_PT_INTERP) {
      ++interps;
      if (p.p_filesz > kMaxInterpText || p.p_filesz != p.p_memsz) return kEnoexec;
      uint64_t n = p.p_filesz;
      const int32_t ifd = lkv_OpenInterpreter(fd, p.p_offset, &n);
      if (ifd < 0) return ifd;
      if (interp_fd != nullptr && *interp_fd < 0) *interp_fd = ifd;
      else Close(ifd);
    } else if (load) {
      if (((p.p_offset ^ p.p_vaddr) & (kLkvPageSize - 1)) != 0) return kEnoexec;
      if (loads++ == 0) position_independent = p.p_vaddr == 0;
      if (!position_independent) {
        if (!(low <= p.p_vaddr && p.p_vaddr <= high && p.p_memsz <= high - p.p_vaddr)) return kEnoexec;
      } else if (p.p_memsz > high || p.p_vaddr > high - p.p_memsz) {
        // No placement can hold it, and its end would wrap the address arithmetic.
        return kEnoexec;
      }
    }
  }
  if (loads == 0 || interps > 1) return kEinval;
  uint64_t end = 0;
  for (uint32_t i = 0; i < rec.ehdr.e_phnum; ++i) {
    const lkv_Elf64Phdr& p = rec.phdrs[i];
    if (p.p_type != LKV_PT_LOAD) continue;
    const uint64_t start = p.p_vaddr & ~(kLkvPageSize - 1);
    const uint64_t length = (p.p_memsz + (p.p_vaddr & 0xfff) + 4095) & ~(kLkvPageSize - 1);
    if (start < end) {
      qlog_Print(
          "lkv_VerifyPhdrs: aligned PT_LOAD headers overlay with each other.\n"
          "This may be caused by ELF p_align value being less that page size.\n");
      return kEinval;
    }
    end = start + length;
  }
  return 0;
}

}  // namespace

bool lkv_MayExecute(const qlibc_KernelStat& st) {
  if ((st.st_mode & kModeTypeMask) != kModeRegular) return false;
  const uint32_t uid = uint32_t(qlibc_syscall0(kSysGetuid));
  const uint32_t gid = uint32_t(qlibc_syscall0(kSysGetgid));
  if (st.st_mode & 01) return true;
  if (st.st_uid == uid && (st.st_mode & 0100)) return true;
  if ((st.st_mode & 010) && st.st_gid == gid) return true;
  return uid == 0 && (st.st_mode & 0110) != 0;
}

void lkv_FreeElfHeaders(lkv_ElfHeaders* h) {
  if (h != nullptr) HeadersPool()->freeElement(h);
}

namespace {

// The loader stops on a set-ID program of another owner; a guest execve refuses it with
// EPERM and the calling runtime goes on.
// keep (top level only, may be null): where a program that is no script leaves its open
// descriptor, for the loader to read it through instead of opening it again.
int32_t CheckScript(const char* path, const char** list, int32_t* index, char* buffer,
                    uint8_t* is_script, uint32_t depth, bool setid_fatal, int32_t* keep) {
  if (path == nullptr || depth == 0) return kEnoexec;
  int32_t fd;
  if (depth == kLkvScriptDepth)
    fd = int32_t(qlibc_syscall4(QLIBC_SYS_openat, QLIBC_AT_FDCWD, long(path),
                                QLIBC_O_RDONLY | QLIBC_O_CLOEXEC, 0));
  else
    fd = OpenGuestPath(path);
  if (fd < 0) return fd;
  qlibc_KernelStat st;
  if (Fstat(fd, &st) != 0) {
    Close(fd);
    return kEio;
  }
  if (!lkv_MayExecute(st)) {
    Close(fd);
    return kEacces;
  }
  const long got = Pread(fd, buffer, kLkvScriptHeadBytes, 0);
  const bool script = got >= 5 && buffer[0] == '#' && buffer[1] == '!';
  if (keep == nullptr || depth != kLkvScriptDepth || got < 5 || script) Close(fd);
  else *keep = fd;
  if (got < 0) return kEnoexec;
  if (got < 5) return kEnoexec;
  if (script) {
    *is_script = 1;
    buffer[got] = 0;
    char* nl = nullptr;
    for (long i = 2; i < got; ++i) {
      if (buffer[i] == 0) return kEnoexec;
      if (buffer[i] == '\n') {
        nl = buffer + i;
        break;
      }
    }
    if (nl == nullptr) return kEnoexec;
    *nl = 0;
    // From the end down: each blank ends a word and starts the one after it.
    for (char* c = nl - 1; c >= buffer + 2; --c) {
      if (!IsWhite(*c)) continue;
      *c = 0;
      if (c[1] != 0) list[--*index] = c + 1;
    }
    if (buffer[2] != 0) list[--*index] = buffer + 2;
    return CheckScript(list[*index], list, index, buffer + kLkvScriptLineSlice, is_script,
                       depth - 1, setid_fatal, nullptr);
  }
  const uint32_t uid = uint32_t(qlibc_syscall0(kSysGetuid));
  const uint32_t gid = uint32_t(qlibc_syscall0(kSysGetgid));
  const bool foreign_owner = ((st.st_mode & kModeSetUid) && st.st_uid != uid) ||
                             ((st.st_mode & kModeSetGid) && st.st_gid != gid);
  if (foreign_owner && !setid_fatal) return kEperm;
  if (foreign_owner)
    zor_Error("lkv_loader", __LINE__,
              "CorVane itself does not support running SUID or SGID binaries,\n"
              "they must be started using the binfmt_misc wrapper.\n"
              "Please see the user manual for the details.\n");
  return 0;
}

}  // namespace

int32_t lkv_CheckScript(const char* path, const char** list, int32_t* index, char* buffer,
                        uint8_t* is_script, uint32_t depth, int32_t* program_fd) {
  if (program_fd != nullptr) *program_fd = -1;
  return CheckScript(path, list, index, buffer, is_script, depth, true, program_fd);
}

int32_t lkv_ProbeExecutable(const char* path, const char** list, int32_t* index, char* buffer,
                            uint8_t* is_script, uint32_t depth) {
  return CheckScript(path, list, index, buffer, is_script, depth, false, nullptr);
}

int32_t lkv_OpenInterpreter(int32_t fd, uint64_t p_offset, uint64_t* p_filesz) {
  const uint64_t n = *p_filesz;
  if (n < 2 || n > kMaxInterpText) return kEinval;
  char path[kMaxInterpText];
  if (Pread(fd, path, n, p_offset) != long(n)) return kEio;
  if (path[n - 1] != 0) return kEinval;
  const int32_t ifd = OpenGuestPath(path);
  if (ifd < 0) return ifd;
  qlibc_KernelStat st;
  const long r = Fstat(ifd, &st);
  if (r != 0) {
    Close(ifd);
    return int32_t(r);
  }
  if (!lkv_MayExecute(st)) {
    Close(ifd);
    return kEacces;
  }
  return ifd;
}

int32_t lkv_VerifyPhdrs(int32_t fd, lkv_ElfHeaders** out, int32_t* interp_fd) {
  if (interp_fd != nullptr) *interp_fd = -1;
  qlibc_KernelStat st;
  const long s = Fstat(fd, &st);
  if (s != 0) return int32_t(s);
  lkv_Elf64Ehdr h;
  const long got = Pread(fd, &h, sizeof h, 0);
  if (got < 0) return int32_t(got);
  if (got < long(sizeof h)) return kEnoexec;
  const uint64_t size = uint64_t(st.st_size);
  int32_t r = CheckElfHeader(h, size);
  if (r != 0) return r;
  auto* rec = static_cast<lkv_ElfHeaders*>(HeadersPool()->allocElement());
  rec->ehdr = h;
  const uint64_t bytes = uint64_t(h.e_phnum) * sizeof(lkv_Elf64Phdr);
  if (Pread(fd, rec->phdrs, bytes, h.e_phoff) != long(bytes)) {
    r = kEio;
  } else {
    r = CheckProgramHeaders(fd, *rec, size, interp_fd);
  }
  if (r != 0) {
    if (interp_fd != nullptr && *interp_fd >= 0) {
      Close(*interp_fd);
      *interp_fd = -1;
    }
    lkv_FreeElfHeaders(rec);
    return r;
  }
  *out = rec;
  return 0;
}

bool lkv_IsForeignArchElf(const char* path) {
  static constexpr uint8_t kPattern[20] = {0x7f, 0x45, 0x4c, 0x46, 1, 1, 1, 0, 0, 0,
                                           0,    0,    0,    0,    0, 0, 2, 0, 3, 0};
  static constexpr uint8_t kMask[20] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                        0xfc, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                        0xff, 0xff, 0xfc, 0xff, 0xff, 0xff};
  constexpr int kXOk = 1;
  if (qlibc_syscall4(QLIBC_SYS_faccessat, QLIBC_AT_FDCWD, long(path), kXOk, 0) != 0) return false;
  qlibc_FILE* f = qlibc_fopen(path, "r");
  if (f == nullptr) return false;
  uint8_t head[20];
  const size_t n = qlibc_fread(head, sizeof head, 1, f);
  qlibc_fclose(f);
  if (n != 1) return false;
  for (int i = 0; i < 20; ++i)
    if (((head[i] ^ kPattern[i]) & kMask[i]) != 0) return false;
  return true;
}

int32_t lkv_OpenProgram(lkv_LoadContext& ctx, int32_t* is_foreign) {
  char script_interp[kLkvPathMax];
  const char* path = ctx.host_path;
  if (ctx.interp_index != int32_t(kLkvInterpArgSlots - 1)) {
    const int r = gLkvSubstitutedFSPaths.getPathPrefix(ctx.interp_args[ctx.interp_index],
                                                       script_interp, sizeof script_interp, true);
    if (r < 0) return r;
    path = script_interp;
  }
  int32_t result;
  int32_t fd = ctx.program_fd;
  if (fd < 0) {
    fd = int32_t(qlibc_syscall4(QLIBC_SYS_openat, QLIBC_AT_FDCWD, long(path),
                                QLIBC_O_RDONLY | QLIBC_O_CLOEXEC, 0));
    if (fd < 0) {
      if (is_foreign != nullptr) *is_foreign = 0;
      return fd;
    }
  }
  lkv_ElfHeaders* exe = nullptr;
  lkv_ElfHeaders* interp = nullptr;
  int32_t ifd = -1;
  // The check has opened the interpreter already (a walk of its guest path, each link
  // read): that descriptor is the one loaded.
  result = lkv_VerifyPhdrs(fd, &exe, &ifd);
  if (result != 0) {
    Close(fd);
  } else if (ifd >= 0) {
    result = lkv_VerifyPhdrs(ifd, &interp);
    if (result != 0) {
      Close(ifd);
      Close(fd);
      lkv_FreeElfHeaders(exe);
    }
  }
  if (result == 0) {
    auto* images = static_cast<lkv_LoadedImages*>(ImagesPool()->allocElement());
    qlibc_memset(images, 0, sizeof *images);
    images->exe_fd = fd;
    images->interp_fd = interp != nullptr ? ifd : -1;
    images->exe = exe;
    images->interp = interp;
    ctx.images = images;
    if (is_foreign != nullptr) *is_foreign = 0;
    return 0;
  }
  if (result == kEnoexec && lkv_IsForeignArchElf(path)) {
    if (is_foreign != nullptr) *is_foreign = 1;
    return 0;
  }
  if (is_foreign != nullptr) *is_foreign = 0;
  return result;
}
