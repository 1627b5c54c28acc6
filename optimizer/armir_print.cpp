// Text forms of the armir. Mnemonic and operand texts are built in 32-byte buffers first so
// that a line keeps its columns whatever a field holds; an over-long field is cut, not spilled.
#include "optimizer/armir_print.h"

#include <string.h>

#include "ir/msem_macrocall_desc.h"
#include "ir/qir_print.h"
#include "ir/qir_tables.h"
#include "optimizer/armir_cfg.h"
#include "optimizer/armir_region.h"
#include "optimizer/armir_tables.h"
#include "qlibc/qlibc_stdio.h"
#include "qlibc/qlibc_string.h"

namespace {

// Turns opers, nodes and the whole graph into text: listing lines for a reader and a graph
// description for a VCG viewer. For a listing line, printOper builds the mnemonic from the oper's
// attributes, formats the sources through armir_PrintOperand, which tries a name for a literal
// before falling back to armir_PrintLiteral, and adds the links to defining and using opers. Short
// pieces are cut to a fixed buffer, then padded into columns. Loop and back-edge details come from
// fields that buildLoopTree fills, so they are current only after it has run.
constexpr const char* kShiftNames[] = {".LSL", ".LSR", ".ASR", ".ROR"};
constexpr const char* kCondNames[] = {".eq", ".ne", ".cs", ".cc", ".mi", ".pl", ".vs",
                                      ".vc", ".hi", ".ls", ".ge", ".lt", ".gt", ".le"};
// The condition is checked against ARMIR_LE before kCondNames is indexed, so the table must reach
// exactly that far.
static_assert(sizeof(kCondNames) / sizeof(kCondNames[0]) == ARMIR_LE + 1);
constexpr const char* kMemSizeLetters[] = {"b", "h", "w", "d", "q"};
// The field that selects a name is two bits wide, so the fourth text catches the value 3 and no
// range check is needed.
constexpr const char* kGfStateNames[] = {".d", ".l", ".ll", ".UnkGfState!"};
constexpr const char* kSizeNames[] = {".8", ".16", ".32", ".64", ".128"};
constexpr const char* kRoundNames[] = {".NA", ".NE", ".TP", ".TM", ".TZ", ".II"};

// size must be at least 1, since size - 1 is both the limit passed on and the index of the closing
// zero. The returned length is that of the uncut text, so it may exceed what buf holds.
int VPrintf(char* buf, size_t size, const char* format, va_list ap) {
  int n = qlibc_vsnprintf(buf, size - 1, format, ap);
  buf[size - 1] = '\0';
  return n;
}

// The mnemonic field: appends cut at the field's end while the length keeps growing.
struct Field {
  char text_[kArmirTextSize] = {};
  size_t len_ = 0;

