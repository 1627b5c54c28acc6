#pragma once
// Register allocation of a region: the allocator's state, the live ranges of the values it
// allocates and their liveness over the region's graph. A range is local while all its
// definitions and uses sit in one node; a range whose value crosses a node boundary (or
// reaches a phi) is global and gets a global index, by which the live sets of the edges and
// the node sets name it.
#include <stdint.h>

#include "optimizer/armir.h"
#include "optimizer/armir_cfg.h"
#include "optimizer/armir_ptrset.h"
#include "optimizer/intake/armopt_sort.h"

struct armir_Region;
struct armir_Cfg;
struct armir_Node;

// Host registers the allocator never hands out: x11-x18 and x21-x29 hold guest registers,
// x10 the return-address stack's top (the block translator's kQbarmRasReg), x31 is the
// host frame's base.
constexpr uint32_t kArmralReserved = 0xBFE7FC00;
// What a macrocall destroys: x0-x18 and x30.
constexpr uint32_t kArmralMcallClobbered = 0x4007FFFF;
// x19/x20, which a macrocall that stores them into the flags' slots must find holding the
// flags' operands (or free, for a reload of them from the slots right before the call).
constexpr uint32_t kArmralFlagsArgRegs = (1u << 19) | (1u << 20);
constexpr uint32_t kArmralFlagsArg1Host = 19, kArmralFlagsArg2Host = 20;
constexpr uint32_t kArmralGuestRegs = 62;

struct armral_Occurrence {
  armral_Occurrence* next_;
  armir_Oper* oper_;
};

struct armral_OccList {
  armral_Occurrence* head_;
  armral_Occurrence* tail_;
};

enum armral_RangeState : uint32_t {
  ARMRAL_LOCAL = 0,
  ARMRAL_GLOBAL_REG = 1,    // global, with a host register
  ARMRAL_GLOBAL_NOREG = 2,  // global, without one (yet)
};

// The weight (armral_Weighted) comes first so that the optimizer's sort orders ranges.
struct armral_LiveRange : armral_Weighted {
  armir_Reg reg_;
  armral_OccList uses_;  // in program order within a node, nodes in walk order
  armral_OccList defs_;
  uint32_t useCount_;
  uint32_t defCount_;
  uint32_t* nodeUses_;  // per node number; global ranges only
  uint32_t* nodeDefs_;
  int32_t hostReg_;
  int32_t spillSlot_;
  int32_t preferred_;
  uint8_t evicted_;
  uint32_t state_;
  uint8_t constant_;  // one value of a single mov/mvn of a literal: rematerialised
  armir_Bitset nodeSet_;  // nodes in which it is live or defined
  int32_t globalIndex_;   // -1 while local
  uint8_t liveLocal_;     // liveness walk: in the node's set of live local ranges
};

// A global range pushed out of its register inside a node, loaded back into that register
// before the node leaves.
struct armral_DeferredReload {
  armral_LiveRange* range_;
  int32_t reg_;
  uint8_t removed_;
};

struct armral_NodeInfo {
  int32_t pressure_;  // most local ranges live at one point of the node
  uint32_t globalMask_;
  uint32_t freeLocalSlots_;
  armral_LiveRange* entryHolder_[32];
  armral_LiveRange* exitHolder_[32];
  armral_OccList mcalls_;
};

// One host register during allocation.
struct armral_HostRegSlot {
  uint32_t reg_;
  armir_Bitset occupancy_;      // nodes where a global range holds it or it is unavailable
  armral_LiveRange* holder_;    // during the node rewrite: the range in it now
};

