// Runs every instance of the corpus form list natively on this x86-64 CPU, on edge and
// random inputs, and writes the cases (see zt_corpus_format.h).
//
// Usage: corpus_gen OUT [--text LISTING] [--only FORM]
//
// Each case runs with all 16 general registers and RFLAGS loaded from its initial state
// and the instruction alone on a page filled with int3: whatever the instruction does, the
// next instruction traps, and the SIGTRAP handler (on its own stack, since the guest rsp is
// arbitrary) takes the final state from the signal frame, then resumes the generator. A
// fault of the instruction itself arrives the same way, as SIGSEGV/SIGFPE/SIGILL/SIGBUS.
// Memory operands, pointer registers (stacks, string buffers) and their windows lie in a
// sandbox at a fixed address; everything in the sandbox outside the case's windows is
// checked to be left alone. Deterministic: fixed seed, fixed addresses.
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <ucontext.h>

#define ZT_ORACLE_SEED 0x2545f4914f6cdd1dull
#include "tests/support/zt_oracle.h"

#include "zt_corpus_format.h"

// Input classes (corpus_expand.py CLASSES, same order).
enum { CLS_INT, CLS_COUNT, CLS_SMALL, CLS_ANY, CLS_NONZERO };
// Lane classes of XMM operands (corpus_expand.py VCLASSES, same order).
enum { VCLS_PS, VCLS_PD, VCLS_B, VCLS_W, VCLS_D, VCLS_Q, VCLS_COUNT };
// Results replaced by IEEE operations (corpus_expand.py EXACT, same order).
enum { EXACT_NONE, EXACT_RCPPS, EXACT_RSQRTPS, EXACT_RCPSS, EXACT_RSQRTSS };
// Per-case rules (corpus_expand.py RULES, same order).
enum { RULE_NONE, RULE_SHIFT, RULE_ROTATE, RULE_SHD, RULE_BITSCAN };
// Far-transfer inputs (corpus_expand.py FRAMES, same order).
enum { FRAME_NONE, FRAME_FAR, FRAME_IRET };
// Where a rule finds the shift count.
enum { COUNT_NONE, COUNT_IMM, COUNT_CL, COUNT_ONE };

typedef struct {
  uint8_t isMem, reg, shift, bits, cls;
} SpecInput;
typedef struct {
  uint8_t reg;
  uint16_t size;
} SpecPtr;
typedef struct {
  uint8_t present, access;
  int8_t base, index;
  uint8_t scale;
  int64_t disp;
  uint8_t rip, addr32, size, dest;
} SpecMem;
typedef struct {
  uint8_t isMem, reg, cls, mmx;  // mmx: an MMX operand (8 bytes), else XMM
} SpecVin;
typedef struct {
  const char* form;
  const char* text;
  uint8_t bits, destReg, destShift, destBits;
  uint16_t regsWritten;
  uint32_t flagsRead, flagsWritten, flagsUndefined, setFlags;
  uint8_t rule, frame, fault, primary, inputCount, ptrCount, countFrom;
  int64_t imm;
  SpecInput inputs[6];
  SpecPtr ptrs[3];
  SpecMem mem;
  uint8_t vector, mmx, exact, insns, vinCount;
  SpecVin vins[4];
} CorpusSpec;

#include "corpus_insns.inc"

extern const uint8_t zt_corpus_code[];
extern const uint32_t zt_corpus_code_offsets[];

enum { kMaxWindows = ZT_CORPUS_MAX_WINDOWS, kPageSize = 4096 };
// Accessed memory operands sit at kMemTarget plus up to 63 bytes; pointer register k gets
// the page kPtrArea + k * 0x1000 and points at its middle, +-63 bytes.
static const uint64_t kMemTarget = ZT_CORPUS_SANDBOX_BASE + 0x800;
static const uint64_t kPtrArea = ZT_CORPUS_SANDBOX_BASE + 0x1000;

static uint64_t Mask(int bits) { return bits >= 64 ? ~0ull : (1ull << bits) - 1; }

// Edge values of a class at a width (the low `bits` bits of each).
static int EdgeValues(int cls, int bits, int opBits, uint64_t* out) {
  const uint64_t m = Mask(bits), sign = 1ull << (bits - 1);
  int n = 0;
  switch (cls) {
    case CLS_INT:
    case CLS_NONZERO: {
      const uint64_t v[] = {0, 1, 2, m, m - 1, sign, sign - 1, sign + 1,
                            0x5555555555555555ull & m, 0xaaaaaaaaaaaaaaaaull & m, Rand() & m,
                            Rand() & m};
      for (unsigned i = 0; i < sizeof v / sizeof v[0]; ++i)
        if (cls == CLS_INT || v[i] != 0) out[n++] = v[i];
      break;
    }
    case CLS_COUNT: {
      const uint64_t v[] = {0, 1, 2, (uint64_t)opBits - 1, (uint64_t)opBits, (uint64_t)opBits + 1,
                            31, 32, 33, 63, 64, 65, 0xff, Rand() & 0xff};
      for (unsigned i = 0; i < sizeof v / sizeof v[0]; ++i) out[n++] = v[i] & m;
      break;
    }
    case CLS_SMALL:
      for (int i = 0; i <= 16; ++i) out[n++] = i;
      break;
    default:
      for (int i = 0; i < 4; ++i) out[n++] = Rand() & m;
      break;
  }
  return n;
}

static uint64_t RandomOfClass(int cls, int bits, int opBits) {
  uint64_t v[32];
  const int n = EdgeValues(cls, bits, opBits, v);
  // Half the time a fully random value of the width (never zero for nonzero).
  if (cls != CLS_COUNT && cls != CLS_SMALL && (Rand() & 1)) {
    uint64_t r;
    do r = Rand() & Mask(bits);
    while (cls == CLS_NONZERO && r == 0);
    return r;
  }
  return v[Rand() % n];
}

static uint8_t* gSandbox;

// ---- Vector inputs -----------------------------------------------------------------------

