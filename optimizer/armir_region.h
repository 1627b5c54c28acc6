#pragma once
// Everything the armir of one compiled region is made of: its graph, the record pools, the
// literal table, the register table and the oper marker and temporary-attribute slots; and
// the routines through which every stage creates, edits and deletes opers. Every routine
// that adds, drops or rewrites an operand or destination keeps the register table's use and
// definition counts exact.
#include <stdint.h>

#include "optimizer/armir.h"
#include "optimizer/armir_cfg.h"
#include "optimizer/armir_pool.h"

struct rdescr_Region;
struct rgnacq_CompiledRegion;
struct armir_CheckReport;
struct qlibc_FILE;

// Usage word of a live-out operand of an exit: which compensation-code register the value
// it reads is bound to. Kind in the low 16 bits, register number in the high 16.
enum armir_CcUsageKind : uint32_t {
  ARMIR_CC_OWN = 1,    // the operand's own register (Flags)
  ARMIR_CC_QG = 2,     // must end up in guest register QG n
  ARMIR_CC_N = 3,      // available as N n
  ARMIR_CC_CN = 4,     // available as CN n
  ARMIR_CC_SIMDG = 5,  // must end up in guest SIMD register SimdG n
};
constexpr uint32_t armir_CcUsage(uint32_t kind, uint32_t n) { return kind | (n << 16); }
constexpr uint32_t armir_CcUsageKind(uint32_t usage) { return usage & 0xFFFF; }
constexpr uint32_t armir_CcUsageNumber(uint32_t usage) { return usage >> 16; }

// The code generator's register state while it lays out one compensation code.
struct armir_RegClassSet;

// Compensation code of an exit: opers that run only when control leaves the region there.
// They read main-path values only through the exit's live-out operands, whose usage words
// bind each value to a compensation-code register (N, CN, a guest register or Flags).
struct armir_CompCode {
  armir_Region* region_;
  armir_Oper* exit_;
  uint8_t id_;
  armir_Oper* code_;  // opers are added at the front: the last added runs first
  uint64_t nRegs_;
  uint64_t cnRegs_;
  uint64_t qgWritten_;
  uint64_t simdWritten_;
  int64_t codeOffset_;
  uint32_t codeLength_;
  uint32_t guestAddrKind_;
  uint64_t guestAddr1_;
  uint64_t guestAddr2_;
  // A guest access's fault stub where the flags of the region's own last flag computation
  // are pending, no reader having kept their state (armopt_FlagsOpt): the computation's kind
  // (0: none) and its operands, guest registers unwritten since or literals. The code
  // generator binds that state as an exit's, from where the stop leaves those registers.
  uint32_t stopFlagsKind_;
  int32_t stopFlagsGuest_[2];     // the guest register of each operand, -1: the literal
  uint64_t stopFlagsLiteral_[2];

  // A live-out operand on the exit reading value, bound to binding (QG, SimdG or N; any
  // other binding kind gives null). With def, the operand is linked as a use of it.
  // LAST, when given, is the exit's last source (see armir_Region::appendSrc).
  armir_Opnd* addLiveOut(armir_Reg value, armir_Reg binding, armir_Oper* def = nullptr, armir_Opnd* last = nullptr);
  // The compensation-code register a live-out operand's usage binds its value to.
  armir_Reg regForUsage(const armir_Opnd* o);
  // A move of source into destination at the front of the list: mov for the general
  // class, a 16-byte vmov otherwise.
  armir_Oper* prependMove(armir_Reg src, armir_Reg dst);
  // The lowest free N register, taken; when all 64 are taken the list's moves are
  // coalesced first. The region is given up when that frees none.
  armir_Reg newNReg();
  // The lowest free CN register, taken. CN registers are never reclaimed: the region is
  // given up when a 65th would be needed.
  armir_Reg newCNReg();
  // Removes plain moves of a register into an N register, making later readers read the
  // source instead, and frees their N registers.
  void coalesceMoves();
  // Copies an oper into the front of the list. Main-path sources become N and CN registers
  // bound by new live-out operands of the exit (linked to srcDefs[i] when given). A 64-bit
  // or literal mov into QG or N makes only a live-out operand and gives null.
  armir_Oper* addOper(uint32_t opcode, armir_OperAttrs attrs, const armir_Reg* srcs,
                      armir_Oper* const* srcDefs, uint32_t nSrcs, const armir_Reg* dsts,
                      uint32_t nDsts);
  // addOper with the oper's own opcode, attributes, sources, their definitions, and
  // destinations.
  armir_Oper* sinkOper(const armir_Oper* oper);
  // Copies an oper whose results feed the exit's live-out operands into the list, the
  // bindings becoming its destinations (and moves from a temporary where one result is
  // bound more than once). The main-path oper stays; its caller deletes it once unused.
  armir_Oper* sinkTree(armir_Oper* oper);
  // Links an unlinked oper into the list before the first oper that reads its first
  // destination; it stays unlinked when none does.
  void insertBeforeFirstUse(armir_Oper* oper);
  // Turns one live-out binding into code at the front of the list, for the code generator
  // (busyHostRegs: host registers the exit's operands still hold).
  void bindUsage(armir_Opnd* o, armir_RegClassSet* state, uint32_t busyHostRegs);
};

