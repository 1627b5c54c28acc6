// Code-quality figures of the mapper: how many AArch64 instructions each x86 instruction
// becomes, per decoder form and overall, over the x86 semantic corpus (each instance
// translated on its own) and over the .text of a real x86-64 program (a linear sweep cut
// into traces after every control transfer). An instruction counts the main-code words
// from its first oper to the next instruction's; the out-of-line exit stubs and literals
// after a trace's code are reported apart, as is the closing jump of a trace that ends
// without a branch. A translation that meets an oper whose lowering is not built yet is
// retried instruction by instruction, and what still fails is counted as skipped.
//
//   qbarm_codequality [--corpus [FILE]] [--elf PROGRAM] [--forms]
//   qbarm_codequality --insns LIST      (lines "hex bytes<TAB>text": the main code of each)
#include <elf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mapper/qbarm_control.h"
#include "frontend/qfx86_decoder.h"
#include "frontend/qfx86_frontend.h"
#include "frontend/qfx86_tables.h"
#include "mapper/qbarm_control.h"
#include "mapper/tests/zt_x86run.h"
#include "tests/corpus/zt_corpus.h"
#include "tests/support/zt_block.h"

namespace {

constexpr uint64_t kCodeAddr = 0x401000;
constexpr uint32_t kMaxTraceInsns = 32;
constexpr uint32_t kEndsTrace = QFX86_ATTR_RELATIVE_BRANCH | QFX86_ATTR_INDIRECT_JUMP |
                                QFX86_ATTR_DIRECT_CALL | QFX86_ATTR_INDIRECT_CALL |
                                QFX86_ATTR_RETURN;

struct FormStats {
  uint64_t insns = 0;
  uint64_t words = 0;
  uint64_t skipped = 0;
};

struct Stats {
  std::vector<FormStats> forms = std::vector<FormStats>(QFX86_FORM_COUNT);
  uint64_t traces = 0, outOfLineWords = 0, closingJumpWords = 0;
  uint64_t undecodable = 0, frontEndFailed = 0, mapFailed = 0, noHandler = 0;
};

// A form the front end has no handler for yet: translating it only logs a message.
bool HasHandler(uint32_t form) { return gQfx86Handlers[form] != qfx86_HandleUnimplemented; }
void CountNoHandler(uint32_t form, Stats* s) {
  s->noHandler += 1;
  s->forms[form].skipped += 1;
}

zt_X86Translation* gX86;

// The main-code offset of the jump a trace closes with when its last instruction does not
// branch (stamped with that instruction's address), or the instruction's end.
uint32_t ClosingJumpStart(const zt_X86Translation& x, const zt_X86InsnCode& last) {
  const qir_Block& b = x.block();
  const uint32_t n = b.operCount_ < kQirMaxOpers ? b.operCount_ : kQirMaxOpers;
  for (uint32_t i = n; i-- > 0;) {
    const qir_Oper& o = b.opers_[i];
    if (o.opcode_ == QIR_DELETED || o.opcode_ == QIR_END) continue;
    if (o.opcode_ == QIR_JMP && o.guestAddr_ == last.guestAddr && o.hostOffset_ >= last.hostStart &&
        o.hostOffset_ <= last.hostEnd)
      return o.hostOffset_;
    break;
  }
  return last.hostEnd;
}

// Counts one translated trace into s.
void CountTranslation(const zt_X86Translation& x, Stats* s) {
  s->traces += 1;
  uint32_t covered = 0;
  for (uint32_t i = 0; i < x.insnCount(); ++i) {
    const zt_X86InsnCode& c = x.insn(i);
    uint32_t end = c.hostEnd;
    if (i + 1 == x.insnCount() && (kQfx86FormAttrs[c.form] & kEndsTrace) == 0) {
      end = ClosingJumpStart(x, c);
      s->closingJumpWords += (c.hostEnd - end) / 4;
    }
    s->forms[c.form].insns += 1;
    s->forms[c.form].words += (end - c.hostStart) / 4;
    covered = c.hostEnd > covered ? c.hostEnd : covered;
  }
  s->outOfLineWords += (x.mainLength() - covered) / 4;
}

void CountFailure(zt_X86Status st, uint32_t form, Stats* s) {
  switch (st) {
    case zt_X86Status::kFrontEndFailed: s->frontEndFailed += 1; s->forms[form].skipped += 1; break;
    case zt_X86Status::kMapFailed: s->mapFailed += 1; s->forms[form].skipped += 1; break;
    default: s->undecodable += 1; break;
  }
}

// Translates a trace; when that fails, each of its instructions alone.
void CountTrace(const uint8_t* bytes, const uint32_t* offsets, const uint32_t* forms, uint32_t n,
                uint32_t length, uint64_t addr, Stats* s) {
  zt_X86Status st = gX86->Translate(bytes, length, addr);
  if (st == zt_X86Status::kOk) return CountTranslation(*gX86, s);
  if (n == 1) return CountFailure(st, forms[0], s);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t len = (i + 1 < n ? offsets[i + 1] : length) - offsets[i];
    st = gX86->Translate(bytes + offsets[i], len, addr + offsets[i]);
    if (st == zt_X86Status::kOk) {
      CountTranslation(*gX86, s);
    } else {
      CountFailure(st, forms[i], s);
    }
  }
}

