#include "frontend/tests/zt_x86_listing.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "frontend/qfx86_printer.h"
#include "frontend/rgnacq_trace.h"
#include "ir/qir_print.h"
#include "mman/mman_hoststack.h"
#include "msem/msem_eflags.h"
#include "qlibc/qlibc_stdio.h"
#include "qlog/qlog.h"

namespace {

bool ReadFile(const char* path, std::vector<uint8_t>* out) {
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return false;
  uint8_t buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  fclose(f);
  return true;
}

uint32_t ModeBits(int mode) { return mode == 64 ? kQfx86Mode64 : mode == 32 ? kQfx86Mode32 : kQfx86Mode16; }

}  // namespace

zt_X86CaseSet zt_LoadX86Cases(const zt_X86Case* cases, size_t count, const char* codeFile,
                              const char* tableFile) {
  zt_X86CaseSet set;
  std::vector<uint8_t> code, table;
  if (!ReadFile(codeFile, &code) || !ReadFile(tableFile, &table)) {
    set.error_ = std::string("cannot read ") + codeFile + " or " + tableFile;
    return set;
  }
  size_t rows = 0;
  for (size_t i = 0; i < count; ++i) rows += size_t(cases[i].blockCount);
  if (table.size() != rows * 8) {
    set.error_ = "the case table does not match the case list";
    return set;
  }
  size_t row = 0;
  for (size_t i = 0; i < count; ++i) {
    zt_X86Blocks blocks;
    for (int k = 0; k < cases[i].blockCount; ++k, ++row) {
      uint32_t off, len;
      memcpy(&off, &table[row * 8], 4);
      memcpy(&len, &table[row * 8 + 4], 4);
      if (off + uint64_t(len) > code.size()) {
        set.error_ = "case bytes outside the code image";
        return set;
      }
      blocks.emplace_back(code.begin() + off, code.begin() + off + len);
    }
    set.cases_.push_back(cases[i]);
    set.bytes_.push_back(blocks);
  }
  return set;
}

std::vector<qfx86_DecodedInsn> zt_DecodeX86Block(const zt_X86Case& c, const std::vector<uint8_t>& bytes) {
  std::vector<qfx86_DecodedInsn> insns;
  for (size_t at = 0; at < bytes.size();) {
    qfx86_DecodedInsn insn{};
    qfx86_PrepareInsn(&insn, ModeBits(c.mode), c.codeBase);
    if (qfx86_DecodeInstruction(&insn, bytes.data() + at, uint32_t(bytes.size() - at)) != QFX86_DECODE_OK) break;
    if (c.hasRipValue && (insn.flags & QFX86_INSN_RIP) != 0) {
      insn.flags |= QFX86_INSN_RIP_VALUE;
      memcpy(insn.imm, &c.ripValue, 8);
    }
    insns.push_back(insn);
    at += insn.length;
  }
  return insns;
}

qir_Block* zt_NewX86Block() {
  static qir_Block* block = static_cast<qir_Block*>(calloc(1, sizeof(qir_Block)));
  qir_ResetBlock(block);
  return block;
}

qir_Oper* zt_TranslateX86Case(const zt_X86Case& c, const zt_X86Blocks& blocks, qir_Block* block) {
  static bool tableReady = false;
  if (!tableReady) {
    qfx86_InitHandlerTable();
    tableReady = true;
  }
  std::vector<std::vector<qfx86_DecodedInsn>> insns;
  rgnacq_TraceBlock recs[4] = {};
  size_t maskSize = 16;
  uint64_t addr = c.addr;
  for (size_t k = 0; k < blocks.size() && k < 4; ++k) {
    insns.push_back(zt_DecodeX86Block(c, blocks[k]));
    uint64_t length = 0;
    for (const qfx86_DecodedInsn& i : insns.back()) length += i.length;
    if (length == 0) return nullptr;
    recs[k].start_ = addr;
    recs[k].last_ = addr + length - 1;
    recs[k].code_ = blocks[k].data();
    recs[k].insnCount_ = uint32_t(insns.back().size());
    recs[k].flags_ = c.blockFlags[k];
    addr += length;
    maskSize += length;
  }
  for (size_t k = 0; k < insns.size(); ++k) recs[k].insns_ = insns[k].data();

  HostStack_t* hs = HostStack_t::current();
  const uint8_t savedMode = hs->mode_flags_, savedTf = hs->trap_flag_, savedNext = hs->interpret_next_;
  hs->mode_flags_ = c.flat ? uint8_t(QFX86_MODE_FLAT) : uint8_t(0);
  hs->trap_flag_ = (c.thread & 1) != 0;
  hs->interpret_next_ = (c.thread & 2) != 0;

  std::vector<uint8_t> mask(maskSize, 0);
  rgnacq_Trace trace{};
  trace.blocks_ = recs;
  trace.blockCount_ = uint32_t(insns.size());
  trace.codeMask_ = mask.data();

  block->guestStart_ = c.addr;
  block->flat_ = c.flat ? 1 : 0;
  qir_Oper* end = qfx86_TraceToQir(block, &trace);

  hs->mode_flags_ = savedMode;
  hs->trap_flag_ = savedTf;
  hs->interpret_next_ = savedNext;
  return end;
}

