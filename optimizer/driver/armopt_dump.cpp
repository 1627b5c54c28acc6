// Phase dumps and listings. Every dump file is opened, written and closed within one marker;
// the only state that outlives a marker is the region's phase counter, so that the files of
// one region sort in the order their phases ran whichever of them were written.
#include "optimizer/driver/armopt_dump.h"

#include "dcd/dcdarm_iface.h"
#include "dcd/dcdarm_print.h"
#include "frontend/qfx86_printer.h"
#include "frontend/rgnacq_trace.h"
#include "mapper/qbarm_state.h"
#include "mapper/rgnacq_image.h"
#include "optimizer/armir_print.h"
#include "optimizer/armir_region.h"
#include "optimizer/driver/zor_opt_tables.h"
#include "optimizer/intake/armopt_guestqir.h"
#include "optimizer/intake/rdescr_region.h"
#include "option/option.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_string.h"
#include "qlog/qlog.h"

namespace {

constexpr size_t kNameSize = 128;  // a file name keeps at most 127 characters
constexpr size_t kPathSize = 256;  // a path at most 255
// The edge number field of an edge line: "%d}" cut to four characters.
constexpr size_t kEdgeNumberSize = 5;

bool PhaseListed(const char* phase) {
  const int32_t n = option_GetListSize(OPTION_ID_opt_dump_phase_list);
  if (n == 0) return true;
  for (int32_t i = 0; i < n; ++i)
    if (qlibc_strcmp(option_GetListElement(OPTION_ID_opt_dump_phase_list, i), phase) == 0) return true;
  return false;
}

bool RegionListed(uint32_t number) {
  return option_GetListSize(OPTION_ID_opt_dump_rgn_list) == 0 ||
         option_IsIntegerInList(int32_t(number), OPTION_ID_opt_dump_rgn_list);
}

uint32_t RegionNumber(const armir_Region* region) {
  return region->source_ ? region->source_->regionNumber_ : 0;
}

// Creates "<dir>/RRR_PP_<phase><extension>"; a name or path that does not fit is not cut into
// another file's name but treated like a file that cannot be created: reported once, skipped.
qlibc_FILE* OpenPhaseFile(const armir_Region* region, const char* phase, const char* extension) {
  char name[kNameSize];
  char path[kPathSize];
  const int n = qlibc_snprintf(name, sizeof name, "%03d_%02d_%s%s", int(RegionNumber(region)),
                               int(region->phaseCounter_), phase, extension);
  const char* dir = option_GetStringValue(OPTION_ID_opt_dump_dir);
  if (dir[0] == 0) dir = ".";
  const int m = qlibc_snprintf(path, sizeof path, "%s/%s", dir, name);
  if (n < 0 || size_t(n) >= sizeof name || m < 0 || size_t(m) >= sizeof path) {
    zor_OptReportUncreatableDump(path);
    return nullptr;
  }
  qlibc_FILE* f = qlibc_fopen(path, "w");
  if (f == nullptr) zor_OptReportUncreatableDump(path);
  return f;
}

// The IR is QIR until the converter has given the first node of the list its begin oper.
bool StillQir(const armir_Region* region) {
  const armir_Node* first = region->cfg_.nodesHead_;
  return first == nullptr || first->first_ == nullptr;
}

const char* NodeFormat(const armir_Cfg& cfg, const armir_Node* node) {
  if (node == cfg.start_) return "START NODE %d";
  if (node == cfg.stop_) return "STOP NODE %d";
  return "NODE %d";
}

// Every node that has its begin and end opers: header, phis, opers, then its control-flow
// edges, each with the exit or branch oper that takes it.
void DumpArmirNodes(const armir_Region* region, qlibc_FILE* out) {
  const armir_Cfg& cfg = region->cfg_;
  for (const armir_Node* n = cfg.nodesHead_; n; n = n->next_) {
    if (n->first_ == nullptr || n->last_ == nullptr) continue;
    armir_PrintNode(out, n);
    armir_PrintNodeCode(out, n);
    for (const armir_Edge* e = n->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) {
      char number[kEdgeNumberSize];
      qlibc_snprintf(number, sizeof number, "%d}", int(e->number_));
      qlibc_fprintf(out, "{EDGE %-4s%-11s[", number, " ");
      qlibc_fprintf(out, NodeFormat(cfg, e->to_), int(e->to_->number_));
      qlibc_fprintf(out, "] SRC:");
      if (e->oper_) qlibc_fprintf(out, " %d", int(e->oper_->ident_));
      qlibc_fprintf(out, "\n");
    }
    qlibc_fprintf(out, "\n");
  }
}

void VcgQirText(qlibc_FILE* out, const armir_Node* node, void*) { armir_PrintNodeQir(out, node); }
void VcgArmirText(qlibc_FILE* out, const armir_Node* node, void*) {
  if (node->first_ && node->last_) armir_PrintNodeCode(out, node);
}

void WritePhase(const armir_Region* region, const char* phase) {
  const bool guestCode = qlibc_strcmp(phase, "guest_code") == 0;
  const bool genCode = qlibc_strcmp(phase, "gen_code") == 0;
  if (qlibc_FILE* f = OpenPhaseFile(region, phase, "")) {
    if (guestCode) {
      armopt_PrintGuestCode(region, f);
    } else if (genCode) {
      armopt_PrintMainCode(region, f);
      armopt_PrintCompCode(region, f);
    } else if (StillQir(region)) {
      region->dumpNodes(f);
    } else {
      DumpArmirNodes(region, f);
    }
    qlibc_fclose(f);
  }
  if (guestCode || genCode) return;
  if (qlibc_FILE* f = OpenPhaseFile(region, phase, ".vcg")) {
    armir_DumpCfgVcg(f, &region->cfg_, StillQir(region) ? VcgQirText : VcgArmirText, nullptr,
                     option_IsInTrueList("dump_cfg_full"));
    qlibc_fclose(f);
  }
}

// A code stretch of the image, or none when the image says it lies outside itself.
struct Stretch {
  const uint8_t* code;
  uint32_t length;
};
Stretch Main(const rgnacq_CompiledRegion* image) {
  if (image == nullptr || image->mainLength_ > image->mainCapacity_) return {nullptr, 0};
  return {reinterpret_cast<const uint8_t*>(image) + image->mainOffset_, image->mainLength_};
}
Stretch Comp(const rgnacq_CompiledRegion* image) {
  if (image == nullptr || image->compLength_ > image->compCapacity_) return {nullptr, 0};
  return {reinterpret_cast<const uint8_t*>(image) + image->compOffset_, image->compLength_};
}

// The word's line after the text already in the printer; a word of no class prints no line,
// and then the text before it goes too, so that no listing line is left half-written.
void PrintWordLine(qlog_Printer* p, const uint8_t* at) {
  dcdarm_DecodedInstr d{};
  dcdarm_PrepareRecord(&d, kDcdarmArchA64, false, nullptr);
  dcdarm_DecodeInstruction(&d, at);
  armopt_PrintArmInsn(&d, p, at);
  p->bufpos_ = 0;
  p->buf_[0] = 0;
}

}  // namespace

