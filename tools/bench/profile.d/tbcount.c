// A plugin of the test VM's qemu: counts the instructions executed per translation block whose
// address lies in zorrun's fixed text and data (every process maps the runtime at the same
// addresses, so no other program lands there), and the kernel's and all others' totals. At
// exit it writes "kernel N", "other N" and one "ADDRESS INSNS TIMES" line per block to the
// file named by out=FILE. qemu's plugin header is not packaged, so the few entry points used
// are declared here as the plugin interface (version 1) defines them.
// With calls=FILE it also follows zorrun's calls (a shadow stack of bl/blr and their
// returns; a return pops to the frame whose return address it reaches, so longjmp and
// skipped frames unwind too) and writes per called address "fn ADDRESS CALLS INCLUSIVE KERNEL" and
// per caller and callee "edge CALLER CALLEE CALLS INCLUSIVE", where INCLUSIVE counts every
// instruction the VM ran, the kernel's included, while the callee was on the stack
// (recursive activations once), up to the last instruction of zorrun's for the frames it
// never returned from, and KERNEL the kernel's part of it (system calls, page faults), and
// per block of zorrun's that entered the kernel "kentry ADDRESS KERNEL ENTRIES": the kernel's
// instructions between that block and the next one of zorrun's, and how many times.
// With entry=ADDRESS and skip=N (the runtime's ELF entry point) everything counted so far is
// dropped when the entry runs for the (N+1)th time: the runs before it only warm the caches
// (the page cache, the file servers' entries), as a benchmark's warm-up run does, and the
// figures are the last run's, from its entry on. lo=ADDRESS and hi=ADDRESS (hexadecimal) count
// another fixed range instead, that of zoropt for instance. With text=ADDRESS (the end of
// zorrun's text) a call from code past it to code past it (the translated code, in zorrun's
// data, calling itself: a guest call) is not followed: the translated code's frame holds it
// already, and guest calls that never return (longjmp, a callee that drops its return address)
// would otherwise fill the shadow stack, past which every call of the runtime goes uncounted.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <stdbool.h>
#include <stddef.h>
#include <string.h>
typedef uint64_t qemu_plugin_id_t;
typedef struct qemu_info_t {
  const char* target_name;
  struct { int min; int cur; } version;
  bool system_emulation;
  union { struct { int smp_vcpus; int max_vcpus; } system; };
} qemu_info_t;
struct qemu_plugin_tb;
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, void (*cb)(qemu_plugin_id_t, struct qemu_plugin_tb*));
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb* tb, enum qemu_plugin_op op, void* ptr, uint64_t imm);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
uint64_t qemu_plugin_tb_vaddr(const struct qemu_plugin_tb* tb);
struct qemu_plugin_insn;
struct qemu_plugin_insn* qemu_plugin_tb_get_insn(const struct qemu_plugin_tb* tb, size_t idx);
const void* qemu_plugin_insn_data(const struct qemu_plugin_insn* insn);
size_t qemu_plugin_insn_size(const struct qemu_plugin_insn* insn);
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS };
void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb* tb, void (*cb)(unsigned int, void*),
                                          enum qemu_plugin_cb_flags flags, void* userdata);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, void (*cb)(qemu_plugin_id_t, void*), void* userdata);
__attribute__((visibility("default"))) int qemu_plugin_version = 1;

struct Entry { uint64_t pc; uint64_t n; uint64_t count; struct Entry* next; };
#define kBuckets (1u << 20)
static struct Entry* gTable[kBuckets];
static uint64_t gKernel, gOther;
static uint64_t gLo = 0x800800000000ull, gHi = 0x800900000000ull;
static const char* gOut = "/tmp/tbcount.out";
static const char* gCallsOut;

// ---- The call graph (calls=FILE) ----
enum { kEndOther, kEndCall, kEndReturn };
struct Block { uint64_t pc, ret; int end; uint64_t kernel, entries; };
struct Fn { uint64_t pc, calls, incl, start, kincl, kstart; uint32_t depth; struct Fn* next; };
struct Edge { uint64_t from, to, calls, incl, start; uint32_t depth; struct Edge* next; };
struct Frame { uint64_t ret; struct Fn* fn; struct Edge* edge; };
#define kFnBuckets (1u << 16)
#define kMaxFrames 8192
static struct Fn* gFns[kFnBuckets];
static struct Edge* gEdges[kFnBuckets];
static struct Frame gStack[kMaxFrames];
static uint32_t gDepth, gLost;
static uint64_t gAll;   // every instruction the VM ran
static uint64_t gLast;  // gAll when zorrun's code last ran
static uint64_t gKernelLast;  // gKernel then
static struct Block* gPrev;
#define kMaxBlocks (1u << 20)
static struct Block* gBlocks[kMaxBlocks];
static uint32_t gBlockCount;
static uint64_t gEntry = 1, gSkip, gEntries;
static uint64_t gTextEnd = ~0ull;

