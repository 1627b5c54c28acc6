/* Guest memory calls: anonymous, file and shared mappings, fixed and hinted addresses,
 * partial munmap, mprotect splits and merges as /proc/self/maps shows them, brk growth and
 * shrink across 2 MB, mremap grow, shrink, move and fixed, and the address-space and data
 * limits. Addresses are printed relative to the mappings the program made, never as they
 * stand: the placement differs from the kernel's by design. */
#include "kc.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#define P 4096L
#define RW 3
#define ANON 0x22 /* MAP_PRIVATE | MAP_ANONYMOUS */
#define FIXED 0x10

static long map(long a, long n, long prot, long flags) { return KC6(mmap, a, n, prot, flags, -1, 0); }

/* Limit records live in a page of the program's own mapping, where the calls may point. */
struct limit { uint64_t cur, max; };
static struct limit* scratch;

/* The mappings in [base, base + pages) as /proc/self/maps lists them, neighbours with the
 * same access merged, relative to base in pages. */
static void show_maps(const char* what, long base, long pages) {
  FILE* f = fopen("/proc/self/maps", "r");
  char line[512], last[4] = "";
  long from = -1, to = -1;
  printf("%s:", what);
  while (f && fgets(line, sizeof line, f)) {
    unsigned long lo, hi;
    char perms[8];
    if (sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) != 3) continue;
    if ((long)hi <= base || (long)lo >= base + pages * P) continue;
    if ((long)lo < base) lo = base;
    if ((long)hi > base + pages * P) hi = base + pages * P;
    perms[3] = 0;
    if (to == ((long)lo - base) / P && strcmp(last, perms) == 0) {
      to = ((long)hi - base) / P;
      continue;
    }
    if (from >= 0) printf(" [%ld,%ld)%s", from, to, last);
    from = ((long)lo - base) / P;
    to = ((long)hi - base) / P;
    strcpy(last, perms);
  }
  if (from >= 0) printf(" [%ld,%ld)%s", from, to, last);
  printf("\n");
  if (f) fclose(f);
}

static void fill(long a, long n, char c) { memset((void*)a, c, (size_t)n); }
static int all(long a, long n, char c) {
  for (long i = 0; i < n; ++i)
    if (((char*)a)[i] != c) return 0;
  return 1;
}

static void anonymous_and_fixed(void) {
  /* A free stretch: mapped and given back, so that the hints below are free natively too. */
  long r = map(0, 128 * P, RW, ANON);
  kc_report("munmap the stretch", KC2(munmap, r, 128 * P));
  long a = map(r, 8 * P, RW, ANON);
  printf("mmap 8 pages at a free hint: %d\n", a == r);
  fill(a, 8 * P, 'a');
  printf("fixed over page 2 lands there: %d\n", map(a + 2 * P, P, 1, ANON | FIXED) == a + 2 * P);
  printf("page 2 zero, pages 1 and 3 kept: %d %d %d\n", all(a + 2 * P, P, 0), all(a + P, P, 'a'),
         all(a + 3 * P, P, 'a'));
  show_maps("after fixed", a, 8);
  kc_report("munmap page 5", KC2(munmap, a + 5 * P, 1));
  show_maps("after munmap", a, 8);
  kc_report("mprotect 6-7 read", KC3(mprotect, a + 6 * P, 2 * P, 1));
  show_maps("after mprotect", a, 8);
  kc_report("mprotect 2 back to rw", KC3(mprotect, a + 2 * P, P, RW));
  show_maps("merged again", a, 8);
  kc_report("mprotect over the hole", KC3(mprotect, a + 4 * P, 3 * P, RW));
  show_maps("the part before the hole", a, 8);
  kc_report("mprotect unaligned", KC3(mprotect, a + 1, P, 1));
  kc_report("mprotect length 0", KC3(mprotect, a, 0, 1));
  kc_report("mprotect growsdown on a plain mapping", KC3(mprotect, a, P, 0x01000001));
  kc_report("mprotect both growth bits", KC3(mprotect, a, P, 0x03000001));
  kc_report("mprotect unknown bit", KC3(mprotect, a, P, 0x41));
  kc_report("mprotect unmapped", KC3(mprotect, a + 5 * P, P, 1));
  /* A free hint is taken as it is; a taken one is not. */
  long h = a + 64 * P;
  printf("free hint taken: %d\n", map(h, P, RW, ANON) == h);
  long again = map(h, P, RW, ANON);
  printf("taken hint moved: %d\n", again != h && again > 0);
  printf("noreplace over a mapping: ");
  kc_report("", map(h, P, RW, ANON | 0x100000));
  long rounded = map(a + 80 * P + 5, P, RW, ANON);
  printf("unaligned hint lands at page %ld\n", (rounded - a) / P);
  kc_report("munmap all", KC2(munmap, a, 8 * P));
  KC2(munmap, h, P);
  KC2(munmap, again, P);
  KC2(munmap, rounded, P);
  show_maps("nothing left", a, 128);
}