  __attribute__((format(printf, 2, 3))) void add(const char* format, ...) {
    if (len_ + 2 > kArmirTextSize) return;  // no room even for one character
    va_list ap;
    va_start(ap, format);
    int n = VPrintf(text_ + len_, kArmirTextSize - len_, format, ap);
    va_end(ap);
    // len_ grows by the uncut length. With 28 characters in the 32-byte field, a 10-character
    // suffix is cut and brings len_ to 38; from then on add returns at once, so no later suffix
    // lands behind a cut one.
    if (n > 0) len_ += size_t(n);
  }
};

// Suffixes follow in a fixed order. Those tied to a printMask_ bit appear only for opcodes whose
// table entry asks for them; the rest depend on the attribute bits alone.
void BuildMnemonic(const armir_Oper* oper, Field* f) {
  const armir_OpInfo& info = kArmirOpInfo[oper->opcode_];
  f->add("%s", info.name_);
  if (oper->opcode_ == ARMIR_OP_PHI) return;
  const armir_OperAttrs a = oper->attrs();
  const uint32_t pm = info.printMask_;
  auto field = [a](uint32_t shift, uint32_t width) {
    return uint32_t(a >> shift) & ((1u << width) - 1);
  };
  if (a & ARMIR_ATTR_SHIFTED) f->add("%s", kShiftNames[field(ARMIR_ATTR_SHIFT_SHIFT, 2)]);
  if (a & ARMIR_ATTR_HAS_COND) {
    uint32_t c = field(ARMIR_ATTR_COND_SHIFT, 4);
    f->add("%s", c <= ARMIR_LE ? kCondNames[c] : ".UnkCond!");
  }
  const bool signedForm = a & ARMIR_ATTR_S;
  if (signedForm) f->add(".s");
  // The size letter joins the sign mark: a log2 of 1 gives .sh with ARMIR_ATTR_S set and .h
  // without it, which is why the dot is added apart from the letter.
  if (pm & ARMIR_PM_MEMSIZE) {
    if (!signedForm) f->add(".");
    uint32_t log2 = field(ARMIR_ATTR_MEMSIZE_SHIFT, 3);
    f->add("%s", log2 < 5 ? kMemSizeLetters[log2] : "UnkMemSize!");
  }
  // This .s comes from ARMIR_ATTR_SCALED and the earlier one from ARMIR_ATTR_S, so .sw.s carries
  // both.
  if ((pm & ARMIR_PM_SCALED) && (a & ARMIR_ATTR_SCALED)) f->add(".s");
  if ((pm & ARMIR_PM_SCALED) && (a & ARMIR_ATTR_SXTW_INDEX)) f->add(".sxtw");
  if ((pm & ARMIR_PM_HOST) && (a & ARMIR_ATTR_HOST)) f->add(".host");
  if ((pm & ARMIR_PM_T32) && (a & ARMIR_ATTR_T32)) f->add(".t");
  if (pm & ARMIR_PM_GFSTATE) f->add("%s", kGfStateNames[field(ARMIR_ATTR_GFSTATE_SHIFT, 2)]);
  if (pm & ARMIR_PM_OPSIZE) {
    uint32_t log2 = field(ARMIR_ATTR_OPSIZE_SHIFT, 3);
    f->add("%s", log2 < 5 ? kSizeNames[log2] : "UnkOpndSize!");
  }
  if (pm & ARMIR_PM_ELSIZE) {
    uint32_t log2 = field(ARMIR_ATTR_ELSIZE_SHIFT, 3);
    f->add("%s", log2 < 5 ? kSizeNames[log2] : "UnkElemSize!");
  }
  if (pm & ARMIR_PM_LANE) f->add(".%d", int(field(ARMIR_ATTR_LANE_SHIFT, 5)));
  if (pm & ARMIR_PM_LANE2) f->add(".%d", int(field(ARMIR_ATTR_LANE2_SHIFT, 5)));
  if (pm & ARMIR_PM_SIGNED) f->add("%s", (a & ARMIR_ATTR_SIGNED) ? ".S" : ".U");
  if (a & ARMIR_ATTR_TZ) f->add(".TZ");
  if (a & ARMIR_ATTR_HAS_ROUND) {
    uint32_t rm = field(ARMIR_ATTR_ROUND_SHIFT, 3);
    f->add("%s", rm < 6 ? kRoundNames[rm] : ".UnkRm!");
  }
  if (a & ARMIR_ATTR_CS) f->add(".CS");
  if (oper->compCode_) f->add("(%d)", int(oper->compCode_->id_));
  const uint32_t op = oper->opcode_;
  // The target edge or its end may be unset; the oper then prints without a node number.
  if ((op == ARMIR_OP_BRANCH || op == ARMIR_OP_CBRANCH || op == ARMIR_OP_END) &&
      oper->target_ && oper->target_->to_)
    f->add(" [%d]", int(oper->target_->to_->number_));
}

// The result is used as a format with the node number as its single argument, so a new text must
// keep exactly one %d.
const char* NodeFormat(const armir_Node* node) {
  if (node == node->cfg_->start_) return "START NODE %d";
  if (node == node->cfg_->stop_) return "STOP NODE %d";
  return "NODE %d";
}

uint32_t CountSrcs(const armir_Oper* o) {
  uint32_t n = 0;
  for (const armir_Opnd* s = o->srcs_; s; s = s->next_) ++n;
  return n;
}
uint32_t CountDsts(const armir_Oper* o) {
  uint32_t n = 0;
  for (const armir_Def* d = o->dsts_; d; d = d->next_) ++n;
  return n;
}

}  // namespace

int armir_Printf(char* buf, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = VPrintf(buf, size, format, ap);
  va_end(ap);
  return n;
}

// buf must hold kArmirTextSize bytes, as no size is passed. The region is not used.
int armir_PrintTextOut(const armir_Region*, char* buf, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = VPrintf(buf, kArmirTextSize, format, ap);
  va_end(ap);
  return n;
}

