// x87 memory operands touch exactly their bytes. Every memory form runs with its operand
// at the very end of a mapping (the next page is inaccessible) and must not fault; each
// then reports ST(0) or the bytes it stored. The environment and save images under a 66
// prefix have their 16-bit sizes (14 and 94 bytes): their pairs (store, then load back)
// run at the end of the mapping, and the stores leave the bytes after the image alone.
#define _GNU_SOURCE
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

// Each case: rdi the operand, rsi where ST(0) is stored afterwards. The stack starts as
// 2.0, 2.0 (after fninit), so a form that pops still leaves a value to report.
#define CASE(name, insns)                                                                   \
  ".balign 64\n" name ":\n fninit\n fld1\n fld1\n faddp\n fld %st(0)\n " insns "\n fstpl (%rsi)\n" \
  " ret\n"
__asm__(".text\n"
        CASE("x_flds", "flds (%rdi)") CASE("x_fldl", "fldl (%rdi)") CASE("x_fldt", "fldt (%rdi)")
        CASE("x_filds", "filds (%rdi)") CASE("x_fildl", "fildl (%rdi)")
        CASE("x_fildll", "fildll (%rdi)") CASE("x_fbld", "fbld (%rdi)")
        CASE("x_fadds", "fadds (%rdi)") CASE("x_faddl", "faddl (%rdi)")
        CASE("x_fiadds", "fiadds (%rdi)") CASE("x_fiaddl", "fiaddl (%rdi)")
        CASE("x_fdivrs", "fdivrs (%rdi)") CASE("x_fisubrl", "fisubrl (%rdi)")
        CASE("x_fcomps", "fcomps (%rdi)") CASE("x_fcoml", "fcoml (%rdi)")
        CASE("x_ficoms", "ficoms (%rdi)") CASE("x_ficompl", "ficompl (%rdi)")
        CASE("x_fsts", "fsts (%rdi)") CASE("x_fstpl", "fstpl (%rdi)") CASE("x_fstpt", "fstpt (%rdi)")
        CASE("x_fists", "fists (%rdi)") CASE("x_fistpl", "fistpl (%rdi)")
        CASE("x_fistpll", "fistpll (%rdi)") CASE("x_fisttps", "fisttps (%rdi)")
        CASE("x_fisttpl", "fisttpl (%rdi)") CASE("x_fisttpll", "fisttpll (%rdi)")
        CASE("x_fbstp", "fbstp (%rdi)") CASE("x_fnstcw", "fnstcw (%rdi)")
        CASE("x_fnstsw", "fnstsw (%rdi)") CASE("x_fldcw", "fnstcw (%rdi)\n fldcw (%rdi)")
        CASE("x_env", "fnstenv (%rdi)\n fldenv (%rdi)")
        CASE("x_save", "fnsave (%rdi)\n frstor (%rdi)")
        CASE("x_env16", "data16 fnstenv (%rdi)\n data16 fldenv (%rdi)")
        CASE("x_save16", "data16 fnsave (%rdi)\n data16 frstor (%rdi)")
        CASE("x_stenv16", "data16 fnstenv (%rdi)") CASE("x_fnsave16", "data16 fnsave (%rdi)\n fld1"));

// What the operand holds before the form: a float, double, extended, int or BCD 3 (1.5
// for the floating-point kinds), or nothing.
enum Fill { kNone, kF32, kF64, kF80, kI16, kI32, kI64, kBcd };
struct Case {
  const char* name;
  void (*code)(void);
  int size;
  enum Fill fill;
  int stores;  // the operand's bytes are worth printing afterwards
};
#define DECL(x) extern void x(void);
DECL(x_flds) DECL(x_fldl) DECL(x_fldt) DECL(x_filds) DECL(x_fildl) DECL(x_fildll) DECL(x_fbld)
DECL(x_fadds) DECL(x_faddl) DECL(x_fiadds) DECL(x_fiaddl) DECL(x_fdivrs) DECL(x_fisubrl)
DECL(x_fcomps) DECL(x_fcoml) DECL(x_ficoms) DECL(x_ficompl) DECL(x_fsts) DECL(x_fstpl)
DECL(x_fstpt) DECL(x_fists) DECL(x_fistpl) DECL(x_fistpll) DECL(x_fisttps) DECL(x_fisttpl)
DECL(x_fisttpll) DECL(x_fbstp) DECL(x_fnstcw) DECL(x_fnstsw) DECL(x_fldcw) DECL(x_env)
DECL(x_save) DECL(x_env16) DECL(x_save16) DECL(x_stenv16) DECL(x_fnsave16)

