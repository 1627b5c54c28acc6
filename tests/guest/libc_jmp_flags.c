// An indirect jump right after an add, whose flags nothing has read yet, to targets that
// set every flag before reading one and to targets that read the add's flags first (setc,
// adc, jo, pushf). Also: one target rewritten in place between a flag-setting and a
// flag-reading form, two targets four bytes apart (one of each kind, so that their
// addresses differ in bit 2 only), and targets that share a flag-setting target's low 48
// bits but are not canonical, which fault. Each case runs thousands of times with operands
// that give every combination of CF, OF, ZF, SF, PF and AF, and prints a checksum of what
// the targets computed; a fault prints the signal only.
#define _GNU_SOURCE
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

// jump_through(target, a, b): rax = a + b, then jmp *target with the add's flags pending;
// every target returns rax combined with what it read or computed.
__asm__(".text\n"
        "jump_through:\n"
        "  mov %rsi, %rax\n"
        "  add %rdx, %rax\n"
        "  jmp *%rdi\n"
        // Flag-setting targets.
        "t_cmp:\n"
        "  cmp $0x1234, %eax\n"
        "  setb %cl\n"
        "  movzbl %cl, %ecx\n"
        "  lea (%rcx,%rax,2), %rax\n"
        "  ret\n"
        "t_sub:\n"
        "  sub $7, %rax\n"
        "  pushfq\n"
        "  pop %rcx\n"
        "  and $0x8d5, %ecx\n"
        "  xor %rcx, %rax\n"
        "  ret\n"
        // Flag-reading targets.
        "t_setc:\n"
        "  setc %cl\n"
        "  movzbl %cl, %ecx\n"
        "  shl $40, %rcx\n"
        "  xor %rcx, %rax\n"
        "  ret\n"
        "t_adc:\n"
        "  adc $0x100, %rax\n"
        "  ret\n"
        "t_jo:\n"
        "  jo 1f\n"
        "  xor $0x55, %rax\n"
        "1:\n"
        "  ret\n"
        "t_pushf:\n"
        "  pushfq\n"
        "  pop %rcx\n"
        "  and $0x8d5, %ecx\n"
        "  shl $32, %rcx\n"
        "  xor %rcx, %rax\n"
        "  ret\n"
        // Two targets whose addresses differ in bit 2: the first sets the flags (cmp $imm8,
        // %al and a two-byte jump fill its four bytes), the second reads the add's.
        "  .balign 8\n"
        "t_pair_set:\n"
        "  cmp $0x37, %al\n"
        "  jmp t_cmp_tail\n"
        "t_pair_read:\n"
        "  setbe %cl\n"
        "  movzbl %cl, %ecx\n"
        "  add %rcx, %rax\n"
        "  ret\n"
        "t_cmp_tail:\n"
        "  seto %cl\n"
        "  movzbl %cl, %ecx\n"
        "  lea (%rcx,%rax,4), %rax\n"
        "  ret\n");
extern char t_cmp[], t_sub[], t_setc[], t_adc[], t_jo[], t_pushf[], t_pair_set[], t_pair_read[];
uint64_t jump_through(const void* target, uint64_t a, uint64_t b);

// Operands that make every flag of the add come out both ways.
static uint64_t gSeed = 0x9e3779b97f4a7c15ull;
static uint64_t Next(void) {
  gSeed ^= gSeed << 13;
  gSeed ^= gSeed >> 7;
  gSeed ^= gSeed << 17;
  return gSeed;
}
static uint64_t Operand(void) {
  const uint64_t r = Next();
  switch (r & 3) {
    case 0: return r;
    case 1: return r >> 60;                       // small: no carry, often zero
    case 2: return 0x7ffffffffffffff0ull + (r & 31);  // overflow into the sign
    default: return -(r & 0xff);                  // carries out
  }
}

static uint64_t Run(const void* const* targets, unsigned count, unsigned rounds) {
  uint64_t sum = 0;
  for (unsigned i = 0; i < rounds; ++i) {
    const uint64_t a = Operand(), b = Operand();
    sum = sum * 31 + jump_through(targets[i % count], a, b);
  }
  return sum;
}

// The rewritten target: the same bytes but its first two, a flag-setting compare or a
// two-byte no-op that leaves the add's flags for the setb after it.
static const unsigned char kSetting[] = {0x3c, 0x37, 0x0f, 0x92, 0xc1, 0x0f, 0xb6, 0xc9, 0x48, 0x01, 0xc8, 0xc3};
static const unsigned char kReading[] = {0x66, 0x90, 0x0f, 0x92, 0xc1, 0x0f, 0xb6, 0xc9, 0x48, 0x01, 0xc8, 0xc3};

static sigjmp_buf gJump;
static void OnFault(int sig) { siglongjmp(gJump, sig); }

int main(void) {
  if (t_pair_read - t_pair_set != 4) {
    printf("the pair is %d bytes apart\n", (int)(t_pair_read - t_pair_set));
    return 2;
  }
  static const struct {
    const char* name;
    const void* targets[4];
    unsigned count;
  } kCases[] = {
      {"setting", {t_cmp, t_sub}, 2},
      {"reading", {t_setc, t_adc, t_jo, t_pushf}, 4},
      {"mixed", {t_cmp, t_setc, t_sub, t_pushf}, 4},
      {"bit 2 apart", {t_pair_set, t_pair_read}, 2},
      {"bit 2 apart, setting only", {t_pair_set}, 1},
      {"bit 2 apart, reading only", {t_pair_read}, 1},
  };
  for (unsigned k = 0; k < sizeof kCases / sizeof kCases[0]; ++k)
    printf("%-26s: %016llx\n", kCases[k].name, (unsigned long long)Run(kCases[k].targets, kCases[k].count, 20000));

  unsigned char* page =
      mmap(NULL, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return 1;
  const void* rewritten[1] = {page};
  for (int phase = 0; phase < 4; ++phase) {
    memcpy(page, phase % 2 == 0 ? kSetting : kReading, sizeof kSetting);
    printf("rewritten, %-15s: %016llx\n", phase % 2 == 0 ? "setting" : "reading",
           (unsigned long long)Run(rewritten, 1, 5000));
  }

  // Jumps that fault, between runs that keep the flag-setting target hot.
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnFault;
  sa.sa_flags = SA_NODEFER;
  sigaction(SIGSEGV, &sa, NULL);
  sigaction(SIGBUS, &sa, NULL);
  static const uint64_t kHigh[] = {1ull << 63, 1ull << 48, 0xffff000000000000ull, 1ull << 47};
  for (unsigned i = 0; i < sizeof kHigh / sizeof kHigh[0]; ++i) {
    const void* set[1] = {t_pair_set};
    const uint64_t before = Run(set, 1, 3000);
    const int sig = sigsetjmp(gJump, 1);
    if (sig == 0) {
      jump_through((const void*)((uintptr_t)t_pair_set ^ kHigh[i]), 1, 2);
      printf("high bits %016llx: no fault\n", (unsigned long long)kHigh[i]);
    } else {
      printf("high bits %016llx: signal %d\n", (unsigned long long)kHigh[i], sig);
    }
    printf("  around it: %016llx %016llx\n", (unsigned long long)before,
           (unsigned long long)Run(set, 1, 3000));
  }
  return 0;
}