namespace {

// Literal kinds begin at the short literal; the kinds between the named registers and it
// name nothing.
constexpr uint32_t kFirstLiteralKind = ARMIR_REG_SLIT;

// The value a literal word stands for; false for a word that is no literal this region can
// read (a literal-table index past the table's end included).
bool LiteralValue(const armir_Region* region, armir_Reg reg, uint64_t* value) {
  const uint32_t kind = (reg >> 16) & 0xFF;
  // The index is read as a signed 16-bit number: 0xFFFE stands for -2 and gives
  // 0xFFFFFFFFFFFFFFFE.
  if (kind == ARMIR_REG_SLIT) {
    *value = uint64_t(int64_t(int16_t(armir_RegIndex(reg))));
    return true;
  }
  // A null region is accepted: long literals are then unreadable, while registers and short
  // literals still print.
  if (kind == ARMIR_REG_LLIT && region && int32_t(armir_RegIndex(reg)) < region->literalCount_) {
    *value = region->literalOf(reg);
    return true;
  }
  return false;
}

uint32_t SourcePosition(const armir_Oper* oper, const armir_Opnd* opnd) {
  uint32_t i = 1;
  for (const armir_Opnd* s = oper->srcs_; s && s != opnd; s = s->next_) ++i;
  return i;
}

// The text a literal operand has for its oper and position instead of its value: a
// macrocall, flag-computation kind or condition name, a bit-field's offset and length, or
// the guest flags calcgf computes. Returns -1 when the value prints as a plain literal.
int NamedLiteral(const armir_Region* region, char* buf, const armir_Oper* oper, uint32_t pos,
                 uint64_t v) {
  const uint32_t op = oper->opcode_;
  if ((pos == 1 && (op == ARMIR_OP_MCTP || op == ARMIR_OP_MCALL || op == ARMIR_OP_MEXIT)) ||
      (pos == 2 && op == ARMIR_OP_GDCC_ADDR) || (pos == 3 && op == ARMIR_OP_MFALLBACK)) {
    const msem_MacrocallDesc* d = msem_FindMacrocallDesc(v);
    if (d == nullptr || d->name_ == nullptr) return -1;
    return armir_PrintTextOut(region, buf, "%s", d->name_);
  }
  if ((pos == 1 && op == ARMIR_OP_CALCGF) || (pos == 2 && op == ARMIR_OP_GF2ZF)) {
    if (v >= kQirOcpCount) return -1;
    return armir_PrintTextOut(region, buf, "%s", kQirOcpDescs[v].name_);
  }
  if (pos == 1 && op == ARMIR_OP_GF2ZF) {
    if (v >= kQirCondCount) return -1;
    return armir_PrintTextOut(region, buf, "%s", kQirConds[v].name_);
  }
  // The offset is in bits 0 to 7 and the length in bits 8 to 15: 0x0805 prints as o:5,l:8.
  if (pos == 2 && (op == ARMIR_OP_SBFX || op == ARMIR_OP_UBFX || op == ARMIR_OP_BFI || op == ARMIR_OP_SBFIZ))
    return armir_PrintTextOut(region, buf, "o:%d,l:%d", int(v & 0xFF), int((v >> 8) & 0xFF));
  if (pos == 4 && op == ARMIR_OP_CALCGF) {
    // Room for three characters per flag plus the closing zero, which the initializer supplies; a
    // longer name in kQirFlagNames would need a larger array.
    char names[3 * kQirFlagBitCount + 1] = {};
    size_t len = 0;
    for (uint32_t bit = 0; bit < kQirFlagBitCount; ++bit)
      if (v & (1u << bit))
        for (const char* c = kQirFlagNames[bit]; *c; ++c) names[len++] = *c;
    return armir_PrintTextOut(region, buf, "gf:%s", names);
  }
  return -1;
}

}  // namespace

