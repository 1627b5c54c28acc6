// The trace acquisition over real x86 code: rgnacq_functions.s, assembled by the host `as`,
// is copied to guest pages and every function is acquired; the records, their flag bits
// and flag bytes and the instructions they hold are compared with a hand-checked golden
// listing (BLESS=1 rewrites regions/tests/golden/acquire.txt). Further cases build their
// own pages: instructions cut by the readable range, shared and SMC-marked pages,
// non-flat code, the vsyscall page, and a sweep over a host program's .text.
#include <elf.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "apl/apl_statics.h"
#include "frontend/qfx86_frontend.h"
#include "frontend/qfx86_printer.h"
#include "ir/qir_passes.h"
#include "mapper/qbarm_mapblock.h"
#include "mman/mman_hoststack.h"
#include "lkv/lkv_kuser.h"
#include "lkvbase/lkv_mman.h"
#include "lkvbase/tests/zt_guestmman.h"
#include "msem/msem_context.h"
#include "option/option.h"
#include "regions/rgnacq_acquire.h"
#include "tp/tp_iface.h"

namespace {

zt::Environment* const gEnv = zt::AddGlobalTestEnvironment(new zt_GuestMmanEnv);

constexpr uint64_t kGuestText = 0x10000000;
constexpr rgnacq_DecodeMode kMode64 = {kQfx86Mode64, 0};

std::string ReadFile(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Maps [at, at + size) for the guest, fills it with bytes, and records it in the guest's
// address space with the given protection and flags.
void MapGuest(uint64_t at, uint64_t size, const std::string& bytes, int32_t prot = 5,
              uint32_t flags = LKV_MAP_ANONYMOUS | 0x2) {
  void* p = mmap(reinterpret_cast<void*>(at), size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  ASSERT_EQ(p, reinterpret_cast<void*>(at));
  memset(p, 0xcc, size);
  memcpy(p, bytes.data(), bytes.size());
  gLkvGuestMman.addMapping(at, size, prot, flags, &gLkvGuestMman.anon_file_info_, 0, -1);
}

// Maps a page holding first and then each case's code, one after another: where each case's
// code starts.
template <typename Case>
std::vector<uint64_t> MapCases(uint64_t page, const std::string& first, const std::vector<Case>& cases) {
  std::string bytes = first;
  std::vector<uint64_t> at;
  for (const Case& c : cases) {
    at.push_back(page + bytes.size());
    bytes += c.code;
  }
  MapGuest(page, 4096, bytes);
  return at;
}

// Marks a page as written to while it held translated code, as the write fault does.
void MarkSmcPage(uint64_t page) {
  tsp_AcquireLock(&gAplTCAccessLock, __FILE__, __LINE__);
  addPage2SmcMarkedPagesList(page);
  tsp_ReleaseLock(&gAplTCAccessLock);
}

void FreshSpace() {
  zt_FreshGuestMman(0x7f0000000000, 0x800000000000, 0, 0x10000);
  rgnacq_ForgetNotLeaves();
  msem_CurrentThreadArea()->exec_mode_ = 1;
  msem_CurrentThreadArea()->acq_unlocked_ = 0;
  gSmcMarkedPages.count_ = 0;
}

struct Acquired {
  std::unique_ptr<rgnacq_TraceBuffers> buffers{new rgnacq_TraceBuffers()};
  rgnacq_Trace trace{};
  bool ok = false;

  Acquired(uint64_t at, bool single = false, const rgnacq_DecodeMode& mode = kMode64,
           rgnacq_DecodeCache* cache = nullptr) {
    trace.buffers_ = buffers.get();
    trace.decodeCache_ = cache;
    ok = rgnacq_AcquireBlock(&trace, at, &mode, single);
  }
  const rgnacq_TraceBlock& rec(uint32_t i) const { return trace.blocks_[i]; }
};

std::string Hex(uint64_t v) {
  char b[24];
  snprintf(b, sizeof b, "0x%llx", (unsigned long long)v);
  return b;
}

// Why a trace ended (RGNACQ_TRACE_END_*), as the golden file names it.
const char* const kEndNames[RGNACQ_TRACE_END_KINDS] = {
    "system form", "indirect jump", "return", "block end", "budget", "cut", "dead branch",
    "dead jump", "count loop", "records", "no candidate", "refused", "checked", "single"};

// The trace as the golden file lists it: addresses relative to base.
std::string Describe(const Acquired& a, uint64_t base) {
  std::string s;
  if (!a.ok) return "  no trace\n";
  const rgnacq_Trace& t = a.trace;
  s += "  records " + std::to_string(t.blockCount_) + ", trace blocks " + std::to_string(t.trace_block_count_) +
       ", insns " + std::to_string(t.insn_count_) + "/" + std::to_string(t.max_insns_) + ", pages " +
       std::to_string(t.page_count_) + ", checked " + std::to_string(t.checkCode_) + ", slot folded " +
       std::to_string(t.slot_folded_) + ", ends at " + kEndNames[t.endReason_] + "\n";
  for (uint32_t i = 0; i < t.blockCount_; ++i) {
    const rgnacq_TraceBlock& r = t.blocks_[i];
    char line[200];
    snprintf(line, sizeof line,
             "  %s [+%llx, +%llx] flags 0x%02x live-in 0x%02x written 0x%02x undefined 0x%02x end %u\n",
             (r.flags_ & RGNACQ_BLOCK_SKIP) != 0 ? "phantom" : "block  ", (unsigned long long)(r.start_ - base),
             (unsigned long long)(r.last_ - base), r.flags_, r.flagsLiveIn_, r.flagsWritten_, r.flagsUndefined_,
             r.endKind_);
    s += line;
    // Each record's copy is the guest's bytes, whatever records were decoded after it (read
    // as the acquisition reads them: the vsyscall page is emulated).
    std::vector<uint8_t> guest(r.last_ - r.start_ + 1);
    lkv_ReadFromKUserPage(guest.data(), r.start_, guest.size());
    if (memcmp(r.code_, guest.data(), guest.size()) != 0) s += "  the record's copy of the code differs from the guest's\n";
    uint64_t at = r.start_;
    const uint8_t* bytes = r.code_;
    for (uint32_t k = 0; k < r.insnCount_; ++k) {
      char text[kQfx86MaxLine];
      qfx86_TextSink sink;
      qfx86_SinkInit(&sink, text, sizeof text);
      qfx86_DecodedInsn insn = r.insns_[k];
      qfx86_FormatInstruction(&insn, &sink, 0, bytes);
      std::string line = text;
      while (!line.empty() && line.back() == '\n') line.pop_back();
      char off[24];
      snprintf(off, sizeof off, "    +%-5llx ", (unsigned long long)(at - base));
      s += off + line;
      if ((insn.flags & QFX86_INSN_RIP_VALUE) != 0) {
        uint64_t v;
        memcpy(&v, insn.imm, 8);
        s += "    ; slot value " + Hex(v);
      }
      s += "\n";
      at += insn.length;
      bytes += insn.length;
    }
  }
  return s;
}

struct Symbol {
  uint64_t offset;
  std::string name;
};

std::vector<Symbol> ReadSymbols() {
  std::vector<Symbol> syms;
  std::ifstream f(ZT_ACQ_SYMBOLS);
  std::string line;
  while (std::getline(f, line)) {
    unsigned long long off;
    char kind;
    char name[128];
    if (sscanf(line.c_str(), "%llx %c %127s", &off, &kind, name) == 3 && (kind == 't' || kind == 'T') &&
        name[0] != '.' && strcmp(name, "slot") != 0)
      syms.push_back({off, name});
  }
  std::sort(syms.begin(), syms.end(), [](const Symbol& a, const Symbol& b) { return a.offset < b.offset; });
  return syms;
}

TEST(RgnacqAcquire, FunctionsGolden) {
  FreshSpace();
  const std::string text = ReadFile(ZT_ACQ_TEXT);
  ASSERT_GT(text.size(), 0u);
  const uint64_t size = (text.size() + 4095) & ~4095ull;
  MapGuest(kGuestText, size, text);
  std::vector<Symbol> syms = ReadSymbols();
  ASSERT_GT(syms.size(), 10u);
  std::string out;
  for (const Symbol& s : syms) {
    out += s.name + " (+" + Hex(s.offset).substr(2) + ")\n";
    Acquired a(kGuestText + s.offset);
    out += Describe(a, kGuestText);
  }
  // The vsyscall page, read through the runtime's own copy of its stubs.
  for (uint64_t stub : {0x000, 0x400, 0x800}) {
    out += "vsyscall (+" + Hex(stub).substr(2) + ")\n";
    Acquired a(kLkvVsyscallPage + stub);
    out += Describe(a, kLkvVsyscallPage);
  }
  munmap(reinterpret_cast<void*>(kGuestText), size);

  if (getenv("BLESS") != nullptr) {
    std::ofstream(ZT_ACQ_GOLDEN) << out;
    GTEST_SKIP() << "blessed " << ZT_ACQ_GOLDEN;
  }
  const std::string golden = ReadFile(ZT_ACQ_GOLDEN);
  EXPECT_EQ(out, golden);
}

// The first block alone, for code the interpreter runs once: the same block the full
// acquisition starts with, no record after it, and its exits keep every flag live (no probe
// has looked past them).
TEST(RgnacqAcquire, FirstBlockIsTheTracesFirstBlockWithItsFlagsLive) {
  FreshSpace();
  const std::string text = ReadFile(ZT_ACQ_TEXT);
  ASSERT_GT(text.size(), 0u);
  const uint64_t size = (text.size() + 4095) & ~4095ull;
  MapGuest(kGuestText, size, text);
  uint32_t extended = 0;
  for (const Symbol& s : ReadSymbols()) {
    SCOPED_TRACE(s.name);
    const uint64_t at = kGuestText + s.offset;
    Acquired full(at);
    auto buffers = std::make_unique<rgnacq_TraceBuffers>();
    rgnacq_Trace first{};
    first.buffers_ = buffers.get();
    ASSERT_EQ(rgnacq_AcquireFirstBlock(&first, at, &kMode64), full.ok);
    if (!full.ok) continue;
    extended += full.trace.blockCount_ > 1;
    ASSERT_EQ(first.blockCount_, 1u);
    EXPECT_EQ(first.trace_block_count_, 1u);
    const rgnacq_TraceBlock& f = first.blocks_[0];
    const rgnacq_TraceBlock& g = full.rec(0);
    EXPECT_EQ(f.start_, g.start_);
    EXPECT_EQ(f.last_, g.last_);
    EXPECT_EQ(f.insnCount_, g.insnCount_);
    EXPECT_EQ(first.insn_count_, f.insnCount_);
    EXPECT_EQ(first.checkCode_, full.trace.checkCode_);
    EXPECT_NE(f.flags_ & RGNACQ_BLOCK_PROV_FLAGS, 0u);
    EXPECT_EQ(f.flags_ & RGNACQ_BLOCK_CONTINUATION, 0u);
    // A first run computes every flag: it marks no side of its branch as overwriting them.
    EXPECT_EQ(f.flags_ & (RGNACQ_BLOCK_TARGET_FLAGS_DEAD | RGNACQ_BLOCK_NEXT_FLAGS_DEAD), 0u);
    const uint32_t extension = RGNACQ_BLOCK_PROV_FLAGS | RGNACQ_BLOCK_CONTINUATION | RGNACQ_BLOCK_EXIT_TO_TARGET |
                               RGNACQ_BLOCK_TARGET_FLAGS_DEAD | RGNACQ_BLOCK_NEXT_FLAGS_DEAD |
                               RGNACQ_BLOCK_INLINE_CALL;
    EXPECT_EQ(f.flags_ & ~extension, g.flags_ & ~extension);
  }
  // The sweep holds traces the full acquisition extends, or the comparison shows little.
  EXPECT_GT(extended, 5u);
  munmap(reinterpret_cast<void*>(kGuestText), size);
}

// The decode cache changes no acquisition: every function acquired through one cache, cold
// and again warm (its probes' blocks then come from the cache), and after its code has been
// rewritten in place (the same lengths, other bytes) or is read in another mode, is what
// the acquisition without a cache gives.
TEST(RgnacqAcquire, DecodeCacheChangesNoAcquisition) {
  FreshSpace();
  const std::string text = ReadFile(ZT_ACQ_TEXT);
  const uint64_t size = (text.size() + 4095) & ~4095ull;
  MapGuest(kGuestText, size, text);
  const std::vector<Symbol> syms = ReadSymbols();
  ASSERT_GT(syms.size(), 10u);
  auto cache = std::make_unique<rgnacq_DecodeCache>();
  for (int round = 0; round < 2; ++round)
    for (const Symbol& s : syms) {
      SCOPED_TRACE(s.name + " round " + std::to_string(round));
      Acquired plain(kGuestText + s.offset);
      Acquired cached(kGuestText + s.offset, false, kMode64, cache.get());
      EXPECT_EQ(Describe(cached, kGuestText), Describe(plain, kGuestText));
    }
  // Another code-segment base: the records carry it, so nothing cached may serve.
  const rgnacq_DecodeMode based = {kQfx86Mode64, 0x1000};
  for (const Symbol& s : syms) {
    Acquired plain(kGuestText + s.offset, false, based);
    Acquired cached(kGuestText + s.offset, false, based, cache.get());
    ASSERT_TRUE(cached.ok);
    EXPECT_EQ(cached.rec(0).insns_[0].codeBase, 0x1000u) << s.name;
    EXPECT_EQ(Describe(cached, kGuestText), Describe(plain, kGuestText)) << s.name;
  }
  munmap(reinterpret_cast<void*>(kGuestText), size);

  // Rewritten code, one byte at a time, as the probe of the jump into it read it: an
  // immediate, a register field, an opcode (mov becomes sub) and a displacement byte deep in a
  // long instruction keep every length; the last edit shortens the lea, so the bytes after it
  // decode anew.
  const uint64_t page = kGuestText + 0x10000;
  const std::string before = std::string("\xeb\x00"                // jmp to the next instruction
                                         "\xb8\x01\x00\x00\x00"  // mov eax, 1
                                         "\x48\x89\xd8"          // mov rax, rbx
                                         "\x66\x2e\x0f\x1f\x84\x00\x00\x00\x00\x00"  // nop word [rax+rax]
                                         "\x48\x8d\x05\x00\x00\x00\x00"  // lea rax, [rip]
                                         "\xc3", 28);
  MapGuest(page, 4096, before);
  Acquired first(page, false, kMode64, cache.get());
  ASSERT_TRUE(first.ok);
  // The probe went through to the return, and left every instruction in the cache.
  uint32_t entries = 0;
  for (const rgnacq_DecodeCacheEntry& e : cache->entries_)
    entries += e.insn_.length != 0 && e.address_ >= page + 2 && e.address_ < page + before.size();
  ASSERT_EQ(entries, 5u);
  const std::vector<std::pair<uint32_t, uint8_t>> edits = {{3, 0x02}, {9, 0xc8}, {8, 0x29}, {16, 0x01}, {22, 0x7f}};
  for (const auto& [at, value] : edits) {
    reinterpret_cast<uint8_t*>(page)[at] = value;
    // Probed again from the jump, and decoded as a trace block of its own.
    for (uint64_t from : {page, page + 2}) {
      Acquired plain(from);
      Acquired cached(from, false, kMode64, cache.get());
      EXPECT_EQ(Describe(cached, page), Describe(plain, page)) << "byte " << at << " from +" << from - page;
    }
  }
  Acquired plain(page + 2);
  ASSERT_TRUE(plain.ok);
  EXPECT_EQ(plain.rec(0).insns_[0].imm[0], 0x02);
  munmap(reinterpret_cast<void*>(page), 4096);
}

// Code rewritten under the decode cache, with nothing told of the write, is decoded and probed
// afresh: a jump's target and a call's return point (behind a callee that returns at once)
// turn from reading the flags to writing them all and back, in the first block probed and in
// the one a jump there leads to.
TEST(RgnacqAcquire, RewrittenProbedCodeIsProbedAfresh) {
  FreshSpace();
  const uint64_t page = 0x2e000000, jump = page, call = page + 0x100, callee = page + 0x200;
  std::string bytes(0x300, '\xcc');
  bytes.replace(0, 2, std::string("\xeb\x00", 2));                   // jmp to the next instruction
  bytes.replace(0x100, 5, std::string("\xe8\xfb\x00\x00\x00", 5));  // call callee
  bytes.replace(callee - page, 3, std::string("\x89\xf8\xc3", 3));    // mov eax, edi; ret
  MapGuest(page, 4096, bytes);
  const std::string setc("\x0f\x92\xc0", 3), add("\x83\xc0\x01", 3), jmp("\xeb\x00", 2), ret("\xc3", 1);
  struct Rewrite {
    const char* name;
    std::string code;  // at the jump's target and at the call's return point
  };
  const std::vector<Rewrite> rewrites = {
      {"reads CF", setc + ret},          {"writes all", add + ret},
      {"reads CF again", setc + ret},    {"a jump to a read", jmp + setc + ret},
      {"a jump to a write", jmp + add + ret}, {"a jump to a read again", jmp + setc + ret},
      {"a nop, then a read", "\x90" + setc + ret}, {"a nop, then a write", "\x90" + add + ret},
  };
  auto cache = std::make_unique<rgnacq_DecodeCache>();
  for (const Rewrite& w : rewrites) {
    for (uint64_t at : {jump + 2, call + 5}) {
      memset(reinterpret_cast<void*>(at), 0xcc, 16);
      memcpy(reinterpret_cast<void*>(at), w.code.data(), w.code.size());
    }
    for (uint64_t from : {jump, call}) {
      Acquired plain(from);
      ASSERT_TRUE(plain.ok);
      // The first acquisition through the cache may enter what it probed, the second reads it.
      for (int round = 0; round < 2; ++round) {
        Acquired cached(from, false, kMode64, cache.get());
        EXPECT_EQ(Describe(cached, page), Describe(plain, page))
            << w.name << " from +" << from - page << " round " << round;
      }
    }
  }
  munmap(reinterpret_cast<void*>(page), 4096);
}

// With dumps on, every record goes into the block's "source" dump file, phantom records
// marked; with a list of dump addresses, only listed blocks are dumped.
TEST(RgnacqAcquire, SourceDump) {
  FreshSpace();
  const std::string text = ReadFile(ZT_ACQ_TEXT);
  const uint64_t size = (text.size() + 4095) & ~4095ull;
  MapGuest(kGuestText, size, text);
  uint64_t at = 0;
  for (const Symbol& s : ReadSymbols())
    if (s.name == "cond_both_dead") at = kGuestText + s.offset;
  ASSERT_NE(at, 0u);
  char dir[] = "/tmp/rgnacq_dumpXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  snprintf(gOptionStrings[OPTION_ID_dump_dir].value, sizeof gOptionStrings[OPTION_ID_dump_dir].value, "%s", dir);
  gOptionBools[OPTION_ID_phase_print].value = true;
  Acquired a(at);
  gOptionBools[OPTION_ID_phase_print].value = false;
  gOptionStrings[OPTION_ID_dump_dir].value[0] = '\0';
  ASSERT_TRUE(a.ok);
  char name[128];
  snprintf(name, sizeof name, "%s/%llx.flat___.0.source", dir, (unsigned long long)at);
  const std::string dump = ReadFile(name);
  unlink(name);
  rmdir(dir);
  std::istringstream lines(dump);
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) all.push_back(line);
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0], "Source disassembler");
  EXPECT_EQ(all[1], "Block addr: " + Hex(at));
  uint32_t separators = 0, phantoms = 0, insns = 0;
  for (size_t i = 2; i < all.size(); ++i) {
    separators += all[i] == "----------";
    phantoms += all[i] == "PhantomBB";
    insns += all[i].find("(") != std::string::npos;
  }
  EXPECT_EQ(separators, a.trace.blockCount_ - 1);
  EXPECT_EQ(phantoms, a.trace.blockCount_ - a.trace.trace_block_count_);
  EXPECT_EQ(insns, a.trace.insn_count_);
  munmap(reinterpret_cast<void*>(kGuestText), size);
}