static uint32_t Hash(uint64_t a) { return (uint32_t)((a * 0x9E3779B97F4A7C15ull) >> 48) & (kFnBuckets - 1); }

static struct Fn* FnOf(uint64_t pc) {
  struct Fn** head = &gFns[Hash(pc)];
  for (struct Fn* f = *head; f != NULL; f = f->next)
    if (f->pc == pc) return f;
  struct Fn* f = calloc(1, sizeof *f);
  f->pc = pc; f->next = *head; *head = f;
  return f;
}

static struct Edge* EdgeOf(uint64_t from, uint64_t to) {
  struct Edge** head = &gEdges[Hash(from * 31 + to)];
  for (struct Edge* e = *head; e != NULL; e = e->next)
    if (e->from == from && e->to == to) return e;
  struct Edge* e = calloc(1, sizeof *e);
  e->from = from; e->to = to; e->next = *head; *head = e;
  return e;
}

static void Pop(void) {
  struct Frame* f = &gStack[--gDepth];
  if (--f->fn->depth == 0) {
    f->fn->incl += gLast - f->fn->start;
    f->fn->kincl += gKernelLast - f->fn->kstart;
  }
  if (--f->edge->depth == 0) f->edge->incl += gLast - f->edge->start;
}

static void OnBlock(unsigned int vcpu, void* udata) {
  (void)vcpu;
  struct Block* b = udata;
  struct Block* prev = gPrev;
  gPrev = b;
  // The kernel's instructions since zorrun's code last ran are the last block's: a system
  // call at its end or a fault inside it entered the kernel.
  if (prev != NULL && gKernel != gKernelLast) {
    prev->kernel += gKernel - gKernelLast;
    ++prev->entries;
  }
  gLast = gAll;
  gKernelLast = gKernel;
  if (prev == NULL) return;
  if (prev->end == kEndCall) {
    if (prev->pc >= gTextEnd && b->pc >= gTextEnd) return;
    if (gDepth == kMaxFrames) { ++gLost; return; }
    struct Fn* fn = FnOf(b->pc);
    struct Edge* e = EdgeOf(gDepth ? gStack[gDepth - 1].fn->pc : 0, b->pc);
    ++fn->calls; ++e->calls;
    if (fn->depth++ == 0) {
      fn->start = gAll;
      fn->kstart = gKernel;
    }
    if (e->depth++ == 0) e->start = gAll;
    gStack[gDepth++] = (struct Frame){prev->ret, fn, e};
  } else if (prev->end == kEndReturn) {
    for (uint32_t d = gDepth; d > 0; --d)
      if (gStack[d - 1].ret == b->pc) {
        while (gDepth >= d) Pop();
        break;
      }
  }
}

// Drops everything counted so far: the run that starts here is the one to report. The frames
// the earlier runs exited inside go with them.
static void OnEntry(unsigned int vcpu, void* udata) {
  (void)vcpu; (void)udata;
  if (++gEntries != gSkip + 1) return;
  gKernel = gOther = gAll = gLast = gKernelLast = 0;
  gDepth = 0;
  gLost = 0;
  gPrev = NULL;
  for (uint32_t i = 0; i < gBlockCount; ++i) gBlocks[i]->kernel = gBlocks[i]->entries = 0;
  for (uint32_t i = 0; i < kBuckets; ++i)
    for (struct Entry* e = gTable[i]; e != NULL; e = e->next) e->count = 0;
  for (uint32_t i = 0; i < kFnBuckets; ++i) {
    for (struct Fn* f = gFns[i]; f != NULL; f = f->next) f->calls = f->incl = f->kincl = f->depth = 0;
    for (struct Edge* e = gEdges[i]; e != NULL; e = e->next) e->calls = e->incl = e->depth = 0;
  }
}