// Prints registers as well as literals, choosing by kind: named registers first, then the unnamed
// gap, then the two literal kinds.
int armir_PrintLiteral(const armir_Region* region, char* buf, armir_Reg reg) {
  // The kind field is read eight bits wide here, so that a damaged word shows as unknown
  // instead of as some other kind.
  const uint32_t kind = (reg >> 16) & 0xFF;
  const uint32_t index = armir_RegIndex(reg);
  if (kind < kArmirNamedKinds)
    return armir_PrintTextOut(region, buf, "%s%u", kArmirRegKindNames[kind], index);
  if (kind < kFirstLiteralKind) return armir_PrintTextOut(region, buf, "UnkType!%u", index);
  uint64_t v;
  if ((kind != ARMIR_REG_SLIT && kind != ARMIR_REG_LLIT) || !LiteralValue(region, reg, &v))
    return armir_PrintTextOut(region, buf, "UnkLit!");
  const char letter = kind == ARMIR_REG_SLIT ? 'S' : 'L';
  // A negative short literal is a 64-bit value like any other: all 16 hexadecimal digits.
  if (v >> 32)
    return armir_PrintTextOut(region, buf, "%c0x%X%08X", letter, unsigned(v >> 32), unsigned(v));
  // A value that fits 32 bits needs no padding. In the split form above, 0x100000002 is written as
  // 1 and 00000002; without the fixed width the inner zeros would vanish.
  return armir_PrintTextOut(region, buf, "%c0x%X", letter, unsigned(v));
}

int armir_PrintOperand(const armir_Region* region, char* buf, const armir_Oper* oper,
                       const armir_Opnd* opnd) {
  if (oper->opcode_ == ARMIR_OP_PHI) return armir_PrintLiteral(region, buf, opnd->reg_);
  uint64_t v;
  if (armir_IsLiteral(opnd->reg_) && LiteralValue(region, opnd->reg_, &v)) {
    const int n = NamedLiteral(region, buf, oper, SourcePosition(oper, opnd), v);
    // A named literal returns here, so it never carries the ccUsage_ suffix below.
    if (n >= 0) return n;
  }
  if (opnd->ccUsage_ == 0) return armir_PrintLiteral(region, buf, opnd->reg_);
  char reg[kArmirTextSize];
  armir_PrintLiteral(region, reg, opnd->reg_);
  // The upper 16 bits hold a number and the lower 16 choose how it is shown: 0x00030002 adds
  // (QG3).
  const int number = int(opnd->ccUsage_ >> 16);
  switch (opnd->ccUsage_ & 0xFFFF) {
    case 1: return armir_PrintTextOut(region, buf, "%s(.)", reg);
    case 2: return armir_PrintTextOut(region, buf, "%s(QG%d)", reg, number);
    case 3: return armir_PrintTextOut(region, buf, "%s(N%d)", reg, number);
    case 4: return armir_PrintTextOut(region, buf, "%s(CN%d)", reg, number);
    case 5: return armir_PrintTextOut(region, buf, "%s(SimdG%d)", reg, number);
    default: return armir_PrintTextOut(region, buf, "%s(UnkCcUsage!)", reg);
  }
}

