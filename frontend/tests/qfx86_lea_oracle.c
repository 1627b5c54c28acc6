// Host program: runs LEA natively for every addressing form of 64-, 32- and 16-bit
// addressing and writes one line per case: address size, the guest address of the lea,
// its bytes, the sixteen register values and the offset the CPU computed. The AArch64
// effective-address test translates the same bytes and compares.
//
// 64- and 32-bit forms run as they are in 64-bit code (32-bit addressing with 0x67).
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#define ZT_ORACLE_SEED 0x9e3779b97f4a7c15ull
#include "tests/support/zt_oracle.h"

static uint8_t* gPage;  // code at +0, data at +0x8000
static uint64_t* gRegs;
static uint64_t* gResult;
static uint64_t* gSavedRsp;

// Register values: mostly random, often an edge of the 16-, 32- or 64-bit range.
static uint64_t RandReg(void) {
  static const uint64_t kEdges[] = {0, 1, 0xffff, 0x10000, 0x7fffffff, 0x80000000, 0xffffffff,
                                    0x100000000ull, 0x7fffffffffffffffull, 0x8000000000000000ull,
                                    0xffffffffffffffffull, 0xfffffffffffffff0ull};
  uint64_t r = Rand();
  if ((r & 3) == 0) return kEdges[(r >> 8) % COUNT(kEdges)];
  return Rand();
}

struct Emitter {
  uint8_t* p;
};
static void B(struct Emitter* e, uint8_t b) { *e->p++ = b; }
static void D64(struct Emitter* e, uint64_t v) {
  memcpy(e->p, &v, 8);
  e->p += 8;
}

static void SaveCalleeSavedAndRsp(struct Emitter* e) {
  static const uint8_t kPush[] = {0x53, 0x55, 0x41, 0x54, 0x41, 0x55, 0x41, 0x56, 0x41, 0x57};
  for (size_t i = 0; i < sizeof kPush; ++i) B(e, kPush[i]);
  B(e, 0x48), B(e, 0xb8), D64(e, (uint64_t)(uintptr_t)gSavedRsp);  // movabs rax, &saved
  B(e, 0x48), B(e, 0x89), B(e, 0x20);                               // mov [rax], rsp
}

static void RestoreAndReturn(struct Emitter* e) {
  B(e, 0x48), B(e, 0xb8), D64(e, (uint64_t)(uintptr_t)gSavedRsp);  // movabs rax, &saved
  B(e, 0x48), B(e, 0x8b), B(e, 0x20);                               // mov rsp, [rax]
  static const uint8_t kPop[] = {0x41, 0x5f, 0x41, 0x5e, 0x41, 0x5d, 0x41, 0x5c, 0x5d, 0x5b, 0xc3};
  for (size_t i = 0; i < sizeof kPop; ++i) B(e, kPop[i]);
}

// Runs lea (64-bit code) with the registers loaded; returns the lea's address via *at.
static uint64_t Run64(const uint8_t* lea, int len, uint64_t* at) {
  struct Emitter e = {gPage};
  SaveCalleeSavedAndRsp(&e);
  B(&e, 0x48), B(&e, 0xb8), D64(&e, (uint64_t)(uintptr_t)gRegs);  // movabs rax, &regs
  for (int i = 15; i >= 1; --i) {                                   // mov reg, [rax + 8i]
    B(&e, (uint8_t)(0x48 | (i >= 8 ? 4 : 0)));
    B(&e, 0x8b), B(&e, (uint8_t)(0x40 | ((i & 7) << 3))), B(&e, (uint8_t)(8 * i));
  }
  B(&e, 0x48), B(&e, 0x8b), B(&e, 0x00);  // mov rax, [rax]
  *at = (uint64_t)(uintptr_t)e.p;
  for (int i = 0; i < len; ++i) B(&e, lea[i]);
  B(&e, 0x48), B(&e, 0xa3), D64(&e, (uint64_t)(uintptr_t)gResult);  // movabs [result], rax
  RestoreAndReturn(&e);
  ((void (*)(void))gPage)();
  return *gResult;
}

static void Emit(FILE* out, int addrSize, uint64_t at, const uint8_t* bytes, int len, uint64_t result) {
  fprintf(out, "%d %llx ", addrSize, (unsigned long long)at);
  for (int i = 0; i < len; ++i) fprintf(out, "%02x", bytes[i]);
  for (int i = 0; i < 16; ++i) fprintf(out, " %llx", (unsigned long long)gRegs[i]);
  fprintf(out, " %llx\n", (unsigned long long)result);
}

static void RandomRegs(void) {
  for (int i = 0; i < 16; ++i) gRegs[i] = RandReg();
}