void armopt_PrintArmInsn(const dcdarm_DecodedInstr* insn, qlog_Printer* printer, const uint8_t* at) {
  if (insn->cls < 1 || insn->cls >= kDcdarmClassCount) return;
  const dcdarm_PrintEntry& e = kDcdarmPrinters.rows[dcdarm_TableIndex(insn->cls)];
  const bool aarch32 = insn->architecture == 3 || insn->architecture == kDcdarmArchA32;
  if (!aarch32) {
    const uint32_t word = uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
    if (e.a64 != nullptr) e.a64(word, printer);
    return;
  }
  // Thumb code is a stream of halfwords: a 32-bit instruction prints its first one high.
  const bool thumb = (insn->flags & kDcdarmFlagThumb) != 0;
  const bool half = (insn->flags & kDcdarmFlagThumb16) != 0;
  uint32_t word = 0;
  for (int i = half ? 1 : 3; i >= 0; --i) word = word << 8 | at[i];
  if (thumb && !half) word = word << 16 | word >> 16;
  if (e.withRecord != nullptr) e.withRecord(word, insn, printer);
}

void armopt_DumpPhase(armir_Region* region, const char* phase) {
  if (option_GetBoolValue(OPTION_ID_opt_dump)) {
    if (RegionListed(RegionNumber(region)) && PhaseListed(phase)) WritePhase(region, phase);
    ++region->phaseCounter_;
  }
  if (qlibc_strcmp(phase, "gen_code") == 0 && option_IsInTrueList("print_disasm")) {
    const rdescr_Region* src = region->source_;
    const uint64_t first = src && src->rangeCount_ ? src->ranges_[0].first_ : 0;
    qlibc_fprintf(gZorOptDumpStream, "Disasm for %016llx_%d_region ...\n", (unsigned long long)first,
                  int(RegionNumber(region)));
    armopt_PrintMainCode(region, gZorOptDumpStream);
    armopt_PrintCompCode(region, gZorOptDumpStream);
  }
}

