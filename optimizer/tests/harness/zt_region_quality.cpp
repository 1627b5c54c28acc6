#include "optimizer/tests/harness/zt_region_quality.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>

#include "tests/support/zt_test.h"

#include "defs/msem_macrocall.h"
#include "frontend/qfx86_frontend.h"
#include "frontend/tests/zt_qfx86.h"
#include "ir/msem_calcflags.h"
#include "mapper/tests/zt_x86run.h"
#include "optimizer/armir_check.h"
#include "optimizer/armir_print.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "optimizer/codegen/armopt_layout.h"
#include "optimizer/driver/zor_opt_pipeline.h"
#include "optimizer/driver/zor_opt_tables.h"
#include "optimizer/intake/tests/zt_intake.h"
#include "optimizer/tests/harness/zt_copycheck.h"
#include "optimizer/tests/harness/zt_kernel_program.h"
#include "optimizer/tests/harness/zt_layoutcheck.h"
#include "optimizer/tests/zt_armir.h"
#include "optimizer/tests/zt_capture.h"
#include "optimizer/tests/zt_ralverify.h"
#include "option/option.h"

namespace {

// The corpus instructions measured, each named by its form and the instance's own text: one
// of each integer family, the flag readers, the memory forms and the control transfers.
struct CorpusPick {
  const char* form;
  const char* text;
};
constexpr CorpusPick kCorpusPicks[] = {
    {"add_EvGv", "{store} addl %ecx, %eax"},
    {"adc_EvGv", "{store} adcl %ecx, %eax"},
    {"sub_EvIb", "subl $0x1, %ebx"},
    {"imul_GvEv", "{load} imull %eax, %ecx"},
    {"mul_eAXEv", "mull %ebx"},
    {"div_eAXEv", "divl %ebx"},
    {"shl_EvCL", "shll %cl, %ebx"},
    {"rol_EvCL", "roll %cl, %ebx"},
    {"shrd_EvGvCL", "{store} shrdl %cl, %ecx, %eax"},
    {"bt_EvGv", "btq %rcx, %rax"},
    {"tzcnt_GvEv", "{load} tzcntl %eax, %ecx"},
    {"neg_Ev", "negl (%rbx)"},
    {"lea_GvM", "leaq 0x12(%rax,%rcx,1), %rsi"},
    {"movzx_GvEb", "movzbl (%rbx), %edx"},
    {"cmovl_GvEv", "{load} cmovl %eax, %ecx"},
    {"sete_Eb", "sete %al"},
    {"cmp_EvGv", "cmpl %esi, %edi; jne .+0x40"},
    {"xchg_EvGv", "xchgl %eax, (%rbx)"},
    {"cmpxchg_EvGv", "cmpxchgl %ebp, 0x7f(%rsi)"},
    {"push_eBP", "push %rbp"},
    {"pop_eBX", "pop %rbx"},
    {"call_Jz", "call .+0x400"},
    {"ret", "ret"},
    {"jmp_Ev", "jmp *%rax"},
    {"movs_XvYv", "rep movsq"},
    {"stos_YveAX", "rep stosw"},
};

// Where a corpus instruction's region lies (the corpus's own code address).
constexpr uint64_t kCorpusAddr = ZT_CORPUS_CODE_BASE;

bool IsBeginOrEnd(const armir_Oper* o) { return o->opcode_ == ARMIR_OP_BEGIN || o->opcode_ == ARMIR_OP_END; }

zt_QualityStage CountStage(armir_Region* r, const char* name, bool qir) {
  zt_QualityStage s{name, qir, 0, 0, 0};
  for (armir_Node* n = r->cfg_.nodesHead_; n; n = n->next_) {
    if (qir) {
      if (const qir_Block* b = n->qirCode_)
        for (uint32_t i = 0; i < b->operCount_; ++i)
          s.opers += b->opers_[i].opcode_ != QIR_DELETED && b->opers_[i].opcode_ != QIR_END;
      continue;
    }
    for (const armir_Oper* p = n->phis_; p; p = p->next_) ++s.phis;
    for (const armir_Oper* o = n->first_; o; o = o->next_) {
      if (!IsBeginOrEnd(o)) ++s.opers;
      if (o->compCode_)
        for (const armir_Oper* c = o->compCode_->code_; c; c = c->next_) ++s.cc;
      if (o == n->last_) break;
    }
  }
  return s;
}

struct Observation {
  zt_QualityResult* result;
  std::map<const armir_Node*, std::set<uint64_t>> insns;  // each node's guest instructions
  std::vector<std::vector<const armir_Node*>> loopNodes;  // each loop's, as res.loops
  std::vector<const armir_Node*> loopHeads;               // each loop's head, as res.loops
  uint32_t stage = 0;
  zt_RalVerifier verifier;  // recorded before the allocation, to count and check what it did
  uint32_t spillfill = 0;   // the allocation's counter before it ran
};

// Opers, flag-materialising macrocalls and flag-byte stores in the nodes' main code.
zt_QualityLoop::Flags CountLoopFlags(const armir_Region* r, const std::vector<const armir_Node*>& nodes) {
  zt_QualityLoop::Flags f;
  f.seen = true;
  for (const armir_Node* n : nodes) {
    if (!n->first_) continue;
    for (const armir_Oper* o = n->first_->next_; o && o != n->last_; o = o->next_) {
      ++f.opers;
      const armir_Opnd* a = o->src1();
      const armir_Opnd* b = o->src2();
      if (o->opcode_ == ARMIR_OP_MCALL && a && armir_IsLiteral(a->reg_)) {
        const uint64_t k = r->literalOf(a->reg_);
        f.calls += k == kMsemCalcFlagsOcp || (k >= uint64_t(kMsemMcallMaterialiserBase) &&
                                              k < uint64_t(kMsemMcallMaterialiserBase) + kQirOcpCount);
      }
      if (o->opcode_ == ARMIR_OP_STR && (o->attrs() & ARMIR_ATTR_HOST) && a && a->reg_ == kArmirR31 && b &&
          armir_IsLiteral(b->reg_)) {
        const uint64_t off = r->literalOf(b->reg_);
        f.stores += off >= kArmirFrameFlagBytes && off < kArmirFrameFlagBytes + kQirFlagBitCount;
      }
    }
  }
  return f;
}

// The cheapest iteration of loop i after code generation: the path of flow edges from its
// head back to the head through its nodes with the fewest words of zoropt's code (Dijkstra;
// a node the layout did not emit costs nothing). A node left by a conditional branch that
// only its own unconditional branch follows (a rotated head's way back into its loop) does
// not run that branch's word. Its guest instructions are those the nodes on it held when
// the front end's code was converted.
void CheapestIteration(Observation& ob, size_t i, const std::map<const armir_Node*, uint32_t>& words) {
  zt_QualityLoop& loop = ob.result->loops[i];
  const armir_Node* head = ob.loopHeads[i];
  if (!loop.members.count(head)) return;
  auto cost = [&](const armir_Node* n, const armir_Edge* e) {
    auto it = words.find(n);
    if (it == words.end()) return 0u;
    const armir_Oper* o = e->oper_;
    const armir_Oper* q = o ? o->next_ : nullptr;
    const bool skips = o && o != n->last_ && (o->attrs() & ARMIR_ATTR_HAS_COND) && q && q->next_ == n->last_ &&
                       q->opcode_ == ARMIR_OP_BRANCH && !(q->attrs() & ARMIR_ATTR_HAS_COND) && it->second > 0;
    return it->second - (skips ? 1u : 0u);
  };
  // dist[n]: the words from the head's start to n's start.
  std::map<const armir_Node*, uint64_t> dist;
  std::map<const armir_Node*, const armir_Node*> from;
  std::set<std::pair<uint64_t, const armir_Node*>> open;
  uint64_t best = UINT64_MAX;
  const armir_Node* last = nullptr;
  dist[head] = 0;
  open.insert({0, head});
  while (!open.empty()) {
    const auto [d, n] = *open.begin();
    open.erase(open.begin());
    for (const armir_Edge* e = n->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) {
      const armir_Node* to = e->to_;
      const uint64_t nd = d + cost(n, e);
      if (to == head) {
        if (nd < best) best = nd, last = n;
        continue;
      }
      if (!loop.members.count(to)) continue;
      auto it = dist.find(to);
      if (it != dist.end() && it->second <= nd) continue;
      if (it != dist.end()) open.erase({it->second, to});
      dist[to] = nd;
      from[to] = n;
      open.insert({nd, to});
    }
  }
  if (!last) return;
  loop.pathSeen = true;
  loop.pathZoroptWords = uint32_t(best);
  for (const armir_Node* n = last;; n = from[n]) {
    ++loop.pathNodes;
    auto it = ob.insns.find(n);
    if (it != ob.insns.end()) loop.pathGuest.insert(it->second.begin(), it->second.end());
    if (n == head) break;
  }
  loop.pathInsns = uint32_t(loop.pathGuest.size());
}

void Observe(armir_Region* r, const char* phase, bool, void* cookie) {
  zt_GraphStageObserver(r, phase, false, nullptr);
  Observation& ob = *static_cast<Observation*>(cookie);
  zt_QualityResult& res = *ob.result;
  const uint32_t stage = ob.stage++;
  const std::string p = phase;
  const bool qir = p == "guest_code" || p == "qir" || p == "qir_opt";
  if (p == "qir") {
    for (armir_Node* n = r->cfg_.nodesHead_; n; n = n->next_)
      if (const qir_Block* b = n->qirCode_)
        for (uint32_t i = 0; i < b->operCount_; ++i)
          if (b->opers_[i].opcode_ != QIR_DELETED && b->opers_[i].opcode_ != QIR_END)
            ob.insns[n].insert(b->opers_[i].guestAddr_);
  }
  if (p == "armir_init") {
    res.guestInsns = gZorOptStats.guest_opers_num;
    for (armir_Node* n = r->cfg_.nodesHead_; n; n = n->next_) res.nodes += n != r->cfg_.start_ && n != r->cfg_.stop_;
  }
  if (p == "loop_tree") {
    for (const armir_Loop* l = r->cfg_.loops_; l; l = l->next_) {
      zt_QualityLoop loop{l->head_->guestAddr_, l->depth_, 0, {}, 0, 0};
      std::vector<const armir_Node*> work{l->head_};
      std::set<const armir_Node*> seen{l->head_};
      while (!work.empty()) {
        const armir_Node* n = work.back();
        work.pop_back();
        ++loop.nodes;
        loop.members.insert(n);
        auto it = ob.insns.find(n);
        if (it != ob.insns.end()) loop.insns.insert(it->second.begin(), it->second.end());
        for (const armir_Edge* e = n->succs_[ARMIR_EDGE_LOOP].head_; e; e = e->succNext_)
          if (seen.insert(e->to_).second) work.push_back(e->to_);
      }
      res.loops.push_back(loop);
      ob.loopNodes.emplace_back(seen.begin(), seen.end());
      ob.loopHeads.push_back(l->head_);
    }
  }
  // After code generation each emitted node's guest address is its code offset, and STOP's
  // the end of the nodes' code: a node's words reach to the next offset. A loop's nodes are
  // those the loop tree named, as far as they are still in the graph.
  if (p == "gen_code") {
    std::vector<std::pair<uint64_t, const armir_Node*>> emitted;
    for (armir_Node* n = r->cfg_.nodesHead_; n; n = n->next_)
      // Nodes the layout did not reach are not emitted.
      if (n != r->cfg_.stop_ && n != r->cfg_.start_ && n->first_ && n->guestAddr_ <= r->cfg_.stop_->guestAddr_)
        emitted.push_back({n->guestAddr_, n});
    std::sort(emitted.begin(), emitted.end());
    std::map<const armir_Node*, uint32_t> words;
    for (size_t i = 0; i < emitted.size(); ++i) {
      const uint64_t end = i + 1 < emitted.size() ? emitted[i + 1].first : r->cfg_.stop_->guestAddr_;
      words[emitted[i].second] = uint32_t((end - emitted[i].first) / 4);
    }
    if (getenv("ZT_QUALITY_LISTING") != nullptr)
      for (size_t i = 0; i < res.loops.size() && i < ob.loopNodes.size(); ++i) {
        zt_CaptureStream s;
        for (const auto& [offset, n] : emitted) {
          if (!res.loops[i].members.count(n)) continue;
          armir_PrintNode(s.file(), n);
          armir_PrintNodeCode(s.file(), n);
          res.loops[i].codeRanges.push_back({uint32_t(offset), uint32_t(offset) + words[n] * 4});
        }
        res.loops[i].listing = s.take();
      }
    for (size_t i = 0; i < res.loops.size() && i < ob.loopHeads.size(); ++i) CheapestIteration(ob, i, words);
    for (size_t i = 0; i < res.loops.size() && i < ob.loopNodes.size(); ++i)
      for (const armir_Node* n : ob.loopNodes[i]) {
        auto it = words.find(n);
        if (it == words.end()) continue;
        res.loops[i].zoroptWords += it->second;
        res.loops[i].branchesSeen = true;
        for (const armir_Oper* o = n->first_->next_; o && o != n->last_; o = o->next_)
          res.loops[i].branches += o->opcode_ >= ARMIR_OP_BRANCH && o->opcode_ <= ARMIR_OP_CLEAVE;
      }
  }
  // After code generation the region is only the image's source: the pipeline checks it no
  // more, and neither does the report.
  if (!qir && p != "gen_code" && res.problem.empty()) {
    armir_CheckReport report;
    if (r->checkConsistency(&report) != 0) res.problem = p + ": " + report.first_;
  }
  // The conversion's opers fit their operand formats (later stages may leave literals for
  // the legalising stage).
  if ((p == "armir_init" || p == "ige") && res.problem.empty()) {
    const std::string format = zt_OperFormatProblem(*r);
    if (!format.empty()) res.problem = p + ": " + format;
  }
  if (p == "cse_lits") {
    ob.verifier.Record(r);
    ob.spillfill = gZorOptStats.armral_spillfill;
  }
  if (p == "ral_rse" && zor_OptStageHasBody(stage)) {
    const std::vector<std::string> faults = ob.verifier.Verify(r);
    res.allocated = true;
    res.fills = ob.verifier.fills_;
    res.spills = ob.verifier.spills_;
    res.made = gZorOptStats.armral_spillfill - ob.spillfill;
    if (!faults.empty()) res.allocFault = faults[0];
  }
  if ((p == "flags_expand" || p == "ral_rse") && zor_OptStageHasBody(stage))
    for (size_t i = 0; i < res.loops.size() && i < ob.loopNodes.size(); ++i)
      (p == "flags_expand" ? res.loops[i].afterExpand : res.loops[i].afterAlloc) = CountLoopFlags(r, ob.loopNodes[i]);
  if (zor_OptStageHasBody(stage)) {
    res.stages.push_back(CountStage(r, phase, qir));
    if (!qir && p != "gen_code")
      for (zt_QualityLoop& l : res.loops) {
        uint32_t opers = 0;
        for (const armir_Node* n : l.members)
          for (const armir_Oper* o = n->first_; o; o = o == n->last_ ? nullptr : o->next_) opers += !IsBeginOrEnd(o);
        l.stageOpers.push_back({p, opers});
      }
  }
}

}  // namespace

