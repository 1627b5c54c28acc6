#pragma once
// The code generator's state and the writers every oper generator shares: the code words of
// the main and compensation buffers, the macrocall and guest-address relocations, the
// compensation-code sites and the lists the stubs and branch patches are made from. Every
// limit of the image refuses the region (armir_GiveUpRegion): a region whose code does not
// fit is not compiled, and the process goes on with the next one.
#include <stdint.h>

#include "mapper/rgnacq_image.h"
#include "optimizer/armir_region.h"
#include "optimizer/codegen/armopt_encode.h"

// A list that grows by 32 entries from the optimizer's arena.
template <typename T>
struct armopt_List {
  T* items_ = nullptr;
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
  T& push(const T& item);
  void release();
};

struct armopt_BranchEntry {
  armir_Node* target_;
  uint32_t cond_;  // 14: always
  uint32_t site_;
  armir_Oper* oper_;
};
struct armopt_CondExitEntry {
  armir_Oper* oper_;
  uint64_t target_;
  uint32_t site_;
};
struct armopt_FallbackEntry {
  armir_Oper* oper_;
  uint32_t cond_;
  uint32_t site_;
};
struct armopt_CompSite {
  uint64_t site_;
  armir_CompCode* cc_;
  uint8_t id_;
};
struct armopt_GeListEntry {
  uint64_t guestAddr_;
  uint64_t offset_;
};
// One target of a jump table: the guest address and the node the table sends it to.
struct armopt_JumpCase {
  uint64_t guestAddr_;
  armir_Node* node_;
};
// A jump table, written behind the main code once every node has its offset. Its 2^bits_
// entries are indexed by bits [shift_, shift_ + bits_) of the guest target and hold the
// target (or, in an empty slot, an address whose index is not the slot's) and where its code
// lies: 16 bytes, the target and the offset from the entry itself; or, where every target
// lies below 4 GB, 8 bytes, the target's 32 bits and the offset from the table's start.
struct armopt_JumpTableEntry {
  uint32_t adrSite_;   // the ADR of the table's address
  uint32_t missSite_;  // the CBNZ taken when the slot's target is another one
  armir_Node* miss_;   // where it goes; null: to the word behind the dispatch's BR
  uint32_t missTo_;    // that word
  uint32_t first_;     // the slots' cases in jumpCases_, null node_ for an empty one
  uint32_t shift_, bits_;
  uint32_t adrReg_;    // the ADR's register
  uint64_t key_;       // the jump's guest address, which the jtaddrs of a hoisted table name
  uint32_t reg_;       // the CBNZ's
  bool narrow_;        // 8-byte entries
  bool indexed_;       // indexed by the switch's own index (narrow, shift_ 0): an empty
                       // slot's code is the miss
  // Indexed through a table the region trusts, by a base its entries check (picks_ in their
  // jtaddrs): behind the slots, a table of 4-byte code offsets by index, each case's own
  // where its target is in the region and the stub's (the slot's check) elsewhere, and one
  // that leads every index to the stub, for a base that is another.
  bool trusted_;
  uint64_t tableAddr_;  // the guest table's address, which the entries compare the base with
  uint32_t stub_;       // the slot's check
  bool folded_;         // the guest's load and add of the target folded into the table's
};

// A jtaddr's ADR: the table of the jump its key names, patched once the tables are written.
struct armopt_JumpTableAddr {
  uint32_t site_;
  uint32_t reg_;
  uint64_t key_;
  // Picks one of the two code-offset tables of a trusted jump by the table's base: eight
  // words from site_; base_ the base's register, 32 where the entry cannot compare it.
  bool picks_;
  uint32_t base_;
};

// The lazy-flags state a return leaves (its operands' moves into X19/X20 and the OCP store)
// moved behind the return's BLR into its continuation (armopt_gen::PlanReturnFlags): each
// such oper by its getrc_ret, in order, and the compensation codes that run them first.
struct armopt_ReturnFlagsOper {
  const armir_Oper* ret_;
  armir_Oper* oper_;
};
struct armopt_ReturnFlagsCc {
  const armir_CompCode* cc_;
  const armir_Oper* ret_;
};

