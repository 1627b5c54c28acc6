// The prefetch and hint opcodes run as no-ops: 0F 0D with a memory operand (every reg
// field), 0F 18 with every reg field and both operand kinds, 0F 19 to 0F 1F with any
// ModRM, each without a prefix and under 66, F3 and F2. The memory operand points once at a
// buffer and once at an unmapped page: none of them reads memory. 0F 0D with a register
// operand is an invalid opcode.
#define _GNU_SOURCE
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

// One case per 16 bytes: [prefix] 0F op modrm, ret. The memory forms address [rax], the
// register forms name rcx.
__asm__(
    ".text\n"
    ".balign 16\n"
    "hint_cases:\n"
    ".irp op, 0x0d, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f\n"
    ".irp pfx, 0, 0x66, 0xf3, 0xf2\n"
    ".irp modrm, 0x00, 0x08, 0x10, 0x18, 0x20, 0x28, 0x30, 0x38, 0xc1, 0xc9, 0xd1, 0xd9, 0xe1, 0xe9, 0xf1, 0xf9\n"
    ".balign 16\n"
    ".if \\pfx\n"
    ".byte \\pfx\n"
    ".endif\n"
    ".byte 0x0f, \\op, \\modrm\n"
    "ret\n"
    ".endr\n"
    ".endr\n"
    ".endr\n");
extern const char hint_cases[];

static const unsigned char kOps[] = {0x0d, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
static const char* const kPrefixes[] = {"", "66 ", "F3 ", "F2 "};
static sigjmp_buf gJump;

static void onSignal(int sig) { siglongjmp(gJump, sig); }

// '.' when the case returned, I on SIGILL, S on SIGSEGV.
static char runCase(int index, void* address) {
  const int sig = sigsetjmp(gJump, 1);
  if (sig != 0) return sig == SIGILL ? 'I' : 'S';
  const char* code = hint_cases + 16 * index;
  __asm__ volatile("call *%1" : "+a"(address) : "r"(code) : "rcx", "memory");
  return '.';
}

int main(void) {
  signal(SIGILL, onSignal);
  signal(SIGSEGV, onSignal);
  static char buffer[64];
  void* const addresses[2] = {buffer, (void*)0x1000};
  for (int a = 0; a < 2; ++a) {
    printf("memory operand at %s (mem /0-7, then reg /0-7)\n", a == 0 ? "a buffer" : "an unmapped page");
    for (unsigned op = 0; op < sizeof kOps; ++op) {
      for (int p = 0; p < 4; ++p) {
        char marks[20];
        int n = 0;
        for (int m = 0; m < 16; ++m) {
          if (m == 8) marks[n++] = ' ';
          marks[n++] = runCase((int)((op * 4 + p) * 16 + m), addresses[a]);
        }
        marks[n] = 0;
        printf("  %-3s0F %02X  %s\n", kPrefixes[p], kOps[op], marks);
      }
    }
  }
  return 0;
}