// Edge lanes of a vector class, as raw bits of the lane width. Floating point: zeros,
// ones, infinities, quiet and signalling NaNs (with payloads), the x86 default NaN,
// denormals, the largest and smallest normals, values that round, random numbers.
enum { kMaxLaneEdges = 24 };
static int LaneEdges(int cls, uint64_t* out) {
  int n = 0;
  switch (cls) {
    case VCLS_PS: {
      const uint32_t v[] = {0, 0x80000000u, 0x3f800000u, 0xbfc00000u, 0x7f800000u, 0xff800000u,
                            0x7fc00000u, 0xffc00000u, 0x7fa00001u, 0xff812345u, 0x00000001u, 0x807fffffu,
                            0x00800000u, 0x7f7fffffu, 0x40490fdbu, 0x3eaaaaabu, 0x4b800001u, 0xc0000000u};
      for (unsigned i = 0; i < sizeof v / sizeof v[0]; ++i) out[n++] = v[i];
      break;
    }
    case VCLS_PD: {
      const uint64_t v[] = {0, 0x8000000000000000ull, 0x3ff0000000000000ull, 0xbff8000000000000ull,
                            0x7ff0000000000000ull, 0xfff0000000000000ull, 0x7ff8000000000000ull,
                            0xfff8000000000000ull, 0x7ff4000000000001ull, 0xfff0000000012345ull,
                            1, 0x800fffffffffffffull, 0x0010000000000000ull, 0x7fefffffffffffffull,
                            0x400921fb54442d18ull, 0x3fd5555555555555ull, 0x4340000000000001ull,
                            0xc000000000000000ull};
      for (unsigned i = 0; i < sizeof v / sizeof v[0]; ++i) out[n++] = v[i];
      break;
    }
    case VCLS_COUNT: {
      const uint64_t v[] = {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 0x100000001ull,
                            0x8000000000000000ull};
      for (unsigned i = 0; i < sizeof v / sizeof v[0]; ++i) out[n++] = v[i];
      break;
    }
    default: {
      const int bits = 8 << (cls - VCLS_B);
      n = EdgeValues(CLS_INT, bits, bits, out);
      break;
    }
  }
  return n;
}

static int LaneBytes(int cls) {
  switch (cls) {
    case VCLS_PS: return 4;
    case VCLS_PD: return 8;
    case VCLS_COUNT: return 8;
    default: return 1 << (cls - VCLS_B);
  }
}

// Lane values of one XMM operand: in a crossed case lane 0 is edge `base` and the other
// lanes other edges (a stride per operand); in a sample case edges or random values. Shift
// counts keep random upper quadwords.
static void FillVector(uint8_t* out, int cls, int operand, int base, int crossedCase) {
  uint64_t edges[kMaxLaneEdges * 2];
  const int edgeCount = LaneEdges(cls, edges);
  const int lb = LaneBytes(cls), lanes = 16 / lb;
  for (int i = 0; i < lanes; ++i) {
    uint64_t v;
    if (cls == VCLS_COUNT && i > 0) {
      v = Rand();
    } else if (crossedCase) {
      v = edges[(base + i * (3 + 2 * operand)) % edgeCount];
    } else {
      v = (Rand() & 3) ? edges[Rand() % edgeCount] : Rand();
      if (lb == 4 && (Rand() & 1)) v = (uint32_t)v;
    }
    memcpy(out + i * lb, &v, (size_t)lb);
  }
}

static int LaneEdgeCount(int cls) {
  uint64_t e[kMaxLaneEdges * 2];
  return LaneEdges(cls, e);
}

// MXCSR of vector case n: every exception masked, rounding modes in turn, DAZ and FZ
// together in half of them (x86 flushes inputs with DAZ and results with FZ; a translation
// onto a flush-to-zero mode that does both is compared only with both set).
static uint32_t CaseMxcsr(int n) { return 0x1f80u | (uint32_t)(n & 3) << 13 | ((n >> 2) & 1 ? 0x8040u : 0); }

// The value input i has in the initial state.
static uint64_t InitialValue(const CorpusSpec* s, int i, const zt_CorpusRegs* in, uint64_t memTarget) {
  const SpecInput* p = &s->inputs[i];
  uint64_t v = 0;
  if (p->isMem) {
    for (int k = p->bits / 8 - 1; k >= 0; --k)
      v = v << 8 | gSandbox[memTarget - ZT_CORPUS_SANDBOX_BASE + k];
    return v;
  }
  return (in->gpr[p->reg] >> p->shift) & Mask(p->bits);
}

// What a case leaves undefined beyond the form's fixed set: flags and, for a few forms,
// the result. Forms whose undefined parts depend on the inputs name a rule here (and in
// corpus_expand.py's RULES); the rules follow the architecture manuals.
static uint32_t CaseRule(const CorpusSpec* s, const zt_CorpusRegs* in, uint64_t memTarget,
                         int* resultUndefined) {
  const int w = s->bits;
  uint64_t count = 0;
  switch (s->countFrom) {
    case COUNT_IMM: count = (uint64_t)s->imm & 0xff; break;
    case COUNT_CL: count = in->gpr[1] & 0xff; break;
    case COUNT_ONE: count = 1; break;
  }
  const uint64_t c = count & (w == 64 ? 63 : 31);  // the masked count
  *resultUndefined = 0;
  switch (s->rule) {
    case RULE_SHIFT: {
      // Count 0 changes no flag; OF is defined for one-bit shifts only, AF never; a shift
      // of an 8/16-bit operand by its width or more leaves CF undefined.
      if (c == 0) return 0;
      uint32_t u = ZT_EFL_AF | (c != 1 ? ZT_EFL_OF : 0);
      if ((int)c >= w && w < 32) u |= ZT_EFL_CF;
      return u & s->flagsWritten;
    }
    case RULE_ROTATE:
      // Rotates (through carry too): OF is defined when the masked count is 1.
      return c > 1 ? (ZT_EFL_OF & s->flagsWritten) : 0;
    case RULE_SHD:
      // Double shifts: as shifts, and a 16-bit operand shifted by more than 16 has no
      // defined result or flags.
      if (c == 0) return 0;
      if (w == 16 && c > 16) {
        *resultUndefined = 1;
        return s->flagsWritten;
      }
      return (ZT_EFL_AF | (c != 1 ? ZT_EFL_OF : 0)) & s->flagsWritten;
    case RULE_BITSCAN:
      // bsf/bsr: the destination is undefined for a zero source (the first input, read
      // back from the initial state: a later input may share its register).
      *resultUndefined = s->inputCount > 0 && InitialValue(s, 0, in, memTarget) == 0;
      return s->flagsUndefined;
    default:
      return s->flagsUndefined;
  }
}