bool zt_QualityCases(std::vector<zt_QualityCase>* cases, std::string* error) {
  std::vector<zt_KernelRecord> kernels;
  if (!zt_ReadKernelRecords(ZT_KERNEL_RECORDS, &kernels)) {
    *error = "cannot read " ZT_KERNEL_RECORDS;
    return false;
  }
  if (!zt_LoadKernelProgram(zt_ReadFile(ZT_KERNEL_PROGRAM))) {
    *error = "cannot load " ZT_KERNEL_PROGRAM;
    return false;
  }
  for (const zt_KernelRecord& k : kernels) {
    const uint8_t* code = reinterpret_cast<const uint8_t*>(k.entry);
    cases->push_back({"kernel", std::string(k.name, strnlen(k.name, sizeof k.name)), k.entry,
                      std::vector<uint8_t>(code, code + (k.end - k.entry))});
  }
  std::vector<zt_CorpusInstance> instances;
  if (!zt_CorpusInstances(&instances)) {
    *error = "cannot read " ZT_CORPUS_FILE;
    return false;
  }
  for (const CorpusPick& pick : kCorpusPicks) {
    const zt_CorpusInstance* found = nullptr;
    for (const zt_CorpusInstance& inst : instances)
      if (inst.mode == 64 && strcmp(inst.form, pick.form) == 0 && strcmp(inst.text, pick.text) == 0) {
        found = &inst;
        break;
      }
    if (found == nullptr) {
      *error = std::string("no corpus instance ") + pick.form + " \"" + pick.text + "\"";
      return false;
    }
    cases->push_back({"corpus", std::string(pick.form) + " " + pick.text, kCorpusAddr,
                      std::vector<uint8_t>(found->bytes, found->bytes + found->length)});
  }
  return true;
}

