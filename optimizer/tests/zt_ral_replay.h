#pragma once
// A replay of allocated code against the values its reads had before allocation: Record
// notes, before the stage, which definition every read of main code reads; Check walks the
// main code along every path from START to STOP (each node at most twice on a path) over
// host registers and host-frame slots, and reports the first read that finds another value.
// The allocator's own opers are moves between registers and the frame, the x87 stack
// address and copies of constant movs; a macrocall destroys x0-x10 and x30 (the runtime keeps
// the guest registers in x11-x18). A read of a phi's result must find what the phi's input
// from the edge the path came along held; reads of definitions the path has not passed are
// not checked.
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "optimizer/armir_query.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/driver/zor_opt_tables.h"
#include "optimizer/regalloc/armral_ranges.h"
#include "optimizer/regalloc/armral_rewrite.h"

class zt_RalReplay {
 public:
  void Record(const armir_Region& r) {
    *this = zt_RalReplay();
    for (armir_Node* n = r.cfg_.nodesHead_; n; n = n->next_) {
      for (armir_Oper* p = n->phis_; p; p = p->next_) {
        auto& in = phiInputs_[int64_t(p->ident_) * 128];
        for (armir_Opnd* s = p->srcs_; s; s = s->next_)
          if (s->def_ && s->inEdge_) in.push_back({s->inEdge_, ValueOf(s->def_, s->reg_)});
      }
      if (!n->first_) continue;
      for (armir_Oper* o = n->first_; o; o = o == n->last_ ? nullptr : o->next_) {
        lastIdent_ = std::max(lastIdent_, o->ident_);
        uint32_t i = 0;
        for (armir_Opnd* s = o->srcs_; s; s = s->next_, ++i)
          if (s->def_ && !armir_IsLiteral(s->reg_)) reads_[{o->ident_, i}] = ValueOf(s->def_, s->reg_);
        uint32_t j = 0;
        for (armir_Def* d = o->dsts_; d; d = d->next_, ++j) {
          const int64_t v = int64_t(o->ident_) * 128 + j;
          const uint32_t k = armir_RegKindOf(d->reg_), x = armir_RegIndex(d->reg_);
          if (o->opcode_ == ARMIR_OP_EDEF && n == r.cfg_.start_) {
            if (k == ARMIR_REG_QG && x < kArmralGuestRegs && gZorOptGuestHostRegs[x] >= 0) entry_[uint32_t(gZorOptGuestHostRegs[x])] = v;
            if (k == ARMIR_REG_SIMDG) entry_[32 + 16 + x] = v;
          }
          if ((k == ARMIR_REG_QG || k == ARMIR_REG_VQG) && x == kArmralFpStackGuest) fpStack_.insert(v);
          if ((o->opcode_ == ARMIR_OP_MOV || o->opcode_ == ARMIR_OP_MVN) && o->srcs_ && armir_IsLiteral(o->srcs_->reg_))
            constantOf_[v] = std::to_string(o->opcode_) + ":" + std::to_string(r.literalOf(o->srcs_->reg_));
        }
      }
    }
  }

  std::string Check(const armir_Region& r) const {
    std::vector<std::vector<armir_Node*>> paths;
    std::vector<armir_Node*> cur;
    std::function<void(armir_Node*)> walk = [&](armir_Node* n) {
      if (paths.size() > 300 || std::count(cur.begin(), cur.end(), n) >= 2) return;
      cur.push_back(n);
      if (n == r.cfg_.stop_) paths.push_back(cur);
      for (armir_Edge* e = n->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) walk(e->to_);
      cur.pop_back();
    };
    walk(r.cfg_.start_);
    for (const auto& p : paths) {
      const std::string problem = CheckPath(r, p);
      if (!problem.empty()) return problem;
    }
    return "";
  }

 private:
  static constexpr int64_t kUnknown = -1;
  static constexpr int64_t kFpStack = -2;

  static int64_t ValueOf(const armir_Oper* def, armir_Reg reg) {
    uint32_t j = 0;
    for (const armir_Def* d = def->dsts_; d; d = d->next_, ++j)
      if (d->reg_ == reg) return int64_t(def->ident_) * 128 + j;
    return kUnknown;
  }
  static uint32_t Key(armir_Reg reg) {
    const uint32_t k = armir_RegKindOf(reg), i = armir_RegIndex(reg);
    if (k == ARMIR_REG_R && i < 31) return i;
    if (k == ARMIR_REG_CR && i < 32) return 32 + i;
    return 64;
  }
  static bool HostAccess(const armir_Region& r, const armir_Oper* o, int64_t* offset) {
    bool isLoad;
    return (o->attrs_ & ARMIR_ATTR_HOST) && (o->opcode_ == ARMIR_OP_LDR || o->opcode_ == ARMIR_OP_STR) &&
           armir_IsHostFrameAccess(&r, o, &isLoad, offset);
  }
  bool Same(int64_t have, int64_t want) const {
    if (have == want) return true;
    if (have == kFpStack) return fpStack_.count(want) != 0;
    auto a = constantOf_.find(have), b = constantOf_.find(want);
    return a != constantOf_.end() && b != constantOf_.end() && a->second == b->second;
  }