static int Disp(uint8_t* p, int size) {
  uint64_t r = Rand();
  if (size == 1) {
    p[0] = (uint8_t)r;
    return 1;
  }
  if (size == 2) {
    memcpy(p, &r, 2);
    return 2;
  }
  uint32_t v = (r & 1) ? (uint32_t)(int32_t)(int8_t)(r >> 8) : (uint32_t)(r >> 8);
  memcpy(p, &v, 4);
  return 4;
}

// Every ModRM/SIB form with REX.B, REX.X and every scale, each with fresh registers.
static void Forms64(FILE* out, int addr32) {
  for (int rex = 0; rex < 4; ++rex) {      // REX.B, REX.X
    for (int mod = 0; mod < 3; ++mod) {
      for (int rm = 0; rm < 8; ++rm) {
        int sibs = rm == 4 ? 256 : 1;
        for (int sib = 0; sib < sibs; ++sib) {
          if (rm != 4 && (rex & 2) != 0) continue;  // REX.X only matters with a SIB
          uint8_t code[16];
          int n = 0;
          if (addr32) code[n++] = 0x67;
          code[n++] = (uint8_t)(0x48 | (rex & 1) | ((rex & 2) ? 2 : 0));
          code[n++] = 0x8d;
          code[n++] = (uint8_t)((mod << 6) | rm);
          if (rm == 4) code[n++] = (uint8_t)sib;
          int noBaseDisp32 = (mod == 0 && rm == 5) || (mod == 0 && rm == 4 && (sib & 7) == 5);
          if (mod == 1) n += Disp(code + n, 1);
          else if (mod == 2 || noBaseDisp32) n += Disp(code + n, 4);
          RandomRegs();
          uint64_t at;
          uint64_t r = Run64(code, n, &at);
          Emit(out, addr32 ? 4 : 8, at, code, n, r);
        }
      }
    }
  }
}

// 16-bit forms. This machine runs no 32-bit code segment, so the CPU computes each 16-bit
// address as a lea with a 16-bit result over the same registers and displacement: the sum
// cut to 16 bits is exactly the 16-bit offset. The file holds the guest's 16-bit encoding.
static void Forms16(FILE* out) {
  // Base and index of the 16-bit rows (rm 0-7); 4 = none.
  static const int kBase[8] = {3, 3, 5, 5, 6, 7, 5, 3};
  static const int kIndex[8] = {6, 7, 6, 7, 4, 4, 4, 4};
  for (int mod = 0; mod < 3; ++mod) {
    for (int rm = 0; rm < 8; ++rm) {
      for (int rep = 0; rep < 64; ++rep) {
        uint8_t guest[8];
        int n = 0;
        guest[n++] = 0x8d;
        guest[n++] = (uint8_t)((mod << 6) | rm);
        int32_t disp = 0;
        if (mod == 1) {
          n += Disp(guest + n, 1);
          disp = (int8_t)guest[n - 1];
        } else if (mod == 2 || (mod == 0 && rm == 6)) {
          n += Disp(guest + n, 2);
          disp = (int32_t)(guest[n - 2] | guest[n - 1] << 8);
        }
        uint8_t host[16];
        int h = 0;
        host[h++] = 0x66;  // lea ax, [base + index + disp32]
        host[h++] = 0x8d;
        if (mod == 0 && rm == 6) {
          host[h++] = 0x04, host[h++] = 0x25;  // no base, no index
        } else {
          host[h++] = 0x84, host[h++] = (uint8_t)(kIndex[rm] << 3 | kBase[rm]);
        }
        memcpy(host + h, &disp, 4);
        h += 4;
        host[h++] = 0x0f, host[h++] = 0xb7, host[h++] = 0xc0;  // movzx eax, ax
        RandomRegs();
        uint64_t at;
        uint64_t r = Run64(host, h, &at);
        Emit(out, 2, 0, guest, n, r);
      }
    }
  }
}

int main(int argc, char** argv) {
  zt_OracleArgs(argc, argv, 1);
  gPage = mmap(NULL, 0x10000, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
               -1, 0);
  if (gPage == MAP_FAILED) {
    perror("mmap");
    return 1;
  }
  gRegs = (uint64_t*)(gPage + 0x8000);
  gResult = gRegs + 16;
  gSavedRsp = gRegs + 17;
  FILE* out = zt_OracleCreate(argv[1]);
  for (int rep = 0; rep < 2; ++rep) {
    Forms64(out, 0);
    Forms64(out, 1);
  }
  Forms16(out);
  return fclose(out) == 0 ? 0 : 1;
}