struct armral_Allocator {
  armir_Region* region_;
  armir_Cfg* cfg_;
  uint32_t nodeCount_;  // numbered nodes
  uint32_t posAttr_;    // oper attribute: position within its node
  uint32_t nodeAttr_;   // node attribute: armral_NodeInfo; edge attribute: live set
  armir_UIntMap rangeIndex_;  // register word -> index in ranges_
  armral_LiveRange** ranges_;
  uint32_t rangeCount_, rangeCap_;
  armral_LiveRange** globals_;
  uint32_t globalCount_, globalCap_;
  armir_UIntMap guestBindings_;  // VQG number -> guest register number
  int32_t guestPreferred_[kArmralGuestRegs];
  uint32_t deferredMask_;
  armir_Bitset mcallNodes_;
  // The nodes of macrocalls whose wrapper stores x19/x20 into the flags' slots: nothing
  // else may hold x19/x20 across them (armir_McallStoresFlagsArgs).
  armir_Bitset flagsMcallNodes_;
  armral_HostRegSlot hostRegs_[32];
  // The global spill slots' node sets (kArmralSpillSlots of them), made at the first spill.
  armir_Bitset* spillSlots_;

  // Numbers the graph, takes the attributes and gives every numbered node its record.
  void begin(armir_Region* region);
  // Everything back: attributes, numbering, records.
  void end();

  // Dead phis go, and every web of a virtual register gets a register of its own.
  void renameVirtualWebs();
  // Guest registers with a fixed host register become it, guest vector register k host
  // vector register 16 + k; every web of another guest register becomes a VQG register
  // bound to that guest register (tied destinations stay).
  void armral_RenameGuestRegs();
  // Host registers 9 and 10 preferred for the two guest registers without a fixed host
  // register that are written most often.
  void computeGuestPreferences();
  // Ranges of every allocated register, their occurrences and counts, and which are global.
  void armral_BuildLiveRanges();
  // Live sets of global ranges on every control-flow edge, and each node's pressure.
  void computeLiveness();
  // Each global range's node set gains the nodes on whose edges it is live.
  void collectNodeSets();
  // The host registers' occupancy before global assignment: each host register's own range
  // takes it where it is live, reserved registers are taken in every node, those a
  // macrocall destroys in every node with a macrocall.
  void initHostRegSlots();

  armral_LiveRange* rangeOf(armir_Reg r) const;
  armral_NodeInfo* info(const armir_Node* n) const {
    return reinterpret_cast<armral_NodeInfo*>(uintptr_t(n->tmpAttrs_[nodeAttr_]));
  }
  const armir_Bitset* liveSet(const armir_Edge* e) const;
  uint32_t numberOf(const armir_Node* n) const;
  // Whether the register is one the allocator gives a range: VQG, V, or an allocatable R.
  static bool isAllocated(armir_Reg r);

 private:
  armral_LiveRange* findOrCreate(armir_Reg r);
  void armral_PromoteRange(armral_LiveRange* range);
  bool armral_IsCrossNode(const armir_Oper* def, armir_Reg reg) const;
  bool armral_ComputeNodeLiveness(armir_Node* n, armir_Bitset* live);

 public:
  // ---- The node rewrite's state (armral_rewrite.cpp); it lives for one node.
  uint32_t vecAttr_;         // oper attribute: host vector registers live after it or defined
  uint32_t reservedVecMask_;  // host vector registers 16-31 hold the guest's vector registers
  uint32_t freeVecMask_;
  uint32_t cvCount_;
  int32_t* cvHost_;  // per CV register: the host vector register it has now, -1
  uint32_t cvHeld_;  // entries of cvHost_ not -1
  armir_Node* curNode_;
  uint32_t curNodeNo_;
  int32_t curPos_;
  armir_Oper* curOper_;
  int32_t guestCache_[kArmralGuestRegs];  // the host register that last took a VQG of it
  uint32_t guestCacheMask_;
  armir_HashTable deferredIndex_;  // range pointer -> index in deferred_
  armral_DeferredReload* deferred_;
  uint32_t deferredCount_, deferredCap_;
  armir_Oper** deleteQueue_;
  uint32_t deleteCount_, deleteCap_;
  // The value the overflow word (x31 + 1080) holds in this node; a second one would
  // overwrite it, so the region is given up instead.
  armral_LiveRange* overflowHolder_;
  // Per host register, the globals with that register that occur in this node or leave it
  // in the register: they claim it at their next definition.
  armral_LiveRange** nodeClaimants_;
  uint32_t claimantStart_[33];
  uint32_t claimantCap_;
};

#include "optimizer/regalloc/armral_complex.h"
#include "optimizer/regalloc/armral_homeslot.h"
