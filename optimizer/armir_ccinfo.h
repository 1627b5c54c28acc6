#pragma once
// The code generator's register state while it gives host registers to one compensation
// code: which scratch registers are free, how many pending reads each host register still
// has, and which host register each N and CN temporary lives in.
#include <stdint.h>

constexpr uint32_t kArmirCcNoReg = 0xFFFFFFFF;

struct armir_RegClassSet {
  uint32_t intPool_;        // integer scratch registers
  uint32_t intBusy_;        // integer registers holding a value still to be read
  uint32_t intCounts_[32];  // reads left per integer register
  uint32_t vecPool_;        // vector scratch registers (v0-v15)
  uint32_t vecBusy_;
  uint32_t vecCounts_[32];
  uint32_t nMap_[64];   // N n -> integer register, kArmirCcNoReg: none yet
  uint32_t cnMap_[64];  // CN n -> vector register
  uint32_t nUses_[64];  // reads of N n in the compensation code
  uint32_t cnUses_[64];
  // Guest registers whose fixed host register still holds a value the compensation code
  // reads when it must write them: they go through their home slots and are reloaded at
  // the end.
  uint64_t reloadGuests_;
  uint64_t reloadSimd_;

  void reset(uint32_t intPool, uint32_t vecPool);
};
