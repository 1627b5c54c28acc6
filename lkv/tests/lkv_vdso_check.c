// The guest's vDSO and vsyscall code as the x86-64 host sees them (the images are written
// by lkv_loader_test): the host's own dynamic loader opens the vDSO and finds every entry
// by name and version, both hash tables are walked independently, readelf reads it without
// complaint, and every entry, run natively, answers what the system call answers.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

// Counts failed checks instead of stopping at the first one, so a single run reports every
// mismatch; main turns a nonzero count into exit status 1.
static int gFailures;

// A failed check prints and carries on, so code that can't continue needs its own return after it.
// The message arguments are evaluated only on failure, which is why dlerror() may stand among
// them. The do/while form makes it one statement, usable as the body of an unbraced for.
#define CHECK(cond, ...)                  \
  do {                                    \
    if (!(cond)) {                        \
      fprintf(stderr, "FAIL %s: ", #cond); \
      fprintf(stderr, __VA_ARGS__);       \
      fprintf(stderr, "\n");              \
      ++gFailures;                        \
    }                                     \
  } while (0)

// The result points into one static buffer that the next call overwrites, so a caller must finish
// with one file before reading another, and nothing is freed. At most 65536 bytes are read. If the
// file can't be opened the result is NULL and *size keeps its old value.
static unsigned char* ReadAll(const char* path, size_t* size) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  static unsigned char buf[1 << 16];
  *size = fread(buf, 1, sizeof buf, f);
  fclose(f);
  return buf;
}