// What the acquisition hands on is what the translator consumes: every trace of the
// functions and of the host program's .text (phantom records, flag bits and all) goes
// through the front end, the block passes and the mapper.
uint32_t TranslateAll(uint64_t base, uint64_t size, uint64_t step) {
  static bool handlers = false;
  if (!handlers) {
    qfx86_InitHandlerTable();
    handlers = true;
  }
  std::unique_ptr<qir_Block> block(new qir_Block());
  std::unique_ptr<rgnacq_CompiledRegion> image(new rgnacq_CompiledRegion());
  HostStack_t* hs = HostStack_t::current();
  const uint8_t saved = hs->mode_flags_;
  hs->mode_flags_ = uint8_t(QFX86_MODE_FLAT);
  uint32_t translated = 0;
  for (uint64_t at = base; at < base + size; at += step) {
    Acquired a(at);
    if (!a.ok) continue;
    qir_ResetBlock(block.get());
    block->guestStart_ = at;
    block->flat_ = 1;
    qfx86_TraceToQir(block.get(), &a.trace);
    EXPECT_EQ(qir_BlockFailures(block.get()), 0u) << Hex(at);
    qir_DFE(block.get());
    qir_AddrFold(block.get());
    rgnacq_InitCompiledRegion(image.get());
    EXPECT_EQ(qbarm_MapBlock(block.get(), image.get(), &a.trace), kQbarmMapOk) << Hex(at);
    ++translated;
  }
  hs->mode_flags_ = saved;
  return translated;
}