void PrintStats(const char* title, const Stats& s, bool perForm) {
  printf("== %s\n", title);
  uint64_t insns = 0, words = 0, skipped = 0;
  std::vector<uint32_t> order;
  for (uint32_t f = 0; f < QFX86_FORM_COUNT; ++f) {
    const FormStats& k = s.forms[f];
    insns += k.insns;
    words += k.words;
    skipped += k.skipped;
    if (k.insns || k.skipped) order.push_back(f);
  }
  if (perForm) {
    std::sort(order.begin(), order.end(), [](uint32_t a, uint32_t b) {
      return strcmp(kQfx86Forms[a].name, kQfx86Forms[b].name) < 0;
    });
    printf("%-24s %9s %9s %8s %8s\n", "form", "x86", "arm", "arm/x86", "skipped");
    for (uint32_t f : order) {
      const FormStats& k = s.forms[f];
      printf("%-24s %9llu %9llu %8.2f %8llu\n", kQfx86Forms[f].name, (unsigned long long)k.insns,
             (unsigned long long)k.words, k.insns ? double(k.words) / double(k.insns) : 0.0,
             (unsigned long long)k.skipped);
    }
  }
  printf("x86 instructions translated: %llu in %llu traces; skipped: %llu\n",
         (unsigned long long)insns, (unsigned long long)s.traces, (unsigned long long)skipped);
  printf("AArch64 instructions: %llu, per x86 instruction: %.3f\n", (unsigned long long)words,
         insns ? double(words) / double(insns) : 0.0);
  printf("besides: closing jumps %llu, out-of-line exit stubs and literals %llu (%.3f per x86 "
         "instruction with them)\n",
         (unsigned long long)s.closingJumpWords, (unsigned long long)s.outOfLineWords,
         insns ? double(words + s.closingJumpWords + s.outOfLineWords) / double(insns) : 0.0);
  if (s.undecodable || s.frontEndFailed || s.mapFailed || s.noHandler)
    printf("not translated: no front-end handler %llu, undecodable %llu, front end failed %llu, "
           "mapping failed %llu\n",
           (unsigned long long)s.noHandler, (unsigned long long)s.undecodable,
           (unsigned long long)s.frontEndFailed, (unsigned long long)s.mapFailed);
  printf("\n");
}

bool RunCorpus(const char* path, bool perForm) {
  zt_Corpus corpus;
  if (!zt_CorpusLoad(&corpus, path)) {
    fprintf(stderr, "codequality: %s\n", zt_CorpusError(&corpus));
    return false;
  }
  Stats s;
  for (uint32_t i = 0; i < zt_CorpusInstanceCount(&corpus); ++i) {
    const zt_CorpusInstance* in = zt_CorpusInstanceAt(&corpus, i);
    qfx86_DecodedInsn d;
    qfx86_PrepareInsn(&d, kQfx86Mode64, 0);
    qfx86_DecodeInstruction(&d, in->bytes, in->length);
    const uint32_t offset = 0, form = d.form;
    if (!HasHandler(form)) {
      CountNoHandler(form, &s);
      continue;
    }
    CountTrace(in->bytes, &offset, &form, 1, in->length, kCodeAddr, &s);
  }
  zt_CorpusFree(&corpus);
  PrintStats("x86 semantic corpus, one instance per translation", s, perForm);
  return true;
}

