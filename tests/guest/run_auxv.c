// The process start-up a kernel gives a static program, checked from inside without a C
// library: the stack at entry (alignment, argc, argv, envp, the auxiliary vector), the
// auxiliary-vector entries whose values a kernel fixes (each printed or compared with
// what the program can tell itself: its headers, entry, ids), the zeroed BSS, the break
// after the image, and the vDSO: found through its own dynamic symbol table and called,
// each entry answering as its system call does. Output does not depend on the path, the
// environment, addresses or the CPU, so the native run is the expectation.
typedef unsigned long u64;
typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;

extern const u8 __ehdr_start[];
void _start(void);

static u8 zeroes[5000];  // .bss: must start zeroed

static long sys3(long n, long a, long b, long c) {
  long r;
  __asm__ volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c) : "rcx", "r11", "memory");
  return r;
}

static u64 len(const char* s) {
  u64 n = 0;
  while (s[n] != 0) ++n;
  return n;
}

static int same(const char* a, const char* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

static void put(const char* s) { sys3(1, 1, (long)s, (long)len(s)); }

static void put_dec(const char* label, u64 v) {
  char text[32];
  int n = 31;
  text[n] = 0;
  do text[--n] = (char)('0' + v % 10); while ((v /= 10) != 0);
  put(label);
  put(text + n);
  put("\n");
}

static void put_check(const char* label, int ok) {
  put(label);
  put(ok ? " ok\n" : " WRONG\n");
}

enum {
  AT_NULL = 0, AT_PHDR = 3, AT_PHENT = 4, AT_PHNUM = 5, AT_PAGESZ = 6, AT_BASE = 7, AT_FLAGS = 8,
  AT_ENTRY = 9, AT_UID = 11, AT_EUID = 12, AT_GID = 13, AT_EGID = 14, AT_PLATFORM = 15,
  AT_HWCAP = 16, AT_CLKTCK = 17, AT_SECURE = 23, AT_RANDOM = 25, AT_EXECFN = 31,
  AT_SYSINFO_EHDR = 33, AT_MAX = 64,
};

struct timespec_ {
  long sec, nsec;
};

// The vDSO's symbol of that name through its DT_HASH table, relocated; 0 when absent.
static u64 vdso_symbol(u64 base, const char* name) {
  const u8* eh = (const u8*)base;
  const u64 phoff = *(const u64*)(eh + 32);
  const u16 phnum = *(const u16*)(eh + 56);
  u64 bias = 0, dyn = 0;
  int have_load = 0;
  for (u16 i = 0; i < phnum; ++i) {
    const u8* ph = eh + phoff + 56u * i;
    const u32 type = *(const u32*)ph;
    const u64 vaddr = *(const u64*)(ph + 16);
    if (type == 1 && !have_load) bias = base - vaddr, have_load = 1;
    if (type == 2) dyn = vaddr;
  }
  if (!have_load || dyn == 0) return 0;
  const u32* hash = 0;
  const u8* symtab = 0;
  const char* strtab = 0;
  for (const u64* d = (const u64*)(dyn + bias); d[0] != 0; d += 2) {
    if (d[0] == 4) hash = (const u32*)(d[1] + bias);
    if (d[0] == 5) strtab = (const char*)(d[1] + bias);
    if (d[0] == 6) symtab = (const u8*)(d[1] + bias);
  }
  if (hash == 0 || symtab == 0 || strtab == 0) return 0;
  for (u32 i = 1; i < hash[1]; ++i) {
    const u8* sym = symtab + 24u * i;
    if (*(const u16*)(sym + 6) != 0 && same(strtab + *(const u32*)sym, name))
      return *(const u64*)(sym + 8) + bias;
  }
  return 0;
}

static void check_vdso(u64 base) {
  long (*cg)(long, struct timespec_*) = (void*)vdso_symbol(base, "__vdso_clock_gettime");
  long (*gtod)(struct timespec_*, void*) = (void*)vdso_symbol(base, "__vdso_gettimeofday");
  long (*tm)(long*) = (void*)vdso_symbol(base, "__vdso_time");
  long (*gc)(u32*, u32*, void*) = (void*)vdso_symbol(base, "__vdso_getcpu");
  put_check("vdso symbols", cg != 0 && gtod != 0 && tm != 0 && gc != 0);
  if (cg == 0 || gtod == 0 || tm == 0 || gc == 0) return;
  struct timespec_ a, b;
  const long r = cg(0, &a);
  sys3(228, 0, (long)&b, 0);
  put_check("vdso clock_gettime", r == 0 && b.sec >= a.sec && b.sec - a.sec <= 1);
  put_check("vdso clock_gettime of a bad clock", cg(-1, &a) == -22);
  struct timespec_ tv;
  put_check("vdso gettimeofday", gtod(&tv, 0) == 0 && sys3(201, 0, 0, 0) - tv.sec <= 1);
  long t = 0;
  const long t1 = tm(&t);
  put_check("vdso time", t1 == t && sys3(201, 0, 0, 0) - t1 <= 1);
  u32 cpu = 1000, node = 1000;
  put_check("vdso getcpu", gc(&cpu, &node, 0) == 0 && cpu < 1000 && node < 1000);
}

void start_c(u64* sp) {
  put_check("stack aligned", ((u64)sp & 15) == 0);
  const u64 argc = sp[0];
  char** argv = (char**)(sp + 1);
  put_dec("argc ", argc);
  for (u64 i = 1; i < argc; ++i) {
    put("argv ");
    put(argv[i]);
    put("\n");
  }
  put_check("argv terminated", argv[argc] == 0);
  char** envp = argv + argc + 1;
  while (*envp != 0) ++envp;
  u64 value[AT_MAX] = {0};
  int seen[AT_MAX] = {0};
  u64 entries = 0;
  for (const u64* a = (const u64*)(envp + 1); a[0] != AT_NULL; a += 2, ++entries)
    if (a[0] < AT_MAX) value[a[0]] = a[1], seen[a[0]] = 1;
  put_check("auxv has entries", entries >= 18);

  const u64 phoff = *(const u64*)(__ehdr_start + 32);
  const u16 phnum = *(const u16*)(__ehdr_start + 56);
  put_check("AT_PHDR is the program headers", seen[AT_PHDR] && value[AT_PHDR] == (u64)__ehdr_start + phoff);
  put_dec("AT_PHENT ", value[AT_PHENT]);
  put_check("AT_PHNUM is e_phnum", seen[AT_PHNUM] && value[AT_PHNUM] == phnum);
  put_dec("AT_PAGESZ ", value[AT_PAGESZ]);
  put_dec("AT_BASE ", value[AT_BASE]);
  put_dec("AT_FLAGS ", value[AT_FLAGS]);
  put_check("AT_ENTRY is _start", seen[AT_ENTRY] && value[AT_ENTRY] == (u64)&_start);
  put_check("AT_UID", seen[AT_UID] && value[AT_UID] == (u64)sys3(102, 0, 0, 0));
  put_check("AT_EUID", seen[AT_EUID] && value[AT_EUID] == (u64)sys3(107, 0, 0, 0));
  put_check("AT_GID", seen[AT_GID] && value[AT_GID] == (u64)sys3(104, 0, 0, 0));
  put_check("AT_EGID", seen[AT_EGID] && value[AT_EGID] == (u64)sys3(108, 0, 0, 0));
  put("AT_PLATFORM ");
  put(seen[AT_PLATFORM] ? (const char*)value[AT_PLATFORM] : "(none)");
  put("\n");
  put_check("AT_HWCAP present", seen[AT_HWCAP] && value[AT_HWCAP] != 0);
  put_dec("AT_CLKTCK ", value[AT_CLKTCK]);
  put_dec("AT_SECURE ", value[AT_SECURE]);
  put_check("AT_RANDOM readable", seen[AT_RANDOM] && value[AT_RANDOM] != 0 &&
                                      ((const u8*)value[AT_RANDOM])[15] == ((const u8*)value[AT_RANDOM])[15]);
  put_check("AT_EXECFN is argv[0]", seen[AT_EXECFN] && same((const char*)value[AT_EXECFN], argv[0]));
  const u8* vdso = (const u8*)value[AT_SYSINFO_EHDR];
  put_check("AT_SYSINFO_EHDR is an ELF image",
            vdso != 0 && vdso[0] == 0x7f && vdso[1] == 'E' && vdso[2] == 'L' && vdso[3] == 'F');
  if (vdso != 0) check_vdso((u64)vdso);

  // Read through a volatile pointer, so that the compiler keeps the array and its reads.
  const volatile u8* z = zeroes;
  int bss = 1;
  for (u64 i = 0; i < sizeof zeroes; ++i) bss &= z[i] == 0;
  put_check("bss zeroed", bss);
  u64 image_end = 0;
  for (u16 i = 0; i < phnum; ++i) {
    const u8* ph = __ehdr_start + phoff + 56u * i;
    const u64 end = *(const u64*)(ph + 16) + *(const u64*)(ph + 40);
    if (*(const u32*)ph == 1 && end > image_end) image_end = end;
  }
  const u64 brk = (u64)sys3(12, 0, 0, 0);
  put_check("brk after the last segment", brk >= ((image_end + 4095) & ~4095ul));
  sys3(231, 0, 0, 0);
}

__asm__(".globl _start\n_start:\n  xor %ebp, %ebp\n  mov %rsp, %rdi\n  call start_c\n  hlt\n");
