#pragma once
// Chooses the route of LOCK-prefixed read-modify-writes for a test: qfx86_CanInlineAtomic
// says yes only when the host has the large-system atomics, the thread is neither to be
// interpreted next nor single-stepped, and the interpreter option is off. The scope sets
// all four for the route asked for and restores them afterwards.
#include "defs/trap_cpu.h"
#include "mman/mman_hoststack.h"
#include "option/option.h"

// The conditions, each of which alone forbids inline atomics.
enum zt_AtomicBlocker {
  kZtNoBlocker,
  kZtNoLse,          // the probe found no large-system atomics
  kZtInterpretNext,  // the thread's next trace runs in the interpreter
  kZtTrapFlag,       // the guest is single-stepping (TF)
  kZtInterpOption,   // --interpreter
};

class zt_InlineAtomicsScope {
 public:
  explicit zt_InlineAtomicsScope(zt_AtomicBlocker blocker) { Set(blocker); }
  explicit zt_InlineAtomicsScope(bool allow) { Set(allow ? kZtNoBlocker : kZtNoLse); }
  ~zt_InlineAtomicsScope() {
    gTrapHostFeatures = features_;
    HostStack_t::current()->interpret_next_ = interpretNext_;
    HostStack_t::current()->trap_flag_ = trapFlag_;
    gOptionBools[OPTION_ID_interp].value = interp_;
  }
  zt_InlineAtomicsScope(const zt_InlineAtomicsScope&) = delete;
  zt_InlineAtomicsScope& operator=(const zt_InlineAtomicsScope&) = delete;

 private:
  void Set(zt_AtomicBlocker blocker) {
    HostStack_t* hs = HostStack_t::current();
    features_ = gTrapHostFeatures;
    interpretNext_ = hs->interpret_next_;
    trapFlag_ = hs->trap_flag_;
    interp_ = gOptionBools[OPTION_ID_interp].value;
    gTrapHostFeatures = blocker == kZtNoLse ? 0u : uint32_t(kTrapHostFeatureLse);
    hs->interpret_next_ = blocker == kZtInterpretNext ? 1 : 0;
    hs->trap_flag_ = blocker == kZtTrapFlag ? 1 : 0;
    gOptionBools[OPTION_ID_interp].value = blocker == kZtInterpOption;
  }

  uint32_t features_;
  uint8_t interpretNext_, trapFlag_;
  bool interp_;
};
