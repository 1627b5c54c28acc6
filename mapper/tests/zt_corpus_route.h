#pragma once
// What the routes that run the x86 semantic corpus (translated code, the QIR interpreter)
// share: the environment knobs, the helpers that describe a case, and the fault kind the
// corpus records for an x86 exception a runtime routine raised.
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "mapper/tests/zt_x86run.h"
#include "tests/corpus/zt_corpus.h"
#include "msem/msem_exception.h"

// A positive number from the environment (ZT_CORPUS_EVERY, ZT_CORPUS_SHOW), else fallback.
inline uint32_t zt_CorpusEnvNumber(const char* name, uint32_t fallback) {
  const char* v = getenv(name);
  return v != nullptr && atoi(v) > 0 ? uint32_t(atoi(v)) : fallback;
}

// The generator's code pages, so that the instruction's own bytes lie at its address as they
// do for a running guest: translations may read them (a masked move's masked-off lanes load
// from there instead of their own address).
constexpr uint64_t kZtCorpusCodeSize = 0x2000;

// Copies the instance's bytes to the address it runs at, when that lies in the code pages.
inline void zt_CorpusPlaceCode(const zt_CorpusInstance& inst, uint64_t rip) {
  if (rip >= ZT_CORPUS_CODE_BASE && rip + inst.length <= ZT_CORPUS_CODE_BASE + kZtCorpusCodeSize)
    memcpy(reinterpret_cast<void*>(rip), inst.bytes, inst.length);
}

inline bool zt_CorpusCanonical(uint64_t a) {
  const uint64_t top = a >> 47;
  return top == 0 || top == 0x1FFFF;
}

// A case's input state as the runner takes it: registers, flags and, when the case carries
// them, the vector or x87 registers.
inline zt_X86State zt_CorpusInputState(const zt_CorpusCaseView& v) {
  const zt_CorpusCase& rec = *v.rec;
  zt_X86State in{};
  memcpy(in.gpr, rec.in.gpr, sizeof in.gpr);
  in.rip = rec.in.rip;
  in.rflags = rec.in.rflags;
  if (v.vin != nullptr) {
    memcpy(in.xmm, v.vin->xmm, sizeof in.xmm);
    in.mxcsr = v.vin->mxcsr;
  }
  if (v.min != nullptr) {
    memcpy(in.x87, v.min->mm, sizeof in.x87);
    in.x87Top = (v.min->fsw >> 11) & 7;
    in.fcw = v.min->fcw;
    in.fsw = v.min->fsw;
  }
  return in;
}

inline std::string zt_CorpusDescribeCase(const zt_CorpusCaseView& v) {
  char text[4096];
  zt_CorpusDescribe(&v, text, sizeof text);
  return text;
}

// The guest signal of the exception decides, as the CPU's run recorded the signal.
inline uint32_t zt_CorpusFaultOfVector(int32_t vector) {
  switch (msem_GuestExceptionSignal(uint32_t(vector)).signal_) {
    case SIGFPE: return ZT_CORPUS_FAULT_DE;
    case SIGILL: return ZT_CORPUS_FAULT_UD;
    case SIGTRAP: return ZT_CORPUS_FAULT_BP;
    case SIGBUS: return ZT_CORPUS_FAULT_AC;
    case SIGSEGV: return vector == 14 ? ZT_CORPUS_FAULT_PF : ZT_CORPUS_FAULT_GP;
    default: return ZT_CORPUS_FAULT_COUNT;
  }
}