// Gives up the region being compiled, for limits that a stage cannot work around; the
// pipeline installs its refusal here. Without a handler it is the fatal stop.
using armir_GiveUpHandler = void (*)(const char* reason);
void armir_SetGiveUpHandler(armir_GiveUpHandler handler);
[[noreturn]] void armir_GiveUpRegion(const char* reason);

// Stages that have run, in the region's flags word.
enum : uint32_t {
  ARMIR_REGION_CONVERTED = 0x1,  // the QIR is armir now
  ARMIR_REGION_DEFUSE = 0x2,     // uses are linked to their definitions
  ARMIR_REGION_EXPANDED = 0x4,   // operands are legal for their instructions
  ARMIR_REGION_ALLOCATED = 0x8,  // the main code names host registers only
  ARMIR_REGION_CC_ASSIGNED = 0x10,  // the compensation code names host registers only
};

constexpr uint32_t kArmirFirstPoolRecords = 32;
constexpr int32_t kArmirLiteralStep = 1000;
// Host-frame offsets the special creators address through R31.
constexpr uint32_t kArmirFrameFlagBytes = 1056;
constexpr uint32_t kArmirFrameFpSlots = 528;  // 16-byte slot n at 528 + 16n = (n + 33) * 16

constexpr uint32_t kArmirEntryDefRegs = 16 + 62;

struct armir_Region {
  armir_Cfg cfg_;
  const rdescr_Region* source_;
  armir_Pool operPool_;
  armir_Pool phiPool_;
  armir_Pool opndPool_;
  armir_Pool defPool_;
  armir_Pool compCodePool_;
  armir_Pool scratchPool_;  // operand-sized records for stages that build operands themselves
  uint64_t* literals_;
  int32_t literalCap_;
  int32_t literalCount_;
  uint32_t nextIdent_;
  armir_RegTable regs_;
  uint8_t releaseWhenUnused_[kArmirCountedKindSlots];
  armir_MarkerBlock operMarkers_;
  uint32_t operAttrFree_;
  uint32_t flags_;  // ARMIR_REGION_* of the stages that have run
  int64_t spare_;
  uint32_t phaseCounter_;  // phase markers passed while dumps are on
  // The compiled image, once code generation has filled it; null before.
  rgnacq_CompiledRegion* image_;
  // The two V registers that carry lazy flag operands from a calcgf ".ll" to its readers,
  // allocated when the flag stages first need each; 0 (a guest register, never one of
  // them) until then.
  armir_Reg lazyFlagRegs_[2];

  // Builds the region as the pipeline does before the converter runs.
  void init(const rdescr_Region* source);
  // The literal table, then every pool's chunks, back to the allocator.
  void releasePools();

  // --- Registers and literals
  armir_Reg makeLiteral(uint64_t value);
  uint64_t literalOf(armir_Reg r) const;
  uint64_t opndLiteral(const armir_Opnd* o) const { return literalOf(o->reg_); }
  // The operand's literal, or for an operand defined by a mov of a literal, that literal.
  uint64_t opndLiteralOrMovSource(const armir_Oper* oper, const armir_Opnd* o) const;
  armir_Reg newVReg();  // never V0
  armir_Reg newVRegAfter(uint32_t index);
  armir_Reg newCVRegAfter(uint32_t index);