// The .text section of an x86-64 ELF file and its address.
bool ReadText(const char* path, std::vector<uint8_t>* text, uint64_t* addr) {
  FILE* f = fopen(path, "rb");
  if (!f) {
    fprintf(stderr, "codequality: cannot open %s\n", path);
    return false;
  }
  std::vector<uint8_t> file;
  uint8_t buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) file.insert(file.end(), buf, buf + n);
  fclose(f);
  Elf64_Ehdr eh;
  if (file.size() < sizeof eh) return false;
  memcpy(&eh, file.data(), sizeof eh);
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_machine != EM_X86_64 || eh.e_shentsize != sizeof(Elf64_Shdr) ||
      eh.e_shoff + uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr) > file.size() || eh.e_shstrndx >= eh.e_shnum) {
    fprintf(stderr, "codequality: %s is not an x86-64 ELF file with section headers\n", path);
    return false;
  }
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  memcpy(sh.data(), file.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
  const Elf64_Shdr& names = sh[eh.e_shstrndx];
  for (const Elf64_Shdr& s : sh) {
    if (s.sh_name >= names.sh_size || names.sh_offset + names.sh_size > file.size()) continue;
    const char* name = reinterpret_cast<const char*>(file.data() + names.sh_offset + s.sh_name);
    if (strncmp(name, ".text", names.sh_size - s.sh_name) != 0 || s.sh_type != SHT_PROGBITS) continue;
    if (s.sh_offset + s.sh_size > file.size()) return false;
    text->assign(file.begin() + long(s.sh_offset), file.begin() + long(s.sh_offset + s.sh_size));
    *addr = s.sh_addr;
    return true;
  }
  fprintf(stderr, "codequality: %s has no .text\n", path);
  return false;
}