// ---- Running one case ----------------------------------------------------------------

// The register block corpus_Enter loads: 16 registers, then rflags.
static uint64_t gEnterRegs[17];
uint64_t gCorpusHostRsp, gCorpusCodeAddr;
// The XMM registers and MXCSR corpus_Enter loads first, then the MMX registers (after
// fninit, so TOP is 0 and every register valid).
uint8_t gEnterXmm[16][16] __attribute__((aligned(16)));
uint32_t gEnterMxcsr = 0x1f80;
uint64_t gEnterMm[8];
// x87 instances: the control word, then seven doubles pushed (physical registers 7 down to
// 1) instead of the MMX loads, so that TOP is 1 and physical register 0 is empty.
uint8_t gEnterFpu;
uint16_t gEnterFcw = 0x27f;
static zt_CorpusRegs gOut;
static zt_CorpusVec gOutVec;
static zt_CorpusMmx gOutMmx;
static int gSignal, gTrapNo;
static uint64_t gFaultAddr;

void corpus_Enter(const uint64_t* regs);
void corpus_Resume(void);
// Saves the callee-saved registers and the host stack, loads rflags and all 16 registers
// (rsp last) without touching the flags again, and jumps to the code page. The signal
// handler comes back through corpus_Resume on the host stack.
__asm__(
    ".text\n"
    ".globl corpus_Enter\n"
    "corpus_Enter:\n"
    "  push %rbx\n  push %rbp\n  push %r12\n  push %r13\n  push %r14\n  push %r15\n"
    "  mov %rsp, gCorpusHostRsp(%rip)\n"
    "  movdqa gEnterXmm+0(%rip), %xmm0\n  movdqa gEnterXmm+16(%rip), %xmm1\n"
    "  movdqa gEnterXmm+32(%rip), %xmm2\n  movdqa gEnterXmm+48(%rip), %xmm3\n"
    "  movdqa gEnterXmm+64(%rip), %xmm4\n  movdqa gEnterXmm+80(%rip), %xmm5\n"
    "  movdqa gEnterXmm+96(%rip), %xmm6\n  movdqa gEnterXmm+112(%rip), %xmm7\n"
    "  movdqa gEnterXmm+128(%rip), %xmm8\n  movdqa gEnterXmm+144(%rip), %xmm9\n"
    "  movdqa gEnterXmm+160(%rip), %xmm10\n  movdqa gEnterXmm+176(%rip), %xmm11\n"
    "  movdqa gEnterXmm+192(%rip), %xmm12\n  movdqa gEnterXmm+208(%rip), %xmm13\n"
    "  movdqa gEnterXmm+224(%rip), %xmm14\n  movdqa gEnterXmm+240(%rip), %xmm15\n"
    "  ldmxcsr gEnterMxcsr(%rip)\n"
    "  fninit\n"
    "  cmpb $0, gEnterFpu(%rip)\n  jne 1f\n"
    "  movq gEnterMm+0(%rip), %mm0\n  movq gEnterMm+8(%rip), %mm1\n"
    "  movq gEnterMm+16(%rip), %mm2\n  movq gEnterMm+24(%rip), %mm3\n"
    "  movq gEnterMm+32(%rip), %mm4\n  movq gEnterMm+40(%rip), %mm5\n"
    "  movq gEnterMm+48(%rip), %mm6\n  movq gEnterMm+56(%rip), %mm7\n"
    "  jmp 2f\n"
    "1:\n  fldcw gEnterFcw(%rip)\n"
    "  fldl gEnterMm+56(%rip)\n  fldl gEnterMm+48(%rip)\n  fldl gEnterMm+40(%rip)\n"
    "  fldl gEnterMm+32(%rip)\n  fldl gEnterMm+24(%rip)\n  fldl gEnterMm+16(%rip)\n"
    "  fldl gEnterMm+8(%rip)\n"
    "2:\n"
    "  pushq 128(%rdi)\n"
    "  popfq\n"
    "  mov %rdi, %rsp\n"
    "  pop %rax\n  pop %rcx\n  pop %rdx\n  pop %rbx\n  lea 8(%rsp), %rsp\n  pop %rbp\n"
    "  pop %rsi\n  pop %rdi\n  pop %r8\n  pop %r9\n  pop %r10\n  pop %r11\n  pop %r12\n"
    "  pop %r13\n  pop %r14\n  pop %r15\n"
    "  mov -96(%rsp), %rsp\n"
    "  jmp *gCorpusCodeAddr(%rip)\n"
    ".globl corpus_Resume\n"
    "corpus_Resume:\n"
    "  fninit\n"
    "  pop %r15\n  pop %r14\n  pop %r13\n  pop %r12\n  pop %rbp\n  pop %rbx\n"
    "  ret\n");

static const int kGregOf[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP,
                                REG_RSI, REG_RDI, REG_R8,  REG_R9,  REG_R10, REG_R11,
                                REG_R12, REG_R13, REG_R14, REG_R15};