TEST(RgnacqAcquire, AcquiredTracesTranslate) {
  FreshSpace();
  const std::string text = ReadFile(ZT_ACQ_TEXT);
  const uint64_t size = (text.size() + 4095) & ~4095ull;
  MapGuest(kGuestText, size, text);
  uint32_t n = 0;
  for (const Symbol& s : ReadSymbols()) n += TranslateAll(kGuestText + s.offset, 1, 1);
  EXPECT_GT(n, 15u);
  munmap(reinterpret_cast<void*>(kGuestText), size);
}

// An instruction that runs past the readable bytes is not part of its block; at the
// instruction itself there is no trace.
TEST(RgnacqAcquire, InstructionCutByTheReadableRange) {
  FreshSpace();
  const uint64_t page = 0x20000000;
  // nop, then a 15-byte movabs (five CS prefixes) starting 10 bytes before the end.
  const std::string insn15 = "\x2e\x2e\x2e\x2e\x2e\x48\xb8\x01\x02\x03\x04\x05\x06\x07\x08";
  std::string bytes(4096 - 11, '\x90');
  bytes += "\x90" + insn15.substr(0, 10);
  MapGuest(page, 4096, bytes);
  Acquired a(page + 4096 - 11);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.trace.blockCount_, 1u);
  EXPECT_EQ(a.rec(0).insnCount_, 1u);
  EXPECT_EQ(a.rec(0).last_, page + 4096 - 11);
  EXPECT_EQ(a.rec(0).endKind_, RGNACQ_END_OTHER);
  EXPECT_FALSE(Acquired(page + 4096 - 10).ok);
  // With the next page mapped the whole instruction decodes.
  MapGuest(page + 4096, 4096, insn15.substr(10) + "\xc3");
  Acquired b(page + 4096 - 10);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(b.rec(0).insnCount_, 2u);
  EXPECT_EQ(b.trace.page_count_, 2u);
  // Not executable: no trace.
  MapGuest(page + 0x10000, 4096, "\x90\xc3", 1);
  EXPECT_FALSE(Acquired(page + 0x10000).ok);
  munmap(reinterpret_cast<void*>(page), 0x11000);
}