void armir_Region::printOper(qlibc_FILE* out, const armir_Oper* oper, bool inCompCode) const {
  const bool isPhi = oper->opcode_ == ARMIR_OP_PHI;
  const uint32_t s = CountSrcs(oper), d = CountDsts(oper);
  // The column layout has room for four sources and two destinations. An oper that exceeds this is
  // written free form, with spaces between the items, and so are phis and the opers of a
  // compCode_.
  const bool freeForm = s > 4 || d > 2 || isPhi || inCompCode;
  char text[kArmirTextSize];

  qlibc_fprintf(out, "%4d. ", int(oper->ident_));
  Field mn;
  BuildMnemonic(oper, &mn);
  qlibc_fprintf(out, qlibc_strlen(mn.text_) > 17 ? "%s " : "%-17s", mn.text_);

  if (freeForm) {
    for (const armir_Opnd* o = oper->srcs_; o; o = o->next_) {
      armir_PrintOperand(this, text, oper, o);
      qlibc_fprintf(out, "%s  ", text);
    }
    if (d > 0)
      qlibc_fprintf(out, "%s  ", "->");
    else
      qlibc_fprintf(out, "    ");
    // An entry definition can name 78 registers (16 SIMDG and 62 QG in createEntryDefs), so only
    // the first and the last are shown, as a range.
    if (oper->opcode_ == ARMIR_OP_EDEF && d > 0) {
      armir_PrintLiteral(this, text, oper->dsts_->reg_);
      qlibc_fprintf(out, "%s ", text);
      if (d > 1) {
        const armir_Def* last = oper->dsts_;
        while (last->next_) last = last->next_;
        armir_PrintLiteral(this, text, last->reg_);
        qlibc_fprintf(out, "- %s  ", text);
      }
    } else {
      for (const armir_Def* def = oper->dsts_; def; def = def->next_) {
        armir_PrintLiteral(this, text, def->reg_);
        qlibc_fprintf(out, "%s  ", text);
      }
    }
    // Lines of a compCode_ stop here, without address or links, which also keeps the recursion
    // below one level deep.
    if (inCompCode) {
      qlibc_fprintf(out, "\n");
      return;
    }
  } else {
    uint32_t col = 0;
    for (const armir_Opnd* o = oper->srcs_; o; o = o->next_, ++col) {
      armir_PrintOperand(this, text, oper, o);
      qlibc_fprintf(out, qlibc_strlen(text) > 12 ? "%s " : "%-12s", text);
    }
    for (; col < 4; ++col) qlibc_fprintf(out, "%-12s", " ");
    if (d > 0) {
      qlibc_fprintf(out, "%s  ", "->");
      for (const armir_Def* def = oper->dsts_; def; def = def->next_) {
        armir_PrintLiteral(this, text, def->reg_);
        qlibc_fprintf(out, "%-6s", text);
      }
      if (d == 1) qlibc_fprintf(out, "%-6s", " ");
    } else {
      // Four blanks stand for the arrow and two sixes for the destinations, the same 16 characters
      // the branch above takes with short texts, so the address column lines up.
      qlibc_fprintf(out, "    %-6s%-6s", " ", " ");
    }
  }

  if (!isPhi) qlibc_fprintf(out, "(0x%016llx)  ", (unsigned long long)oper->guestAddr_);
  qlibc_fprintf(out, "P: ");
  // P: lists the opers that define the sources. A source without a link is skipped, and an entry
  // definition shows as edef instead of its number.
  for (const armir_Opnd* o = oper->srcs_; o; o = o->next_) {
    if (!o->def_) continue;
    if (o->def_->opcode_ == ARMIR_OP_EDEF)
      qlibc_fprintf(out, "edef ");
    else
      qlibc_fprintf(out, "%d. ", int(o->def_->ident_));
  }
  qlibc_fprintf(out, " S: ");
  // One number is written per use, so an oper that reads the result in two operands is listed
  // twice.
  for (const armir_Opnd* u = oper->firstUse(); u; u = oper->nextUse(u))
    qlibc_fprintf(out, "%d. ", int(u->user_->ident_));
  qlibc_fprintf(out, "\n");

  if (!isPhi && oper->compCode_) {
    for (const armir_Oper* c = oper->compCode_->code_; c; c = c->next_) {
      qlibc_fprintf(out, "      cc: ");
      printOper(out, c, true);
    }
  }
}

void armir_PrintOper(qlibc_FILE* out, const armir_Oper* oper) {
  // An oper outside any node is read through gArmirCurrentRegion, which must then be set because
  // it is dereferenced.
  const armir_Region* region = oper->node_ ? oper->node_->cfg_->owner_ : gArmirCurrentRegion;
  region->printOper(out, oper, false);
}

void armir_PrintNodeCode(qlibc_FILE* out, const armir_Node* node) {
  const armir_Region* region = node->cfg_->owner_;
  for (const armir_Oper* p = node->phis_; p; p = p->next_) region->printOper(out, p, false);
  if (node->phis_) qlibc_fprintf(out, "\n");
  for (const armir_Oper* o = node->first_; o; o = o->next_) {
    region->printOper(out, o, false);
    if (o == node->last_) break;
  }
}

// Writes a header such as [NODE 5 GE] LOOP 2 IRREDUCIBLE HEAD, where GE marks a node with
// guestEntry_ set and HEAD the head of that loop.
void armir_PrintNode(qlibc_FILE* out, const armir_Node* node) {
  qlibc_fprintf(out, "[");
  qlibc_fprintf(out, NodeFormat(node), int(node->number_));
  qlibc_fprintf(out, "%s]", node->guestEntry_ ? " GE" : "");
  if (const armir_Loop* loop = node->loop_) {
    qlibc_fprintf(out, " LOOP %d", int(loop->number_));
    if (loop->head_ == node) {
      if (!loop->reducible_) qlibc_fprintf(out, " IRREDUCIBLE");
      qlibc_fprintf(out, " HEAD");
    }
  }
  qlibc_fprintf(out, "\n");
}