static void Trans(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
  (void)id;
  const uint64_t pc = qemu_plugin_tb_vaddr(tb), n = qemu_plugin_tb_n_insns(tb);
  if (gCallsOut != NULL) qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &gAll, n);
  if (pc < gLo || pc >= gHi) {
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, pc >> 63 ? &gKernel : &gOther, n);
    return;
  }
  // Registered first, so that the reset comes before this block's own counts.
  if (pc == gEntry && gSkip != 0) qemu_plugin_register_vcpu_tb_exec_cb(tb, OnEntry, QEMU_PLUGIN_CB_NO_REGS, NULL);
  const uint32_t h = (uint32_t)((pc * 0x9E3779B97F4A7C15ull) >> 44) & (kBuckets - 1);
  struct Entry* e = gTable[h];
  while (e != NULL && (e->pc != pc || e->n != n)) e = e->next;
  if (e == NULL) {
    e = calloc(1, sizeof *e);
    e->pc = pc; e->n = n; e->next = gTable[h]; gTable[h] = e;
  }
  qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &e->count, 1);
  if (gCallsOut == NULL) return;
  // The last instruction tells how the block ends: bl, blr, ret or anything else.
  const struct qemu_plugin_insn* last = qemu_plugin_tb_get_insn(tb, n - 1);
  uint32_t w = 0;
  if (qemu_plugin_insn_size(last) == 4) {
    const uint8_t* d = qemu_plugin_insn_data(last);
    w = (uint32_t)d[0] | (uint32_t)d[1] << 8 | (uint32_t)d[2] << 16 | (uint32_t)d[3] << 24;
  }
  struct Block* blk = calloc(1, sizeof *blk);
  blk->pc = pc;
  blk->end = (w & 0xfc000000u) == 0x94000000u || (w & 0xfffffc1fu) == 0xd63f0000u ? kEndCall
             : (w & 0xfffffc1fu) == 0xd65f0000u                                   ? kEndReturn
                                                                                  : kEndOther;
  blk->ret = pc + 4 * n;
  if (gBlockCount < kMaxBlocks) gBlocks[gBlockCount++] = blk;
  qemu_plugin_register_vcpu_tb_exec_cb(tb, OnBlock, QEMU_PLUGIN_CB_NO_REGS, blk);
}

static void Exit(qemu_plugin_id_t id, void* p) {
  (void)id; (void)p;
  FILE* f = fopen(gOut, "w");
  if (f == NULL) return;
  fprintf(f, "kernel %lu\nother %lu\n", (unsigned long)gKernel, (unsigned long)gOther);
  for (uint32_t i = 0; i < kBuckets; ++i)
    for (struct Entry* e = gTable[i]; e != NULL; e = e->next)
      if (e->count) fprintf(f, "%lx %lu %lu\n", (unsigned long)e->pc, (unsigned long)e->n, (unsigned long)e->count);
  fclose(f);
  if (gCallsOut == NULL || (f = fopen(gCallsOut, "w")) == NULL) return;
  // The frames the process never returned from (it exited inside them) end where its code
  // last ran: what the kernel did after that, the exit's teardown included, is not theirs.
  while (gDepth > 0) Pop();
  fprintf(f, "lost %u\n", gLost);
  for (uint32_t i = 0; i < gBlockCount; ++i)
    if (gBlocks[i]->entries)
      fprintf(f, "kentry %lx %lu %lu\n", (unsigned long)gBlocks[i]->pc, (unsigned long)gBlocks[i]->kernel,
              (unsigned long)gBlocks[i]->entries);
  for (uint32_t i = 0; i < kFnBuckets; ++i) {
    for (struct Fn* fn = gFns[i]; fn != NULL; fn = fn->next)
      fprintf(f, "fn %lx %lu %lu %lu\n", (unsigned long)fn->pc, (unsigned long)fn->calls, (unsigned long)fn->incl,
              (unsigned long)fn->kincl);
    for (struct Edge* e = gEdges[i]; e != NULL; e = e->next)
      fprintf(f, "edge %lx %lx %lu %lu\n", (unsigned long)e->from, (unsigned long)e->to, (unsigned long)e->calls,
              (unsigned long)e->incl);
  }
  fclose(f);
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info, int argc, char** argv) {
  (void)info;
  for (int i = 0; i < argc; ++i)
    if (argv[i][0] == 'o' && argv[i][1] == 'u' && argv[i][2] == 't' && argv[i][3] == '=') gOut = argv[i] + 4;
    else if (strncmp(argv[i], "calls=", 6) == 0) gCallsOut = argv[i] + 6;
    else if (strncmp(argv[i], "entry=", 6) == 0) gEntry = strtoull(argv[i] + 6, NULL, 16);
    else if (strncmp(argv[i], "skip=", 5) == 0) gSkip = strtoull(argv[i] + 5, NULL, 10);
    else if (strncmp(argv[i], "lo=", 3) == 0) gLo = strtoull(argv[i] + 3, NULL, 16);
    else if (strncmp(argv[i], "hi=", 3) == 0) gHi = strtoull(argv[i] + 3, NULL, 16);
    else if (strncmp(argv[i], "text=", 5) == 0) gTextEnd = strtoull(argv[i] + 5, NULL, 16);
  qemu_plugin_register_vcpu_tb_trans_cb(id, Trans);
  qemu_plugin_register_atexit_cb(id, Exit, NULL);
  return 0;
}
