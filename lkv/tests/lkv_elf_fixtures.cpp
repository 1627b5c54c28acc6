// Writes the loader's ELF fixtures beside the case list named by the first argument: a small
// valid static executable, a position-independent one, an executable with an interpreter
// and the interpreter itself, and one malformed variant per check of the executable
// validation. The case list holds "name expected-result" for the validation cases (0, or the
// negative errno), so the expectations live beside the files that provoke them.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "lkv/lkv_elf.h"

enum { kCap = 0x8000 };
// Guest addresses the unit tests (under qemu-user) can map: clear of the test program.
#define EXEC_BASE 0x20000000ull
#define INTERP_TEXT "/lkvld/ld.so"

typedef struct {
  uint8_t b[kCap];
  size_t size;
  lkv_Elf64Ehdr* h;
} Img;

static const char* gDir;
static FILE* gCases;

static lkv_Elf64Phdr* Ph(Img* m, int i) { return (lkv_Elf64Phdr*)(m->b + m->h->e_phoff) + i; }

static void Header(Img* m, uint16_t type, uint16_t phnum, uint64_t entry) {
  memset(m, 0, sizeof *m);
  m->h = (lkv_Elf64Ehdr*)m->b;
  static const uint8_t ident[8] = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0};
  memcpy(m->h->e_ident, ident, 8);
  m->h->e_type = type;
  m->h->e_machine = LKV_EM_X86_64;
  m->h->e_version = 1;
  m->h->e_entry = entry;
  m->h->e_phoff = 64;
  m->h->e_ehsize = 64;
  m->h->e_phentsize = 56;
  m->h->e_phnum = phnum;
}

static void Load(Img* m, int i, uint32_t flags, uint64_t off, uint64_t vaddr, uint64_t filesz,
                 uint64_t memsz) {
  lkv_Elf64Phdr* p = Ph(m, i);
  p->p_type = LKV_PT_LOAD;
  p->p_flags = flags;
  p->p_offset = off;
  p->p_vaddr = p->p_paddr = vaddr;
  p->p_filesz = filesz;
  p->p_memsz = memsz;
  p->p_align = 0x1000;
}

static void Other(Img* m, int i, uint32_t type, uint32_t flags, uint64_t off, uint64_t size) {
  lkv_Elf64Phdr* p = Ph(m, i);
  p->p_type = type;
  p->p_flags = flags;
  p->p_offset = off;
  p->p_filesz = p->p_memsz = size;
  p->p_align = 8;
}

// exit(42) at the entry, so that a real run is recognisable.
static void Code(Img* m, size_t at) {
  static const uint8_t code[] = {0xb8, 60, 0, 0, 0, 0xbf, 42, 0, 0, 0, 0x0f, 0x05};
  memcpy(m->b + at, code, sizeof code);
}

static void Save(const Img* m, const char* name, int mode) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", gDir, name);
  FILE* f = fopen(path, "wb");
  if (f == NULL || fwrite(m->b, 1, m->size, f) != m->size || fclose(f) != 0) {
    perror(path);
    exit(1);
  }
  chmod(path, mode);
}

static void Case(const Img* m, const char* name, int expected) {
  Save(m, name, 0755);
  fprintf(gCases, "%s %d\n", name, expected);
}

// The valid static executable: text page at EXEC_BASE, a data segment that starts inside
// its page and whose file page holds non-zero bytes past p_filesz (the BSS tail the loader
// must clear), and a non-executable stack.
static void Exec(Img* m) {
  Header(m, LKV_ET_EXEC, 3, EXEC_BASE + 0x1000);
  Load(m, 0, LKV_PF_R | LKV_PF_X, 0, EXEC_BASE, 0x1010, 0x1010);
  Load(m, 1, LKV_PF_R | LKV_PF_W, 0x2010, EXEC_BASE + 0x3010, 0x30, 0x3000);
  Other(m, 2, LKV_PT_GNU_STACK, LKV_PF_R | LKV_PF_W, 0, 0);
  Code(m, 0x1000);
  memset(m->b + 0x2010, 0x11, 0x30);
  memset(m->b + 0x2040, 0xaa, 0x3000 - 0x2040);
  m->size = 0x3000;
}