struct armopt_GenState {
  rgnacq_CompiledRegion* image_;
  const armir_Region* region_;
  uint32_t mainMode_;  // 1: words go to the main code, 0: to the comp code
  armopt_List<armopt_BranchEntry> branches_;
  armopt_List<armopt_CondExitEntry> condExits_;
  armopt_List<armopt_CondExitEntry> callStubs_;  // direct calls whose callee pushes: BL and target
  armopt_List<armopt_CondExitEntry> linkedCalls_;  // indirect calls through a linked site: gdcc_addr
  armopt_List<armopt_CondExitEntry> returnAddresses_;  // loads of calls' guest return addresses
  armopt_List<armopt_CondExitEntry> literals_;  // other constants loaded from behind the code
  const armir_Oper* nodeOper_;  // the node oper the driver generates, null elsewhere
  // The macrocall the driver generates loads x19/x20 from their slots before its call
  // (armopt_ReloadsFlagsArgsBefore).
  bool flagsArgsLdp_;
  armopt_List<armopt_FallbackEntry> fallbacks_;
  armopt_List<armopt_FallbackEntry> nanFixes_;  // fnanfix opers and their branches to the repair
  uint32_t adrReg_;  // the ADR of the last putrc/putrc2, completed by the next call
  uint32_t adrSite_;
  bool adrPending_;
  armopt_List<armopt_CompSite> sites_;
  armir_CompCode* fallbackCc_;
  armopt_List<armopt_GeListEntry> ge_;
  armopt_List<armopt_JumpTableEntry> jumpTables_;
  armopt_List<armopt_JumpCase> jumpCases_;
  armopt_List<armopt_JumpTableAddr> jumpAddrs_;
  armopt_List<armopt_ReturnFlagsOper> returnFlags_;
  armopt_List<armopt_ReturnFlagsCc> returnFlagsCcs_;
  bool loopPadding_;
  // A sign-mask test emitted ahead of its exact mask (armopt_gen::GenSignMaskTest): the CBZ
  // that skips the exact mask when every lane is zero, and the branch it goes to.
  uint32_t maskSkipSite_;
  const armir_Oper* maskSkipBranch_;

  void init(rgnacq_CompiledRegion* image, const armir_Region* region);
  // Gives every list back to the arena; also on a refusal, before the unwinding.
  void release();
  uint8_t* mainCode() const { return reinterpret_cast<uint8_t*>(image_) + image_->mainOffset_; }
  uint32_t mainLength() const { return image_->mainLength_; }
  uint32_t wordAt(uint32_t offset) const;
  void patchWord(uint32_t offset, uint32_t word);
};

// Refuses the region being compiled with this message, giving the state's lists back first.
[[noreturn]] void armopt_GenGiveUp(armopt_GenState* s, const char* reason);

// The single writer of code words: into the main code in main mode, else the comp code.
void armopt_EmitWord(armopt_GenState* s, uint32_t word);
// MOVZ/MOVK x4 of a macrocall's host address into Xd, filled in by the runtime.
void armopt_EmitMacrocallAddress(armopt_GenState* s, uint32_t macrocall, uint32_t rd);
// A guest-address relocation record for the runtime to turn into an exit.
void armopt_AddGaddrReloc(armopt_GenState* s, uint64_t target, uint64_t guestAddr, uint32_t site,
                          uint32_t targetOffset, uint8_t kind);
// Registers the instruction about to be written as a site that can reach the oper's
// compensation code (nothing when it has none); id is the compensation code's id_ unless
// the generator says otherwise.
void armopt_AddCompSite(armopt_GenState* s, armir_CompCode* cc, int32_t id = -1);

void armopt_EmitMovImm(armopt_GenState* s, bool allow64, uint64_t value, uint32_t rd);
void armopt_EmitAndImm(armopt_GenState* s, uint32_t rn, uint64_t mask, uint32_t rd);
// With a condition other than always: a comp-code site and a B.cond with the inverted
// condition over the next n instructions. Returns the main code length after them.
uint32_t armopt_EmitSkipBranch(armopt_GenState* s, uint32_t n, uint32_t cond, armir_CompCode* cc);

// The words of one oper whose operands are host registers or literals.
void armopt_GenOper(armopt_GenState* s, const armir_Region* r, armir_Oper* o);
// The out-of-line part of an mfallback, emitted after every node.
void armopt_GenFallbackStub(armopt_GenState* s, const armir_Region* r, armir_Oper* o);
// The out-of-line repair of an fnanfix whose branch to it is at `site`, emitted after every
// node: the repair, then the branch back behind the site.
void armopt_GenNanFixStub(armopt_GenState* s, const armir_Region* r, armir_Oper* o, uint32_t site);

// After the last node: the stubs of conditional exits, macro fallbacks and NaN repairs, then every
// intra-region branch placeholder patched to its target node's code offset (the node's
// guestAddr_ holds it from emission on), then the jump tables.
void armopt_EmitStubsAndPatch(armopt_GenState* s, const armir_Region* r);