// The System V ABI hash, needed both for the SHT_HASH buckets and for vd_hash. The top four bits
// are folded back into bits 4 to 7 and then cleared, so the result stays below 2^28. For "ab", h
// goes from 0x61 to 0x610 + 0x62 = 0x672.
static uint32_t ElfHash(const char* s) {
  uint32_t h = 0;
  for (; *s; ++s) {
    h = (h << 4) + (unsigned char)*s;
    uint32_t g = h & 0xf0000000u;
    if (g) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

// The hash of the GNU table, wrapping modulo 2^32. For "a" it is 5381 * 33 + 97 = 177670, or
// 0x2b606.
static uint32_t GnuHash(const char* s) {
  uint32_t h = 5381;
  for (; *s; ++s) h = h * 33 + (unsigned char)*s;
  return h;
}

// Each function is exported under two names, and both must pass the table and dlvsym checks; only
// the __vdso_ spellings are called.
static const char* const kNames[] = {"__vdso_clock_gettime", "clock_gettime", "__vdso_gettimeofday",
                                     "gettimeofday", "__vdso_time", "time", "__vdso_getcpu", "getcpu"};

// Both hash tables find every name, at a symbol of that name with version index 2.
static void CheckTables(const unsigned char* img, size_t size) {
  const Elf64_Ehdr* eh = (const Elf64_Ehdr*)img;
  CHECK(size == 0xb30, "size %zu", size);
  const Elf64_Shdr* sh = (const Elf64_Shdr*)(img + eh->e_shoff);
  const Elf64_Sym* dynsym = NULL;
  const char* dynstr = NULL;
  const uint32_t* hash = NULL;
  const uint32_t* gnu = NULL;
  const uint16_t* versym = NULL;
  const unsigned char* verdef = NULL;
  for (int i = 0; i < eh->e_shnum; ++i) {
    const unsigned char* at = img + sh[i].sh_offset;
    switch (sh[i].sh_type) {
      // The string table is taken from the symbol table's sh_link, not from its own type, because
      // other string tables share SHT_STRTAB.
      case SHT_DYNSYM: dynsym = (const Elf64_Sym*)at; dynstr = (const char*)img + sh[sh[i].sh_link].sh_offset; break;
      case SHT_HASH: hash = (const uint32_t*)at; break;
      case SHT_GNU_HASH: gnu = (const uint32_t*)at; break;
      case SHT_GNU_versym: versym = (const uint16_t*)at; break;
      case SHT_GNU_verdef: verdef = at; break;
    }
  }
  CHECK(dynsym && hash && gnu && versym && verdef, "sections missing");
  if (!(dynsym && hash && gnu && versym && verdef)) return;
  // After these two counts come the nbucket bucket heads and then one chain link per symbol.
  // Bucket b is therefore hash[2 + b], and the link that follows symbol i is hash[2 + nbucket +
  // i].
  const uint32_t nbucket = hash[0], nchain = hash[1];
  const uint32_t gbuckets = gnu[0], symoffset = gnu[1], bloom_size = gnu[2], shift = gnu[3];
  // The Bloom words are 64-bit and follow the four 32-bit header words; buckets and then chain
  // words come after them. The chain array starts at symbol symoffset, hence the subtraction when
  // it is indexed.
  const uint64_t* bloom = (const uint64_t*)(gnu + 4);
  const uint32_t* gbucket = (const uint32_t*)(bloom + bloom_size);
  const uint32_t* gchain = gbucket + gbuckets;
  for (size_t n = 0; n < sizeof kNames / sizeof kNames[0]; ++n) {
    const char* name = kNames[n];
    uint32_t found = 0;
    // Index 0 is the undefined symbol and ends a chain, so a found of 0 can stand for "not there".
    for (uint32_t i = hash[2 + ElfHash(name) % nbucket]; i != 0 && i < nchain; i = hash[2 + nbucket + i])
      if (strcmp(dynstr + dynsym[i].st_name, name) == 0) found = i;
    CHECK(found != 0, "%s not in the SysV hash table", name);
    const uint32_t h = GnuHash(name);
    const uint64_t word = bloom[(h / 64) % bloom_size];
    // A loader gives up on a name when either bit is clear, without looking at the buckets, so a
    // wrong filter would hide a symbol that is properly chained. A hash of 177670 tests bit 6, as
    // 177670 = 2776 * 64 + 6, and a second bit chosen by the shift.
    CHECK((word >> (h % 64) & 1) && (word >> ((h >> shift) % 64) & 1), "%s fails the Bloom filter", name);
    uint32_t gfound = 0;
    // An empty bucket holds 0, which ends the loop at once. Otherwise the symbols of a bucket lie
    // next to each other, so the walk just counts up.
    for (uint32_t i = gbucket[h % gbuckets]; i >= symoffset && i != 0; ++i) {
      const uint32_t c = gchain[i - symoffset];
      // The low bit of a chain word marks the last symbol of its bucket and isn't part of the
      // hash, so it is set on both sides before comparing: 0x2b607 in the table matches the hash
      // 0x2b606.
      if ((c | 1) == (h | 1) && strcmp(dynstr + dynsym[i].st_name, name) == 0) gfound = i;
      if (c & 1) break;
    }
    CHECK(gfound == found && found != 0, "%s: GNU hash %u, SysV %u", name, gfound, found);
    // The whole 16-bit word is compared, so an entry with the hidden bit 0x8000 set fails too.
    CHECK(versym[found] == 2, "%s has version index %u", name, versym[found]);
  }
  // Version 2 is LINUX_2.6, with its ELF hash.
  const Elf64_Verdef* d = (const Elf64_Verdef*)verdef;
  // vd_next and vd_aux count bytes from the start of their own record, so the additions are done
  // on byte pointers.
  const Elf64_Verdef* d2 = (const Elf64_Verdef*)(verdef + d->vd_next);
  const Elf64_Verdaux* a2 = (const Elf64_Verdaux*)((const unsigned char*)d2 + d2->vd_aux);
  CHECK(d->vd_flags == VER_FLG_BASE && strcmp(dynstr + ((const Elf64_Verdaux*)((const unsigned char*)d + d->vd_aux))->vda_name, "linux-vdso.so.1") == 0, "base version");
  CHECK(d2->vd_ndx == 2 && strcmp(dynstr + a2->vda_name, "LINUX_2.6") == 0 && d2->vd_hash == ElfHash("LINUX_2.6"), "LINUX_2.6");
}

typedef long (*ClockGettime)(long, struct timespec*);
typedef long (*Gettimeofday)(struct timeval*, void*);
typedef long (*Time)(long*);
typedef long (*Getcpu)(unsigned*, unsigned*, void*);

// The entries answer as the system calls do (time within a second, the same CPU when pinned).
static void CheckCalls(const char* what, ClockGettime cg, Gettimeofday gtod, Time tm, Getcpu gc) {
  struct timespec a, b;
  if (cg != NULL) {
    // The entry must run before the system call: && keeps that order, and the next check relies on
    // b being the later reading. Readings of 9.999 and 10.001 seconds differ by 1 in tv_sec and
    // still pass.
    CHECK(cg(CLOCK_MONOTONIC, &a) == 0 && syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &b) == 0, "%s clock_gettime", what);
    CHECK(b.tv_sec - a.tv_sec <= 1 && b.tv_sec >= a.tv_sec, "%s clock_gettime: %ld vs %ld", what, (long)a.tv_sec, (long)b.tv_sec);
    // The entry returns the negative error number itself, as the raw kernel call does; it doesn't
    // return -1 and set errno like the C library.
    CHECK(cg(-1, &a) == -EINVAL, "%s clock_gettime of a bad clock", what);
  }
  struct timeval tv;
  CHECK(gtod(&tv, NULL) == 0, "%s gettimeofday", what);
  // The time call reads the kernel's coarse seconds, which lag the precise clock by up to a
  // tick: just after a second begins it may still give the second before.
  const long now = syscall(SYS_time, NULL);
  CHECK(now - tv.tv_sec <= 1 && tv.tv_sec - now <= 1, "%s gettimeofday %ld vs %ld", what, (long)tv.tv_sec, now);
  long t2 = 0;
  const long t1 = tm(&t2);
  CHECK(t1 == t2 && syscall(SYS_time, NULL) - t1 <= 1, "%s time %ld %ld", what, t1, t2);
  // The two pairs start with different values, so an entry that reports success without storing
  // anything can't compare equal.
  unsigned cpu = 99, node = 99, scpu = 98, snode = 98;
  CHECK(gc(&cpu, &node, NULL) == 0 && syscall(SYS_getcpu, &scpu, &snode, NULL) == 0, "%s getcpu", what);
  CHECK(cpu == scpu && node == snode, "%s getcpu %u/%u vs %u/%u", what, cpu, node, scpu, snode);
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  // Without pinning, the thread could move to another CPU between the entry and the system call,
  // and the getcpu comparison would fail at random.
  sched_setaffinity(0, sizeof one, &one);

  size_t size = 0;
  const unsigned char* img = ReadAll(argv[1], &size);
  CHECK(img != NULL, "read %s", argv[1]);
  if (img == NULL) return 1;
  CheckTables(img, size);

  void* h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  CHECK(h != NULL, "dlopen: %s", dlerror());
  if (h != NULL) {
    for (size_t n = 0; n < sizeof kNames / sizeof kNames[0]; ++n) {
      CHECK(dlvsym(h, kNames[n], "LINUX_2.6") != NULL, "dlvsym %s", kNames[n]);
      // A version the image doesn't define must not be found; this shows that the lookup above
      // succeeded by version and not by name alone.
      CHECK(dlvsym(h, kNames[n], "LINUX_2.5") == NULL, "dlvsym %s of another version", kNames[n]);
    }
    CheckCalls("vdso", (ClockGettime)dlvsym(h, "__vdso_clock_gettime", "LINUX_2.6"),
               (Gettimeofday)dlvsym(h, "__vdso_gettimeofday", "LINUX_2.6"),
               (Time)dlvsym(h, "__vdso_time", "LINUX_2.6"), (Getcpu)dlvsym(h, "__vdso_getcpu", "LINUX_2.6"));
  }

  // The vsyscall code: three 16-byte slots, run from an executable page.
  size_t vsize = 0;
  // This reuses the buffer behind img, so the table checks must be over by now. The dlopen mapping
  // is separate and isn't affected.
  const unsigned char* v = ReadAll(argv[2], &vsize);
  CHECK(v != NULL && vsize == 48, "vsyscall code size %zu", vsize);
  if (v != NULL && vsize == 48) {
    unsigned char* page = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // The file packs the slots back to back, while callers of the vsyscall page expect them 1024
    // bytes apart, so each is copied to its own offset before the page loses write permission.
    memcpy(page, v, 16), memcpy(page + 0x400, v + 16, 16), memcpy(page + 0x800, v + 32, 16);
    mprotect(page, 4096, PROT_READ | PROT_EXEC);
    CheckCalls("vsyscall", NULL, (Gettimeofday)(void*)page, (Time)(void*)(page + 0x400), (Getcpu)(void*)(page + 0x800));
    // Code may fill only the first 10 bytes of each slot; the last 6 must be zero.
    for (int i = 0; i < 3; ++i)
      for (int k = 10; k < 16; ++k) CHECK(v[16 * i + k] == 0, "slot %d byte %d", i, k);
  }

  char cmd[8192];
  // Warnings go to standard error, so it is merged into the pipe for the loop below to see them.
  snprintf(cmd, sizeof cmd, "readelf -a -W '%s' 2>&1", argv[1]);
  FILE* p = popen(cmd, "r");
  char line[1024];
  int lines = 0;
  while (p != NULL && fgets(line, sizeof line, p) != NULL) {
    ++lines;
    CHECK(strstr(line, "Warning") == NULL && strstr(line, "Error") == NULL, "readelf: %s", line);
  }
  if (p != NULL) pclose(p);
  // If readelf can't be started, the shell's short message may contain neither word searched for;
  // the line count makes that case fail as well.
  CHECK(lines > 50, "readelf printed %d lines", lines);
  if (gFailures == 0) printf("vdso check: ok\n");
  return gFailures != 0;
}