// The flag probe's answer for code after a branch: dead only when all six status flags are
// written before any is read. A phantom block stops where the answer is settled (all written,
// or one read first), so a read after an earlier write must not end it, and a read before a
// later write must still make the flags live; a probe that finds them live leaves the trace
// as it was.
TEST(RgnacqAcquire, FlagProbeAnswers) {
  FreshSpace();
  const uint64_t page = 0x2c000000;
  const std::string mov("\xb8\x01\x00\x00\x00", 5), adc("\x83\xd0\x00", 3), add("\x83\xc0\x01", 3),
      inc("\xff\xc0", 2), sete("\x0f\x94\xc0", 3), ret("\xc3", 1);
  struct Case {
    const char* name;
    std::string code;
    bool dead, activity;
    uint32_t phantomInsns;  // of the record a dead answer keeps
    bool single = false;    // a lone transfer, or a short tail reaching a near return
  };
  const std::string retn("\xc2\x08\x00", 3), retf("\xcb", 1), jmp("\xeb\x00", 2), jne("\x75\x00", 2);
  const std::vector<Case> cases = {
      {"mov adc add", mov + adc + add + ret, false, true, 0},
      {"mov add adc", mov + add + adc + ret, true, false, 2},
      {"inc adc add", inc + adc + add + ret, false, true, 0},  // CF is read before add writes it
      {"inc add", inc + add + ret, true, false, 2},
      {"sete add", sete + add + ret, false, true, 0},
      {"inc sete add", inc + sete + add + ret, true, false, 3},  // ZF is read after inc wrote it
      {"inc sete adc add", inc + sete + adc + add + ret, false, true, 0},
      {"mov ret", mov + ret, false, false, 0, true},  // nothing read or written, no caller to follow
      {"inc ret", inc + ret, false, true, 0, true},
      {"ret", ret, false, false, 0, true},
      {"jmp", jmp + ret, false, false, 0, true},
      {"2 mov ret", mov + mov + ret, false, false, 0, true},
      {"3 mov ret", mov + mov + mov + ret, false, false, 0, false},  // longer than a tail
      {"mov ret imm16", mov + retn, false, false, 0, true},
      {"mov far ret", mov + retf, false, false, 0, false},
      {"mov jmp", mov + jmp + ret, false, false, 0, false},  // only a return ends a tail
      {"mov jne", mov + jne + ret, false, true, 0, false},
  };
  const std::vector<uint64_t> at = MapCases(page, ret, cases);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Acquired a(page);
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(a.trace.blockCount_, 1u);
    bool single = true, activity = !cases[i].activity;
    const bool dead = rgnacq_FlagsDeadAt(&a.trace, at[i], &single, &activity);
    EXPECT_EQ(dead, cases[i].dead);
    EXPECT_EQ(single, cases[i].single);
    EXPECT_EQ(activity, cases[i].activity);
    if (dead) {
      ASSERT_EQ(a.trace.blockCount_, 2u);
      EXPECT_EQ(a.rec(1).flags_ & RGNACQ_BLOCK_SKIP, uint32_t(RGNACQ_BLOCK_SKIP));
      EXPECT_EQ(a.rec(1).insnCount_, cases[i].phantomInsns);
      EXPECT_EQ(a.rec(1).flagsLiveIn_, 0u);
      EXPECT_EQ(a.rec(1).flagsWritten_, QFX86_FLAGS_ALL);
    } else {
      EXPECT_EQ(a.trace.blockCount_, 1u);
      EXPECT_EQ(a.trace.insn_count_, 1u);
      EXPECT_EQ(a.trace.page_count_, 1u);
    }
  }
  munmap(reinterpret_cast<void*>(page), 4096);
}