namespace {

// The harness's switches for the pipeline, from the environment: ZT_STAGES_OFF names stages
// (comma-separated) whose bodies are skipped, ZT_OPT_TRUE the --true= list the stages see.
uint32_t EnvSkippedStages() {
  const char* off = getenv("ZT_STAGES_OFF");
  if (off == nullptr) return 0;
  uint32_t mask = 0;
  std::string list = std::string(off) + ",";
  for (size_t at = 0, comma; (comma = list.find(',', at)) != std::string::npos; at = comma + 1) {
    const std::string name = list.substr(at, comma - at);
    if (name.empty()) continue;
    uint32_t i = 0;
    // "lin_code" is the code layout inside "gen_code": without it the nodes follow the
    // node list with every branch explicit and no loop aligned.
    if (name == "lin_code") {
      gArmoptPlainLayout = true;
      continue;
    }
    while (i < kZorOptStageCount && name != zor_OptStageName(i)) ++i;
    if (i == kZorOptStageCount) {
      fprintf(stderr, "ZT_STAGES_OFF: no stage %s\n", name.c_str());
      abort();
    }
    mask |= 1u << i;
  }
  return mask;
}

// ZT_OPT_DUMP=DIR writes every phase's dump of each compiled case into DIR (--opt_dump).
void SetEnvDump() {
  const char* dir = getenv("ZT_OPT_DUMP");
  if (dir == nullptr || strlen(dir) >= sizeof gOptionStrings[OPTION_ID_opt_dump_dir].value) return;
  strcpy(gOptionStrings[OPTION_ID_opt_dump_dir].value, dir);
  gOptionStrings[OPTION_ID_opt_dump_dir].set = true;
  gOptionBools[OPTION_ID_opt_dump].value = true;
}

void SetTrueList(const char* on) {
  option_ListEntry& l = gOptionLists[OPTION_ID_true_list];
  l.count = 0;
  std::string list = std::string(on) + ",";
  for (size_t at = 0, comma; (comma = list.find(',', at)) != std::string::npos; at = comma + 1) {
    const std::string name = list.substr(at, comma - at);
    if (!name.empty() && l.count < int32_t(kOptionListCapacity) && name.size() < kOptionMaxListElemLen)
      strcpy(l.element[l.count++], name.c_str());
  }
}

void SetEnvTrueList() {
  SetEnvDump();
  if (const char* on = getenv("ZT_OPT_TRUE")) SetTrueList(on);
}

zor_OptPhaseObserver gOuterObserver = nullptr;
void* gOuterCookie = nullptr;

// The graph checks of every compilation, then the caller's own observer.
void CompileObserver(armir_Region* r, const char* phase, bool checked, void* cookie) {
  zt_GraphStageObserver(r, phase, checked, cookie);
  if (gOuterObserver) gOuterObserver(r, phase, checked, gOuterCookie);
}

}  // namespace

