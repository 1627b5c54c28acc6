#pragma once
// The one evaluator of front-end QIR for tests: it runs the live opers of a block over a
// guest register file, the vector registers, a test memory and the x86 flags, so that a
// handler's or emitter's translation can be compared with the real CPU (the semantic
// corpus, host oracles) or with the arithmetic of the test itself.
//
// Flags live in the calling thread's guest context and are computed with the runtime's
// own lazy-flag routines: a flag-defining ALU oper as the OCP code of its width, calcflags
// as recorded. An oper that defines flags the evaluator cannot compute marks them unknown;
// reading them afterwards (getflag, mergecc, jmpcc) stops the run as unsupported.
//
// Memory is, in this order: the test's hook when one is set, the windows, and a sparse
// byte map; every access is recorded. Runtime calls are recorded with their arguments;
// with `modelRoutines` set the routines the handlers call are modelled as their
// descriptors define them (the rotates through carry and the flags image are the
// runtime's own), else getres receives `nextResult`. Exits (jmp, jmpcc, jmpz, jmpnz,
// call, dcall, mjmp) end the run with `exited` and the next rip.
//
// Anything the evaluator does not know stops the run and is reported, never guessed.
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "ir/qir.h"

struct zt_Access {
  uint64_t addr;
  uint32_t size;
  bool write;
  bool operator==(const zt_Access& o) const {
    return addr == o.addr && size == o.size && write == o.write;
  }
};

struct zt_Call {
  uint32_t opcode;  // mcall, mfallbackz or mfallbacknz
  uint32_t id;
  std::vector<uint64_t> args;  // the five argument slots
};

// A run-time copy of guest bytes at a guest address.
struct zt_Window {
  uint64_t addr_;
  std::vector<uint8_t> bytes_;
};

enum class zt_RunEnd { kDone, kFault, kFallback, kUnsupported };

struct zt_Machine;

// Where `size` bytes at a guest address are in this process, or null when the test's
// memory does not hold them (the access faults).
using zt_MemoryHook = uint8_t* (*)(void* user, uint64_t guestAddr, uint32_t size);
// A test's model of runtime routine `id`: true when it ran it (it sets m.result).
using zt_McallHook = bool (*)(zt_Machine& m, uint32_t id, void* user);

// The error of a block that calls a runtime routine the model does not have.
inline constexpr const char* kZtNoRoutine = "a runtime routine the evaluator does not have";

struct zt_Machine {
  uint64_t qg[kQirGuestRegCount] = {};
  uint64_t simd[kQirSimdGuestRegCount][2] = {};

  // Memory.
  zt_MemoryHook memory = nullptr;
  void* memoryUser = nullptr;
  std::vector<zt_Window> windows;
  std::map<uint64_t, uint8_t> mem;  // mapped guest bytes
  std::vector<zt_Access> accesses;
  uint64_t faultAddr = 0;

  // Flags: `loadFlags` puts `rflags` into the thread's context before the run; without it
  // the flags the test left in the context hold.
  bool loadFlags = true;
  uint64_t rflags = 2;
  bool flagsUnknown = false;  // an oper defined flags the evaluator could not compute

  // Runtime calls.
  std::vector<zt_Call> calls;
  bool modelRoutines = false;
  zt_McallHook mcallHook = nullptr;
  void* mcallUser = nullptr;
  uint64_t nextResult = 0;  // what getres receives from a routine nobody models
  uint64_t args[8] = {};
  uint64_t result = 0;

  // The end of the run.
  bool exited = false;  // an exit left the block
  uint64_t rip = 0;     // its target
  uint32_t unsupportedOpcode = 0;
  std::string error;

  void map(uint64_t addr, uint32_t n, uint8_t fill = 0) {
    for (uint32_t i = 0; i < n; ++i) mem[addr + i] = uint8_t(fill + i);
  }
  uint64_t peek(uint64_t addr, uint32_t size) const {
    uint64_t x = 0;
    for (uint32_t i = 0; i < size; ++i) {
      auto it = mem.find(addr + i);
      x |= uint64_t(it == mem.end() ? 0 : it->second) << (8 * i);
    }
    return x;
  }
  void poke(uint64_t addr, uint32_t size, uint64_t x) {
    for (uint32_t i = 0; i < size; ++i) mem[addr + i] = uint8_t(x >> (8 * i));
  }
};

// Memory hook for tests whose guest addresses are this process's own.
uint8_t* zt_ProcessMemory(void* user, uint64_t guestAddr, uint32_t size);

// Runs the live opers of the block in order.
zt_RunEnd zt_Run(const qir_Block* b, zt_Machine& m);

// Helpers for lane checks of vector registers.
struct zt_Vec {
  uint64_t lo = 0, hi = 0;
};
uint64_t zt_Lane(const zt_Vec& v, uint32_t elemBytes, uint32_t lane);