  std::string CheckPath(const armir_Region& r, const std::vector<armir_Node*>& path) const {
    std::map<uint32_t, int64_t> regs(entry_.begin(), entry_.end());
    std::map<int64_t, int64_t> frame;
    std::set<int64_t> defined;
    for (const auto& [key, v] : entry_) defined.insert(v);
    auto get = [&](uint32_t key) {
      auto it = regs.find(key);
      return it == regs.end() ? kUnknown : it->second;
    };
    // What each phi stands for on this path: the value its input from the edge taken holds.
    std::map<int64_t, int64_t> phiNow;
    const armir_Node* prev = nullptr;
    for (armir_Node* n : path) {
      std::map<int64_t, int64_t> next = phiNow;
      for (armir_Oper* p = n->phis_; p && prev; p = p->next_) {
        auto in = phiInputs_.find(int64_t(p->ident_) * 128);
        if (in == phiInputs_.end()) continue;
        next.erase(in->first);
        for (const auto& [edge, v] : in->second) {
          if (edge->from_ != prev) continue;
          auto through = phiNow.find(v);
          next[in->first] = phiInputs_.count(v) ? (through == phiNow.end() ? kUnknown : through->second) : v;
          break;
        }
      }
      phiNow.swap(next);
      prev = n;
      if (!n->first_ || n == r.cfg_.start_ || n == r.cfg_.stop_) continue;
      for (armir_Oper* o = n->first_->next_; o != n->last_; o = o->next_) {
        const std::string where = std::to_string(o->ident_) + ". " + kArmirOpInfo[o->opcode_].name_ + " in node " +
                                  std::to_string(n->number_);
        int64_t offset = 0;
        const bool host = HostAccess(r, o, &offset);
        if (o->ident_ > lastIdent_) {
          if (host && o->opcode_ == ARMIR_OP_LDR) {
            auto it = frame.find(offset);
            regs[Key(o->dsts_->reg_)] = it == frame.end() ? kUnknown : it->second;
          } else if (host && o->opcode_ == ARMIR_OP_STR) {
            frame[offset] = get(Key(o->src3()->reg_));
          } else if (o->opcode_ == ARMIR_OP_ADD && o->srcs_->reg_ == kArmirR31) {
            if (r.literalOf(o->src2()->reg_) != kArmralX87StackArea) return where + ": not the x87 stack area";
            regs[Key(o->dsts_->reg_)] = kFpStack;
          } else if ((o->opcode_ == ARMIR_OP_MOV || o->opcode_ == ARMIR_OP_MVN) && armir_IsLiteral(o->srcs_->reg_)) {
            const std::string c = std::to_string(o->opcode_) + ":" + std::to_string(r.literalOf(o->srcs_->reg_));
            int64_t v = kUnknown;
            for (const auto& [value, lit] : constantOf_)
              if (lit == c) v = value;
            if (v == kUnknown) return where + ": a constant no oper defined";
            regs[Key(o->dsts_->reg_)] = v;
          } else {
            return where + ": an oper the allocator does not make";
          }
          continue;
        }
        uint32_t i = 0;
        for (armir_Opnd* s = o->srcs_; s; s = s->next_, ++i) {
          auto it = reads_.find({o->ident_, i});
          if (it == reads_.end() || Key(s->reg_) == 64) continue;
          int64_t want = it->second;
          if (phiInputs_.count(want)) {
            auto now = phiNow.find(want);
            want = now == phiNow.end() ? kUnknown : now->second;
          }
          if (!defined.count(want)) continue;
          const int64_t have = get(Key(s->reg_));
          if (!Same(have, want))
            return where + ": source " + std::to_string(i + 1) + " reads " + std::to_string(have) + ", wants " +
                   std::to_string(want);
        }
        if (host && o->opcode_ == ARMIR_OP_STR) frame[offset] = get(Key(o->src3()->reg_));
        // After a load the slot holds what the register got.
        if (host && o->opcode_ == ARMIR_OP_LDR) frame[offset] = int64_t(o->ident_) * 128;
        if (o->opcode_ == ARMIR_OP_MCALL)
          for (uint32_t k = 0; k < 32; ++k)
            if (((kArmralMcallClobbered & ~kArmralReserved) >> k) & 1) regs[k] = kUnknown;
        uint32_t j = 0;
        for (armir_Def* d = o->dsts_; d; d = d->next_, ++j) {
          regs[Key(d->reg_)] = int64_t(o->ident_) * 128 + j;
          defined.insert(int64_t(o->ident_) * 128 + j);
        }
      }
    }
    return "";
  }

  std::map<std::pair<uint32_t, uint32_t>, int64_t> reads_;  // (ident, source index) -> value
  std::map<int64_t, std::string> constantOf_;               // value of a mov of a literal -> the mov
  std::set<int64_t> fpStack_;                               // values of guest register 23
  std::map<int64_t, std::vector<std::pair<const armir_Edge*, int64_t>>> phiInputs_;  // phi value -> inputs
  std::map<uint32_t, int64_t> entry_;                       // register key -> value at entry
  uint32_t lastIdent_ = 0;
};