void zt_SetCompilePhaseObserver(zor_OptPhaseObserver observer, void* cookie) {
  gOuterObserver = observer;
  gOuterCookie = cookie;
}

std::string zt_CompileRegion(uint64_t addr, const std::vector<uint8_t>& bytes, zor_OptImageBuffer* image,
                             std::vector<rgnacq_GuestRange>* ranges, std::vector<uint8_t>* copy, uint32_t flags) {
  return zt_CompileRegionBlocks({{addr, uint32_t(bytes.size()), flags, bytes.data()}}, image, ranges, copy);
}

std::string zt_CompileRegionBlocks(const std::vector<zt_CompileBlock>& blocks, zor_OptImageBuffer* image,
                                   std::vector<rgnacq_GuestRange>* ranges, std::vector<uint8_t>* copy,
                                   const char* trueList) {
  qfx86_InitHandlerTable();
  zt_SetThreadFlat(true);
  std::unique_ptr<rdescr_Region> context = zt_FreshRegion(1);
  std::vector<zt_RawBlock> raw;
  for (const zt_CompileBlock& b : blocks) {
    const uint8_t* at = b.bytes ? b.bytes : reinterpret_cast<const uint8_t*>(b.first);
    raw.push_back(zt_Block(b.first, b.flags, std::vector<uint8_t>(at, at + b.length)));
  }
  const zt_Descriptor descriptor(raw);
  const rdescr_CutResult cut = zt_Cut(context.get(), descriptor);
  if (!cut.ok()) return std::string("not cut: ") + cut.refusal_;
  const bool check = option_GetBoolValue(OPTION_ID_opt_check);
  gOptionBools[OPTION_ID_opt_check].value = true;
  zor_OptInitImage(image->image(), 1);
  SetEnvTrueList();
  const option_ListEntry savedTrue = gOptionLists[OPTION_ID_true_list];
  if (trueList) SetTrueList(trueList);
  zor_OptSetPhaseObserver(CompileObserver, nullptr);
  const zor_OptOutcome o = zor_OptCompileRegion(context.get(), image->image(), EnvSkippedStages());
  zor_OptSetPhaseObserver(nullptr, nullptr);
  gOptionLists[OPTION_ID_true_list] = savedTrue;
  gOptionBools[OPTION_ID_opt_check].value = check;
  if (!o.compiled()) return o.reason_;
  // Every image zoropt answers with is one the runtime may copy code out of.
  const std::string copied = zt_CheckCopiedCode(image->image());
  if (!copied.empty()) ADD_FAILURE() << "code the runtime copies would break:\n" << copied;
  ranges->assign(context->ranges_, context->ranges_ + context->rangeCount_);
  copy->assign(context->code_, context->code_ + context->copiedLength_);
  return "";
}

