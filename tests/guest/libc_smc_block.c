// A store that rewrites a later instruction of the same block takes effect before that
// instruction runs. Each case's code is copied to a writable and executable page and
// called 100 times with a new value each time; the store patches the immediate of an
// instruction after it (the next one, one a few instructions on, or across a 16-byte
// line), by a byte, a doubleword or a rep stosb, and the call returns what the patched
// instruction computed. The count of calls that returned the old value is printed.
#define _GNU_SOURCE
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

// Each case: edi the new value; returns eax. Between the labels *_start and *_end.
#define CODE(name, body) \
  __asm__(".text\n .globl " #name "_start\n .globl " #name "_end\n" #name "_start:\n" body #name "_end:\n");
// mov %edi, imm(%rip) patches the next instruction's immediate.
CODE(next_dword, " mov %edi, 1f+1(%rip)\n1: mov $0, %eax\n ret\n")
// a byte store four instructions ahead.
CODE(later_byte,
     " mov %dil, 1f+1(%rip)\n add $0, %ecx\n xor %edx, %edx\n lea 1(%rdx), %edx\n"
     "1: mov $0, %eax\n and $0xff, %eax\n ret\n")
// rep stosb of four bytes over the immediate of the instruction after it.
CODE(rep_stos,
     " push %rdi\n mov %edi, %eax\n lea 1f+1(%rip), %rdi\n mov $1, %ecx\n rep stosb\n pop %rdi\n"
     "1: mov $0, %eax\n and $0xff, %eax\n ret\n")
// the patched instruction in the next 16-byte line, with a loop between.
CODE(far_dword,
     " mov %edi, 1f+1(%rip)\n mov $3, %ecx\n2: dec %ecx\n jnz 2b\n .balign 16\n nop\n"
     "1: mov $0, %eax\n ret\n")
// the store rewrites an opcode: add becomes sub.
CODE(opcode_byte,
     " mov %dil, 1f(%rip)\n mov $10, %eax\n mov $3, %ecx\n1: add %ecx, %eax\n ret\n")

#define DECL(name) extern const char name##_start[], name##_end[];
DECL(next_dword) DECL(later_byte) DECL(rep_stos) DECL(far_dword) DECL(opcode_byte)

int main(void) {
  static const struct {
    const char* name;
    const char *start, *end;
  } kCases[] = {{"next instruction, dword", next_dword_start, next_dword_end},
                {"four on, byte", later_byte_start, later_byte_end},
                {"next instruction, rep stosb", rep_stos_start, rep_stos_end},
                {"next line, dword", far_dword_start, far_dword_end},
                {"opcode, byte", opcode_byte_start, opcode_byte_end}};
  unsigned char* page =
      mmap(NULL, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return 1;
  for (unsigned k = 0; k < sizeof kCases / sizeof kCases[0]; ++k) {
    memcpy(page, kCases[k].start, (size_t)(kCases[k].end - kCases[k].start));
    int (*fn)(int) = (int (*)(int))page;
    int stale = 0, last = 0;
    for (int i = 1; i <= 100; ++i) {
      int value = i, want = i;
      if (k == 4) {  // 0x01 add, 0x29 sub: 13 or 7
        value = i & 1 ? 0x29 : 0x01;
        want = i & 1 ? 7 : 13;
      }
      last = fn(value);
      stale += last != want;
    }
    printf("%-28s: 100 calls, %d stale, last %d\n", kCases[k].name, stale, last);
  }
  return 0;
}
