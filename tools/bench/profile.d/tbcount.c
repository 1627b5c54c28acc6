// A plugin of the test VM's qemu: counts the instructions executed per translation block whose
// address lies in zorrun's fixed text and data (every process maps the runtime at the same
// addresses, so no other program lands there), and the kernel's and all others' totals. At
// exit it writes "kernel N", "other N" and one "ADDRESS INSNS TIMES" line per block to the
// file named by out=FILE. qemu's plugin header is not packaged, so the few entry points used
// are declared here as the plugin interface (version 1) defines them.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <stdbool.h>
#include <stddef.h>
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
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, void (*cb)(qemu_plugin_id_t, void*), void* userdata);
__attribute__((visibility("default"))) int qemu_plugin_version = 1;

struct Entry { uint64_t pc; uint64_t n; uint64_t count; struct Entry* next; };
#define kBuckets (1u << 20)
static struct Entry* gTable[kBuckets];
static uint64_t gKernel, gOther;
static uint64_t gLo = 0x800800000000ull, gHi = 0x800900000000ull;
static const char* gOut = "/tmp/tbcount.out";

static void Trans(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
  (void)id;
  const uint64_t pc = qemu_plugin_tb_vaddr(tb), n = qemu_plugin_tb_n_insns(tb);
  if (pc < gLo || pc >= gHi) {
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, pc >> 63 ? &gKernel : &gOther, n);
    return;
  }
  const uint32_t h = (uint32_t)((pc * 0x9E3779B97F4A7C15ull) >> 44) & (kBuckets - 1);
  struct Entry* e = gTable[h];
  while (e != NULL && (e->pc != pc || e->n != n)) e = e->next;
  if (e == NULL) {
    e = calloc(1, sizeof *e);
    e->pc = pc; e->n = n; e->next = gTable[h]; gTable[h] = e;
  }
  qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &e->count, 1);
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
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info, int argc, char** argv) {
  (void)info;
  for (int i = 0; i < argc; ++i)
    if (argv[i][0] == 'o' && argv[i][1] == 'u' && argv[i][2] == 't' && argv[i][3] == '=') gOut = argv[i] + 4;
  qemu_plugin_register_vcpu_tb_trans_cb(id, Trans);
  qemu_plugin_register_atexit_cb(id, Exit, NULL);
  return 0;
}
