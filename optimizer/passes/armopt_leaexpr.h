#pragma once
// Address-expression regrouping, per node: an address or sum B + I whose base (or index) is
// a single-use add B1 + B2 is regrouped as (B1 + I) + B2 or (B2 + I) + B1 when another oper
// of the node wants the same partial sum, so that "cse" computes it once; and accesses that
// scale the same index by the same shift each get an lsl of their own for "cse" to merge.
#include <stdint.h>

struct armir_Oper;
struct armir_Node;
struct armir_Region;

// One summand: a literal, or the value a destination of an oper carries; shifted left.
struct armopt_LeaTerm {
  uint64_t lit_;
  armir_Oper* def_;   // register term: the oper defining it
  void* dst_;         // register term: that oper's destination carrying it (armir_Def)
  uint8_t shift_;
  uint8_t isLit_;
  uint8_t valid_;

  bool operator==(const armopt_LeaTerm& o) const;
};

// An address expression (t1 << s1) + (t2 << s2); equality is commutative.
struct armopt_LeaExprKey {
  armopt_LeaTerm t1_, t2_;
  uint32_t hash() const;
  bool operator==(const armopt_LeaExprKey& o) const;
};

// The partial sums of one node and how many opers want each.
struct armopt_LeaCandidateTable {
  struct Entry {
    uint32_t hash_;
    armopt_LeaExprKey key_;
    uint32_t count_;
    uint8_t removed_;
  };
  int32_t* slots_;   // entry index, or -1
  uint32_t slotCount_;
  Entry* entries_;
  uint32_t entryCount_, entryCap_;

  void init();
  void clear();
  void free();
  void add(const armopt_LeaExprKey& key);
  void release(const armopt_LeaExprKey& key);
  Entry* lookup(const armopt_LeaExprKey& key);

 private:
  void growSlots();
};

struct armopt_LeaState {
  armir_Region* region_;
  armopt_LeaCandidateTable table_;
  uint32_t candidate_;  // oper marker: it registered partial sums
  uint32_t done_;       // oper marker: it was offered for regrouping
  bool verbose_;
};

// One regrouping pass over a node.
void armopt_LeaExprCollect(armopt_LeaState* state, armir_Node* node);
// The scaled-index split of a node.
void armopt_LeaExpr(armopt_LeaState* state, armir_Node* node);

// The stage "lea_expr": every reachable node in reverse post-order, two regrouping passes
// and then the split. Needs the def-use links; does nothing with "leaexpr_d" in --true=.
void armopt_LeaExprStage(armir_Region* region);
