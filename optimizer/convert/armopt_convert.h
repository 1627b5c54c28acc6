#pragma once
// QIR to armir: every node's QIR becomes armir opers between a begin and an end oper, with
// a compensation-code record on every oper that can leave the region; the exits are bound to
// the edges into STOP; then the QIR is dropped. Most QIR opers become one armir oper; a few
// become short sequences or fuse with the oper after them.
#include <stdint.h>

#include "ir/qir.h"
#include "optimizer/armir.h"

struct armir_Cfg;
struct armir_Node;
struct armir_Region;

struct armopt_Converter {
  armir_Cfg* graph_;
  armir_Region* region_;
  armir_Node* node_;
  const qir_Block* qir_;
  armir_Oper* lastPutrc_;
  bool pendingPoll_;  // a poll point goes before the next guest instruction

  // The node's end oper, before which every oper is created.
  armir_Oper* end() const;
  // The operand for source position `position` (1-4) of an armir opcode: the register or
  // literal of the QIR word, or, where that position takes no literal, a fresh V loaded with
  // it by a mov created first.
  armir_Reg srcOperandAt(const qir_Oper* q, qir_Arg word, uint32_t opcode, uint32_t position);
  armir_Reg srcOperand(const qir_Oper* q, qir_Arg word, uint32_t opcode) {
    return srcOperandAt(q, word, opcode, 1);
  }
  // A V register above every V the node's QIR uses.
  armir_Reg freshV();
};

// The armir register or literal of a QIR operand in an integer role, and of one in a
// vector role (CV n for V n).
armir_Reg armopt_RegOfQirArg(armir_Region* region, const qir_Block* block, qir_Arg word);
armir_Reg armopt_VecRegOfQirArg(armir_Region* region, qir_Arg word);
// Gives an mcall of macrocall `number` every guest register as a source, and as a destination
// too when the macrocall may change them (its category says).
void armopt_AddMcallGuestRegs(armir_Region* region, armir_Oper* mcall, uint32_t number);

// One QIR oper as one armir oper of the given opcode: its sources (a literal through a fresh
// V where the position takes none), its result when it has one, its guest address, and the
// 32-bit mark unless is64.
armir_Oper* armopt_ConvertQirSimpleOper(armopt_Converter* c, const qir_Oper* q, uint32_t opcode, bool is64,
                                        armir_Oper* before);

void armopt_ConvertNode(armopt_Converter* c, armir_Node* node);

// The stage bodies: every node converted, literals of 32-bit opers narrowed, exits bound,
// the QIR dropped (armir_init); region entries reached from inside the region given entry
// nodes of their own (ige). A QIR oper that cannot be converted gives the region up.
void armopt_ConvertRegion(armir_Region* region);
// Part of armir_init: an indirect jump whose node the intake gave edges to blocks of the
// region compares eip with their addresses and branches to the one it names; any other
// address takes the jump cache's probe as before.
void armopt_LinkIndirectJumps(armir_Region* region);
void armopt_InsertGuestEntryNodes(armir_Region* region);
// Before the allocation: the address of the table a jtable inside a loop looks its target up
// in is made once on every way into the region (jtaddr, its key the jump's guest address)
// and read by the jtable as its third source, so that the loop keeps it in a register.
void armopt_HoistJumpTableAddresses(armir_Region* region);
// Before the allocation too: a frame address inside a loop, a guest register the region never
// writes plus a constant (an interpreter's stack array at rsp - 88), is made once on every way
// into the region and read from a register where the loop made it again in every node.
void armopt_HoistFrameAddresses(armir_Region* region);