// The fall-through of an unsigned range check that settles the flags and then, within four
// instructions, jumps through a register (a switch's or a bytecode dispatch's table jump) is
// held in the trace, ending it; any other tail leaves the trace ending at the branch. Each
// case is `cmp edi, 11; ja T; <tail>; T: xor eax, eax; ret`.
TEST(RgnacqAcquire, HoldsAShortJumpTailOnAFallThrough) {
  FreshSpace();
  const uint64_t page = 0x2c400000;
  const std::string mov("\x8b\x14\x97", 3), movslq("\x49\x63\x14\x90", 4), add("\x4c\x01\xc2", 3),
      jmpRdx("\xff\xe2", 2), jmpR8("\x41\xff\xe0", 3), jmpMem("\xff\x24\xd5\0\0\0\0", 7),
      callRdx("\xff\xd2", 2), target("\x31\xc0\xc3", 3);
  struct Case {
    const char* name;
    std::string tail;
    uint32_t held;  // instructions of the held tail, 0 when the trace ends at the branch
    rgnacq_DecodeMode mode = kMode64;
    char jcc = '\x77';  // ja
  };
  const std::vector<Case> cases = {
      {"dispatch", mov + movslq + add + jmpRdx, 4},
      {"add jmp *rdx", add + jmpRdx, 2},
      {"add jmp *r8", add + jmpR8, 2},
      {"settled at four", mov + mov + movslq + add + jmpRdx, 0},
      {"mov after the add", mov + add + mov + jmpRdx, 0},
      {"add jmp *mem", add + jmpMem, 0},
      {"add call *rdx", add + callRdx, 0},
      // A REX byte is an inc or dec outside 64-bit code.
      {"add inc jmp *eax", std::string("\x01\xc2", 2) + jmpR8, 0, {kQfx86Mode32, 0}},
      // Only an unsigned range check's fall-through: jae, but not jne or jg.
      {"jae", add + jmpRdx, 2, kMode64, '\x73'},
      {"jne", add + jmpRdx, 0, kMode64, '\x75'},
      {"jg", add + jmpRdx, 0, kMode64, '\x7f'},
  };
  struct Wrapped {
    std::string code;
  };
  std::vector<Wrapped> wrapped;
  for (const Case& c : cases)
    wrapped.push_back({std::string("\x83\xff\x0b", 3) + c.jcc + char(c.tail.size()) + c.tail + target});
  const std::vector<uint64_t> at = MapCases(page, "", wrapped);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Acquired a(at[i], false, cases[i].mode);
    ASSERT_TRUE(a.ok);
    if (cases[i].held == 0) {
      EXPECT_EQ(a.trace.trace_block_count_, 1u);
      continue;
    }
    ASSERT_EQ(a.trace.trace_block_count_, 2u);
    const rgnacq_TraceBlock& tail = a.rec(a.trace.blockCount_ - 1);
    EXPECT_EQ(tail.flags_ & RGNACQ_BLOCK_SKIP, 0u);
    EXPECT_EQ(tail.start_, at[i] + 5);
    EXPECT_EQ(tail.last_, at[i] + 5 + cases[i].tail.size() - 1);
    EXPECT_EQ(tail.insnCount_, cases[i].held);
    EXPECT_EQ(tail.endKind_, RGNACQ_END_JUMP);
    EXPECT_EQ(a.rec(0).flags_ & RGNACQ_BLOCK_PROV_FLAGS, 0u);
  }
  munmap(reinterpret_cast<void*>(page), 4096);

  // The probe reads the tail's bytes from its page only: a jump that crosses into the next
  // page is not held, one that ends at the page's last byte is.
  const uint64_t edge = 0x2c500000;
  for (const uint32_t end : {4096u, 4097u}) {
    SCOPED_TRACE(end);
    std::string bytes(8192, '\x90');
    const std::string tail = add + jmpRdx;
    const uint32_t start = end - uint32_t(tail.size()) - 9;
    bytes.replace(0, 3, target);
    bytes.replace(start, 5, std::string("\x83\xff\x0b\x0f\x87", 5));  // ja rel32 back to T
    bytes.replace(start + 5, 4, std::string("\0\0\0\0", 4));
    const int32_t rel = -int32_t(start + 9);
    memcpy(&bytes[start + 5], &rel, 4);
    bytes.replace(start + 9, tail.size(), tail);
    MapGuest(edge, 8192, bytes);
    Acquired a(edge + start);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.trace.trace_block_count_, end == 4096u ? 2u : 1u);
    munmap(reinterpret_cast<void*>(edge), 8192);
  }
}

// A call's flags are provided unless every flag is written before any is read on the way
// through the callee and, when the callee returns without touching the stack, on at the
// return address: a flag the code after the return reads is never called dead.
TEST(RgnacqAcquire, CallProbesFollowTheReturnSoundly) {
  FreshSpace();
  const uint64_t page = 0x2e000000;
  const std::string adc("\x83\xd0\x00", 3), add("\x83\xc0\x01", 3),
      inc("\xff\xc0", 2), sete("\x0f\x94\xc0", 3), push_pop("\x50\x58", 2), ret("\xc3", 1);
  struct Case {
    const char* name;
    std::string callee, after;
    bool provided;
  };
  const std::vector<Case> cases = {
      {"ret, adc after", ret, adc + ret, true},
      {"ret, add after", ret, add + ret, false},
      {"ret, sete after", ret, sete + add + ret, true},
      {"inc ret, adc after", inc + ret, adc + ret, true},  // CF passes through inc
      {"inc ret, add after", inc + ret, add + ret, false},
      {"push pop ret, add after", push_pop + ret, add + ret, true},  // the return is not followed
      {"add ret, adc after", add + ret, adc + ret, false},
  };
  // A leaf callee is inlined into the trace, whose call then has no exit of its own: the
  // probe that a call's exit takes its flags from is asked directly, from a trace of one ret.
  std::string bytes = ret;
  std::vector<uint64_t> callees, returns;
  for (const Case& c : cases) {
    callees.push_back(page + bytes.size());
    bytes += c.callee;
    returns.push_back(page + bytes.size());
    bytes += c.after;
  }
  MapGuest(page, 4096, bytes);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Acquired a(page);
    ASSERT_TRUE(a.ok);
    bool single = false, activity = false;
    EXPECT_EQ(!rgnacq_FlagsDeadAt(&a.trace, callees[i], &single, &activity, returns[i]), cases[i].provided);
  }
  munmap(reinterpret_cast<void*>(page), 4096);
}

