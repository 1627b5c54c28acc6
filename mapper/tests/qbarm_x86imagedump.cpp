// Translates the real x86 traces of cases/images.txt as the translation driver does and
// prints each compiled-code image: the x86 instructions with their main-code ranges, the
// header counts, GE entries, main and comp code as words (x86image_golden.sh adds what
// objdump reads in them), CompCode entries and both relocation tables. The golden listing
// of this output was checked by hand once and is guarded from then on.
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "defs/msem_macrocall.h"
#include "frontend/qfx86_printer.h"
#include "frontend/qfx86_text.h"
#include "frontend/tests/zt_x86_listing.h"
#include "ir/msem_macrocall_desc.h"
#include "ir/qir_tables.h"
#include "mapper/qbarm_compcode.h"
#include "mapper/qbarm_control.h"
#include "mapper/tests/zt_imagedump.h"
#include "mapper/tests/zt_x86run.h"
#include "tests/support/zt_onblock.h"

namespace {

const zt_X86Case kCases[] = {
#include "images.inc"
};

// The x86 instruction that starts at main-code offset `at`, if any.
const qfx86_DecodedInsn* InsnAt(const zt_X86Translation& x, uint32_t at, uint32_t* index) {
  uint32_t k = 0;
  const rgnacq_Trace& t = x.trace();
  for (uint32_t b = 0; b < t.blockCount_; ++b)
    for (uint32_t i = 0; i < t.blocks_[b].insnCount_; ++i, ++k)
      if (x.insn(k).hostStart == at && x.insn(k).hostEnd > at) {
        *index = k;
        return &t.blocks_[b].insns_[i];
      }
  return nullptr;
}

void X86Text(const zt_X86Translation& x, uint32_t k, const qfx86_DecodedInsn* insn, char* line) {
  qfx86_TextSink sink;
  qfx86_SinkInit(&sink, line, kQfx86MaxLine);
  const zt_X86InsnCode& c = x.insn(k);
  qfx86_FormatInstruction(insn, &sink, c.guestAddr, x.guestBytes() + (c.guestAddr - x.guestAddr()));
  for (size_t n = strlen(line); n > 0 && (line[n - 1] == '\n' || line[n - 1] == ' ');) line[--n] = 0;
}

void PrintWords(const char* title, const uint8_t* code, uint32_t length, const zt_X86Translation* x) {
  printf("%s (%u bytes):\n", title, length);
  for (uint32_t at = 0; at + 4 <= length; at += 4) {
    uint32_t k;
    const qfx86_DecodedInsn* insn = x ? InsnAt(*x, at, &k) : nullptr;
    if (insn != nullptr) {
      char line[kQfx86MaxLine];
      X86Text(*x, k, insn, line);
      printf("  ; %s\n", line);
    }
    uint32_t w;
    memcpy(&w, code + at, 4);
    printf("  %04x: %08x\n", at, w);
  }
}

const char* McallName(int32_t id) {
  const char* n = id >= 0 && id < kMsemMacrocallCount ? kMacrocallDescs[id].name_ : nullptr;
  return n != nullptr ? n : "?";
}

void PrintImage(const char* title, const zt_X86Translation& x, zt_X86Status status) {
  printf("=== %s\n", title);
  if (status != zt_X86Status::kOk) {
    printf("%s", zt_X86StatusName(status));
    printf("\n\n");
    return;
  }
  const rgnacq_CompiledRegion& img = x.image();
  for (uint32_t k = 0; k < x.insnCount(); ++k) {
    const zt_X86InsnCode& c = x.insn(k);
    printf("x86 0x%" PRIx64 " main [0x%x, 0x%x)\n", c.guestAddr, c.hostStart, c.hostEnd);
  }
  printf("main %u, comp %u, alignment %u, compcode %u, ge %u\n", img.mainLength_, img.compLength_,
         img.preferredAlignment_, img.compCodeCount_, img.geCount_);
  zt_PrintGeEntries(img);
  PrintWords("main", x.mainCode(), x.mainLength(), &x);
  PrintWords("comp", x.compCode(), x.compLength(), nullptr);
  zt_PrintCompCodeEntries(img);
  for (uint32_t i = 0; i < img.mcallRelocs_.count; ++i) {
    const qbarm_McallReloc& m = img.mcallRecords_[i];
    printf("mcall reloc %u: id %d (%s) site 0x%x alt 0x%x %s\n", i, m.target, McallName(m.target),
           m.siteOffset, m.altOffset, zt_RelocKindName(m.kind));
  }
  zt_PrintGaddrRelocs(img);
  printf("\n");
}

void PrintAll(void* rcOut) {
  int& rc = *static_cast<int*>(rcOut);
  const size_t count = sizeof kCases / sizeof kCases[0];
  zt_X86CaseSet set = zt_LoadX86Cases(kCases, count, ZT_CASES_CODE, ZT_CASES_TABLE);
  if (!set.error_.empty()) {
    fprintf(stderr, "%s\n", set.error_.c_str());
    return;
  }
  static zt_X86Translation x;
  for (size_t i = 0; i < set.cases_.size(); ++i) {
    const zt_X86Case& c = set.cases_[i];
    zt_X86Block blocks[4];
    for (int b = 0; b < c.blockCount; ++b)
      blocks[b] = {set.bytes_[i][b].data(), uint32_t(set.bytes_[i][b].size()), c.blockFlags[b]};
    zt_X86Options o;
    o.mode = c.mode == 64 ? kQfx86Mode64 : c.mode == 32 ? kQfx86Mode32 : kQfx86Mode16;
    o.flat = c.flat != 0;
    o.flagsLiveOut = false;  // the case's block flags say it
    PrintImage(c.text, x, x.TranslateBlocks(blocks, uint32_t(c.blockCount), c.addr, o));
    // The first trace once more with self-modifying-code checks.
    if (i == 0) {
      o.checkCode = true;
      const zt_X86Status s = x.TranslateBlocks(blocks, uint32_t(c.blockCount), c.addr, o);
      PrintImage((std::string(c.text) + "  (with code checks)").c_str(), x, s);
    }
  }
  fflush(stdout);
  rc = 0;
}

}  // namespace

// The front end finds its thread's mode in the per-thread block: run on one.
int main() {
  // SYSCALL sites with the quick-call routine, at an address that stays put from build to build.
  gMsemQuickSyscallEntry = 0x800800123450;
  int rc = 1;
  return zt_CallOnFreshBlock(PrintAll, &rc) ? rc : 1;
}
