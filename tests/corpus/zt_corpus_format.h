/* The x86 semantic corpus file: what the host generator (corpus_gen.c, C) writes and the
 * reader (zt_corpus.h, C++) reads. Plain C so both sides share this one definition.
 *
 * Layout, little-endian, every record 8-byte aligned:
 *   zt_CorpusHeader
 *   zt_CorpusInstance[instanceCount]      one per distinct instruction (bytes + metadata)
 *   case records, caseCount of them, each:
 *     zt_CorpusCase
 *     zt_CorpusWindow[windowCount]
 *     per window: `size` bytes before execution, then `size` bytes after, then padding to 8
 *   (zt_CorpusCase.recordSize covers the whole record.)
 *
 *   (vector instances only: zt_CorpusVec in, then zt_CorpusVec out)
 *   (MMX instances only: zt_CorpusMmx in, then zt_CorpusMmx out, at the record's end)
 *
 * Register states hold the 16 general registers in encoding order (rax, rcx, rdx, rbx, rsp,
 * rbp, rsi, rdi, r8 .. r15), rip, and rflags restricted to the status flags, DF and bit 1.
 * Memory windows are guest addresses in the generator's sandbox (see kZtCorpusSandbox*);
 * the code ran at `in.rip`. A case without fault has out.rip = where execution went next
 * (in.rip + length for everything that does not branch); a faulting case has out = the
 * state the fault reported (rip of the faulting instruction: x86 faults are precise).
 */
#ifndef ZT_CORPUS_FORMAT_H
#define ZT_CORPUS_FORMAT_H

#include <stdint.h>

#define ZT_CORPUS_MAGIC "ZTCORP01"
#define ZT_CORPUS_VERSION 3u

/* Where the generator runs the code and keeps memory operands, stacks and buffers. Both
 * below 4 GB so 32-bit addressing reaches them, and within 2 GB of each other for
 * rip-relative operands. */
#define ZT_CORPUS_CODE_BASE 0x60000000ull
#define ZT_CORPUS_SANDBOX_BASE 0x50000000ull
#define ZT_CORPUS_SANDBOX_SIZE 0x10000ull

enum {
  ZT_CORPUS_FORM_NAME = 32,
  ZT_CORPUS_TEXT = 96,
  ZT_CORPUS_MAX_BYTES = 16,
  ZT_CORPUS_MAX_WINDOWS = 4,
};

/* EFLAGS bits the corpus records. */
enum {
  ZT_EFL_CF = 0x001,
  ZT_EFL_PF = 0x004,
  ZT_EFL_AF = 0x010,
  ZT_EFL_ZF = 0x040,
  ZT_EFL_SF = 0x080,
  ZT_EFL_DF = 0x400,
  ZT_EFL_OF = 0x800,
  ZT_EFL_STATUS = 0x8d5,
  ZT_EFL_RECORDED = 0xcd7, /* status flags, DF and the always-one bit 1 */
};

/* How a case ended. */
enum {
  ZT_CORPUS_FAULT_NONE = 0,
  ZT_CORPUS_FAULT_DE = 1, /* divide error: SIGFPE */
  ZT_CORPUS_FAULT_UD = 2, /* invalid opcode: SIGILL */
  ZT_CORPUS_FAULT_GP = 3, /* general protection: SIGSEGV without a page address */
  ZT_CORPUS_FAULT_PF = 4, /* page fault: SIGSEGV, faultAddr holds the address */
  ZT_CORPUS_FAULT_BP = 5, /* int3 / int1 executed by the instruction itself: SIGTRAP */
  ZT_CORPUS_FAULT_AC = 6, /* alignment or bus error: SIGBUS */
  ZT_CORPUS_FAULT_COUNT = 7,
};

typedef struct zt_CorpusHeader {
  char magic[8];
  uint32_t version;
  uint32_t headerSize;    /* sizeof(zt_CorpusHeader) */
  uint32_t instanceSize;  /* sizeof(zt_CorpusInstance) */
  uint32_t instanceCount;
  uint32_t caseCount;
  uint32_t reserved;
  uint64_t casesOffset;   /* file offset of the first case record */
  uint64_t fileSize;
} zt_CorpusHeader;