zt_QualityResult zt_MeasureRegion(const zt_QualityCase& c) {
  zt_QualityResult res;
  qfx86_InitHandlerTable();
  zt_SetThreadFlat(true);

  std::unique_ptr<rdescr_Region> context = zt_FreshRegion(1);
  const zt_Descriptor descriptor({zt_Block(c.addr, RDESCR_BLOCK_ENTRY, c.bytes)});
  const rdescr_CutResult cut = zt_Cut(context.get(), descriptor);
  if (!cut.ok()) {
    res.outcome = std::string("not cut: ") + cut.refusal_;
  } else {
    static zor_OptImageBuffer image;
    Observation ob{&res, {}, {}, {}, 0, {}, 0};
    const bool check = option_GetBoolValue(OPTION_ID_opt_check);
    gOptionBools[OPTION_ID_opt_check].value = true;
    gZorOptStats.guest_opers_num = 0;
    zor_OptSetPhaseObserver(Observe, &ob);
    zor_OptInitImage(image.image(), 1);
      SetEnvTrueList();
    const zor_OptOutcome o = zor_OptCompileRegion(context.get(), image.image(), EnvSkippedStages());
    zor_OptSetPhaseObserver(nullptr, nullptr);
    gOptionBools[OPTION_ID_opt_check].value = check;
    res.outcome = o.compiled() ? "compiled" : o.reason_;
    if (o.compiled()) {
      res.compiled = true;
      res.zoroptMain = image.image()->mainLength_ / 4;
      res.zoroptComp = image.image()->compLength_ / 4;
      const uint8_t* main = reinterpret_cast<const uint8_t*>(image.image()) + image.image()->mainOffset_;
      res.zoroptCode.assign(main, main + image.image()->mainLength_);
    }
  }

  static zt_X86Translation x;
  res.mapped = x.Translate(c.bytes.data(), uint32_t(c.bytes.size()), c.addr) == zt_X86Status::kOk;
  if (res.mapped) {
    res.mapperMain = x.mainLength() / 4;
    res.mapperComp = x.compLength() / 4;
    for (zt_QualityLoop& l : res.loops)
      for (uint32_t i = 0; i < x.insnCount(); ++i)
        if (l.insns.count(x.insn(i).guestAddr)) {
          l.mapperWords += (x.insn(i).hostEnd - x.insn(i).hostStart) / 4;
          if (l.pathGuest.count(x.insn(i).guestAddr)) l.pathMapperWords += (x.insn(i).hostEnd - x.insn(i).hostStart) / 4;
          if (getenv("ZT_QUALITY_LISTING") == nullptr) continue;
          char head[64];
          snprintf(head, sizeof head, "  ; guest 0x%llx\n", (unsigned long long)x.insn(i).guestAddr);
          l.mapperListing += head;
          for (uint32_t at = x.insn(i).hostStart; at + 4 <= x.insn(i).hostEnd; at += 4) {
            uint32_t w;
            memcpy(&w, x.mainCode() + at, 4);
            snprintf(head, sizeof head, "  .inst 0x%08x // %x\n", w, at);
            l.mapperListing += head;
          }
        }
  }
  return res;
}