static void errors(void) {
  kc_report("mmap offset not page aligned", KC6(mmap, 0, P, RW, 0x2, -1, 100));
  kc_report("mmap length 0", map(0, 0, RW, ANON));
  kc_report("mmap huge", map(0, -(1L << 20), RW, ANON));
  kc_report("mmap fixed unaligned", map(0x30001001, P, RW, ANON | FIXED));
  kc_report("mmap without a type", map(0, P, RW, 0x20));
  kc_report("mmap bad descriptor", KC6(mmap, 0, P, RW, 0x2, 999, 0));
  kc_report("munmap unaligned", KC2(munmap, 0x30001001, P));
  kc_report("munmap length 0", KC2(munmap, 0x30001000, 0));
}

static void files_and_shared(void) {
  char path[] = "/tmp/kc_mman_XXXXXX";
  int fd = mkstemp(path);
  unlink(path);
  char buf[3 * 4096];
  memset(buf, 'f', sizeof buf);
  buf[P] = 'g';
  if (write(fd, buf, sizeof buf) != (long)sizeof buf) printf("write failed\n");
  long m = KC6(mmap, 0, 2 * P, 1, 0x2, fd, P);
  kc_report_ok("file mapping at page 1", m);
  printf("first byte %c, last byte %c\n", ((char*)m)[0], ((char*)m)[2 * P - 1]);
  long s = KC6(mmap, 0, P, RW, 0x1, fd, 0);
  kc_report_ok("shared file mapping", s);
  memcpy((void*)s, "shared!", 7);
  char back[8] = "";
  pread(fd, back, 7, 0);
  printf("written through the mapping, read from the file: %s\n", back);
  KC2(munmap, m, 2 * P);
  KC2(munmap, s, P);
  close(fd);
  /* Anonymous shared memory survives fork in both directions. */
  long sh = map(0, P, RW, 0x21);
  kc_report_ok("shared anonymous", sh);
  strcpy((char*)sh, "parent");
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    strcpy((char*)sh, "child wrote");
    _exit(0);
  }
  waitpid(pid, 0, 0);
  printf("after the child: %s\n", (char*)sh);
  KC2(munmap, sh, P);
}

static void heap(void) {
  long b0 = KC1(brk, 0);
  printf("brk(0) again the same: %d\n", KC1(brk, 0) == b0);
  printf("grow by 100: %d\n", KC1(brk, b0 + 100) == b0 + 100);
  printf("grow past 2 MB: %d\n", KC1(brk, b0 + (3L << 20)) == b0 + (3L << 20));
  fill(b0, 3L << 20, 'h');
  printf("shrink within: %d\n", KC1(brk, b0 + (3L << 20) - 10) == b0 + (3L << 20) - 10);
  printf("shrink across: %d\n", KC1(brk, b0 + 10) == b0 + 10);
  printf("grow again: %d\n", KC1(brk, b0 + (3L << 20)) == b0 + (3L << 20));
  printf("the break's page kept, the rest zero: %d %d %d\n", all(b0, 10, 'h'), all(b0 + 2 * P, P, 0),
         all(b0 + (3L << 20) - P, P, 0));
  struct limit* data = &scratch[0];
  struct limit* lim = &scratch[1];
  KC2(getrlimit, 2, data);
  lim->cur = 1 << 20;
  lim->max = data->max;
  kc_report("setrlimit data 1 MB", KC2(setrlimit, 2, lim));
  printf("grow beyond the data limit refused: %d\n", KC1(brk, b0 + (8L << 20)) == b0 + (3L << 20));
  kc_report("setrlimit data back", KC2(setrlimit, 2, data));
  printf("shrink to the start: %d\n", KC1(brk, b0) == b0);
}