static void OnSignal(int sig, siginfo_t* info, void* ucv) {
  ucontext_t* uc = (ucontext_t*)ucv;
  greg_t* g = uc->uc_mcontext.gregs;
  for (int i = 0; i < 16; ++i) gOut.gpr[i] = (uint64_t)g[kGregOf[i]];
  gOut.rip = (uint64_t)g[REG_RIP];
  gOut.rflags = (uint64_t)g[REG_EFL] & ZT_EFL_RECORDED;
  gSignal = sig;
  gTrapNo = (int)g[REG_TRAPNO];
  gFaultAddr = (uint64_t)info->si_addr;
  // The guest's vector state from the frame; the generator resumes with the default MXCSR.
  memcpy(gOutVec.xmm, uc->uc_mcontext.fpregs->_xmm, sizeof gOutVec.xmm);
  gOutVec.mxcsr = uc->uc_mcontext.fpregs->mxcsr;
  uc->uc_mcontext.fpregs->mxcsr = 0x1f80;
  // The x87 registers by physical number: the frame holds them as ST(i).
  const struct _libc_fpstate* fp = uc->uc_mcontext.fpregs;
  const unsigned top = (fp->swd >> 11) & 7;
  for (unsigned i = 0; i < 8; ++i) {
    uint64_t m = 0;
    memcpy(&m, fp->_st[i].significand, 8);
    if (gEnterFpu) {
      // The register as the double the translation holds: exact for results rounded to
      // 53 bits, infinity or zero beyond the double range.
      long double x = 0;
      memcpy(&x, &fp->_st[i], 10);
      const double d = (double)x;
      memcpy(&m, &d, 8);
    }
    gOutMmx.mm[(top + i) & 7] = m;
  }
  gOutMmx.fcw = fp->cwd;
  gOutMmx.fsw = fp->swd;
  gOutMmx.ftw = (uint8_t)fp->ftw;
  g[REG_RIP] = (greg_t)(uintptr_t)corpus_Resume;
  g[REG_RSP] = (greg_t)gCorpusHostRsp;
  g[REG_EFL] &= ~(greg_t)(0x100 | 0x400 | 0x40000);  // TF, DF, AC
}

static uint8_t* gCode;
static uint8_t gPristine[ZT_CORPUS_SANDBOX_SIZE];

static void Die(const char* what, const CorpusSpec* s) {
  fprintf(stderr, "corpus_gen: %s%s%s%s\n", what, s ? " (" : "", s ? s->text : "", s ? ")" : "");
  exit(1);
}