// A direct call into a one-block callee of register forms ending in a plain ret goes on in
// the trace into the callee and, past its ret, at the call's return point: the call record
// has no exit of its own (its continuation is the target), the callee's record is marked as
// an inlined return. Any other callee stays a call whose trace goes on at the return point.
TEST(RgnacqAcquire, InlinesLeafCalleesIntoTheTrace) {
  FreshSpace();
  const uint64_t page = 0x34000000;
  const std::string lea("\x48\x8d\x47\x01", 4), push_pop("\x50\x58", 2), load("\x48\x8b\x07", 3),
      rsp_use("\x48\x89\xe0", 3), ret("\xc3", 1), ret8("\xc2\x08\x00", 3), jmp_self("\xeb\xfe", 2),
      add("\x83\xc0\x01", 3), adc("\x83\xd0\x00", 3), cmp("\x39\xf7", 2), nop("\x90", 1);
  struct Case {
    const char* name;
    std::string callee, after;
    bool inlined;
    bool retProvided;  // the inlined ret's exits carry the flags
  };
  const std::vector<Case> cases = {
      {"lea ret", lea + ret, add + ret, true, false},
      {"ret alone", ret, nop + ret, true, true},
      {"cmp ret, adc after", cmp + ret, adc + ret, true, true},
      {"push pop ret", push_pop + ret, add + ret, false, false},
      {"load ret", load + ret, add + ret, false, false},
      {"mov rax, rsp; ret", rsp_use + ret, add + ret, false, false},
      {"ret imm16", ret8, add + ret, false, false},
      {"no ret", jmp_self, add + ret, false, false},
  };
  std::string bytes;
  std::vector<uint64_t> at, callees, returns;
  for (const Case& c : cases) {
    callees.push_back(page + bytes.size());
    bytes += c.callee;
    at.push_back(page + bytes.size());
    const int32_t rel = int32_t(int64_t(callees.back()) - int64_t(page + bytes.size() + 5));
    bytes += "\xe8" + std::string(reinterpret_cast<const char*>(&rel), 4);
    returns.push_back(page + bytes.size());
    bytes += c.after;
  }
  // A call to the next instruction only pushes its address.
  const uint64_t toNext = page + bytes.size();
  bytes += std::string("\xe8\x00\x00\x00\x00", 5) + lea + ret;
  // A call that ends its page, with nothing readable after it: the callee is inlined and its
  // ret, with no return point to go on at, is the trace's last record.
  const uint64_t lastCallee = page + bytes.size();
  bytes += lea + ret;
  const uint64_t atEnd = page + 4096 - 5;
  bytes.resize(atEnd - page, '\x90');
  const int32_t rel = int32_t(int64_t(lastCallee) - int64_t(page + 4096));
  bytes += "\xe8" + std::string(reinterpret_cast<const char*>(&rel), 4);
  MapGuest(page, 4096, bytes);
  const uint32_t edges = RGNACQ_BLOCK_CONTINUATION | RGNACQ_BLOCK_EXIT_TO_TARGET | RGNACQ_BLOCK_INLINE_CALL;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Acquired a(at[i]);
    ASSERT_TRUE(a.ok);
    std::vector<const rgnacq_TraceBlock*> blocks;
    for (uint32_t k = 0; k < a.trace.blockCount_; ++k)
      if ((a.rec(k).flags_ & RGNACQ_BLOCK_SKIP) == 0) blocks.push_back(&a.rec(k));
    ASSERT_EQ(blocks.size(), cases[i].inlined ? 3u : 2u);
    if (cases[i].inlined) {
      EXPECT_EQ(blocks[0]->flags_ & (edges | RGNACQ_BLOCK_PROV_FLAGS),
                uint32_t(RGNACQ_BLOCK_CONTINUATION | RGNACQ_BLOCK_INLINE_CALL));
      EXPECT_EQ(blocks[1]->start_, callees[i]);
      EXPECT_EQ(blocks[1]->endKind_, uint32_t(RGNACQ_END_RETURN));
      EXPECT_EQ(blocks[1]->flags_ & edges, uint32_t(RGNACQ_BLOCK_CONTINUATION | RGNACQ_BLOCK_INLINE_CALL));
      EXPECT_EQ((blocks[1]->flags_ & RGNACQ_BLOCK_PROV_FLAGS) != 0, cases[i].retProvided);
      EXPECT_EQ(blocks[2]->start_, returns[i]);
      EXPECT_EQ(blocks[2]->flags_ & RGNACQ_BLOCK_INLINE_CALL, 0u);
    } else {
      EXPECT_EQ(blocks[0]->flags_ & edges, uint32_t(RGNACQ_BLOCK_CONTINUATION | RGNACQ_BLOCK_EXIT_TO_TARGET));
      EXPECT_EQ(blocks[1]->start_, returns[i]);
    }
  }
  {
    SCOPED_TRACE("call to the next instruction");
    Acquired a(toNext);
    ASSERT_TRUE(a.ok);
    for (uint32_t k = 0; k < a.trace.blockCount_; ++k) EXPECT_EQ(a.rec(k).flags_ & RGNACQ_BLOCK_INLINE_CALL, 0u);
  }
  {
    SCOPED_TRACE("no return point");
    Acquired a(atEnd);
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(a.trace.trace_block_count_, 2u);
    const rgnacq_TraceBlock& callee = a.rec(a.trace.blockCount_ - 1);
    EXPECT_EQ(callee.start_, lastCallee);
    EXPECT_EQ(callee.flags_ & edges, uint32_t(RGNACQ_BLOCK_INLINE_CALL));
  }
  {
    // Outside flat code the callee stays a call.
    SCOPED_TRACE("non-flat");
    msem_CurrentThreadArea()->exec_mode_ = 0;
    Acquired a(at[0]);
    msem_CurrentThreadArea()->exec_mode_ = 1;
    ASSERT_TRUE(a.ok);
    for (uint32_t k = 0; k < a.trace.blockCount_; ++k) EXPECT_EQ(a.rec(k).flags_ & RGNACQ_BLOCK_INLINE_CALL, 0u);
  }
  munmap(reinterpret_cast<void*>(page), 4096);
}

// A callee found to be no leaf is not decoded on trial again: the answer stays with its
// address (a leaf sharing its slot is still inlined) until it is forgotten, and a callee
// cut short by one trace's budget is no such answer.
TEST(RgnacqAcquire, NoLeafAnswersStayWithTheirAddress) {
  FreshSpace();
  const uint64_t page = 0x35000000;
  const std::string lea("\x48\x8d\x47\x01", 4), load("\x48\x8b\x07", 3), ret("\xc3", 1), add("\x83\xc0\x01", 3);
  // A callee at `callee`, and a call of it at `site` followed by add; ret.
  std::string bytes(4096, '\x90');
  auto place = [&](uint64_t at, const std::string& code) { bytes.replace(at - page, code.size(), code); };
  auto call = [&](uint64_t site, uint64_t callee) {
    const int32_t rel = int32_t(int64_t(callee) - int64_t(site + 5));
    place(site, "\xe8" + std::string(reinterpret_cast<const char*>(&rel), 4) + add + ret);
  };
  auto inlined = [](uint64_t site) {
    Acquired a(site);
    EXPECT_TRUE(a.ok);
    return a.ok && (a.rec(0).flags_ & RGNACQ_BLOCK_INLINE_CALL) != 0;
  };
  // Two callees that share a slot of the answers.
  const uint64_t notLeaf = page + 0x100, leaf = page + 0x401, site1 = page + 0x800, site2 = page + 0x900;
  place(notLeaf, load + ret);
  place(leaf, lea + ret);
  call(site1, notLeaf);
  call(site2, leaf);
  MapGuest(page, 4096, bytes);
  EXPECT_FALSE(inlined(site1));
  EXPECT_TRUE(inlined(site2)) << "a leaf in the same slot";
  // The code changes under the answer: it stays until forgotten.
  place(notLeaf, lea + ret);
  munmap(reinterpret_cast<void*>(page), 4096);
  MapGuest(page, 4096, bytes);
  EXPECT_FALSE(inlined(site1));
  rgnacq_ForgetNotLeaves();
  EXPECT_TRUE(inlined(site1));
  munmap(reinterpret_cast<void*>(page), 4096);
}