std::string zt_QualityReport(const zt_QualityCase& c, const zt_QualityResult& r) {
  char line[256];
  std::string out;
  snprintf(line, sizeof line, "== %s %s\n", c.kind.c_str(), c.name.c_str());
  out += line;
  snprintf(line, sizeof line, "  at 0x%llx, %zu bytes; guest instructions %u, nodes %u, loops %zu\n",
           (unsigned long long)c.addr, c.bytes.size(), r.guestInsns, r.nodes, r.loops.size());
  out += line;
  out += "  outcome: " + r.outcome + "\n";
  if (!r.problem.empty()) out += "  inconsistent after " + r.problem + "\n";
  for (const zt_QualityStage& s : r.stages) {
    if (s.qir)
      snprintf(line, sizeof line, "  %-14s %5u qir opers\n", s.name.c_str(), s.opers);
    else
      snprintf(line, sizeof line, "  %-14s %5u opers %4u phis %4u cc\n", s.name.c_str(), s.opers, s.phis, s.cc);
    out += line;
  }
  if (r.allocated) {
    snprintf(line, sizeof line, "  register allocation: %u fills, %u spills (%u made)\n", r.fills, r.spills, r.made);
    out += line;
    if (!r.allocFault.empty()) out += "  allocation fault: " + r.allocFault + "\n";
  }
  // The mapper's image of the same guest code is the baseline zoropt's is measured against
  // (per loop, its nodes' words in each image).
  snprintf(line, sizeof line, "  %-36s %18s %8s\n", "AArch64 words", "mapper (baseline)", "zoropt");
  out += line;
  auto words = [&](const std::string& what, uint32_t mapper, int64_t zoropt = -1) {
    char n[24], z[24];
    if (r.mapped) snprintf(n, sizeof n, "%u", mapper);
    else snprintf(n, sizeof n, "%s", "-");
    if (zoropt >= 0) snprintf(z, sizeof z, "%lld", (long long)zoropt);
    else snprintf(z, sizeof z, "%s", "-");
    snprintf(line, sizeof line, "  %-36s %18s %8s\n", what.c_str(), n, z);
    out += line;
  };
  words("main", r.mapperMain, r.compiled ? int64_t(r.zoroptMain) : -1);
  words("compensation", r.mapperComp, r.compiled ? int64_t(r.zoroptComp) : -1);
  std::vector<zt_QualityLoop> loops = r.loops;
  std::sort(loops.begin(), loops.end(), [](const zt_QualityLoop& a, const zt_QualityLoop& b) {
    return a.head != b.head ? a.head < b.head : a.depth < b.depth;
  });
  for (const zt_QualityLoop& l : loops) {
    snprintf(line, sizeof line, "loop 0x%llx, depth %u, nodes %u", (unsigned long long)l.head, l.depth, l.nodes);
    words(line, l.mapperWords, r.compiled ? int64_t(l.zoroptWords) : -1);
    if (l.branchesSeen) {
      snprintf(line, sizeof line, "    branches after layout %u\n", l.branches);
      out += line;
    }
    const zt_QualityLoop::Flags* after[2] = {&l.afterExpand, &l.afterAlloc};
    const char* names[2] = {"flags_expand", "ral_rse"};
    for (int i = 0; i < 2; ++i) {
      if (!after[i]->seen) continue;
      // After the allocation a macrocall no longer names its number: only the opers count.
      if (i == 0)
        snprintf(line, sizeof line, "    after %-12s %4u opers, %u flag macrocalls, %u flag-byte stores\n", names[i],
                 after[i]->opers, after[i]->calls, after[i]->stores);
      else
        snprintf(line, sizeof line, "    after %-12s %4u opers\n", names[i], after[i]->opers);
      out += line;
    }
    // ZT_QUALITY_LISTING=1 adds the loop's nodes after code generation and both images' words
    // of it, as assembler lines for aarch64-linux-gnu-objdump.
    if (getenv("ZT_QUALITY_LISTING") != nullptr) {
      out += "    --- zoropt nodes\n" + l.listing + "    --- zoropt words\n";
      for (const auto& [from, to] : l.codeRanges)
        for (uint32_t at = from; at + 4 <= to && at + 4 <= r.zoroptCode.size(); at += 4) {
          uint32_t w;
          memcpy(&w, r.zoroptCode.data() + at, 4);
          snprintf(line, sizeof line, "  .inst 0x%08x // %x\n", w, at);
          out += line;
        }
      out += "    --- mapper words\n" + l.mapperListing;
    }
    // ZT_QUALITY_LOOP_OPERS=1 adds the loop's opers after each stage.
    if (getenv("ZT_QUALITY_LOOP_OPERS") != nullptr) {
      std::string stages = "    opers:";
      for (const auto& [name, opers] : l.stageOpers) stages += " " + name + " " + std::to_string(opers);
      out += stages + "\n";
    }
  }
  return out;
}