// The same laid out from address 0 (static PIE, or the interpreter).
static void Pie(Img* m, int with_interp) {
  Header(m, LKV_ET_DYN, with_interp ? 4 : 3, 0x1000);
  Load(m, 0, LKV_PF_R | LKV_PF_X, 0, 0, 0x1010, 0x1010);
  Load(m, 1, LKV_PF_R | LKV_PF_W, 0x2010, 0x3010, 0x30, 0x3000);
  Other(m, 2, LKV_PT_GNU_STACK, LKV_PF_R | LKV_PF_W, 0, 0);
  Code(m, 0x1000);
  memset(m->b + 0x2040, 0xaa, 0x3000 - 0x2040);
  m->size = 0x3000;
  if (with_interp) {
    // PT_INTERP first, as linkers place it.
    memmove(Ph(m, 1), Ph(m, 0), 3 * sizeof(lkv_Elf64Phdr));
    Other(m, 0, LKV_PT_INTERP, LKV_PF_R, 0x800, sizeof INTERP_TEXT);
    memcpy(m->b + 0x800, INTERP_TEXT, sizeof INTERP_TEXT);
  }
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  static char dir[4096];
  snprintf(dir, sizeof dir, "%s", argv[1]);
  char* slash = strrchr(dir, '/');
  if (slash == NULL) return 2;
  *slash = 0;
  gDir = dir;
  mkdir(gDir, 0755);
  gCases = fopen(argv[1], "w");
  if (gCases == NULL) return 1;
  Img m;

  Exec(&m);
  Case(&m, "exec_ok", 0);
  Pie(&m, 0);
  Case(&m, "pie_ok", 0);
  Pie(&m, 1);
  Case(&m, "pie_interp_ok", 0);
  // The interpreter the tests install at INTERP_TEXT in the guest image; it has an
  // executable-stack header, so a program using it gets an executable stack.
  Pie(&m, 0);
  Ph(&m, 2)->p_flags |= LKV_PF_X;
  Save(&m, "interp", 0755);
  // An executable without PT_GNU_STACK.
  Exec(&m);
  m.h->e_phnum = 2;
  Case(&m, "exec_nostack_hdr", 0);

  // ---- the ELF header ----
  Exec(&m); m.b[1] = 'X';
  Case(&m, "bad_magic", -ENOEXEC);
  Exec(&m); m.b[4] = 1;
  Case(&m, "class32_x86_64", -ENOEXEC);
  Exec(&m); m.b[5] = 2;
  Case(&m, "big_endian", -ENOEXEC);
  Exec(&m); m.b[6] = 0;
  Case(&m, "ident_version0", -ENOEXEC);
  Exec(&m); m.b[7] = 3;
  Case(&m, "osabi_linux", 0);
  Exec(&m); m.b[7] = 9;
  Case(&m, "osabi_freebsd", -ENOEXEC);
  Exec(&m); m.h->e_type = 1;
  Case(&m, "type_rel", -ENOEXEC);
  Exec(&m); m.h->e_machine = 183;
  Case(&m, "machine_aarch64", -ENOEXEC);
  Exec(&m); m.h->e_version = 2;
  Case(&m, "version2", -ENOEXEC);
  Exec(&m); m.h->e_ehsize = 52;
  Case(&m, "ehsize52", -ENOEXEC);
  Exec(&m); m.h->e_phentsize = 32;
  Case(&m, "phentsize32", -ENOEXEC);
  Exec(&m); m.h->e_shnum = 1; m.h->e_shentsize = 40; m.h->e_shoff = 0x100;
  Case(&m, "shentsize40", -ENOEXEC);
  Exec(&m); m.h->e_phnum = 0;
  Case(&m, "phnum0", -ENOEXEC);
  Exec(&m); m.h->e_phnum = 49;
  Case(&m, "phnum49", -ENOEXEC);
  Exec(&m); m.h->e_phoff = 0x3000;
  Case(&m, "phoff_at_eof", -ENOEXEC);
  Exec(&m); m.size = 64 + 2 * 56 + 55;
  Case(&m, "phdrs_truncated", -ENOEXEC);
  Exec(&m); m.h->e_shoff = 0x3000;
  Case(&m, "shoff_at_eof", -ENOEXEC);
  Exec(&m); m.h->e_shoff = 0x2fc0; m.h->e_shnum = 2; m.h->e_shentsize = 64;
  Case(&m, "shdrs_truncated", -ENOEXEC);
  Exec(&m); m.size = 63;
  Case(&m, "short63", -ENOEXEC);
  Exec(&m); m.size = 4;
  Case(&m, "tiny4", -ENOEXEC);

  // ---- program headers ----
  Exec(&m); Ph(&m, 1)->p_filesz = 0x3001;
  Case(&m, "load_filesz_gt_memsz", -ENOEXEC);
  Exec(&m); Ph(&m, 1)->p_filesz = 0x1000;
  Case(&m, "load_past_eof", -ENOEXEC);
  Exec(&m); Ph(&m, 1)->p_filesz = 0x1000; Ph(&m, 1)->p_memsz = 0x3000; Ph(&m, 1)->p_flags = 0;
  Case(&m, "load_past_eof_noflags", 0);
  Exec(&m); Ph(&m, 1)->p_offset = 0x100000; Ph(&m, 1)->p_vaddr = EXEC_BASE + 0x3000;
  Ph(&m, 1)->p_filesz = 0;
  Case(&m, "load_past_eof_nofile", 0);
  Exec(&m); Ph(&m, 1)->p_offset = ~0ull - 8; Ph(&m, 1)->p_vaddr = EXEC_BASE + 0x3ff7;
  Case(&m, "load_offset_wraps", -ENOEXEC);
  Exec(&m); Ph(&m, 1)->p_offset = 0x2018;
  Case(&m, "load_misaligned", -ENOEXEC);
  Exec(&m); Ph(&m, 1)->p_vaddr = 0x7ffffffff000ull; Ph(&m, 1)->p_offset = 0x2000;
  Case(&m, "load_above_guest", -ENOEXEC);
  Exec(&m); Ph(&m, 1)->p_memsz = 0x7fffffffffffull;
  Case(&m, "load_end_above_guest", -ENOEXEC);
  Exec(&m); Ph(&m, 0)->p_type = LKV_PT_NOTE; Ph(&m, 1)->p_type = LKV_PT_NOTE;
  Case(&m, "no_load", -EINVAL);
  Exec(&m); Ph(&m, 1)->p_vaddr = EXEC_BASE + 0x1010; Ph(&m, 1)->p_offset = 0x2010;
  Case(&m, "loads_overlap", -EINVAL);
  Exec(&m); Ph(&m, 1)->p_vaddr = EXEC_BASE - 0x10000 + 0x10;
  Case(&m, "loads_descending", -EINVAL);
  Pie(&m, 0); Ph(&m, 1)->p_memsz = ~0ull - 0x2000;
  Case(&m, "pie_end_wraps", -ENOEXEC);
  Exec(&m); Other(&m, 2, LKV_PT_PHDR, LKV_PF_R, 64, 56); Ph(&m, 2)->p_memsz = 55;
  Case(&m, "phdr_filesz_gt_memsz", -ENOEXEC);

  // ---- PT_INTERP ----
  Pie(&m, 1); Ph(&m, 0)->p_filesz = Ph(&m, 0)->p_memsz = 4097;
  Case(&m, "interp_4097", -ENOEXEC);
  Pie(&m, 1); Ph(&m, 0)->p_memsz = Ph(&m, 0)->p_filesz + 1;
  Case(&m, "interp_memsz_differs", -ENOEXEC);
  Pie(&m, 1); Ph(&m, 0)->p_filesz = Ph(&m, 0)->p_memsz = 1;
  Case(&m, "interp_1byte", -EINVAL);
  Pie(&m, 1); m.b[0x800 + sizeof INTERP_TEXT - 1] = 'x';
  Case(&m, "interp_no_nul", -EINVAL);
  Pie(&m, 1); memcpy(m.b + 0x800, "/lkvld/nothere", 15); Ph(&m, 0)->p_filesz = Ph(&m, 0)->p_memsz = 15;
  Case(&m, "interp_missing", -ENOENT);
  Pie(&m, 1); memcpy(m.b + 0x800, "/lkvld/noexec", 14); Ph(&m, 0)->p_filesz = Ph(&m, 0)->p_memsz = 14;
  Case(&m, "interp_noexec", -EACCES);
  Pie(&m, 1); Ph(&m, 0)->p_offset = 0x2ff8;
  Case(&m, "interp_past_eof", -ENOEXEC);
  Pie(&m, 1);
  {
    // Two PT_INTERPs, both valid.
    lkv_Elf64Phdr interp = *Ph(&m, 0);
    m.h->e_phnum = 5;
    *Ph(&m, 4) = interp;
  }
  Case(&m, "interp_twice", -EINVAL);
  Pie(&m, 1); memcpy(m.b + 0x800, "/lkvld/badelf", 14); Ph(&m, 0)->p_filesz = Ph(&m, 0)->p_memsz = 14;
  Case(&m, "interp_bad_elf", -ENOEXEC);

  // ---- other architectures ----
  // A 32-bit x86 executable (recognised as foreign when executable), and an AArch64 one.
  memset(&m, 0, sizeof m);
  static const uint8_t i386[20] = {0x7f, 'E', 'L', 'F', 1, 1, 1, 0, 0, 0,
                                   0,    0,   0,   0,   0, 0, 2, 0, 3, 0};
  memcpy(m.b, i386, sizeof i386);
  m.size = 0x100;
  Save(&m, "i386", 0755);
  Save(&m, "i386_noexec", 0644);
  Exec(&m); m.h->e_machine = 183;
  Save(&m, "aarch64", 0755);
  fclose(gCases);
  return 0;
}