static void remap(void) {
  long a = map(0, 4 * P, RW, ANON);
  KC2(munmap, a + 2 * P, 2 * P);
  fill(a, 2 * P, 'r');
  printf("same length: %d\n", KC4(mremap, a, 2 * P, 2 * P, 0) == a);
  printf("grow in place: %d\n", KC4(mremap, a, 2 * P, 4 * P, 0) == a);
  printf("shrink: %d\n", KC4(mremap, a, 4 * P, P, 0) == a);
  long obstacle = map(a + P, P, 1, ANON | FIXED);
  printf("obstacle: %d\n", obstacle == a + P);
  kc_report("grow without maymove", KC4(mremap, a, P, 3 * P, 0));
  long moved = KC4(mremap, a, P, 3 * P, 1);
  printf("moved: %d, kept %d, new zero %d\n", moved != a && moved > 0, all(moved, P, 'r'), all(moved + P, 2 * P, 0));
  long to = map(0, 8 * P, 1, ANON);
  long fixed = KC5(mremap, moved, 3 * P, 2 * P, 3, to + 2 * P);
  printf("fixed: %d, kept %d\n", fixed == to + 2 * P, all(fixed, P, 'r'));
  show_maps("around the fixed target", to, 8);
  kc_report("fixed overlapping", KC5(mremap, to, 4 * P, 4 * P, 3, to + P));
  kc_report("fixed without maymove", KC5(mremap, to, P, P, 2, to + 16 * P));
  kc_report("fixed unaligned target", KC5(mremap, to, P, P, 3, to + 9 * P + 1));
  kc_report("unaligned old", KC4(mremap, to + 1, P, 2 * P, 1));
  kc_report("new length 0", KC4(mremap, to, P, 0, 1));
  kc_report("unknown flag", KC4(mremap, to, P, 2 * P, 8));
  long hole = map(0, P, RW, ANON);
  KC2(munmap, hole, P);
  kc_report("fixed from nothing mapped", KC5(mremap, hole, P, P, 3, to + 20 * P));
  kc_report("grow nothing mapped", KC4(mremap, hole, P, 2 * P, 1));
  /* The old address is looked up first, whatever the new length. */
  kc_report("same length nothing mapped", KC4(mremap, hole, P, P, 0));
  kc_report("shrink nothing mapped", KC4(mremap, hole, 2 * P, P, 0));
  KC2(munmap, to, 8 * P);
  KC2(munmap, obstacle, P);
}

static void address_space_limit(void) {
  struct limit* as = &scratch[0];
  struct limit* small = &scratch[1];
  KC2(getrlimit, 9, as);
  small->cur = 256L << 20;
  small->max = as->max;
  kc_report("setrlimit as 256 MB", KC2(setrlimit, 9, small));
  kc_report("mmap 512 MB", map(0, 512L << 20, RW, ANON));
  long one = map(0, 1L << 20, RW, ANON);
  kc_report_ok("mmap 1 MB", one);
  kc_report("mremap to 1 GB", KC4(mremap, one, 1L << 20, 1L << 30, 1));
  kc_report("setrlimit as back", KC2(setrlimit, 9, as));
  KC2(munmap, one, 1L << 20);
}

KC_PROGRAM {
  kc_use_memory_window();
  scratch = (struct limit*)map(0, P, RW, ANON);
  anonymous_and_fixed();
  errors();
  files_and_shared();
  heap();
  remap();
  address_space_limit();
  kc_exit_group(0);
}