std::string zt_QualityLoopTable(const std::vector<zt_QualityCase>& cases, const std::vector<zt_QualityResult>& results) {
  char line[256];
  std::string out = "== loops: instructions per iteration (the cheapest path round the head)\n";
  snprintf(line, sizeof line, "  %-12s %-12s %5s %5s %4s %6s %6s\n", "kernel", "loop", "depth", "nodes", "x86", "mapper",
           "zoropt");
  out += line;
  for (size_t k = 0; k < cases.size() && k < results.size(); ++k) {
    if (cases[k].kind != "kernel") continue;
    std::vector<zt_QualityLoop> loops = results[k].loops;
    std::sort(loops.begin(), loops.end(), [](const zt_QualityLoop& a, const zt_QualityLoop& b) {
      return a.head != b.head ? a.head < b.head : a.depth < b.depth;
    });
    for (const zt_QualityLoop& l : loops) {
      char head[24];
      snprintf(head, sizeof head, "0x%llx", (unsigned long long)l.head);
      if (!l.pathSeen || !results[k].mapped) {
        snprintf(line, sizeof line, "  %-12s %-12s %5u %5s %4s %6s %6s\n", cases[k].name.c_str(), head, l.depth, "-", "-",
                 "-", "-");
      } else {
        snprintf(line, sizeof line, "  %-12s %-12s %5u %5u %4u %6u %6u%s\n", cases[k].name.c_str(), head, l.depth,
                 l.pathNodes, l.pathInsns, l.pathMapperWords, l.pathZoroptWords,
                 l.pathZoroptWords > l.pathMapperWords ? "  WORSE" : "");
      }
      out += line;
    }
  }
  return out;
}