  // --- Creating opers: opcode, attribute word, registers, and the oper to insert before
  // (null: not linked anywhere).
  armir_Oper* createOperN(uint32_t opcode, armir_OperAttrs attrs, const armir_Reg* srcs,
                          uint32_t nSrcs, const armir_Reg* dsts, uint32_t nDsts,
                          armir_Oper* before);
  armir_Oper* createOperSrcsDst(uint32_t opcode, armir_OperAttrs attrs, const armir_Reg* srcs,
                                uint32_t n, armir_Reg dst, armir_Oper* before);
  armir_Oper* createOperSrcs(uint32_t opcode, armir_OperAttrs attrs, const armir_Reg* srcs,
                             uint32_t n, armir_Oper* before);
  armir_Oper* createOperSrcsNoHook(uint32_t opcode, armir_OperAttrs attrs,
                                   const armir_Reg* srcs, uint32_t n, armir_Oper* before);
  armir_Oper* createOper1(uint32_t opcode, armir_OperAttrs attrs, armir_Reg s1,
                          const armir_Reg* dsts, uint32_t n, armir_Oper* before);
  armir_Oper* createOper2(uint32_t opcode, armir_OperAttrs attrs, armir_Reg s1, armir_Reg s2,
                          const armir_Reg* dsts, uint32_t n, armir_Oper* before);
  armir_Oper* createOper3(uint32_t opcode, armir_OperAttrs attrs, armir_Reg s1, armir_Reg s2,
                          armir_Reg s3, const armir_Reg* dsts, uint32_t n, armir_Oper* before);
  armir_Oper* createOperDsts(uint32_t opcode, armir_OperAttrs attrs, const armir_Reg* dsts,
                             uint32_t n, armir_Oper* before);

  armir_Oper* createHostStore(uint32_t offset, armir_Reg value, armir_Oper* before);
  armir_Oper* createHostLoad(uint32_t offset, armir_Reg dst, uint32_t size, armir_Oper* before);
  armir_Oper* createHostFlagStore(uint32_t n, armir_Reg value, armir_Oper* before);
  armir_Oper* createFpSlotLoad(uint32_t n, armir_Reg dst, uint32_t size, uint64_t guestAddr,
                               armir_Oper* before);
  armir_Oper* createFpSlotStore(uint32_t n, armir_Reg value, uint32_t size, uint64_t guestAddr,
                                armir_Oper* before);
  armir_Oper* createMcall(uint32_t number, armir_Oper* before);
  // Widens an n-byte value for a compare of the given opcode and condition; returns the new
  // V register that holds it.
  armir_Reg createExtendOrShiftUp(uint32_t cmpOpcode, uint32_t n, armir_Reg value,
                                  uint32_t cond, armir_Oper* before);
  void createMovesToR0R1(const armir_Reg values[2], uint64_t guestAddr, armir_Oper* before);
  armir_Oper* createMoveToR0(armir_Reg value, uint64_t guestAddr, armir_Oper* before);
  // Same opcode, attributes, source and destination registers; not linked anywhere.
  armir_Oper* cloneOper(const armir_Oper* oper);
  // A phi of reg with n unlinked sources at the head of the node's phi list.
  armir_Oper* createPhi(armir_Node* node, armir_Reg reg, uint32_t n);

  // --- Operands and destinations
  // LAST, when given, is oper's last source: the list is not walked to find it.
  armir_Opnd* appendSrc(armir_Oper* oper, armir_Reg reg, armir_Opnd* last = nullptr);
  armir_Opnd* prependSrc(armir_Oper* oper, armir_Reg reg);
  armir_Opnd* insertSrcBefore(armir_Oper* oper, armir_Reg reg, armir_Opnd* pos);
  void addSrcs(armir_Oper* oper, const armir_Reg* regs, uint32_t n);
  void setSrcs4(armir_Oper* oper, const armir_Reg regs[4]) { addSrcs(oper, regs, 4); }
  void addDsts(armir_Oper* oper, const armir_Reg* regs, uint32_t n);
  armir_Def* prependDef(armir_Oper* oper, armir_Reg reg);
  armir_Def* appendDef(armir_Oper* oper, armir_Reg reg);
  void replaceSrcReg(armir_Opnd* o, armir_Reg reg);
  void replaceDefReg(armir_Def* d, armir_Reg reg);
  // LINK, when given, is the pointer that holds o (oper's srcs_ or the next_ of the one before).
  void removeSrc(armir_Oper* oper, armir_Opnd* o, armir_Opnd** link = nullptr);
  void freeSrcs(armir_Oper* oper);
  void freeDsts(armir_Oper* oper);
  // Links a source operand into the use list of the oper whose result it reads.
  static void linkUse(armir_Opnd* o, armir_Oper* def);
  static void unlinkUse(armir_Opnd* o);