// A phantom block takes its instructions from the trace's budget and ends at an instruction
// the decoder rejects: an answer the budget or the rejection cuts short is live, one settled
// within them is dead, and the budget's last instruction may settle it.
TEST(RgnacqAcquire, FlagProbesKeepToTheBudgetAndStopAtRejects) {
  FreshSpace();
  const uint64_t page = 0x2d000000;
  const std::string inc("\xff\xc0", 2), add("\x83\xc0\x01", 3), ret("\xc3", 1),
      bad("\x06", 1);  // push es: not an instruction in 64-bit code
  struct Case {
    const char* name;
    std::string code;
    uint32_t budget;  // instructions left to the trace when it probes
    bool dead;
    uint32_t phantomInsns;  // of the record a dead answer keeps
  };
  const std::vector<Case> cases = {
      {"inc add, budget 0", inc + add + ret, 0, false, 0},
      {"inc add, budget 1", inc + add + ret, 1, false, 0},  // inc leaves CF as it was
      {"inc add, budget 2", inc + add + ret, 2, true, 2},
      {"inc add, budget 3", inc + add + ret, 3, true, 2},
      {"add, budget 1", add + ret, 1, true, 1},
      {"inc, rejected, add", inc + bad + add + ret, 10, false, 0},
      {"rejected, add", bad + add + ret, 10, false, 0},
  };
  const std::vector<uint64_t> at = MapCases(page, ret, cases);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Acquired a(page);
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(a.trace.insn_count_, 1u);
    a.trace.max_insns_ = 1 + cases[i].budget;
    bool single = false, activity = false;
    EXPECT_EQ(rgnacq_FlagsDeadAt(&a.trace, at[i], &single, &activity), cases[i].dead);
    if (cases[i].dead) {
      ASSERT_EQ(a.trace.blockCount_, 2u);
      EXPECT_EQ(a.rec(1).insnCount_, cases[i].phantomInsns);
      EXPECT_EQ(a.trace.insn_count_, 1 + cases[i].phantomInsns);
    } else {
      EXPECT_EQ(a.trace.blockCount_, 1u);
      EXPECT_EQ(a.trace.insn_count_, 1u);
    }
    EXPECT_LE(a.trace.insn_count_, a.trace.max_insns_);
  }
  munmap(reinterpret_cast<void*>(page), 4096);
}

// A probe on a page the trace holds reads up to the page's end and no further, even when the
// next page is readable too: an instruction that fits ends the page's phantom block, one that
// crosses into the next page is not decoded, and the flags after it are not called dead.
TEST(RgnacqAcquire, FlagProbesStopAtTheirPageEnd) {
  FreshSpace();
  const uint64_t page = 0x2f000000;
  const std::string add("\x83\xc0\x01", 3);  // writes every flag
  std::string bytes(8192, '\x90');
  bytes[0] = '\xc3';
  bytes.replace(4093, 3, add);  // its last byte is the page's last
  bytes.replace(4096 + 512, 3, add);
  MapGuest(page, 8192, bytes);
  const struct {
    uint64_t at;
    bool dead;
  } kCases[] = {{page + 4093, true}, {page + 4094, false}, {page + 4095, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(Hex(c.at - page));
    Acquired a(page);
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(a.trace.page_count_, 1u);
    bool single = false, activity = false;
    EXPECT_EQ(rgnacq_FlagsDeadAt(&a.trace, c.at, &single, &activity), c.dead);
    EXPECT_EQ(a.trace.page_count_, 1u);
    if (c.dead) {
      EXPECT_EQ(a.rec(1).last_, page + 4095);
    }
  }
  munmap(reinterpret_cast<void*>(page), 8192);
}

// A probe on a page the trace does not hold yet takes the page in, unless the trace holds four
// already or the page needs code checks: then the flags are not called dead and the trace
// keeps its pages.
TEST(RgnacqAcquire, FlagProbesTakeInOnlyPagesATraceMayHold) {
  const uint64_t page = 0x31000000;
  const std::string add("\x83\xc0\x01\xc3", 4);  // writes every flag
  const struct {
    const char* what;
    uint32_t held;  // pages the trace holds when it probes
    bool smc;       // the probed page is SMC-marked
    bool dead;
  } kCases[] = {
      {"second page", 1, false, true},
      {"fourth page", 3, false, true},
      {"fifth page", 4, false, false},
      {"SMC-marked page", 1, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    FreshSpace();
    MapGuest(page, 0x1000, "\xc3");
    MapGuest(page + 0x1000, 0x1000, add);
    if (c.smc) MarkSmcPage(page + 0x1000);
    Acquired a(page);
    ASSERT_TRUE(a.ok);
    ASSERT_EQ(a.trace.page_count_, 1u);
    for (uint32_t k = 1; k < c.held; ++k) a.trace.pages_[k] = page + 0x10000 * k;  // pages far off
    a.trace.page_count_ = c.held;
    bool single = false, activity = false;
    EXPECT_EQ(rgnacq_FlagsDeadAt(&a.trace, page + 0x1000, &single, &activity), c.dead);
    EXPECT_EQ(a.trace.page_count_, c.held + (c.dead ? 1 : 0));
    if (c.dead) {
      EXPECT_EQ(a.trace.pages_[c.held], page + 0x1000);
    }
    EXPECT_EQ(a.trace.blockCount_, c.dead ? 2u : 1u);
    munmap(reinterpret_cast<void*>(page), 0x2000);
  }
  gSmcMarkedPages.count_ = 0;
}

// The decoder's own limit: its buffer never passes 4112 bytes, so a block of 15-byte
// instructions stops once another would not fit (the acquisition's readable ranges and
// instruction budgets keep every block below it).
TEST(RgnacqAcquire, DecodeBlockStopsBeforeTheBufferLimit) {
  FreshSpace();
  const uint64_t page = 0x28000000;
  const std::string insn15 = "\x2e\x2e\x2e\x2e\x2e\x48\xb8\x01\x02\x03\x04\x05\x06\x07\x08";
  std::string bytes;
  while (bytes.size() < 0x2000) bytes += insn15;
  MapGuest(page, 0x3000, bytes);
  std::vector<uint8_t> buffer(kRgnacqCodeBufferSize);
  std::vector<qfx86_DecodedInsn> slots(600);
  rgnacq_TraceBlock rec{};
  ASSERT_TRUE(rgnacq_DecodeBlock(&rec, buffer.data(), 0x2000, page, &kMode64, slots.data(), 600, 0));
  EXPECT_EQ(rec.insnCount_, 274u);  // 274 * 15 = 4110; one more would end at 4125
  EXPECT_EQ(rec.last_ - rec.start_ + 1, 4110u);
  EXPECT_EQ(rec.endKind_, uint32_t(RGNACQ_END_OTHER));
  munmap(reinterpret_cast<void*>(page), 0x3000);
}

std::string LongBlock(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\x48\x83\xc0\x01";  // add rax, 1
  return s + "\xc3";
}

TEST(RgnacqAcquire, CheckedTracesAndBudgets) {
  const uint64_t page = 0x30000000;
  const struct {
    const char* what;
    uint32_t flags;     // of the mapping
    bool smc;           // the page is SMC-marked
    uint32_t exec_mode;
    uint32_t insns;
    uint8_t checked;
  } kCases[] = {
      {"private, flat", 0x22, false, 1, 100, 0},
      {"shared", 0x21, false, 1, 30, 1},
      {"SMC-marked", 0x22, true, 1, 30, 1},
      {"non-flat", 0x22, false, 0, 30, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    FreshSpace();
    MapGuest(page, 0x2000, LongBlock(200), 5, c.flags);
    msem_CurrentThreadArea()->exec_mode_ = c.exec_mode;
    if (c.smc) MarkSmcPage(page);
    Acquired a(page);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.trace.max_insns_, c.insns);
    EXPECT_EQ(a.rec(0).insnCount_, c.insns);
    EXPECT_EQ(a.trace.checkCode_, c.checked);
    EXPECT_EQ(a.trace.blockCount_, 1u);
    if (c.checked) {
      for (uint32_t i = 0; i < a.rec(0).last_ - a.rec(0).start_ + 1; ++i) ASSERT_EQ(a.trace.codeMask_[i], 0);
    }
    EXPECT_EQ(Acquired(page, true).rec(0).insnCount_, 1u);  // single-stepping
    munmap(reinterpret_cast<void*>(page), 0x2000);
  }
  gSmcMarkedPages.count_ = 0;
  msem_CurrentThreadArea()->exec_mode_ = 1;
}

// A checked page after the first one: it cuts the budget in any case, but asks for code
// checks only when the first block reaches into it (its last byte on the page's end, then one
// byte past it).
TEST(RgnacqAcquire, CheckedNextPageChecksOnlyABlockOnIt) {
  const uint64_t page = 0x30000000;
  const struct {
    const char* what;
    bool smc;          // the second page is SMC-marked (else the first page's mapping is shared)
    uint32_t end;      // the block's last byte, from the first page
    uint32_t pages;
    uint8_t checked;
  } kCases[] = {
      {"SMC-marked next page, block ends before it", true, 0xFFF, 1, 0},
      {"SMC-marked next page, block ends on it", true, 0x1000, 2, 1},
      {"shared first page, block ends on the next", false, 0x1000, 2, 1},
  };
  const std::string code = LongBlock(10);  // 41 bytes
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    FreshSpace();
    MapGuest(page, 0x1000, "", 5, c.smc ? 0x22 : 0x21);
    MapGuest(page + 0x1000, 0x1000, "");
    const uint64_t at = page + c.end + 1 - code.size();
    memcpy(reinterpret_cast<void*>(at), code.data(), code.size());
    if (c.smc) MarkSmcPage(page + 0x1000);
    Acquired a(at);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.trace.max_insns_, kRgnacqCheckedInsns);
    EXPECT_EQ(a.rec(0).last_, page + c.end);
    EXPECT_EQ(a.trace.page_count_, c.pages);
    EXPECT_EQ(a.trace.checkCode_, c.checked);
    munmap(reinterpret_cast<void*>(page), 0x2000);
  }
  gSmcMarkedPages.count_ = 0;
}