std::string zt_X86CaseListing(const zt_X86Case& c, const zt_X86Blocks& blocks) {
  std::string out = std::string("== ") + c.text + "\n";
  uint64_t addr = c.addr;
  for (const std::vector<uint8_t>& bytes : blocks) {
    size_t at = 0;
    for (const qfx86_DecodedInsn& i : zt_DecodeX86Block(c, bytes)) {
      char line[kQfx86MaxLine];
      qfx86_TextSink sink;
      qfx86_SinkInit(&sink, line, sizeof line);
      qfx86_FormatInstruction(&i, &sink, addr, bytes.data() + at);
      std::string l = line;
      while (!l.empty() && (l.back() == '\n' || l.back() == ' ')) l.pop_back();
      out += "   " + l + "\n";
      addr += i.length;
      at += i.length;
    }
  }
  qir_Block* block = zt_NewX86Block();
  if (zt_TranslateX86Case(c, blocks, block) == nullptr) return out + "   (not decodable)\n";
  // The listing printer writes through a runtime stream: into a scratch file, read back.
  char path[] = "/tmp/zt_x86_listingXXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return out + "   (no scratch file)\n";
  close(fd);
  qlibc_FILE* f = qlibc_fopen(path, "w");
  if (f == nullptr) return out + "   (no scratch stream)\n";
  static qlog_Printer printer(nullptr);
  printer.out_ = f;
  for (const qir_Oper& o : qir_LiveOpers(block)) qir_PrintOper(&o, block, &printer);
  qlibc_fclose(f);
  std::vector<uint8_t> text;
  ReadFile(path, &text);
  unlink(path);
  // Column padding would leave trailing blanks in the golden file.
  std::string line;
  for (uint8_t ch : text) {
    if (ch != '\n') {
      line += char(ch);
      continue;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
    line.clear();
  }
  if (qir_BlockFailures(block) != 0) out += "   (block failures)\n";
  return out;
}

std::string zt_FamilyListing(const zt_X86Case* cases, size_t count, const char* codeFile,
                             const char* tableFile, std::string* error) {
  zt_X86CaseSet set = zt_LoadX86Cases(cases, count, codeFile, tableFile);
  *error = set.error_;
  std::string text;
  for (size_t i = 0; i < set.cases_.size(); ++i) text += zt_X86CaseListing(set.cases_[i], set.bytes_[i]);
  return text;
}

uint32_t zt_FormByName(const char* name) {
  for (uint32_t f = 0; f < QFX86_FORM_COUNT; ++f)
    if (strcmp(kQfx86Forms[f].name, name) == 0) return f;
  return QFX86_FORM_COUNT;
}

std::vector<std::string> zt_FormsWithoutHandler(const char* const* names, size_t count) {
  qfx86_InitHandlerTable();
  std::vector<std::string> missing;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t f = zt_FormByName(names[i]);
    if (f == QFX86_FORM_COUNT || gQfx86Handlers[f] == qfx86_HandleUnimplemented) missing.push_back(names[i]);
  }
  return missing;
}

bool zt_TranslateCaseByText(const zt_X86Case* cases, size_t count, const char* codeFile,
                            const char* tableFile, const char* text, qir_Block* block) {
  zt_X86CaseSet set = zt_LoadX86Cases(cases, count, codeFile, tableFile);
  for (size_t i = 0; i < set.cases_.size(); ++i)
    if (strcmp(set.cases_[i].text, text) == 0) return zt_TranslateX86Case(set.cases_[i], set.bytes_[i], block) != nullptr;
  return false;
}

zt_Machine zt_X86Machine(const uint64_t (&regs)[16], uint64_t rflags, std::vector<zt_Window> windows) {
  zt_Machine m;
  memcpy(m.qg, regs, sizeof regs);
  m.rflags = rflags | kMsemEflagsIf | kMsemEflagsFixed;
  m.qg[QIR_QG_EFLAGS_D] = (rflags >> 10) & 1;
  m.windows = std::move(windows);
  m.modelRoutines = true;
  return m;
}

bool zt_RunToExit(const qir_Block* b, zt_Machine& m) {
  const zt_RunEnd end = zt_Run(b, m);
  if (end == zt_RunEnd::kFallback && m.error.empty()) m.error = "a fallback to the runtime";
  if (end == zt_RunEnd::kDone && !m.exited && m.error.empty()) m.error = "the block ends without an exit";
  return end == zt_RunEnd::kDone && m.exited;
}