static void SetupSandbox(void) {
  gCode = mmap((void*)(uintptr_t)ZT_CORPUS_CODE_BASE, kPageSize,
               PROT_READ | PROT_WRITE | PROT_EXEC,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  gSandbox = mmap((void*)(uintptr_t)ZT_CORPUS_SANDBOX_BASE, ZT_CORPUS_SANDBOX_SIZE,
                  PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                  -1, 0);
  if (gCode != (void*)(uintptr_t)ZT_CORPUS_CODE_BASE ||
      gSandbox != (void*)(uintptr_t)ZT_CORPUS_SANDBOX_BASE) {
    fprintf(stderr, "corpus_gen: cannot map the code page or sandbox at their fixed addresses: %s\n",
            strerror(errno));
    exit(1);
  }
  memset(gCode, 0xcc, kPageSize);
  for (unsigned i = 0; i < ZT_CORPUS_SANDBOX_SIZE; ++i) gPristine[i] = (uint8_t)Rand();
  memcpy(gSandbox, gPristine, ZT_CORPUS_SANDBOX_SIZE);

  static uint8_t altStack[1 << 16];
  stack_t ss = {.ss_sp = altStack, .ss_size = sizeof altStack, .ss_flags = 0};
  if (sigaltstack(&ss, NULL) != 0) Die("sigaltstack failed", NULL);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = OnSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  const int sigs[] = {SIGTRAP, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
  for (unsigned i = 0; i < sizeof sigs / sizeof sigs[0]; ++i)
    if (sigaction(sigs[i], &sa, NULL) != 0) Die("sigaction failed", NULL);
}

typedef struct {
  zt_CorpusCase c;
  zt_CorpusVec vin, vout;
  zt_CorpusMmx min, mout;
  zt_CorpusWindow windows[kMaxWindows];
  uint8_t before[kMaxWindows][0x800];
  uint8_t after[kMaxWindows][0x800];
} CaseBuffer;

static int AddWindow(CaseBuffer* b, uint64_t addr, uint32_t size, uint32_t writeOffset,
                     uint32_t writeSize, const CorpusSpec* s) {
  if (b->c.windowCount >= kMaxWindows || size > sizeof b->before[0] ||
      addr < ZT_CORPUS_SANDBOX_BASE || addr + size > ZT_CORPUS_SANDBOX_BASE + ZT_CORPUS_SANDBOX_SIZE)
    Die("memory window outside the sandbox or too many windows", s);
  zt_CorpusWindow* w = &b->windows[b->c.windowCount];
  w->addr = addr;
  w->size = size;
  w->writeOffset = writeOffset;
  w->writeSize = writeSize;
  w->reserved = 0;
  return b->c.windowCount++;
}

static void StoreBytes(uint64_t addr, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) gSandbox[addr - ZT_CORPUS_SANDBOX_BASE + i] = (uint8_t)(v >> (8 * i));
}

// How the last run ended: ZT_CORPUS_FAULT_NONE when it reached the int3 behind the
// instruction or branched away from the code page, else the fault.
static int ClassifyEnd(int length) {
  const uint64_t end = ZT_CORPUS_CODE_BASE + (uint64_t)length;
  const int inInstruction = gOut.rip > ZT_CORPUS_CODE_BASE && gOut.rip <= end;
  if (gSignal == SIGTRAP && !inInstruction) return ZT_CORPUS_FAULT_NONE;
  if (gSignal == SIGSEGV && gFaultAddr == gOut.rip &&
      (gOut.rip < ZT_CORPUS_CODE_BASE || gOut.rip >= end))
    return ZT_CORPUS_FAULT_NONE;  // a branch out of the code page: the target is the next rip
  switch (gSignal) {
    case SIGFPE: return ZT_CORPUS_FAULT_DE;
    case SIGILL: return ZT_CORPUS_FAULT_UD;
    case SIGBUS: return ZT_CORPUS_FAULT_AC;
    case SIGTRAP: return ZT_CORPUS_FAULT_BP;
    default: return gTrapNo == 14 ? ZT_CORPUS_FAULT_PF : ZT_CORPUS_FAULT_GP;
  }
}

// Builds the initial state of one case from the input values, runs it and fills *b.
static void ExactResults(const CorpusSpec* s, const uint8_t* source, CaseBuffer* b);

// x87 instances: doubles in ST(0)-ST(6) (physical 1-7), physical 0 empty, TOP 1, rounding
// to nearest with precision control 53 bits, so that every result the CPU keeps is the
// double the translation computes. Case n < kX87Crossed crosses ST(0) with the other
// registers over the edge values (ST(j) takes edge (n / E + j - 1) % E, so every ST(i)
// meets every edge); the rest are random doubles of moderate exponent. No signalling NaN:
// the CPU quiets it as it loads the register, the translation's register file keeps it.
static const uint64_t kX87Edges[] = {
    0x0000000000000000ull, 0x8000000000000000ull, 0x3ff0000000000000ull, 0xbff0000000000000ull,
    0x3fe0000000000000ull, 0xc004000000000000ull, 0x4008000000000000ull, 0x7e37e43c8800759cull,
    0x81d1d4a9f2b7e8a3ull, 0x0000000000000001ull, 0x800fffffffffffffull, 0x7fefffffffffffffull,
    0x7ff0000000000000ull, 0xfff0000000000000ull, 0x7ff8000000000001ull, 0xfff8000000000000ull,
    0x3ff8000000000000ull, 0x4341c37937e08000ull, 0x3fb999999999999aull};
enum { kX87EdgeCount = sizeof kX87Edges / sizeof kX87Edges[0] };
enum { kX87Crossed = kX87EdgeCount * kX87EdgeCount, kX87RandomCases = 48 };

static uint64_t RandomX87Double(void) {
  const uint64_t exponent = 1023 - 60 + Rand() % 121;
  return (Rand() & 1ull) << 63 | exponent << 52 | (Rand() & ((1ull << 52) - 1));
}

static void X87Inputs(int n, CaseBuffer* b) {
  for (int j = 0; j < 7; ++j) {
    const int phys = (1 + j) & 7;
    if (n < kX87Crossed)
      b->min.mm[phys] = kX87Edges[j == 0 ? n % kX87EdgeCount : (n / kX87EdgeCount + j - 1) % kX87EdgeCount];
    else
      b->min.mm[phys] = RandomX87Double();
  }
  b->min.mm[0] = 0;
  b->min.fcw = 0x27f;
  b->min.fsw = 1 << 11;
  b->min.ftw = 0xfe;
}

// The XMM registers and MXCSR of vector case n (the memory operand's bytes go to memOut).
static void VectorInputs(const CorpusSpec* s, int n, int crossed, CaseBuffer* b, uint8_t* memOut) {
  for (int k = 0; k < 16; ++k)
    for (int i = 0; i < 16; i += 8) {
      const uint64_t r = Rand();
      memcpy(&b->vin.xmm[k][i], &r, 8);
    }
  b->vin.mxcsr = CaseMxcsr(n);
  b->vin.reserved = 0;
  memset(&b->min, 0, sizeof b->min);
  for (int k = 0; k < 8; ++k) b->min.mm[k] = Rand();
  b->min.fcw = 0x37f;
  b->min.ftw = 0xff;
  if (s->mmx >= 2) X87Inputs(n, b);
  // The first two operands' lane 0 crossed over their edges, as RunInstance counts them.
  const int first = s->vinCount > 0 ? LaneEdgeCount(s->vins[0].cls) : 1;
  for (int i = 0; i < s->vinCount; ++i) {
    const SpecVin* v = &s->vins[i];
    uint8_t lanes[16];
    const int base = i == 0 ? n % first : i == 1 ? n / first : n * 7;
    FillVector(lanes, v->cls, i, base, n < crossed);
    if (v->mmx)
      memcpy(v->isMem ? memOut : (uint8_t*)&b->min.mm[v->reg & 7], lanes, 8);
    else
      memcpy(v->isMem ? memOut : b->vin.xmm[v->reg], lanes, 16);
  }
}

static void RunCase(const CorpusSpec* s, int length, const uint64_t* values, uint32_t flagsIn,
                    int n, int crossed, CaseBuffer* b) {
  memset(&b->c, 0, sizeof b->c);
  zt_CorpusRegs* in = &b->c.in;
  for (int i = 0; i < 16; ++i) in->gpr[i] = Rand();
  in->rip = ZT_CORPUS_CODE_BASE;
  in->rflags = (flagsIn & ZT_EFL_RECORDED) | 2;

  // Pointer registers: their page of the sandbox, a window around them.
  for (int k = 0; k < s->ptrCount; ++k) {
    const uint64_t p = kPtrArea + k * 0x1000ull + 0x800 + (Rand() % 128) - 64;
    const uint32_t size = s->ptrs[k].size;
    in->gpr[s->ptrs[k].reg] = p;
    AddWindow(b, p - size, 2 * size, 0, 2 * size, s);
  }

  // The accessed memory operand: registers chosen so the address lands on the target.
  uint64_t target = 0;
  if (s->mem.present && s->mem.access) {
    const SpecMem* m = &s->mem;
    if (m->rip) {
      target = ZT_CORPUS_CODE_BASE + length + (uint64_t)m->disp;
      if (m->addr32) target &= 0xffffffffull;
    } else {
      target = kMemTarget + Rand() % 64;
      if (s->vector && m->size == 16) target &= ~15ull;  // legacy SSE faults otherwise
      if (m->base < 0 && m->index >= 0) target -= (target - (uint64_t)m->disp) % m->scale;
      uint64_t idx = 0;
      if (m->index >= 0) {
        idx = m->base >= 0 ? (uint64_t)((int64_t)(Rand() % 33) - 16)
                           : (target - (uint64_t)m->disp) / m->scale;
        in->gpr[m->index] = idx;
      }
      if (m->base >= 0) in->gpr[m->base] = target - idx * m->scale - (uint64_t)m->disp;
      if (m->addr32) {
        // Only the low halves form the address: the high halves are noise to be ignored.
        if (m->base >= 0) in->gpr[m->base] = (in->gpr[m->base] & 0xffffffffull) | (Rand() << 32);
        if (m->index >= 0 && m->index != m->base)
          in->gpr[m->index] = (in->gpr[m->index] & 0xffffffffull) | (Rand() << 32);
      }
    }
    AddWindow(b, target - 8, m->size + 16, 8, m->dest ? m->size : 0, s);
  }

  uint8_t vecMem[16];
  if (s->vector || s->mmx) {
    VectorInputs(s, n, crossed, b, vecMem);
    if (s->mem.present && s->mem.access)
      for (int i = 0; i < s->mem.size; ++i) gSandbox[target - ZT_CORPUS_SANDBOX_BASE + i] = vecMem[i];
  }
  // Inputs: the low bits of the register lane (the rest stays random), or the operand.
  for (int i = 0; i < s->inputCount; ++i) {
    const SpecInput* p = &s->inputs[i];
    const uint64_t v = values[i] & Mask(p->bits);
    if (p->isMem) {
      StoreBytes(target, v, p->bits / 8);
    } else {
      const uint64_t lane = Mask(p->bits) << p->shift;
      in->gpr[p->reg] = (in->gpr[p->reg] & ~lane) | (v << p->shift);
    }
  }

  // Far transfers need this process's own selectors: the code selector of a far pointer
  // follows its offset; an IRET frame returns to a small address (off the code page, so
  // the fetch there records it) with the case's own flags (the decoder's table has IRET
  // change none, which the self-test holds the cases to), and a new stack pointer in the
  // window.
  if (s->frame == FRAME_FAR) StoreBytes(target + s->bits / 8, 0x33, 2);
  if (s->frame == FRAME_IRET) {
    const int n = s->bits / 8;
    const uint64_t sp = in->gpr[s->ptrs[0].reg];
    const uint64_t frame[5] = {Rand() % 17, 0x33, (in->rflags & 0xcd5) | 0x202,
                               sp - 32 + (Rand() % 64), 0x2b};
    for (int i = 0; i < 5; ++i) StoreBytes(sp + (uint64_t)(i * n), frame[i], n);
  }

  for (int w = 0; w < b->c.windowCount; ++w)
    memcpy(b->before[w], gSandbox + (b->windows[w].addr - ZT_CORPUS_SANDBOX_BASE), b->windows[w].size);

  memcpy(gEnterRegs, in->gpr, sizeof in->gpr);
  gEnterRegs[16] = in->rflags;
  if (s->vector) {
    memcpy(gEnterXmm, b->vin.xmm, sizeof gEnterXmm);
    gEnterMxcsr = b->vin.mxcsr;
  } else {
    memset(gEnterXmm, 0, sizeof gEnterXmm);
    gEnterMxcsr = 0x1f80;
  }
  if (s->mmx)
    memcpy(gEnterMm, b->min.mm, sizeof gEnterMm);
  else
    memset(gEnterMm, 0, sizeof gEnterMm);
  gEnterFpu = s->mmx >= 2;
  gCorpusCodeAddr = ZT_CORPUS_CODE_BASE;
  // This machine now and then reports a spurious invalid-opcode fault on a perfectly good
  // instruction (the int3 after the instruction, seen under a hypervisor, more often when
  // the machine is busy); a case is run again from its initial state until two runs agree
  // or one completes. An invalid-opcode fault on the int3 itself is always spurious (int3
  // traps), so it never counts as an outcome, however often it repeats.
  int fault = -1, lastFault = -1;
  uint64_t lastRip = 0;
  for (int attempt = 0; attempt < 64; ++attempt) {
    for (int w = 0; w < b->c.windowCount; ++w)
      memcpy(gSandbox + (b->windows[w].addr - ZT_CORPUS_SANDBOX_BASE), b->before[w], b->windows[w].size);
    gSignal = 0;
    corpus_Enter(gEnterRegs);
    if (gSignal == SIGILL && gOut.rip == ZT_CORPUS_CODE_BASE + (uint64_t)length) continue;
    int f = ClassifyEnd(length);
    if (f == ZT_CORPUS_FAULT_NONE || (f == lastFault && gOut.rip == lastRip)) {
      fault = f;
      break;
    }
    lastFault = f;
    lastRip = gOut.rip;
  }
  b->c.out = gOut;
  b->vout = gOutVec;
  b->mout = gOutMmx;
  if (fault < 0) Die("the outcome of a case changes from run to run", s);
  b->c.fault = (uint8_t)fault;
  if (fault == ZT_CORPUS_FAULT_NONE) {
    if (gSignal == SIGTRAP) b->c.out.rip = gOut.rip - 1;  // the int3 after the instruction
  } else {
    if (fault == ZT_CORPUS_FAULT_PF) b->c.faultAddr = gFaultAddr;
    if (!s->fault) {
      fprintf(stderr, "corpus_gen: unexpected fault (signal %d, trap %d, rip %#llx) in %s\n",
              gSignal, gTrapNo, (unsigned long long)gOut.rip, s->text);
      exit(1);
    }
  }
  // Windows after; then the initial bytes again for the rules, which read the inputs.
  for (int w = 0; w < b->c.windowCount; ++w) {
    const uint64_t off = b->windows[w].addr - ZT_CORPUS_SANDBOX_BASE;
    memcpy(b->after[w], gSandbox + off, b->windows[w].size);
    memcpy(gSandbox + off, b->before[w], b->windows[w].size);
  }
  if (s->exact != EXACT_NONE && fault == ZT_CORPUS_FAULT_NONE) {
    const SpecVin* src = &s->vins[0];
    ExactResults(s, src->isMem ? vecMem : b->vin.xmm[src->reg], b);
  }
  int resultUndefined;
  b->c.flagsUndefined = CaseRule(s, in, target, &resultUndefined);
  b->c.resultUndefined = (uint8_t)resultUndefined;
  // Everything in the sandbox outside the windows must be untouched.
  for (int w = 0; w < b->c.windowCount; ++w) {
    const uint64_t off = b->windows[w].addr - ZT_CORPUS_SANDBOX_BASE;
    memcpy(gSandbox + off, gPristine + off, b->windows[w].size);
  }
  if (memcmp(gSandbox, gPristine, ZT_CORPUS_SANDBOX_SIZE) != 0)
    Die("the instruction wrote sandbox memory outside its windows", s);
}

// rcp and rsqrt are translated as IEEE operations (1/x, 1/sqrt(x)), since the estimates
// differ between x86 vendors: their expected lanes are those operations, computed here
// under the case's MXCSR, in place of what the CPU's estimate gave.
static float ExactLane(float x, int sqrtFirst, uint32_t mxcsr) {
  float one = 1.0f, r = x;
  uint32_t saved;
  __asm__ volatile("stmxcsr %0\n\tldmxcsr %1" : "=m"(saved) : "m"(mxcsr));
  if (sqrtFirst) __asm__ volatile("sqrtss %1, %0" : "=x"(r) : "x"(x));
  __asm__ volatile("divss %2, %0" : "=x"(one) : "0"(one), "x"(r));
  __asm__ volatile("ldmxcsr %0" : : "m"(saved));
  return one;
}

static void ExactResults(const CorpusSpec* s, const uint8_t* source, CaseBuffer* b) {
  const int lanes = s->exact == EXACT_RCPPS || s->exact == EXACT_RSQRTPS ? 4 : 1;
  const int sqrtFirst = s->exact == EXACT_RSQRTPS || s->exact == EXACT_RSQRTSS;
  // Operands in AT&T order: the source first, the destination last.
  uint8_t* dst = b->vout.xmm[s->vins[s->vinCount - 1].reg];
  for (int i = 0; i < lanes; ++i) {
    float x, r;
    memcpy(&x, source + 4 * i, 4);
    r = ExactLane(x, sqrtFirst, b->vin.mxcsr);
    memcpy(dst + 4 * i, &r, 4);
  }
}

// ---- Output --------------------------------------------------------------------------

static FILE* gOutFile;
static FILE* gText;
static uint32_t gCaseCount;

static void WriteCase(const CaseBuffer* b, int vector, int mmx) {
  uint32_t bytes = 0;
  for (int w = 0; w < b->c.windowCount; ++w) bytes += 2 * b->windows[w].size;
  const uint32_t pad = (8 - bytes % 8) % 8;
  zt_CorpusCase c = b->c;
  c.recordSize = (uint32_t)(sizeof c + c.windowCount * sizeof(zt_CorpusWindow) + bytes + pad +
                            (vector ? 2 * sizeof(zt_CorpusVec) : 0) + (mmx ? 2 * sizeof(zt_CorpusMmx) : 0));
  fwrite(&c, sizeof c, 1, gOutFile);
  fwrite(b->windows, sizeof(zt_CorpusWindow), c.windowCount, gOutFile);
  for (int w = 0; w < c.windowCount; ++w) {
    fwrite(b->before[w], 1, b->windows[w].size, gOutFile);
    fwrite(b->after[w], 1, b->windows[w].size, gOutFile);
  }
  static const uint8_t zeros[8];
  fwrite(zeros, 1, pad, gOutFile);
  if (vector) {
    fwrite(&b->vin, sizeof b->vin, 1, gOutFile);
    fwrite(&b->vout, sizeof b->vout, 1, gOutFile);
  }
  if (mmx) {
    fwrite(&b->min, sizeof b->min, 1, gOutFile);
    fwrite(&b->mout, sizeof b->mout, 1, gOutFile);
  }
  ++gCaseCount;
}

static void PrintRegs(const char* tag, const zt_CorpusRegs* r) {
  static const char* const kNames[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                         "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
  fprintf(gText, "  %s", tag);
  for (int i = 0; i < 16; ++i) fprintf(gText, " %s=%llx", kNames[i], (unsigned long long)r->gpr[i]);
  fprintf(gText, " rip=%llx fl=%llx\n", (unsigned long long)r->rip, (unsigned long long)r->rflags);
}

static void PrintCase(const CorpusSpec* s, const CaseBuffer* b) {
  fprintf(gText, "%s | %s | fault %d undef %x\n", s->form, s->text, b->c.fault, b->c.flagsUndefined);
  PrintRegs("in ", &b->c.in);
  PrintRegs("out", &b->c.out);
  for (int w = 0; w < b->c.windowCount; ++w) {
    fprintf(gText, "  mem %llx:", (unsigned long long)b->windows[w].addr);
    for (uint32_t i = 0; i < b->windows[w].size; ++i) fprintf(gText, "%02x", b->before[w][i]);
    fprintf(gText, " ->");
    for (uint32_t i = 0; i < b->windows[w].size; ++i) fprintf(gText, "%02x", b->after[w][i]);
    fprintf(gText, "\n");
  }
  if (s->vector) {
    for (int k = 0; k < 16; ++k) {
      if (!memcmp(b->vin.xmm[k], b->vout.xmm[k], 16) && k != s->vins[s->vinCount - 1].reg) continue;
      fprintf(gText, "  xmm%d ", k);
      for (int i = 15; i >= 0; --i) fprintf(gText, "%02x", b->vin.xmm[k][i]);
      fprintf(gText, " -> ");
      for (int i = 15; i >= 0; --i) fprintf(gText, "%02x", b->vout.xmm[k][i]);
      fprintf(gText, "\n");
    }
    fprintf(gText, "  mxcsr %x -> %x\n", b->vin.mxcsr, b->vout.mxcsr);
  }
  if (s->mmx) {
    for (int k = 0; k < 8; ++k)
      if (b->min.mm[k] != b->mout.mm[k])
        fprintf(gText, "  mm%d %016llx -> %016llx\n", k, (unsigned long long)b->min.mm[k],
                (unsigned long long)b->mout.mm[k]);
    fprintf(gText, "  fsw %x -> %x ftw %x -> %x\n", b->min.fsw, b->mout.fsw, b->min.ftw, b->mout.ftw);
  }
}

// ---- Cases of one instance -------------------------------------------------------------

enum { kRandomCases = 8, kSampleCases = 10, kVectorSampleCases = 16 };

static void RunInstance(const CorpusSpec* s, int length, uint32_t index, zt_CorpusInstance* inst,
                        CaseBuffer* b) {
  uint64_t edges[6][32];
  int edgeCount[6];
  for (int i = 0; i < s->inputCount; ++i)
    edgeCount[i] = EdgeValues(s->inputs[i].cls, s->inputs[i].bits, s->bits, edges[i]);

  // Flags read by the form: every combination in the crossed cases.
  uint32_t readBits[8];
  int readCount = 0;
  for (uint32_t bit = 1; bit <= ZT_EFL_OF; bit <<= 1)
    if ((s->flagsRead | s->setFlags) & bit) readBits[readCount++] = bit;
  if (readCount > 3) readCount = 3;

  const uint32_t before = gCaseCount;
  uint64_t values[6];
  int crossA = s->inputCount > 0 ? edgeCount[0] : 1;
  int crossB = s->inputCount > 1 ? edgeCount[1] : 1;
  if (s->vector) {
    // Lane 0 of the first two XMM operands crossed over their edges.
    crossA = s->vinCount > 0 ? LaneEdgeCount(s->vins[0].cls) : 1;
    crossB = s->vinCount > 1 ? LaneEdgeCount(s->vins[1].cls) : 1;
  }
  const int crossed = s->primary ? crossA * crossB << readCount : 0;
  int total = s->primary ? crossed + kRandomCases : s->vector ? kVectorSampleCases : kSampleCases;
  // x87 instances cross their register edges in every instance (the memory operand, if
  // any, takes its samples alongside).
  if (s->mmx >= 2 && total < kX87Crossed + kX87RandomCases) total = kX87Crossed + kX87RandomCases;
  for (int n = 0; n < total; ++n) {
    uint32_t flags = (uint32_t)Rand() & ZT_EFL_STATUS;
    if (n < crossed) {
      const int f = n & ((1 << readCount) - 1), pair = n >> readCount;
      for (int i = 0; i < s->inputCount; ++i)
        values[i] = i == 0   ? edges[0][pair % crossA]
                    : i == 1 ? edges[1][pair / crossA]
                             : RandomOfClass(s->inputs[i].cls, s->inputs[i].bits, s->bits);
      for (int k = 0; k < readCount; ++k) flags = (flags & ~readBits[k]) | ((f >> k) & 1 ? readBits[k] : 0);
    } else {
      // Samples: half edge tuples, half random; forced flags in half of them.
      for (int i = 0; i < s->inputCount; ++i)
        values[i] = (n & 1) ? edges[i][Rand() % edgeCount[i]]
                            : RandomOfClass(s->inputs[i].cls, s->inputs[i].bits, s->bits);
      if (n & 2) flags |= s->setFlags;
    }
    RunCase(s, length, values, flags, n, crossed, b);
    b->c.instance = index;
    WriteCase(b, s->vector, s->mmx);
    if (gText) PrintCase(s, b);
  }
  inst->caseCount = gCaseCount - before;
}

int main(int argc, char** argv) {
  const char* outPath = NULL;
  const char* textPath = NULL;
  const char* only = NULL;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--text") && i + 1 < argc) {
      textPath = argv[++i];
    } else if (!strcmp(argv[i], "--only") && i + 1 < argc) {
      only = argv[++i];
    } else if (argv[i][0] != '-' && !outPath) {
      outPath = argv[i];
    } else {
      fprintf(stderr, "Usage: %s OUT [--text LISTING] [--only FORM]\n", argv[0]);
      return 2;
    }
  }
  if (!outPath) {
    fprintf(stderr, "Usage: %s OUT [--text LISTING] [--only FORM]\n", argv[0]);
    return 2;
  }
  SetupSandbox();
  gOutFile = fopen(outPath, "wb");
  if (!gOutFile) {
    fprintf(stderr, "corpus_gen: cannot create %s: %s\n", outPath, strerror(errno));
    return 1;
  }
  if (textPath && !(gText = fopen(textPath, "w"))) {
    fprintf(stderr, "corpus_gen: cannot create %s: %s\n", textPath, strerror(errno));
    return 1;
  }

  static zt_CorpusInstance insts[CORPUS_INSTANCE_COUNT];
  uint32_t count = 0;
  uint32_t map[CORPUS_INSTANCE_COUNT];
  for (int i = 0; i < CORPUS_INSTANCE_COUNT; ++i) {
    const CorpusSpec* s = &kSpecs[i];
    if (only && strcmp(only, s->form) != 0) continue;
    const uint32_t len = zt_corpus_code_offsets[i + 1] - zt_corpus_code_offsets[i];
    if (len == 0 || len > 15) Die("instruction length out of range", s);
    if (strlen(s->form) >= ZT_CORPUS_FORM_NAME || strlen(s->text) >= ZT_CORPUS_TEXT)
      Die("form name or text too long for the file format", s);
    zt_CorpusInstance* inst = &insts[count];
    map[count++] = (uint32_t)i;
    strcpy(inst->form, s->form);
    strcpy(inst->text, s->text);
    memcpy(inst->bytes, zt_corpus_code + zt_corpus_code_offsets[i], len);
    inst->length = (uint8_t)len;
    inst->mode = 64;
    inst->opBits = s->bits;
    inst->destReg = s->destReg;
    inst->destShift = s->destShift;
    inst->destBits = s->destBits;
    inst->regsWritten = s->regsWritten;
    inst->flagsRead = s->flagsRead;
    inst->flagsWritten = s->flagsWritten;
    inst->flagsUndefined = s->flagsUndefined;
    inst->vector = s->vector;
    inst->mmx = s->mmx;
    inst->insns = s->insns;
  }

  zt_CorpusHeader h;
  memset(&h, 0, sizeof h);
  memcpy(h.magic, ZT_CORPUS_MAGIC, 8);
  h.version = ZT_CORPUS_VERSION;
  h.headerSize = sizeof h;
  h.instanceSize = sizeof(zt_CorpusInstance);
  h.instanceCount = count;
  h.casesOffset = sizeof h + (uint64_t)count * sizeof(zt_CorpusInstance);
  if (fseek(gOutFile, (long)h.casesOffset, SEEK_SET) != 0) Die("seek failed", NULL);

  static CaseBuffer buffer;
  for (uint32_t k = 0; k < count; ++k) {
    const CorpusSpec* s = &kSpecs[map[k]];
    const int len = insts[k].length;
    memcpy(gCode, insts[k].bytes, len);
    RunInstance(s, len, k, &insts[k], &buffer);
    memset(gCode, 0xcc, len);
  }
  h.caseCount = gCaseCount;
  h.fileSize = (uint64_t)ftell(gOutFile);
  fseek(gOutFile, 0, SEEK_SET);
  fwrite(&h, sizeof h, 1, gOutFile);
  fwrite(insts, sizeof(zt_CorpusInstance), count, gOutFile);
  if (fclose(gOutFile) != 0) Die("write failed", NULL);
  if (gText) fclose(gText);
  return 0;
}