void armopt_PrintGuestCode(const armir_Region* region, qlibc_FILE* out) {
  const rdescr_Region* src = region->source_;
  if (src == nullptr) return;
  const rgnacq_DecodeMode mode{kQfx86Mode64, 0};
  // Not from the arena: a dump must neither change what a region's compilation can
  // allocate nor be left with its file open when a refusal unwinds an allocation.
  static armopt_GuestBlock block;
  armopt_GuestBlock* g = &block;
  qlog_Printer p(out);
  const uint32_t ranges = src->rangeCount_ < kRdescrMaxRanges ? src->rangeCount_ : kRdescrMaxRanges;
  for (uint32_t k = 0; k < ranges; ++k) {
    const rgnacq_GuestRange& range = src->ranges_[k];
    if (uint32_t(range.last_ + 1) == uint32_t(range.first_)) continue;
    const uint32_t length = uint32_t(range.last_ + 1 - range.first_);
    if (range.offset_ > src->copiedLength_ || length > src->copiedLength_ - range.offset_) continue;
    const uint8_t* bytes = src->code_ + range.offset_;
    const char* mark = range.kind_ == RGNACQ_RANGE_UNDECODED ? " (PhantomBB)" : "";
    for (uint32_t offset = 0; offset < length;) {
      armopt_DecodeGuestBlock(g, range.first_ + offset, &mode, bytes + offset, bytes + length - 1);
      // Bytes that hold no whole instruction end the range's listing; they would never
      // advance it.
      if (g->insnCount_ == 0) break;
      p.append("Source disassembler for addr: 0x%llx%s\n", (unsigned long long)g->first_, mark);
      p.flush();
      armopt_PrintGuestBlock(out, g);
      p.append("\n");
      p.flush();
      offset += uint32_t(g->last_ + 1 - g->first_);
    }
  }
}

void armopt_PrintMainCode(const armir_Region* region, qlibc_FILE* out) {
  const Stretch main = Main(region->image_);
  const armir_Cfg& cfg = region->cfg_;
  qlog_Printer p(out);
  for (uint32_t off = 0; off + 4 <= main.length; off += 4) {
    // From emission on a node's guest-address field holds where its code starts. START and
    // STOP have no code of their own.
    for (const armir_Node* n = cfg.nodesHead_; n; n = n->next_) {
      if (n == cfg.start_ || n == cfg.stop_ || n->guestAddr_ != off) continue;
      qlibc_fprintf(out, "\n");
      armir_PrintNode(out, n);
    }
    p.append("%04x: ", off);
    PrintWordLine(&p, main.code + off);
  }
}

void armopt_PrintCompCode(const armir_Region* region, qlibc_FILE* out) {
  qlibc_fprintf(out, "\n");
  const rgnacq_CompiledRegion* image = region->image_;
  const Stretch comp = Comp(image);
  if (comp.length == 0) return;
  const auto* entries = reinterpret_cast<const qbarm_CompCodeEntry*>(
      reinterpret_cast<const uint8_t*>(image) + image->compCodeOffset_);
  const uint32_t count = image->compCodeCount_ <= image->compCodeBytes_ / sizeof(qbarm_CompCodeEntry)
                             ? image->compCodeCount_
                             : image->compCodeBytes_ / uint32_t(sizeof(qbarm_CompCodeEntry));
  qlog_Printer p(out);
  for (uint32_t off = 0; off + 4 <= comp.length; off += 4) {
    for (uint32_t i = 0; i < count; ++i) {
      const qbarm_CompCodeEntry& e = entries[i];
      if ((e.compOffset_ & ~kQbarmCompCodeAsyncMark) != off) continue;
      const int skip = 1 - int(e.compOffset_ >> 31);
      if (e.guestAddr_ != 0)
        qlibc_fprintf(out, "%04x: skip %d, guest_ip 0x%llx\n", e.mainOffset_, skip,
                      (unsigned long long)e.guestAddr_);
      else
        qlibc_fprintf(out, "%04x: skip %d\n", e.mainOffset_, skip);
    }
    p.append("      ");
    PrintWordLine(&p, comp.code + off);
  }
}
