#pragma once
/* What the kernels program records of each kernel's native run (kernels.c). */
#include <stdint.h>

#define ZT_KERNEL_BYTES 256
/* Kernels the program runs and records, in the order of its table. */
#define ZT_KERNEL_COUNT 91

typedef struct zt_KernelRecord {
  char name[16];
  uint64_t entry;
  uint64_t end; /* the next function's entry: the kernel's code lies before it */
  uint64_t buffer;
  uint64_t length;
  uint64_t result;
  /* RFLAGS right after the kernel's return, and the status flags of it that the kernel's
   * last flag-writing instruction defines (0: none are compared). */
  uint64_t rflags;
  uint64_t rflagsMask;
  uint8_t in[ZT_KERNEL_BYTES];
  uint8_t out[ZT_KERNEL_BYTES];
} zt_KernelRecord;