TEST(RgnacqAcquire, StrongOrderingFollowsTheOptions) {
  FreshSpace();
  const uint64_t page = 0x38000000;
  MapGuest(page, 0x1000, LongBlock(3));
  const int32_t mode = gOptionEnums[OPTION_ID_smo_mode].value;
  const int32_t severity = gOptionEnums[OPTION_ID_smo_severity].value;
  gOptionEnums[OPTION_ID_smo_mode].value = OPTION_SMO_MODE_ALL;
  gOptionEnums[OPTION_ID_smo_severity].value = OPTION_SMO_SEVERITY_SMART;
  EXPECT_EQ(Acquired(page).trace.memoryOrder_, uint32_t(RGNACQ_ORDER_LOAD_STORE));
  gOptionEnums[OPTION_ID_smo_severity].value = OPTION_SMO_SEVERITY_FULL;
  EXPECT_EQ(Acquired(page).trace.memoryOrder_, uint32_t(RGNACQ_ORDER_BARRIERS));
  gOptionEnums[OPTION_ID_smo_mode].value = OPTION_SMO_MODE_NONE;
  EXPECT_EQ(Acquired(page).trace.memoryOrder_, uint32_t(RGNACQ_ORDER_NONE));
  gOptionEnums[OPTION_ID_smo_mode].value = mode;
  gOptionEnums[OPTION_ID_smo_severity].value = severity;
  munmap(reinterpret_cast<void*>(page), 0x1000);
}

// Every instruction start of a real program's .text (every 7th byte, as a jump target
// may be anywhere): the limits hold whatever the code.
TEST(RgnacqAcquire, HostProgramSweepKeepsTheLimits) {
  const std::string elf = ReadFile("/bin/true");
  if (elf.size() < sizeof(Elf64_Ehdr) || memcmp(elf.data(), ELFMAG, SELFMAG) != 0)
    GTEST_SKIP() << "no x86-64 /bin/true";
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(elf.data());
  if (eh->e_machine != EM_X86_64) GTEST_SKIP() << "/bin/true is not an x86-64 program";
  const auto* sh = reinterpret_cast<const Elf64_Shdr*>(elf.data() + eh->e_shoff);
  const char* names = elf.data() + sh[eh->e_shstrndx].sh_offset;
  const Elf64_Shdr* text = nullptr;
  for (int i = 0; i < eh->e_shnum; ++i)
    if (strcmp(names + sh[i].sh_name, ".text") == 0) text = &sh[i];
  ASSERT_NE(text, nullptr);
  FreshSpace();
  const uint64_t at = kGuestText + (text->sh_addr & 0xfff);
  const uint64_t size = (text->sh_size + (at & 0xfff) + 4095) & ~4095ull;
  MapGuest(kGuestText, size, std::string(at & 0xfff, '\xcc') + elf.substr(text->sh_offset, text->sh_size));
  uint32_t traces = 0, multi = 0;
  for (uint64_t off = 0; off < text->sh_size; off += 7) {
    Acquired a(at + off);
    if (!a.ok) continue;
    ++traces;
    const rgnacq_Trace& t = a.trace;
    ASSERT_LE(t.blockCount_, kRgnacqMaxRecords);
    ASSERT_LE(t.trace_block_count_, kRgnacqMaxTraceBlocks);
    ASSERT_LE(t.page_count_, kRgnacqMaxPages);
    multi += t.trace_block_count_ > 1;
    uint32_t insns = 0, proper = 0;
    for (uint32_t i = 0; i < t.blockCount_; ++i) {
      const rgnacq_TraceBlock& r = t.blocks_[i];
      insns += r.insnCount_;
      proper += (r.flags_ & RGNACQ_BLOCK_SKIP) == 0;
      ASSERT_LE(r.last_ - r.start_ + 1, kRgnacqCodeBufferSize);
      ASSERT_EQ(memcmp(r.code_, reinterpret_cast<const void*>(r.start_), r.last_ - r.start_ + 1), 0);
      uint64_t len = 0;
      for (uint32_t k = 0; k < r.insnCount_; ++k) len += r.insns_[k].length;
      ASSERT_EQ(len, r.last_ - r.start_ + 1);
      // Pages of every record are the trace's pages.
      for (uint64_t p : {r.start_ & ~4095ull, r.last_ & ~4095ull}) {
        bool found = false;
        for (uint32_t k = 0; k < t.page_count_; ++k) found |= t.pages_[k] == p;
        ASSERT_TRUE(found) << Hex(r.start_);
      }
    }
    ASSERT_EQ(insns, t.insn_count_);
    ASSERT_EQ(proper, t.trace_block_count_);
    ASSERT_LE(insns, kRgnacqMaxInsns);
  }
  EXPECT_GT(traces, 100u);
  EXPECT_GT(multi, 0u);
  // Through one decode cache, twice over, each trace is the one acquired without: the second
  // round meets the instructions the first one's probes entered.
  auto cache = std::make_unique<rgnacq_DecodeCache>();
  for (int round = 0; round < 2; ++round)
    for (uint64_t off = 0; off < text->sh_size; off += 7) {
      Acquired plain(at + off);
      Acquired cached(at + off, false, kMode64, cache.get());
      ASSERT_EQ(Describe(cached, at), Describe(plain, at)) << "+" << Hex(off) << " round " << round;
    }
  EXPECT_GT(TranslateAll(at, text->sh_size, 61), 50u);
  munmap(reinterpret_cast<void*>(kGuestText), size);
}

}  // namespace