  // --- Deleting opers
  void deleteOper(armir_Oper* oper);
  void removeOper(armir_Oper* phi);
  void freeNodeCode(armir_Node* node);
  armir_CompCode* attachCompCode(armir_Oper* exit) { return createCompCode(exit, 0); }
  armir_CompCode* createCompCode(armir_Oper* exit, uint8_t id);
  // Deletes every oper of the exit's compensation code and the record; the exit's live-out
  // operands stay.
  void deleteCompCode(armir_Oper* exit);

  // Makes the other successor of the edge's conditional branch the taken one: the oper after
  // it takes the opposite condition, the tested register and the compensation code (first
  // and second guest address swapped) and moves in front of it; the branch itself is left
  // without condition. Nothing happens when the edge's oper has no condition.
  void invertBranch(armir_Edge* edge);

  // Checks counts, use lists, node code and edge lists; returns the number of problems
  // found and, with a report, the first one's text. The region is left as it was.
  uint32_t checkConsistency(armir_CheckReport* report = nullptr);
  // One oper line; under an exit, the lines of its compensation code.
  void printOper(qlibc_FILE* out, const armir_Oper* oper, bool inCompCode) const;
  // Every node but START and STOP: its header line and its listing.
  void dumpNodes(qlibc_FILE* out) const;
  // The guest flags that must be valid when control leaves the region at the oper: 0x7D
  // (all of them), or 0 when the guest code the exit goes to writes every arithmetic flag
  // before reading any.
  uint32_t flagsLiveAtExit(const armir_Oper* oper) const;
  // Deletes every phi whose result reaches, through phis only, no other oper.
  void removeDeadPhis();
  // An edef right after the node's begin; with all, defining SimdG0-15 then QG0-61.
  armir_Oper* createEntryDefs(armir_Node* node, bool all);
  // A fresh all-register edef for START that takes over the uses of the edefs that START's
  // successors begin with, which are deleted; those with an ident below keepBelow (made
  // before the links being merged) stay as they are.
  void rebuildEntryDefs(uint32_t keepBelow = 0);

  // --- Counting
  void addUse(armir_Reg r);
  void dropUse(armir_Reg r);
  void addDef(armir_Reg r);
  void dropDef(armir_Reg r);

 private:
  armir_Oper* newOper(uint32_t opcode, armir_OperAttrs attrs, armir_Oper* before);
  armir_Opnd* newOpnd(armir_Oper* user, armir_Reg reg);
  armir_Def* newDef(armir_Reg reg);
  void releaseIfUnused(armir_Reg r);
  void unlinkAndFree(armir_Oper* oper, bool isPhi);
};

// The region being compiled, set and cleared by the pipeline; the free creators use it.
extern armir_Region* gArmirCurrentRegion;

struct armir_PtrSet;
struct armir_WorkNode;

// Whether the guest code at addr may read an x86 flag before writing all six arithmetic
// flags, by decoding the region's guest ranges from there. The answers are kept in the
// ranges' words; an address that starts no range of the region answers true.
bool armir_GuestFlagsLive(const rdescr_Region* region, uint64_t addr);
// Whether the guest instruction at addr, the start of a decoded range, writes every flag from
// registers or an immediate: code entered there cannot stop or fault before that.
bool armir_GuestWritesFlagsFirst(const rdescr_Region* region, uint64_t addr);

// The users of an oper's results, when every one of them reads them only as a compensation-
// code binding of a non-phi oper. acquire appends each such user once to *ring (a worklist
// ring, created when null) and returns 1; it returns 0 at the first ordinary or phi use, or
// when the pending uses of the oper and of a user add up to more than 7. Pending uses are
// counted by the caller's routine (none when it is null). The oper marker slot the walk takes
// is given back before it returns.
struct armir_MarkerScope {
  using PendingUses = uint32_t (*)(const armir_Region* region, const armir_Oper* oper);
  static int acquire(armir_Region* region, armir_Oper* oper, armir_WorkNode** ring,
                     PendingUses pendingUses = nullptr);
};
// Whether the phi's result reaches, through phis, an oper that is not a phi; visited holds
// the phis seen so far (the phi itself included by the caller) and collects the ones walked.
bool armir_PhiHasRealUse(const armir_Oper* phi, armir_PtrSet* visited);

armir_Oper* armir_CreateMove(armir_Reg src, armir_Reg dst, armir_Oper* before);
armir_Oper* armir_CreateOper2Dst1(uint32_t opcode, armir_OperAttrs attrs, armir_Reg s1,
                                  armir_Reg s2, armir_Reg dst, armir_Oper* before);