// Packs the image once the main code is complete: comp code behind the main code (each
// entry's words given by compCode(cc, state)), then the CompCode and GE entries; capacities
// become lengths. compCode emits the compensation opers of one armir_CompCode (without its
// RET) through armopt_EmitWord in comp mode.
using armopt_CompCodeEmitter = void (*)(armopt_GenState* s, armir_CompCode* cc, void* cookie);
void armopt_PackImage(armopt_GenState* s, armopt_CompCodeEmitter emit, void* cookie);

// Host registers for the compensation code of one exit (completing its choice of the next
// guest address first), and for every compensation code of the region, node by node.
// Whether this gdcc_addr (with its putrc2 before the move of its target into eip, and its
// dcall) is an indirect call through a linked site, as allocated. The move into eip is then
// made by the site's slow path and by the completions of its stops, not on the main path.
bool armopt_IsLinkedCallSite(const armir_Oper* gdcc);
void armopt_CcAssign(armopt_GenState* s, armir_Region* region, armir_Oper* oper);
void armopt_CcAssignRegion(armopt_GenState* s, armir_Region* region);

// The flags a region comes in with may still be pending: their operands in x19/x20, which
// the allocation gives to other values once no exit needs them (code that overwrites the
// flags before it reads one). A fault or poll point in that stretch is no exit, yet the
// handler of the guest signal delivered there reads the pending flags. The entries that
// lead to such a point keep x19/x20 in their home slots (one stp before the entry's code,
// which the region's own branches to the node pass by), and the point's compensation code
// loads them back last. So do flags that a macrocall's wrapper stored from x19/x20 into
// their slots, and flags the region computed itself into x19/x20, whose computation is then
// followed by the same stp (one word, only where such a point lies ahead before the flags
// change). A routine that leaves x19/x20, their slots and the flags alone does not end the
// stretch. A macrocall whose wrapper stores x19/x20 into the slots while x19/x20 were given
// to other values on some way to it (the allocation keeps nothing else in them across the
// call) loads them from the slots first, so that the wrapper stores the flags' operands
// back. Found on the allocated main code, before the compensation code has registers;
// the reloads are added once it has them.
// x19's home slot in the context, x20's right behind it, and the entry's store of both.
// The rep routines' macrocall numbers: called without the wrapper, they touch x0-x9 only.
constexpr uint32_t kArmoptMcallRepFirst = 55, kArmoptMcallRepLast = 58;
constexpr uint32_t kArmoptFlagsArgSlot = 0x20 + 8 * 20;
constexpr uint32_t kArmoptEntryFlagsStp =
    armopt_EncodeLdStPair(3, 0, 0, ARMOPT_PAIR_OFFSET, 31, int32_t(kArmoptFlagsArgSlot), 19, 20);
constexpr uint32_t kArmoptFlagsArgsLdp =
    armopt_EncodeLdStPair(3, 1, 0, ARMOPT_PAIR_OFFSET, 31, int32_t(kArmoptFlagsArgSlot), 19, 20);
struct armopt_EntryFlagsKeep {
  armopt_List<armir_Node*> entries_;  // entry nodes whose code starts with the stp
  armopt_List<armir_CompCode*> reloads_;
  armopt_List<armir_Oper*> stores_;  // the region's own flag computations followed by the stp
  armopt_List<armir_Oper*> mcallReloads_;  // macrocalls preceded by the ldp of both
  void release() {
    entries_.release();
    reloads_.release();
    stores_.release();
    mcallReloads_.release();
  }
};
void armopt_FindEntryFlagsStretch(const armir_Region* region, armopt_EntryFlagsKeep* keep);
void armopt_AddEntryFlagsReloads(armir_Region* region, const armopt_EntryFlagsKeep& keep);
bool armopt_StoresFlagsArgsBehind(const armopt_EntryFlagsKeep& keep, const armir_Oper* o);
bool armopt_KeepsEntryFlags(const armopt_EntryFlagsKeep& keep, const armir_Node* n);
bool armopt_ReloadsFlagsArgsBefore(const armopt_EntryFlagsKeep& keep, const armir_Oper* o);

// The stage "gen_code" on a region whose main code has host registers: gives the
// compensation code host registers, emits every node in node-list order and packs the
// image. phase, when given, is called with "lin_code" once the layout is fixed and with
// "ccral" once the compensation code has its registers (the pipeline dumps and checks the
// region there).
using armopt_PhaseHook = void (*)(armir_Region* region, const char* phase);
void armopt_GenCode(armir_Region* region, rgnacq_CompiledRegion* image, armopt_PhaseHook phase = nullptr);

// The bytes of the image that are sent: up to the end of the GE entries.
inline uint32_t armopt_ImageSentBytes(const rgnacq_CompiledRegion* image) {
  return image->geOffset_ + 16 * image->geCount_;
}
