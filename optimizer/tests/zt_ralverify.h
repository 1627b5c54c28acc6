#pragma once
// The register allocation's oracle. Before the allocation, Record names every register an
// oper reads or writes, the phis, the compensation code of the exits, and for every use the
// definitions that reach it. After it, Verify walks every path of the allocated region
// abstractly over the places a value can live in: host registers x0-x30, host vector
// registers, the home slots (x31 + 32 + 8g), the spill slots (x31 + 1088 + 8k) and the
// overflow word (x31 + 1080). What a place holds is the set of pre-allocation registers
// whose current value it is; a register's current value is, on each path, the value of its
// reaching definition, so "the place an operand names holds the register the oper read
// before" is "the use reads the value of its recorded definition". Sets meet at joins (a
// value that differs by path is no register's unless a phi joins it) and loops iterate to
// a fixpoint. Fills and spills carry a slot's set; a copy of the mov/mvn of a literal that
// alone defines a register holds that register, and x31 + 0x590 holds guest register 23.
//
// Verify reports, each as one line naming the oper, the place and what was expected and
// found: a use whose place does not hold its register (a value lost to a macrocall's
// clobber of x0-x10 and x30 shows as such a use); a fixed guest register (x11-x18, x21-x29,
// and x19/x20 where an exit oper's guest flags are live) or guest vector register that does
// not hold its guest value at an exit; a guest register without a fixed host register
// whose value is neither in its home slot at an exit nor written back by the exit's
// compensation code; opers the allocation must not make, remove or leave virtual. Exits are
// the exit opers and every oper with compensation code (a poll point leaves through it).
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "optimizer/armir.h"

struct armir_Region;
struct armir_Node;
struct armir_Edge;

class zt_RalVerifier {
 public:
  // Guest registers whose home slot the exits do not need: guest register 23 (fp_stack)
  // is always x31 + 0x590 and is recomputed, never stored; 24-31 (fp_s0_addr..fp_s7_addr)
  // are the x87 cache's slot addresses, which every block computes before it reads them.
  uint64_t exemptGuests_ = uint64_t(0x1FF) << 23;
  // At most this many failure lines.
  size_t maxFailures_ = 20;

  void Record(const armir_Region* region);
  // The failures, empty when the allocation kept every value.
  std::vector<std::string> Verify(const armir_Region* region);

  // What the last Verify looked at.
  uint32_t usesChecked_ = 0, exitsChecked_ = 0, fills_ = 0, spills_ = 0;

  // Places, numbered: x0-x31, v0-v31, the 62 home slots, the overflow word, 32 spill slots.
  enum : int32_t {
    kLocX = 0,
    kLocV = 32,
    kLocHome = 64,
    kLocOverflow = 64 + 62,
    kLocSpill = kLocOverflow + 1,
    kLocCount = kLocSpill + 32,
    kNoLoc = -1,   // R31, literals, flags: nothing to track
    kBadLoc = -2,  // a register kind that must not remain after the allocation
  };
  // The place of a tracked host-frame offset (8-byte slots only), or kNoLoc.
  static int32_t SlotLoc(int64_t offset);
  static std::string LocName(int32_t loc);

  struct State;

 private:
  struct OperRec {
    uint32_t opcode;
    const armir_Node* node;
    std::vector<int32_t> srcs;       // name per source, -1 where nothing is tracked
    std::vector<uint32_t> usages;    // compensation-code binding per source
    std::vector<int32_t> dsts;       // name per destination
    std::vector<std::string> reach;  // per source: the definitions that reach the use
    bool constDef;                   // the only definition of a register: a mov/mvn of a literal
    std::string text;
  };
  struct PhiRec {
    uint32_t ident;
    int32_t dst;
    std::vector<std::pair<const armir_Edge*, int32_t>> srcs;
  };
  struct CcOper {
    uint32_t ident, opcode;
    uint64_t attrs;
    std::vector<armir_Reg> srcs, dsts;
    int64_t hostOffset;  // a .host str's offset from x31, else -1
  };

  int32_t NameOf(armir_Reg r);
  int32_t PseudoName(uint64_t key, const std::string& text);
  void RecordReachingDefs(const armir_Region* region);
  void Walk(const armir_Region* region, const armir_Node* n, State* s, bool check,
            std::map<const armir_Edge*, State>* out);
  void EdgeTransfer(const armir_Edge* e, State* s) const;
  void CheckExit(const armir_Region* region, const armir_Oper* o, const State& s);
  void Fail(const std::string& line);
  std::string Names(const State& s, int32_t loc) const;
  std::vector<int32_t> ConstNames(const armir_Region* region, const armir_Oper* o) const;

  std::map<uint64_t, int32_t> nameIndex_;
  std::vector<std::string> nameText_;
  std::map<uint32_t, OperRec> opers_;
  std::map<const armir_Node*, std::vector<PhiRec>> phis_;
  std::map<uint32_t, std::vector<CcOper>> compCode_;  // by exit ident, in execution order
  std::map<std::string, std::vector<int32_t>> constNames_;  // "opcode attrs literal" -> names
  std::map<uint32_t, std::string> defText_;  // "ident. opcode" of every definition
  std::vector<std::string> failures_;
  std::map<int32_t, std::string> lastWriter_;  // during the checking walk: who wrote a place
};

// The simplest allocation that is right by construction, for showing that the oracle
// accepts what is right on regions too big to allocate by hand: every virtual register
// and every web of a guest register without a fixed host register lives in a slot (the
// guest's home slot, a spill slot of its own), is loaded into a scratch register before
// each use and stored after each definition; guest registers with a fixed host register
// become it, guest vector registers v16-v31. Guest-register operands of macrocalls stay
// (the macrocall reads and writes the guest state itself). False, with the region half
// rewritten, when it needs more than 32 spill slots or scratch registers, or meets a
// virtual vector register.
bool zt_NaiveAllocate(armir_Region* region);
