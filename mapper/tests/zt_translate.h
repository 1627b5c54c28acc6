#pragma once
// Translate-and-run for tests: a QIR block is mapped with qbarm_MapBlock, the image is
// placed in an executable buffer and run as translated code runs (SP = the guest state of
// a thread block, guest registers in their fixed host registers). Every way out of the
// block (direct and conditional exits, calls, dispatcher macrocalls, the code-check
// failure call) is linked to a stub that records which exit was taken and returns to the
// harness.
#include <stdint.h>

#include "ir/qir.h"
#include "mapper/qbarm_mapblock.h"
#include "mapper/tests/zt_runstub.h"
#include "msem/msem_context.h"

struct zt_TranslatedRun {
  uint64_t exitTarget;    // guest address of the exit or call taken, 0 for a macrocall
  int32_t exitMacrocall;  // macrocall id of a macrocall exit, else -1
  uint32_t exitSite;      // main-code offset of the exit's branch
  uint64_t exitLink;      // X30 as a macrocall exit left it (its X8 is lost to this)
  zt_ContextFrame frame;  // registers after the run
};

class zt_Translator {
 public:
  zt_Translator();
  ~zt_Translator();
  qbarm_MapResult Translate(qir_Block* block, const rgnacq_Trace* trace);
  // Places an image mapped elsewhere (it must outlive the runs) as Translate places its own.
  void Place(const rgnacq_CompiledRegion* image);
  // Runs the last translation from its first instruction with guest general registers
  // gpr (x86 order), eip and, when given, the XMM registers (in V16-V31); other host
  // registers are zero.
  zt_TranslatedRun Run(const uint64_t (&gpr)[16], uint64_t eip, const uint8_t (*xmm)[16] = nullptr);

  // A host code address that leaves the translation as macrocall exit 5 would: a stand-in
  // for another translation's code (return-stack and branch-cache entries).
  uint64_t MarkerAddress() const;
  // Where Run enters: the harness prologue in front of the block's code (for runs that set
  // up their own zt_ContextFrame).
  uint64_t EntryAddress() const;

  // false (the default): every macrocall but the dispatcher entries runs its real routine.
  // true: only the routines the runtime has built run; a call of a macrocall that is not
  // built yet (or of the profiling hook) ends the run as that macrocall's exit.
  bool recordRuntimeCalls_ = false;

  rgnacq_CompiledRegion image_;
  const rgnacq_CompiledRegion* placed_ = &image_;
  uintptr_t block_ = 0;  // the thread block the code runs on
  msem_GuestContext* ctx_ = nullptr;
  // Each placement on pages of its own (for runs of many translations), instead of the
  // start of the buffer, where the stubs follow at +0x10000.
  bool freshPages_ = false;

  uint8_t* code_ = nullptr;  // main code of the last placement
  uint32_t entryOffset_ = 0;  // its first entry (past a trace's call entry)

 private:
  uint8_t* base_ = nullptr;  // the buffer: main code, the stubs at +0x10000, the fresh pages
  uint32_t placedLength_ = 0;
  uint32_t nextPlacement_ = 0x14000;  // past the stubs (kPlacements)
  bool stubsWritten_ = false;
};