void armir_Region::dumpNodes(qlibc_FILE* out) const {
  for (const armir_Node* n = cfg_.nodesHead_; n; n = n->next_) {
    if (n == cfg_.start_ || n == cfg_.stop_) continue;
    armir_PrintNode(out, n);
    qlog_Printer printer(out);
    if (n->qirCode_) qir_PrintOpers(n->qirCode_, &printer);
    printer.append("\n");
    // The collected text goes out as an argument, not as the format, so a percent sign in it is
    // printed as it stands.
    qlibc_fprintf(out, "%s", printer.buf_);
  }
}

void armir_PrintNodeQir(qlibc_FILE* out, const armir_Node* node) {
  if (!node->qirCode_) return;
  qlog_Printer printer(out);
  qir_PrintOpers(node->qirCode_, &printer);
  if (printer.buf_[0]) qlibc_fprintf(out, "%s", printer.buf_);
}

namespace {

// color is a whole attribute line with its newline, not just a colour: the ARMIR_EDGE_CALLRET
// edges pass a line style through it.
void VcgTreeEdges(qlibc_FILE* out, const armir_Node* n, uint32_t slot, const char* color) {
  for (const armir_Edge* e = n->succs_[slot].head_; e; e = e->succNext_) {
    qlibc_fprintf(out, "edge: {\n");
    qlibc_fprintf(out, "%s", color);
    qlibc_fprintf(out, "sourcename: \"%d\"\n", int(e->from_->number_));
    qlibc_fprintf(out, "targetname: \"%d\"\n", int(e->to_->number_));
    qlibc_fprintf(out, "}\n");
  }
}

}  // namespace

// All nodes are written before the first edge. An edge names its ends by the numbers used as node
// titles, so numbers must be unique within the graph.
void armir_DumpCfgVcg(qlibc_FILE* out, const armir_Cfg* cfg, armir_VcgTextHook hook,
                      void* cookie, bool full) {
  static constexpr const char* kHeader[] = {"graph: {", "ymax: 2000", "shrink: 4",
                                            "stretch: 3", "yspace: 40", "color: lightgrey"};
  for (const char* line : kHeader) qlibc_fprintf(out, "%s\n", line);
  for (const armir_Node* n = cfg->nodesHead_; n; n = n->next_) {
    qlibc_fprintf(out, "node: {\n");
    qlibc_fprintf(out, "title: \"%d\"\n", int(n->number_));
    qlibc_fprintf(out, "label: \"");
    qlibc_fprintf(out, NodeFormat(n), int(n->number_));
    qlibc_fprintf(out, "\"\n");
    if (n->guestEntry_) qlibc_fprintf(out, "color: yellow\n");
    if (n == cfg->start_ || n == cfg->stop_) qlibc_fprintf(out, "shape: ellipse\n");
    qlibc_fprintf(out, "info1: \"");
    // The hook writes between the quotes of info1, so a double quote from it would end the string
    // early.
    if (hook) hook(out, n, cookie);
    qlibc_fprintf(out, "\"\n");
    qlibc_fprintf(out, "}\n");
  }
  for (const armir_Node* n = cfg->nodesHead_; n; n = n->next_) {
    for (const armir_Edge* e = n->succs_[ARMIR_EDGE_FLOW].head_; e; e = e->succNext_) {
      if (e->backEdge_)
        qlibc_fprintf(out, "backedge: {\ncolor: red\n");
      else
        qlibc_fprintf(out, "edge: {\n");
      const int from = int(e->from_->number_), to = int(e->to_->number_);
      qlibc_fprintf(out, "sourcename: \"%d\"\n", from);
      qlibc_fprintf(out, "targetname: \"%d\"\n", to);
      qlibc_fprintf(out, "label: \"EDGE %d -> %d\"\n", from, to);
      qlibc_fprintf(out, "}\n");
    }
    // full lays two trees over the flow edges: dominance in green and loop nesting in blue, both
    // from parent to child.
    if (full) {
      VcgTreeEdges(out, n, ARMIR_EDGE_DOM, "color: lightgreen\n");
      VcgTreeEdges(out, n, ARMIR_EDGE_LOOP, "color: lightblue\n");
    }
    VcgTreeEdges(out, n, ARMIR_EDGE_CALLRET, "linestyle: dotted\n");
  }
  qlibc_fprintf(out, "}");
}