static const struct Case kCases[] = {
    {"fld m32", x_flds, 4, kF32, 0},        {"fld m64", x_fldl, 8, kF64, 0},
    {"fld m80", x_fldt, 10, kF80, 0},       {"fild m16", x_filds, 2, kI16, 0},
    {"fild m32", x_fildl, 4, kI32, 0},      {"fild m64", x_fildll, 8, kI64, 0},
    {"fbld", x_fbld, 10, kBcd, 0},          {"fadd m32", x_fadds, 4, kF32, 0},
    {"fadd m64", x_faddl, 8, kF64, 0},      {"fiadd m16", x_fiadds, 2, kI16, 0},
    {"fiadd m32", x_fiaddl, 4, kI32, 0},    {"fdivr m32", x_fdivrs, 4, kF32, 0},
    {"fisubr m32", x_fisubrl, 4, kI32, 0},  {"fcomp m32", x_fcomps, 4, kF32, 0},
    {"fcom m64", x_fcoml, 8, kF64, 0},      {"ficom m16", x_ficoms, 2, kI16, 0},
    {"ficomp m32", x_ficompl, 4, kI32, 0},  {"fst m32", x_fsts, 4, kNone, 1},
    {"fstp m64", x_fstpl, 8, kNone, 1},     {"fstp m80", x_fstpt, 10, kNone, 1},
    {"fist m16", x_fists, 2, kNone, 1},     {"fistp m32", x_fistpl, 4, kNone, 1},
    {"fistp m64", x_fistpll, 8, kNone, 1},  {"fisttp m16", x_fisttps, 2, kNone, 1},
    {"fisttp m32", x_fisttpl, 4, kNone, 1}, {"fisttp m64", x_fisttpll, 8, kNone, 1},
    {"fbstp", x_fbstp, 10, kNone, 1},       {"fnstcw", x_fnstcw, 2, kNone, 1},
    {"fnstsw", x_fnstsw, 2, kNone, 0},      {"fnstcw, fldcw", x_fldcw, 2, kNone, 1},
    {"fnstenv, fldenv", x_env, 28, kNone, 0}, {"fnsave, frstor", x_save, 108, kNone, 0},
    {"66 fnstenv, fldenv", x_env16, 14, kNone, 0},
    {"66 fnsave, frstor", x_save16, 94, kNone, 0},
};

static sigjmp_buf gJump;
static void onSegv(int sig) { siglongjmp(gJump, sig); }

static void fill(unsigned char* at, enum Fill kind) {
  static const unsigned char kExt15[10] = {0, 0, 0, 0, 0, 0, 0, 0xc0, 0xff, 0x3f};
  float f = 1.5f;
  double d = 1.5;
  short s = 3;
  int i = 3;
  long l = 3;
  switch (kind) {
    case kNone: break;
    case kF32: memcpy(at, &f, 4); break;
    case kF64: memcpy(at, &d, 8); break;
    case kF80: memcpy(at, kExt15, 10); break;
    case kI16: memcpy(at, &s, 2); break;
    case kI32: memcpy(at, &i, 4); break;
    case kI64: memcpy(at, &l, 8); break;
    case kBcd: memset(at, 0, 10); at[0] = 3; break;
  }
}

// Runs code with the operand at the last bytes of page; ST(0) afterwards or a signal.
static int run(void (*code)(void), unsigned char* operand, double* st0) {
  if (sigsetjmp(gJump, 1) != 0) return 0;
  __asm__ volatile("call *%2" : "+D"(operand), "+S"(st0) : "r"(code) : "rax", "memory", "cc");
  return 1;
}

int main(void) {
  signal(SIGSEGV, onSegv);
  signal(SIGBUS, onSegv);
  unsigned char* area = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED || mprotect(area + 4096, 4096, PROT_NONE) != 0) return 1;
  unsigned char* const end = area + 4096;
  for (unsigned k = 0; k < sizeof kCases / sizeof kCases[0]; ++k) {
    const struct Case* c = &kCases[k];
    unsigned char* operand = end - c->size;
    memset(area, 0x5a, 4096);
    fill(operand, c->fill);
    double st0 = 0;
    if (!run(c->code, operand, &st0)) {
      printf("%-20s at the end of a mapping: SIGSEGV\n", c->name);
      continue;
    }
    printf("%-20s at the end of a mapping: st0 %g", c->name, st0);
    if (c->stores) {
      printf(", stored");
      for (int b = 0; b < c->size; ++b) printf(" %02x", operand[b]);
    }
    printf("\n");
  }
  // The 16-bit stores write their image and nothing after it.
  static const struct {
    const char* name;
    void (*code)(void);
    int size;
  } kStores[] = {{"66 fnstenv", x_stenv16, 14}, {"66 fnsave", x_fnsave16, 94}};
  for (unsigned k = 0; k < 2; ++k) {
    memset(area, 0x5a, 4096);
    double st0 = 0;
    run(kStores[k].code, area + 64, &st0);
    int after = 0;
    for (int b = 64 + kStores[k].size; b < 4096; ++b) after += area[b] != 0x5a;
    int before = 0;
    for (int b = 0; b < 64; ++b) before += area[b] != 0x5a;
    printf("%-10s changed %d bytes before and %d after its %d-byte image\n", kStores[k].name, before,
           after, kStores[k].size);
  }
  return 0;
}