/* One instruction as assembled: a form in one width with one choice of operands. */
typedef struct zt_CorpusInstance {
  char form[ZT_CORPUS_FORM_NAME]; /* the decoder's form name, e.g. "add_EbGb" */
  char text[ZT_CORPUS_TEXT];      /* the assembly line that produced the bytes */
  uint8_t bytes[ZT_CORPUS_MAX_BYTES];
  uint8_t length;
  uint8_t mode;      /* code size: 64 (32 and 16 reserved) */
  uint8_t opBits;    /* operand width of the form: 8, 16, 32, 64 */
  uint8_t destReg;   /* register the result goes to, 0-15, or 0xff (memory or none) */
  uint8_t destShift; /* 8 for AH..BH, else 0 */
  uint8_t destBits;  /* width written to destReg; 32 zero-extends to 64 */
  uint16_t regsWritten; /* mask of the registers the instruction may change (bit n = reg n) */
  uint32_t flagsRead;   /* ZT_EFL_* bits the form reads */
  uint32_t flagsWritten;   /* bits it may change */
  uint32_t flagsUndefined; /* bits it leaves architecturally undefined (default per case) */
  uint32_t caseCount;
  uint8_t vector;    /* 1: the cases carry the XMM registers and MXCSR (zt_CorpusVec) */
  uint8_t mmx;       /* 1: the cases carry the MMX registers and x87 words (zt_CorpusMmx);
                        2, 3: x87 registers as doubles (3: compares, C0 C2 C3 compared) */
  uint8_t insns;     /* 2: a pair, an instruction and the one that reads the flags it wrote,
                        translated as one block (form, flags and destination are the
                        first's); else 1 */
  uint8_t reserved8;
  uint32_t reserved;
} zt_CorpusInstance;

typedef struct zt_CorpusRegs {
  uint64_t gpr[16];
  uint64_t rip;
  uint64_t rflags;
} zt_CorpusRegs;

/* The vector state of a case of a vector instance: all 16 XMM registers and MXCSR. The
 * initial MXCSR masks every exception, has no flag set, and names one of the four rounding
 * modes with DAZ and FZ both clear or both set; the final one adds the exception flags the
 * instruction raised. */
typedef struct zt_CorpusVec {
  uint8_t xmm[16][16];
  uint32_t mxcsr;
  uint32_t reserved;
} zt_CorpusVec;

/* The x87 register file of a case of an MMX instance, by physical register (MMX register n
 * is physical register n; ST(i) is physical (TOP + i) & 7), as the 64-bit significand of
 * each, with the control and status words and the abridged tag word (bit n set: physical
 * register n valid). The initial state is that of fninit followed by loading all eight MMX
 * registers: TOP 0, every register valid. x87 instances on doubles hold each register as
 * the double bit pattern instead, and start from fninit, control word 0x27f (precision 53
 * bits, rounding to nearest) and seven doubles pushed: TOP 1, physical register 0 empty. */
typedef struct zt_CorpusMmx {
  uint64_t mm[8];
  uint16_t fcw;
  uint16_t fsw;
  uint8_t ftw;
  uint8_t reserved[3];
} zt_CorpusMmx;

/* A stretch of sandbox memory the case reads or writes, with its bytes before and after.
 * Only [addr + writeOffset, addr + writeOffset + writeSize) may change; the rest of the
 * window is a guard that must come out as it went in. */
typedef struct zt_CorpusWindow {
  uint64_t addr;
  uint32_t size;
  uint32_t writeOffset;
  uint32_t writeSize;
  uint32_t reserved;
} zt_CorpusWindow;

typedef struct zt_CorpusCase {
  uint32_t recordSize; /* whole record: this header, windows, their bytes, padding */
  uint32_t instance;   /* index into the instance table */
  uint32_t flagsUndefined; /* flags whose final value this case does not define */
  uint8_t fault;       /* ZT_CORPUS_FAULT_* */
  uint8_t windowCount;
  uint8_t resultUndefined; /* 1: the destination's final value is not defined (register
                              destReg or the written window bytes), e.g. bsf of 0 */
  uint8_t reserved;
  uint64_t faultAddr;  /* page-fault address, else 0 */
  zt_CorpusRegs in;
  zt_CorpusRegs out;
} zt_CorpusCase;

#ifdef __cplusplus
static_assert(sizeof(zt_CorpusHeader) == 48, "corpus header layout");
static_assert(sizeof(zt_CorpusInstance) == 176, "corpus instance layout");
static_assert(sizeof(zt_CorpusWindow) == 24, "corpus window layout");
static_assert(sizeof(zt_CorpusVec) == 264, "corpus vector state layout");
static_assert(sizeof(zt_CorpusMmx) == 72, "corpus MMX state layout");
static_assert(sizeof(zt_CorpusCase) == 24 + 2 * sizeof(zt_CorpusRegs), "corpus case layout");
#else
_Static_assert(sizeof(zt_CorpusHeader) == 48, "corpus header layout");
_Static_assert(sizeof(zt_CorpusInstance) == 176, "corpus instance layout");
_Static_assert(sizeof(zt_CorpusWindow) == 24, "corpus window layout");
_Static_assert(sizeof(zt_CorpusVec) == 264, "corpus vector state layout");
_Static_assert(sizeof(zt_CorpusMmx) == 72, "corpus MMX state layout");
_Static_assert(sizeof(zt_CorpusCase) == 24 + 2 * sizeof(zt_CorpusRegs), "corpus case layout");
#endif

#endif