bool RunElf(const char* path, bool perForm) {
  std::vector<uint8_t> text;
  uint64_t addr = 0;
  if (!ReadText(path, &text, &addr)) return false;
  Stats s;
  uint32_t offsets[kMaxTraceInsns], forms[kMaxTraceInsns];
  uint32_t n = 0, start = 0;
  for (uint32_t off = 0; off < text.size();) {
    qfx86_DecodedInsn d;
    qfx86_PrepareInsn(&d, kQfx86Mode64, 0);
    const int rc = qfx86_DecodeInstruction(&d, text.data() + off, uint32_t(text.size() - off));
    const bool bad = (rc != QFX86_DECODE_OK && d.form != QFX86_UD2) || d.length == 0 ||
                     off + d.length > text.size();
    if (bad) {
      // Padding or data: the trace so far stands, the sweep goes on at the next byte.
      if (n) CountTrace(text.data() + start, offsets, forms, n, off - start, addr + start, &s);
      s.undecodable += 1;
      n = 0;
      start = ++off;
      continue;
    }
    if (!HasHandler(d.form)) {
      if (n) CountTrace(text.data() + start, offsets, forms, n, off - start, addr + start, &s);
      CountNoHandler(d.form, &s);
      n = 0;
      off += d.length;
      start = off;
      continue;
    }
    offsets[n] = off - start;
    forms[n] = d.form;
    ++n;
    off += d.length;
    if ((kQfx86FormAttrs[d.form] & kEndsTrace) || n == kMaxTraceInsns || off >= text.size()) {
      CountTrace(text.data() + start, offsets, forms, n, off - start, addr + start, &s);
      n = 0;
      start = off;
    }
  }
  char title[512];
  snprintf(title, sizeof title, ".text of %s (%zu bytes), traces cut after each branch", path,
           text.size());
  PrintStats(title, s, perForm);
  return true;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each line "hex<TAB>text": the status and every main-code word of its translation, the
// words of the instruction itself marked with '*' (the rest is the closing jump, exit
// stubs and literals).
bool RunInsns(const char* path) {
  FILE* f = fopen(path, "r");
  if (!f) {
    fprintf(stderr, "codequality: cannot open %s\n", path);
    return false;
  }
  char line[512];
  while (fgets(line, sizeof line, f)) {
    char* tab = strchr(line, '\t');
    if (!tab) continue;
    *tab = 0;
    char* text = tab + 1;
    text[strcspn(text, "\n")] = 0;
    uint8_t bytes[16];
    uint32_t n = 0;
    for (const char* p = line; p[0] && p[1] && n < sizeof bytes; p += 2) {
      while (*p == ' ') ++p;
      if (Hex(p[0]) < 0 || Hex(p[1]) < 0) break;
      bytes[n++] = uint8_t(Hex(p[0]) << 4 | Hex(p[1]));
    }
    printf("=== %s\n", text);
    qfx86_DecodedInsn d;
    qfx86_PrepareInsn(&d, kQfx86Mode64, 0);
    if (qfx86_DecodeInstruction(&d, bytes, n) == QFX86_DECODE_OK && !HasHandler(d.form)) {
      printf("  no front-end handler (%s)\n", kQfx86Forms[d.form].name);
      continue;
    }
    const zt_X86Status st = gX86->Translate(bytes, n, kCodeAddr);
    if (st != zt_X86Status::kOk) {
      printf("  %s", zt_X86StatusName(st));
      printf("\n");
      continue;
    }
    const zt_X86InsnCode& c = gX86->insn(0);
    const uint32_t end = (kQfx86FormAttrs[c.form] & kEndsTrace) ? c.hostEnd : ClosingJumpStart(*gX86, c);
    const uint8_t* code = gX86->mainCode();
    // From the trace's first entry: the call entry before it is every trace's, not the
    // instruction's; offsets count from the entry.
    uint32_t from = 0;
    if (gX86->mainLength() >= kQbarmTraceEntryOffset) {
      uint32_t w;
      memcpy(&w, code + kQbarmCallEntryOffset, 4);
      if (w == kQbarmCallEntryWord) from = kQbarmTraceEntryOffset;
    }
    for (uint32_t o = from; o + 4 <= gX86->mainLength(); o += 4) {
      uint32_t w;
      memcpy(&w, code + o, 4);
      printf("  %04x %c %08x\n", o - from, o >= c.hostStart && o < end ? '*' : ' ', w);
    }
  }
  fclose(f);
  return true;
}

struct Args {
  int argc;
  char** argv;
  int result;
};

void Main(void* p) {
  Args& a = *static_cast<Args*>(p);
  gX86 = new zt_X86Translation;
  qfx86_InitHandlerTable();
  bool perForm = false, ok = true, any = false;
  for (int i = 1; i < a.argc; ++i)
    if (strcmp(a.argv[i], "--forms") == 0) perForm = true;
  for (int i = 1; i < a.argc && ok; ++i) {
    const char* arg = a.argv[i];
    const char* next = i + 1 < a.argc && a.argv[i + 1][0] != '-' ? a.argv[i + 1] : nullptr;
    if (strcmp(arg, "--corpus") == 0) {
      ok = RunCorpus(next, perForm);
    } else if (strcmp(arg, "--elf") == 0 && next) {
      ok = RunElf(next, perForm);
    } else if (strcmp(arg, "--insns") == 0 && next) {
      ok = RunInsns(next);
    } else if (strcmp(arg, "--forms") == 0) {
      continue;
    } else {
      fprintf(stderr,
              "usage: %s [--corpus [FILE]] [--elf PROGRAM] [--forms] | --insns LIST\n", a.argv[0]);
      ok = false;
    }
    any = true;
    if (next) ++i;
  }
  delete gX86;
  a.result = ok && any ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Args a{argc, argv, 1};
  zt_RunOnBlock(zt_MapBlock(), Main, &a);
  return a.result;
}
