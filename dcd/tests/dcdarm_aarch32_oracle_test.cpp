// The AArch32 decoder and printers against the cross binutils for arm-linux-gnueabihf: a
// generated assembler list covering every class is assembled for ARM state and disassembled
// by objdump as one stream; our line for each instruction, rewritten by the deviation table
// below, must equal objdump's. The table is the reviewed list of where our text differs.
// A second sweep sets the register fields of each group to PC, SP, odd and even registers
// and compares our invalid marking (op 403) with objdump's "<UNPREDICTABLE>".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <map>
// libstdc++'s regex compiler trips GCC's uninitialised-use analysis under the sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/zt_test.h"

#include "dcd/dcdarm_iface.h"
#include "dcd/dcdarm_print.h"
#include "dcd/tests/zt_dcd_capture.h"
#include "mapper/tests/zt_asm_cases.h"

namespace {

using std::string;

constexpr uint32_t F(uint32_t w, int hi, int lo) { return (w >> lo) & ((1u << (hi - lo + 1)) - 1); }

string Run(const string& command, int* status) {
  string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

string TempDir() {
  char templ[] = "/tmp/zt_arm32.XXXXXX";
  const char* d = mkdtemp(templ);
  return d != nullptr ? d : "/tmp";
}

// The .text bytes of the assembled source; empty (and the message in *error) on failure.
std::vector<uint8_t> Assemble(const string& source, bool thumb, string* error) {
  const string dir = TempDir();
  {
    std::ofstream s(dir + "/in.s");
    s << ".syntax unified\n" << (thumb ? ".thumb\n" : ".arm\n") << source << "\n";
  }
  int status;
  const string msg = Run(string(ZT_ARM_AS) + " -W -march=armv8-a -mfpu=crypto-neon-fp-armv8 -o " + dir +
                             "/in.o " + dir + "/in.s 2>&1 && " + ZT_ARM_OBJCOPY + " -O binary -j .text " + dir +
                             "/in.o " + dir + "/in.bin 2>&1",
                         &status);
  std::vector<uint8_t> bytes;
  if (status != 0) {
    *error = msg;
  } else {
    std::ifstream b(dir + "/in.bin", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(b), std::istreambuf_iterator<char>());
  }
  Run("rm -rf " + dir, &status);
  return bytes;
}

struct ObjdumpLine {
  uint32_t offset;
  uint32_t size;  // 2 or 4
  string text;  // mnemonic and operands, single blanks, no comment
  string comment;  // after "@", trimmed
};

std::vector<ObjdumpLine> Disassemble(const std::vector<uint8_t>& bytes, bool thumb) {
  const string dir = TempDir();
  {
    std::ofstream b(dir + "/in.bin", std::ios::binary);
    b.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  int status;
  const string text = Run(string(ZT_ARM_OBJDUMP) + " -D -b binary -marm" + (thumb ? " -M force-thumb " : " ") +
                              dir + "/in.bin",
                          &status);
  Run("rm -rf " + dir, &status);
  std::vector<ObjdumpLine> lines;
  std::istringstream in(text);
  string line;
  while (std::getline(in, line)) {
    // "  1c:\te1a00001 \tmov\tr0, r1" or, in Thumb state, "   4:\tf000 b800 \tb.w\t8 <...>"
    const size_t colon = line.find(":\t");
    if (colon == string::npos) continue;
    ObjdumpLine l;
    l.offset = uint32_t(strtoul(line.c_str(), nullptr, 16));
    const size_t hexEnd = line.find('\t', colon + 2);
    if (hexEnd == string::npos) continue;
    const string hex = line.substr(colon + 2, hexEnd - colon - 2);
    size_t digits = 0;
    for (char c : hex) digits += isxdigit(static_cast<unsigned char>(c)) ? 1 : 0;
    l.size = uint32_t(digits / 2);
    string rest = line.substr(hexEnd + 1);
    const size_t at = rest.find('@');
    if (at != string::npos) {
      l.comment = rest.substr(at + 1);
      rest.erase(at);
      while (!l.comment.empty() && l.comment[0] == ' ') l.comment.erase(0, 1);
    }
    string out;
    for (char c : rest) {
      if (c == '\t') c = ' ';
      if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
      out += c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    l.text = out;
    lines.push_back(l);
  }
  return lines;
}

// Our line for the instruction at `code`, without its prefix; the record as decoded.
struct Ours {
  string text;
  int writes = 0;
  dcdarm_DecodedInstr d{};
  uint32_t size = 4;
  uint32_t word = 0;
};

Ours Decode(const uint8_t* code, bool thumb, dcdarm_DecodingContext* context) {
  static qlog_Printer p(nullptr);
  Ours o;
  dcdarm_PrepareRecord(&o.d, kDcdarmArchA32, thumb, context);
  dcdarm_DecodeInstruction(&o.d, code);
  const bool half = (o.d.flags & kDcdarmFlagThumb16) != 0;
  o.size = half ? 2 : 4;
  for (int i = int(o.size) - 1; i >= 0; --i) o.word = o.word << 8 | code[i];
  if (thumb && !half) o.word = o.word << 16 | o.word >> 16;
  zt_TakeWrites();
  kDcdarmPrinters.rows[dcdarm_TableIndex(o.d.cls)].withRecord(o.word, &o.d, &p);
  const std::vector<string> w = zt_TakeWrites();
  o.writes = int(w.size());
  if (w.empty()) return o;
  string line = w[0];
  const size_t tab = line.find(")\t");
  line = tab == string::npos ? line : line.substr(tab + 2);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  string out;
  for (char c : line) {
    if (c == '\t') c = ' ';
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  o.text = out;
  return o;
}

// The rules' patterns are literals: each is compiled once.
const std::regex& Pattern(const char* pattern) {
  static std::map<const char*, std::regex> compiled;
  auto it = compiled.find(pattern);
  if (it == compiled.end()) it = compiled.emplace(pattern, std::regex(pattern)).first;
  return it->second;
}
string Replace(const string& s, const char* pattern, const string& with) {
  return std::regex_replace(s, Pattern(pattern), with);
}
std::smatch Match(const string& text, const char* pattern) {
  std::smatch m;
  std::regex_match(text, m, Pattern(pattern));
  return m;
}

struct Input {
  uint32_t word;
  uint32_t pc;
  int cls;
  bool thumb;
  const string* comment;
};

using Rewrite = string (*)(const Input& in, const string& text);

// One deviation of our text from objdump's: which statement of our format it follows, and
// how it rewrites objdump's text into ours. Each rule must be needed by at least one word.
struct Deviation {
  const char* what;
  Rewrite rewrite;
};

bool IsBranchClass(int cls) {
  return cls == 17 || cls == 41 || cls == 83 || cls == 89 || cls == 94 || cls == 128 || cls == 129;
}
// The classes whose printers print nothing.
bool Silent(int cls) {
  return cls == 19 || cls == 28 || cls == 31 || cls == 37 || cls == 67 || cls == 95 || cls == 164;
}

const Deviation kDeviations[] = {
    {"core registers print as r0..r15: no sl, fp, ip, sp, lr or pc (the 16-bit SP- and PC-relative forms name sp and pc)",
     [](const Input& in, const string& t) {
       string s = Replace(Replace(Replace(t, R"(\bsl\b)", "r10"), R"(\bfp\b)", "r11"), R"(\bip\b)", "r12");
       if (in.cls == 76 || in.cls == 81 || (in.cls >= 84 && in.cls <= 86)) return s;
       return Replace(Replace(Replace(s, R"(\bsp\b)", "r13"), R"(\blr\b)", "r14"), R"(\bpc\b)", "r15");
     }},
    {"branch targets are signed byte offsets from the PC value (instruction + 8 in ARM state, + 4 in Thumb)",
     [](const Input& in, const string& t) {
       if (!IsBranchClass(in.cls)) return t;
       std::smatch m = Match(t, R"((.* )(?:0x)?([0-9a-f]+)(?: <.*>)?)");
       if (m.empty()) return t;
       // Targets before the start of the stretch wrap around 2^32. Thumb's BLX to ARM state
       // counts from the PC value aligned down to a word, as the architecture does.
       const uint32_t target = uint32_t(strtoull(m[2].str().c_str(), nullptr, 16));
       uint32_t pc = in.pc + (in.thumb ? 4 : 8);
       if (in.thumb && in.cls == 129 && t.rfind("blx", 0) == 0) pc &= ~3u;
       return m[1].str() + zt_ObjdumpOffset(int32_t(target - pc));
     }},
    {"svc prints its number as #n in decimal",
     [](const Input&, const string& t) {
       std::smatch m = Match(t, R"((svc\w*) (0x[0-9a-f]+|\d+))");
       return m.empty() ? t : m[1].str() + zt_Fmt(" #%llu", strtoull(m[2].str().c_str(), nullptr, 0));
     }},
    {"an all-lanes list names every register: objdump's d0[]-d1[] is d0[],d1[]",
     [](const Input&, const string& t) {
       std::smatch m = Match(t, R"((.*)\{d(\d+)\[\]-d(\d+)\[\]\}(.*))");
       if (m.empty()) return t;
       string list;
       for (int r = std::stoi(m[2].str()); r <= std::stoi(m[3].str()); ++r) list += (list.empty() ? "d" : ",d") + std::to_string(r) + "[]";
       return m[1].str() + "{" + list + "}" + m[4].str();
     }},
    {"register lists have no blanks",
     [](const Input&, const string& t) {
       std::smatch m = Match(t, R"((.*)\{([^}]*)\}(.*))");
       return m.empty() ? t : m[1].str() + "{" + Replace(m[2].str(), ", ", ",") + "}" + m[3].str();
     }},
    {"push and pop are the SP forms of stmdb and ldmia with write-back, whatever the list",
     [](const Input& in, const string& t) {
       if (in.cls != 51 && in.cls != 101 && in.cls != 102) return t;
       return Replace(Replace(t, R"(^(?:stmfd|stmdb)(\w*) r13!, )", "push$1 "), R"(^(?:ldmfd|ldmia)(\w*) r13!, )", "pop$1 ");
     }},
    {"a single-register str or ldr on the stack keeps its name instead of push or pop",
     [](const Input& in, const string& t) {
       if (in.cls != 40) return t;
       std::smatch m = Match(t, R"((push|pop)(\w*) \{(r\d+)\})");
       if (m.empty()) return t;
       return m[1] == "push" ? "str" + m[2].str() + " " + m[3].str() + ", [r13, #-4]!"
                             : "ldr" + m[2].str() + " " + m[3].str() + ", [r13], #4";
     }},
    {"increment-after block transfers print ldm and stm without ia",
     [](const Input& in, const string& t) { return in.cls == 51 || in.cls == 101 ? Replace(t, R"(^(ldm|stm)ia)", "$1") : t; }},
    {"SSAT and USAT print an arithmetic shift of field 0 as the 32 it means",
     [](const Input& in, const string& t) { return in.cls == 45 ? Replace(t, R"(, asr #0$)", ", asr #32") : t; }},
    {"the status register is APSR and its fields are s, f and fs",
     [](const Input&, const string& t) { return Replace(t, R"(\bCPSR(_|\b))", "APSR$1"); }},
    {"barrier options: nsh and nshst by their names; the load-only options print no name",
     [](const Input& in, const string& t) {
       if (in.cls != 2 && in.cls != 126) return t;
       return Replace(Replace(Replace(t, R"( un$)", " nsh"), R"( unst$)", " nshst"), R"( (ld|oshld|nshld|ishld)$)", "");
     }},
    {"ldrd, strd, ldrexd and strexd name both registers of the pair",
     [](const Input& in, const string& t) {
       std::smatch m = Match(t, R"((ldrd|strd|ldrexd|strexd|ldaexd|stlexd)(\w*) (r\d+), (r(\d+), )?(\[.*))");
       if (m.empty() || in.thumb) return t;
       if (m[1] == "strexd" || m[1] == "stlexd") {
         const int rt = std::stoi(m[5].str());
         return m[1].str() + m[2].str() + " " + m[3].str() + ", r" + std::to_string(rt) + ", r" +
                std::to_string(rt + 1) + ", " + m[6].str();
       }
       const int rt = std::stoi(m[3].str().substr(1));
       return m[1].str() + m[2].str() + " " + m[3].str() + ", r" + std::to_string(rt + 1) + ", " + m[6].str();
       (void)in;
     }},
    {"a pre-indexed immediate offset of 0 prints as #0",
     [](const Input& in, const string& t) {
       const int c = in.cls;
       if (c != 40 && c != 22 && c != 16 && c != 53 && c != 140 && c != 99 && c != 100 && c != 134 && c != 136 && c != 138)
         return t;
       if (c == 100 && t.rfind("ldrd", 0) != 0 && t.rfind("strd", 0) != 0) return t;  // the acquire-release forms
       return Replace(t, R"(\[(r\d+)\](!?)$)", "[$1, #0]$2");
     }},
    {"Advanced SIMD floating-point immediates print as their bit pattern in hex",
     [](const Input& in, const string& t) {
       std::smatch m = Match(t, R"((vmov\.f32 [dq]\d+, )#(\S+))");
       return (in.cls == 5 || in.cls == 158) && !m.empty() ? m[1].str() + zt_Fmt("#%llu", (unsigned long long)zt_FloatLiteralBits(m[2].str(), false)) : t;
     }},
    {"Advanced SIMD immediates print as the unsigned constant in hex (objdump shows 32-bit ones signed)",
     [](const Input& in, const string& t) {
       std::smatch m = Match(t, R"((v\w+\.i32 [dq]\d+, )#-(\d+))");
       if ((in.cls != 5 && in.cls != 158) || m.empty()) return t;
       return m[1].str() + zt_Fmt("#%u", uint32_t(0u - uint32_t(std::stoul(m[2].str()))));
     }},
    {"VEXT prints its index without #",
     [](const Input& in, const string& t) { return in.cls == 8 || in.cls == 152 ? Replace(t, R"(, #(\d+)$)", ", $1") : t; }},
    {"hints print without their number",
     [](const Input&, const string& t) { return Replace(t, R"(^(nop|yield|wfe|wfi|sev)(\w*) \{\d+\}$)", "$1$2"); }},
    {"vldm and vstm without write-back print no ia",
     [](const Input& in, const string& t) {
       if ((in.cls != 54 && in.cls != 141) || (in.word >> 21 & 1) != 0) return t;
       return Replace(t, R"(^(vldm|vstm)ia)", "$1");
     }},
    {"VMOV immediates print the encoded byte, then \" ; 0x...\" with the value's bit pattern",
     [](const Input& in, const string& t) {
       if ((in.cls != 56 && in.cls != 143) || in.comment->empty()) return t;
       std::smatch m = Match(*in.comment, R"(0x[0-9a-f]+\s+(\S+))");
       if (m.empty()) return t;
       const bool dbl = (in.word >> 8 & 1) != 0;
       return t + zt_Fmt(" ; 0x%llx", (unsigned long long)zt_FloatLiteralBits(m[1].str(), dbl));
     }},
};
// Only in Thumb code; the first kThumbWideRules concern the 32-bit forms, the others the
// 16-bit ones.
constexpr size_t kThumbWideRules = 2;
const Deviation kThumbDeviations[] = {
    {"the 32-bit printers mark the wide forms by their fixed formats, not by whether a 16-bit form exists: .w and .n are not compared",
     [](const Input&, const string& t) { return Replace(t, R"(^(\S+)\.[wn]\b)", "$1"); }},
    {"the modified immediates of the 32-bit data-processing forms print as signed 32-bit numbers",
     [](const Input& in, const string& t) {
       std::smatch m = Match(t, R"((.*#)(\d+))");
       if (in.cls != 122 || m.empty()) return t;
       return m[1].str() + std::to_string(int32_t(uint32_t(std::stoul(m[2].str()))));
     }},
    {"the 16-bit rsbs with zero keeps its name instead of negs",
     [](const Input& in, const string& t) { return in.cls == 73 ? Replace(t, R"(^neg(\w*) (r\d+), (r\d+)$)", "rsb$1 $2, $3, #0") : t; }},
    {"16-bit shifts by immediate print the field as encoded: LSR and ASR by 32 print #0",
     [](const Input& in, const string& t) { return in.cls == 71 ? Replace(t, R"(#32$)", "#0") : t; }},
    {"hints in a block of condition AL print no al",
     [](const Input& in, const string& t) { return in.cls == 92 ? Replace(t, R"(^(nop|yield|wfe|wfi|sev)al$)", "$1") : t; }},
};
constexpr size_t kDeviationCount = sizeof kDeviations / sizeof kDeviations[0];
constexpr size_t kThumbDeviationCount = sizeof kThumbDeviations / sizeof kThumbDeviations[0];

struct Comparison {
  int compared = 0;
  int failures = 0;
  std::map<int, int> perClass;
  size_t used[kDeviationCount] = {};
  size_t thumbUsed[kThumbDeviationCount] = {};
  std::vector<string> silentPrinted;
};

// The operations the compared lists reached, and how many list tests ran.
std::set<uint32_t> gOpsReached;
int gListsRun = 0;

void Compare(const std::vector<uint8_t>& bytes, bool thumb, const std::vector<string>* sources, Comparison* c) {
  const std::vector<ObjdumpLine> lines = Disassemble(bytes, thumb);
  dcdarm_DecodingContext context{};
  for (const ObjdumpLine& l : lines) {
    const bool wasActive = context.active_ != 0;
    const Ours o = Decode(bytes.data() + l.offset, thumb, &context);
    if (thumb) dcdarm_AdvanceItContext(&context, wasActive);
    const Input in{o.word, l.offset, o.d.cls, thumb, &l.comment};
    const string where = zt_Fmt("0x%08x class %d", o.word, o.d.cls) +
                         (sources != nullptr && l.offset / 4 < sources->size() ? " " + (*sources)[l.offset / 4] : "");
    if (o.size != l.size) {
      if (c->failures++ < 40) ADD_FAILURE() << where << ": size " << o.size << ", objdump " << l.size;
      continue;
    }
    if (Silent(o.d.cls)) {
      EXPECT_EQ(o.writes, 0) << where;
      if (l.text.find("undefined") == string::npos) c->silentPrinted.push_back(l.text);
      continue;
    }
    string expected = zt_CanonicalNumbers(l.text);
    for (size_t r = 0; thumb && r < kThumbDeviationCount; ++r) {
      const string next = kThumbDeviations[r].rewrite(in, expected);
      if (next != expected) ++c->thumbUsed[r];
      expected = next;
    }
    for (size_t r = 0; r < kDeviationCount; ++r) {
      const string next = kDeviations[r].rewrite(in, expected);
      if (next != expected) ++c->used[r];
      expected = next;
    }
    ++c->perClass[o.d.cls];
    gOpsReached.insert(o.d.op);
    ++c->compared;
    const string ours = thumb ? Replace(zt_CanonicalNumbers(o.text), R"(^(\S+)\.[wn]\b)", "$1") : zt_CanonicalNumbers(o.text);
    if (ours != expected && c->failures++ < 60)
      ADD_FAILURE() << where << "\n  objdump:  " << l.text << "\n  expected: " << expected << "\n  ours:     " << ours;
  }
}

const char* kCond[16] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le", "", ""};

// ---- The generated Advanced SIMD list, part of the A32 list and assembled for Thumb too ----

std::vector<string> SimdSource() {
  std::vector<string> L;
  auto add = [&](const string& s) { L.push_back(s); };
  const char* dq[][3] = {{"d0", "d1", "d31"}, {"q0", "q1", "q15"}};
  // Three registers of the same length.
  for (auto& r : dq) {
    for (const char* op : {"vhadd", "vrhadd", "vhsub", "vcgt", "vcge", "vmax", "vmin", "vabd", "vaba"})
      for (const char* t : {"s8", "u16", "s32"}) add(zt_Fmt("%s.%s %s, %s, %s", op, t, r[0], r[1], r[2]));
    for (const char* op : {"vqadd", "vqsub", "vshl", "vqshl", "vrshl", "vqrshl"})
      for (const char* t : {"s8", "u16", "s32", "u64"}) add(zt_Fmt("%s.%s %s, %s, %s", op, t, r[2], r[1], r[0]));
    for (const char* op : {"vand", "vbic", "vorr", "vorn", "veor", "vbsl", "vbit", "vbif"}) add(zt_Fmt("%s %s, %s, %s", op, r[0], r[1], r[2]));
    for (const char* t : {"i8", "i16", "i32", "i64"}) add(zt_Fmt("vadd.%s %s, %s, %s", t, r[0], r[1], r[2])), add(zt_Fmt("vsub.%s %s, %s, %s", t, r[2], r[1], r[0]));
    for (const char* t : {"8", "16", "32"}) add(zt_Fmt("vtst.%s %s, %s, %s", t, r[0], r[1], r[2])), add(zt_Fmt("vceq.i%s %s, %s, %s", t, r[0], r[1], r[2]));
    for (const char* op : {"vmla", "vmls", "vmul"}) add(zt_Fmt("%s.i8 %s, %s, %s", op, r[0], r[1], r[2])), add(zt_Fmt("%s.i32 %s, %s, %s", op, r[0], r[1], r[2]));
    add(zt_Fmt("vmul.p8 %s, %s, %s", r[0], r[1], r[2]));
    for (const char* op : {"vqdmulh", "vqrdmulh"}) add(zt_Fmt("%s.s16 %s, %s, %s", op, r[0], r[1], r[2])), add(zt_Fmt("%s.s32 %s, %s, %s", op, r[0], r[1], r[2]));
    for (const char* op : {"vfma", "vfms", "vadd", "vsub", "vabd", "vmla", "vmls", "vmul", "vceq", "vcge", "vcgt", "vacge", "vacgt",
                           "vmax", "vmin", "vrecps", "vrsqrts", "vmaxnm", "vminnm"})
      add(zt_Fmt("%s.f32 %s, %s, %s", op, r[0], r[1], r[2]));
  }
  for (const char* op : {"vpmax", "vpmin"}) add(zt_Fmt("%s.s8 d0, d1, d2", op)), add(zt_Fmt("%s.u32 d31, d1, d2", op)), add(zt_Fmt("%s.f32 d0, d1, d2", op));
  add("vpadd.i16 d0, d1, d2"), add("vpadd.f32 d0, d1, d31");
  for (const char* op : {"sha1c", "sha1p", "sha1m", "sha1su0", "sha256h", "sha256h2", "sha256su1"}) add(zt_Fmt("%s.32 q0, q1, q15", op));
  // VCVT with fraction bits, shifts by an immediate.
  for (const char* t : {"s32.f32", "u32.f32", "f32.s32", "f32.u32"}) add(zt_Fmt("vcvt.%s d0, d1, #1", t)), add(zt_Fmt("vcvt.%s q15, q1, #32", t));
  for (auto& r : dq) {
    for (const char* op : {"vshr", "vsra", "vrshr", "vrsra"}) {
      add(zt_Fmt("%s.s8 %s, %s, #1", op, r[0], r[1])), add(zt_Fmt("%s.u8 %s, %s, #8", op, r[0], r[2])), add(zt_Fmt("%s.s16 %s, %s, #16", op, r[0], r[1]));
      add(zt_Fmt("%s.u32 %s, %s, #3", op, r[0], r[1])), add(zt_Fmt("%s.s64 %s, %s, #64", op, r[2], r[1])), add(zt_Fmt("%s.u64 %s, %s, #1", op, r[0], r[1]));
    }
    for (const char* t : {"8", "16", "32", "64"}) add(zt_Fmt("vsri.%s %s, %s, #1", t, r[0], r[1])), add(zt_Fmt("vsli.%s %s, %s, #0", t, r[0], r[1]));
    add(zt_Fmt("vsli.32 %s, %s, #31", r[0], r[1])), add(zt_Fmt("vsri.64 %s, %s, #64", r[0], r[1]));
    for (const char* t : {"i8", "i16", "i32", "i64"}) add(zt_Fmt("vshl.%s %s, %s, #1", t, r[0], r[1]));
    for (const char* t : {"s8", "s16", "s32", "s64"}) add(zt_Fmt("vqshlu.%s %s, %s, #2", t, r[0], r[1]));
    for (const char* t : {"s8", "u16", "s32", "u64"}) add(zt_Fmt("vqshl.%s %s, %s, #0", t, r[0], r[1])), add(zt_Fmt("vqshl.%s %s, %s, #7", t, r[0], r[1]));
  }
  for (const char* t : {"i16", "i32", "i64"}) add(zt_Fmt("vshrn.%s d0, q1, #1", t)), add(zt_Fmt("vrshrn.%s d31, q15, #8", t));
  for (const char* t : {"s16", "s32", "s64"}) add(zt_Fmt("vqshrun.%s d0, q1, #2", t)), add(zt_Fmt("vqrshrun.%s d0, q1, #8", t));
  for (const char* t : {"s16", "u32", "u64"}) add(zt_Fmt("vqshrn.%s d0, q1, #2", t)), add(zt_Fmt("vqrshrn.%s d0, q1, #1", t));
  for (const char* t : {"s8", "u16", "s32"}) add(zt_Fmt("vshll.%s q0, d1, #1", t)), add(zt_Fmt("vmovl.%s q15, d31", t));
  add("vshll.u8 q0, d1, #7"), add("vshll.s32 q0, d1, #31");
  // VEXT, VTBL, VTBX, VDUP.
  add("vext.8 d0, d1, d2, #0"), add("vext.8 d0, d1, d31, #7"), add("vext.8 q0, q1, q2, #15"), add("vext.16 q0, q1, q2, #3");
  for (const char* op : {"vtbl", "vtbx"})
    add(zt_Fmt("%s.8 d0, {d1}, d2", op)), add(zt_Fmt("%s.8 d0, {d1, d2}, d3", op)), add(zt_Fmt("%s.8 d31, {d29, d30, d31}, d4", op)), add(zt_Fmt("%s.8 d0, {d1-d4}, d31", op));
  add("vdup.8 d0, d1[0]"), add("vdup.8 q0, d31[7]"), add("vdup.16 d0, d1[3]"), add("vdup.32 q15, d2[1]");
  // Two registers, miscellaneous.
  for (auto& r : dq) {
    for (const char* t : {"8", "16", "32"}) add(zt_Fmt("vrev64.%s %s, %s", t, r[0], r[1]));
    add(zt_Fmt("vrev32.8 %s, %s", r[0], r[1])), add(zt_Fmt("vrev32.16 %s, %s", r[0], r[1])), add(zt_Fmt("vrev16.8 %s, %s", r[0], r[1]));
    for (const char* op : {"vpaddl", "vpadal"}) for (const char* t : {"s8", "u16", "s32"}) add(zt_Fmt("%s.%s %s, %s", op, t, r[0], r[2]));
    for (const char* t : {"s8", "s16", "s32"}) {
      add(zt_Fmt("vcls.%s %s, %s", t, r[0], r[1])), add(zt_Fmt("vqabs.%s %s, %s", t, r[0], r[1])), add(zt_Fmt("vqneg.%s %s, %s", t, r[0], r[1]));
      for (const char* op : {"vcgt", "vcge", "vcle", "vclt"}) add(zt_Fmt("%s.%s %s, %s, #0", op, t, r[0], r[1]));
      add(zt_Fmt("vabs.%s %s, %s", t, r[0], r[1])), add(zt_Fmt("vneg.%s %s, %s", t, r[2], r[1]));
    }
    for (const char* t : {"i8", "i16", "i32"}) add(zt_Fmt("vclz.%s %s, %s", t, r[0], r[1])), add(zt_Fmt("vceq.%s %s, %s, #0", t, r[0], r[1]));
    for (const char* op : {"vcgt", "vcge", "vceq", "vcle", "vclt"}) add(zt_Fmt("%s.f32 %s, %s, #0", op, r[0], r[1]));
    add(zt_Fmt("vabs.f32 %s, %s", r[0], r[1])), add(zt_Fmt("vneg.f32 %s, %s", r[0], r[1]));
    add(zt_Fmt("vcnt.8 %s, %s", r[0], r[1])), add(zt_Fmt("vmvn %s, %s", r[0], r[1])), add(zt_Fmt("vswp %s, %s", r[0], r[2]));
    for (const char* op : {"vtrn", "vuzp", "vzip"}) add(zt_Fmt("%s.8 %s, %s", op, r[0], r[1])), add(zt_Fmt("%s.16 %s, %s", op, r[0], r[1]));
    add(zt_Fmt("vtrn.32 %s, %s", r[0], r[1]));
    for (const char* op : {"vrintn", "vrintx", "vrinta", "vrintz", "vrintm", "vrintp"}) add(zt_Fmt("%s.f32 %s, %s", op, r[0], r[1]));
    for (const char* op : {"vcvta", "vcvtn", "vcvtp", "vcvtm"}) add(zt_Fmt("%s.s32.f32 %s, %s", op, r[0], r[1])), add(zt_Fmt("%s.u32.f32 %s, %s", op, r[0], r[1]));
    for (const char* t : {"u32", "f32"}) add(zt_Fmt("vrecpe.%s %s, %s", t, r[0], r[1])), add(zt_Fmt("vrsqrte.%s %s, %s", t, r[0], r[1]));
    for (const char* t : {"f32.s32", "f32.u32", "s32.f32", "u32.f32"}) add(zt_Fmt("vcvt.%s %s, %s", t, r[0], r[1]));
  }
  add("vuzp.32 q0, q1"), add("vzip.32 q0, q15");
  for (const char* t : {"i16", "i32", "i64"}) add(zt_Fmt("vmovn.%s d0, q1", t));
  for (const char* t : {"s16", "s32", "s64"}) add(zt_Fmt("vqmovun.%s d0, q15", t)), add(zt_Fmt("vqmovn.%s d31, q1", t));
  for (const char* t : {"u16", "u32", "u64"}) add(zt_Fmt("vqmovn.%s d0, q1", t));
  add("vshll.i8 q0, d1, #8"), add("vshll.i16 q0, d1, #16"), add("vshll.i32 q15, d31, #32");
  for (const char* op : {"aese", "aesd", "aesmc", "aesimc"}) add(zt_Fmt("%s.8 q0, q15", op));
  for (const char* op : {"sha1h", "sha1su1", "sha256su0"}) add(zt_Fmt("%s.32 q15, q1", op));
  add("vcvt.f16.f32 d0, q1"), add("vcvt.f16.f32 d31, q15"), add("vcvt.f32.f16 q0, d1"), add("vcvt.f32.f16 q15, d31");
  // Three registers of different lengths.
  for (const char* op : {"vaddl", "vsubl", "vabal", "vabdl", "vmlal", "vmlsl", "vmull"})
    for (const char* t : {"s8", "u16", "s32"}) add(zt_Fmt("%s.%s q0, d1, d31", op, t));
  for (const char* op : {"vaddw", "vsubw"}) for (const char* t : {"s8", "u16", "u32"}) add(zt_Fmt("%s.%s q15, q1, d2", op, t));
  for (const char* op : {"vaddhn", "vraddhn", "vsubhn", "vrsubhn"}) for (const char* t : {"i16", "i32", "i64"}) add(zt_Fmt("%s.%s d0, q1, q15", op, t));
  for (const char* op : {"vqdmlal", "vqdmlsl", "vqdmull"}) add(zt_Fmt("%s.s16 q0, d1, d2", op)), add(zt_Fmt("%s.s32 q0, d1, d2", op));
  add("vmull.p8 q0, d1, d2"), add("vmull.p64 q15, d30, d31");
  // Two registers and a scalar.
  for (const char* op : {"vmla", "vmls", "vmul"}) {
    add(zt_Fmt("%s.i16 d0, d1, d7[3]", op)), add(zt_Fmt("%s.i32 q0, q1, d15[1]", op)), add(zt_Fmt("%s.f32 d0, d31, d2[0]", op));
    add(zt_Fmt("%s.f32 q15, q1, d2[1]", op));
  }
  for (const char* op : {"vmlal", "vmlsl", "vmull"}) add(zt_Fmt("%s.s16 q0, d1, d2[1]", op)), add(zt_Fmt("%s.u32 q0, d31, d15[1]", op));
  for (const char* op : {"vqdmlal", "vqdmlsl", "vqdmull"}) add(zt_Fmt("%s.s16 q0, d1, d2[2]", op)), add(zt_Fmt("%s.s32 q0, d1, d2[0]", op));
  for (const char* op : {"vqdmulh", "vqrdmulh"}) add(zt_Fmt("%s.s16 d0, d1, d2[3]", op)), add(zt_Fmt("%s.s32 q0, q1, d15[1]", op));
  // Element and structure loads and stores: list lengths, spacings, alignments, lanes and
  // the three address forms.
  const char* addr[] = {"[r0]", "[r14]!", "[r1], r2", "[r13], r12"};
  for (const char* op : {"vld", "vst"}) {
    for (const char* a : addr) {
      for (const char* t : {"8", "16", "32", "64"}) add(zt_Fmt("%s1.%s {d0}, %s", op, t, a)), add(zt_Fmt("%s1.%s {d1-d4}, %s", op, t, a));
      add(zt_Fmt("%s1.8 {d29-d31}, %s", op, a)), add(zt_Fmt("%s1.16 {d0-d1}, %s", op, a));
      for (const char* t : {"8", "16", "32"}) {
        add(zt_Fmt("%s2.%s {d0-d1}, %s", op, t, a)), add(zt_Fmt("%s2.%s {d0,d2}, %s", op, t, a)), add(zt_Fmt("%s2.%s {d0-d3}, %s", op, t, a));
        add(zt_Fmt("%s3.%s {d0-d2}, %s", op, t, a)), add(zt_Fmt("%s3.%s {d1,d3,d5}, %s", op, t, a));
        add(zt_Fmt("%s4.%s {d0-d3}, %s", op, t, a)), add(zt_Fmt("%s4.%s {d0,d2,d4,d6}, %s", op, t, a));
      }
    }
    add(zt_Fmt("%s1.64 {d0}, [r0 :64]", op)), add(zt_Fmt("%s1.8 {d0-d1}, [r0 :128]", op)), add(zt_Fmt("%s1.16 {d0-d3}, [r0 :256]!", op));
    add(zt_Fmt("%s1.32 {d0-d2}, [r0 :64], r3", op)), add(zt_Fmt("%s2.8 {d0-d1}, [r0 :128]", op)), add(zt_Fmt("%s2.16 {d0-d3}, [r0 :256]", op));
    add(zt_Fmt("%s3.32 {d0-d2}, [r0 :64]", op)), add(zt_Fmt("%s4.8 {d0-d3}, [r0 :256]", op));
    // One lane.
    for (const char* a : {"[r0]", "[r1]!", "[r2], r3"}) {
      add(zt_Fmt("%s1.8 {d0[7]}, %s", op, a)), add(zt_Fmt("%s1.16 {d31[3]}, %s", op, a)), add(zt_Fmt("%s1.32 {d1[1]}, %s", op, a));
      add(zt_Fmt("%s2.8 {d0[1],d1[1]}, %s", op, a)), add(zt_Fmt("%s2.16 {d0[2],d2[2]}, %s", op, a)), add(zt_Fmt("%s2.32 {d0[1],d2[1]}, %s", op, a));
      add(zt_Fmt("%s3.8 {d0[1],d1[1],d2[1]}, %s", op, a)), add(zt_Fmt("%s3.16 {d0[3],d2[3],d4[3]}, %s", op, a));
      add(zt_Fmt("%s3.32 {d0[0],d1[0],d2[0]}, %s", op, a)), add(zt_Fmt("%s4.8 {d0[5],d1[5],d2[5],d3[5]}, %s", op, a));
      add(zt_Fmt("%s4.16 {d0[1],d2[1],d4[1],d6[1]}, %s", op, a)), add(zt_Fmt("%s4.32 {d0[1],d2[1],d4[1],d6[1]}, %s", op, a));
    }
    add(zt_Fmt("%s1.16 {d0[2]}, [r0 :16]", op)), add(zt_Fmt("%s1.32 {d0[1]}, [r0 :32]!", op)), add(zt_Fmt("%s2.8 {d0[1],d1[1]}, [r0 :16]", op));
    add(zt_Fmt("%s2.16 {d0[1],d1[1]}, [r0 :32]", op)), add(zt_Fmt("%s2.32 {d0[1],d1[1]}, [r0 :64]", op));
    add(zt_Fmt("%s4.8 {d0[1],d1[1],d2[1],d3[1]}, [r0 :32]", op)), add(zt_Fmt("%s4.16 {d0[1],d1[1],d2[1],d3[1]}, [r0 :64]", op));
    add(zt_Fmt("%s4.32 {d0[1],d1[1],d2[1],d3[1]}, [r0 :64]", op)), add(zt_Fmt("%s4.32 {d0[1],d2[1],d4[1],d6[1]}, [r0 :128]", op));
  }
  // All lanes.
  for (const char* a : {"[r0]", "[r1]!", "[r2], r3"}) {
    for (const char* t : {"8", "16", "32"}) {
      add(zt_Fmt("vld1.%s {d0[]}, %s", t, a)), add(zt_Fmt("vld1.%s {d0[],d1[]}, %s", t, a));
      add(zt_Fmt("vld2.%s {d0[],d1[]}, %s", t, a)), add(zt_Fmt("vld2.%s {d0[],d2[]}, %s", t, a));
      add(zt_Fmt("vld3.%s {d0[],d1[],d2[]}, %s", t, a)), add(zt_Fmt("vld3.%s {d0[],d2[],d4[]}, %s", t, a));
      add(zt_Fmt("vld4.%s {d0[],d1[],d2[],d3[]}, %s", t, a)), add(zt_Fmt("vld4.%s {d0[],d2[],d4[],d6[]}, %s", t, a));
    }
  }
  add("vld1.16 {d0[]}, [r0 :16]"), add("vld1.32 {d0[],d1[]}, [r0 :32]"), add("vld2.8 {d0[],d1[]}, [r0 :16]");
  add("vld2.16 {d0[],d1[]}, [r0 :32]"), add("vld2.32 {d0[],d1[]}, [r0 :64]"), add("vld4.8 {d0[],d1[],d2[],d3[]}, [r0 :32]");
  add("vld4.16 {d0[],d1[],d2[],d3[]}, [r0 :64]"), add("vld4.32 {d0[],d1[],d2[],d3[]}, [r0 :64]"), add("vld4.32 {d0[],d1[],d2[],d3[]}, [r0 :128]");
  return L;
}

// ---- The generated A32 list: one instruction per line ----

std::vector<string> A32Source() {
  std::vector<string> L;
  auto add = [&](const string& s) { L.push_back(s); };
  const char* r4[] = {"r0", "sp", "lr", "pc"};
  // Data processing, every operation and condition, every operand-2 form.
  const char* dp[] = {"and", "eor", "sub", "rsb", "add", "adc", "sbc", "rsc", "orr", "bic"};
  for (const char* op : dp) {
    for (int c = 0; c < 15; ++c) add(zt_Fmt("%s%s r1, r2, r3", op, kCond[c]));
    add(zt_Fmt("%ss r0, r14, #255", op)), add(zt_Fmt("%s r13, r0, #0xff000000", op));
    add(zt_Fmt("%s r1, r2, #0x3fc", op)), add(zt_Fmt("%ss r1, r2, #0x80000000", op)), add(zt_Fmt("%s r0, r1, #0", op));
    for (const char* sh : {"lsl", "lsr", "asr", "ror"}) {
      for (int a : {1, 31}) add(zt_Fmt("%s r0, r1, r2, %s #%d", op, sh, a));
      add(zt_Fmt("%ss r3, r4, r5, %s r6", op, sh));
    }
    add(zt_Fmt("%s r0, r1, r2, lsr #32", op)), add(zt_Fmt("%s r0, r1, r2, asr #32", op));
    add(zt_Fmt("%s r0, r1, r2, rrx", op));
  }
  for (const char* op : {"tst", "teq", "cmp", "cmn"}) {
    for (int c = 0; c < 15; ++c) add(zt_Fmt("%s%s r1, r2", op, kCond[c]));
    add(zt_Fmt("%s r14, #1", op)), add(zt_Fmt("%s r0, r1, lsl #31", op)), add(zt_Fmt("%s r0, r1, asr r2", op));
    add(zt_Fmt("%s r13, #0xf000000f", op));
  }
  for (const char* op : {"mov", "mvn"}) {
    for (int c = 0; c < 15; ++c) add(zt_Fmt("%s%s r1, r2", op, kCond[c]));
    for (const char* r : r4) add(zt_Fmt("%s %s, #1", op, r));
    add(zt_Fmt("%ss r0, #0xff", op)), add(zt_Fmt("%s r0, r14", op));
  }
  add("mov pc, lr"), add("movs pc, lr"), add("mov r0, sp"), add("mov sp, r0"), add("mov r0, pc"), add("mov r14, r0");
  for (const char* sh : {"lsl", "lsr", "asr", "ror"}) {
    add(zt_Fmt("%s r0, r1, #1", sh)), add(zt_Fmt("%ss r14, r13, #31", sh)), add(zt_Fmt("%s r0, r1, r2", sh));
    add(zt_Fmt("%sne r3, r4, r5", sh));
  }
  add("lsr r0, r1, #32"), add("asr r0, r1, #32"), add("rrx r0, r1"), add("rrxs r2, r3"), add("mvn r0, r1, lsl #3");
  add("add r0, pc, #8"), add("sub r0, pc, #8"), add("mov pc, r0"), add("add pc, r0, r1");
  // Moves of 16-bit immediates.
  for (const char* op : {"movw", "movt"})
    for (const char* imm : {"#0", "#65535", "#0x1234"}) add(zt_Fmt("%s r0, %s", op, imm)), add(zt_Fmt("%sgt r14, %s", op, imm));
  // Multiplies.
  add("mul r0, r1, r2"), add("muls r14, r13, r0"), add("mla r0, r1, r2, r3"), add("mlas r0, r1, r2, r14");
  add("mls r0, r1, r2, r3"), add("umaal r0, r1, r2, r3"), add("mulne r1, r2, r3");
  for (const char* op : {"umull", "umlal", "smull", "smlal"}) add(zt_Fmt("%s r0, r1, r2, r3", op)), add(zt_Fmt("%ss r14, r12, r2, r3", op));
  for (const char* xy : {"bb", "bt", "tb", "tt"}) {
    add(zt_Fmt("smla%s r0, r1, r2, r3", xy)), add(zt_Fmt("smul%s r0, r1, r2", xy));
    add(zt_Fmt("smlal%s r0, r1, r2, r3", xy));
  }
  for (const char* y : {"b", "t"}) add(zt_Fmt("smlaw%s r0, r1, r2, r3", y)), add(zt_Fmt("smulw%s r14, r1, r2", y));
  for (const char* op : {"smlad", "smladx", "smlsd", "smlsdx", "smlald", "smlaldx", "smlsld", "smlsldx", "smmla",
                         "smmlar", "smmls", "smmlsr"})
    add(zt_Fmt("%s r0, r1, r2, r3", op));
  for (const char* op : {"smuad", "smuadx", "smusd", "smusdx", "smmul", "smmulr", "sdiv", "udiv", "usad8"})
    add(zt_Fmt("%s r0, r1, r2", op));
  add("usada8 r0, r1, r2, r3"), add("sdivne r14, r1, r2");
  // Saturating, parallel, packing, extends, reversal, bit fields.
  for (const char* op : {"qadd", "qsub", "qdadd", "qdsub"}) add(zt_Fmt("%s r0, r1, r2", op));
  for (const char* p : {"s", "q", "sh", "u", "uq", "uh"})
    for (const char* o : {"add16", "asx", "sax", "sub16", "add8", "sub8"}) add(zt_Fmt("%s%s r0, r1, r2", p, o));
  add("pkhbt r0, r1, r2"), add("pkhbt r0, r1, r2, lsl #1"), add("pkhbt r0, r1, r2, lsl #31");
  add("pkhtb r0, r1, r2, asr #1"), add("pkhtb r0, r1, r2, asr #32"), add("sel r0, r1, r2");
  for (const char* op : {"sxtb", "sxth", "uxtb", "uxth", "sxtb16", "uxtb16"}) {
    add(zt_Fmt("%s r0, r1", op)), add(zt_Fmt("%s r0, r1, ror #8", op)), add(zt_Fmt("%s r14, r1, ror #24", op));
  }
  for (const char* op : {"sxtab", "sxtah", "uxtab", "uxtah", "sxtab16", "uxtab16"})
    add(zt_Fmt("%s r0, r1, r2", op)), add(zt_Fmt("%s r0, r1, r2, ror #16", op));
  for (const char* op : {"rev", "rev16", "revsh", "rbit", "clz"}) add(zt_Fmt("%s r0, r1", op)), add(zt_Fmt("%seq r14, r13", op));
  add("ssat r0, #1, r1"), add("ssat r0, #32, r1, lsl #31"), add("ssat r0, #8, r1, asr #1"), add("ssat r0, #8, r1, asr #32");
  add("usat r0, #0, r1"), add("usat r0, #31, r1, lsl #1"), add("usat r0, #16, r1, asr #31");
  add("ssat16 r0, #1, r1"), add("ssat16 r0, #16, r1"), add("usat16 r0, #0, r1"), add("usat16 r0, #15, r1");
  add("sbfx r0, r1, #0, #1"), add("sbfx r0, r1, #31, #1"), add("ubfx r0, r1, #0, #32"), add("ubfx r14, r13, #4, #8");
  add("bfc r0, #0, #1"), add("bfc r0, #0, #32"), add("bfi r0, r1, #31, #1"), add("bfi r0, r1, #8, #16");
  // Loads and stores, every addressing mode.
  for (const char* op : {"ldr", "str", "ldrb", "strb"}) {
    add(zt_Fmt("%s r0, [r1]", op)), add(zt_Fmt("%s r0, [r1, #4095]", op)), add(zt_Fmt("%s r0, [r1, #-4095]", op));
    add(zt_Fmt("%s r0, [r1, #-0]", op)), add(zt_Fmt("%s r0, [r1, #4]!", op)), add(zt_Fmt("%s r0, [r1], #-4", op));
    add(zt_Fmt("%s r0, [r1, r2]", op)), add(zt_Fmt("%s r0, [r1, -r2, lsl #2]", op));
    add(zt_Fmt("%s r0, [r1, r2, asr #32]!", op)), add(zt_Fmt("%s r0, [r1], r2, ror #31", op));
    add(zt_Fmt("%s r0, [r1], -r2, rrx", op)), add(zt_Fmt("%sne r14, [r13, #8]", op));
    add(zt_Fmt("%st r0, [r1], #4", op)), add(zt_Fmt("%st r0, [r1], -r2", op));
  }
  add("ldr pc, [sp], #4"), add("ldr r0, [pc, #-8]"), add("str r4, [sp, #-4]!"), add("ldr r4, [sp], #4");
  for (const char* op : {"ldrh", "strh", "ldrsb", "ldrsh"}) {
    add(zt_Fmt("%s r0, [r1]", op)), add(zt_Fmt("%s r0, [r1, #255]", op)), add(zt_Fmt("%s r0, [r1, #-255]", op));
    add(zt_Fmt("%s r0, [r1, #2]!", op)), add(zt_Fmt("%s r0, [r1], #-2", op)), add(zt_Fmt("%s r0, [r1, -r2]", op));
    add(zt_Fmt("%s r0, [r1, r2]!", op)), add(zt_Fmt("%s r0, [r1], r2", op)), add(zt_Fmt("%slt r14, [r13]", op));
    add(zt_Fmt("%st r0, [r1], #2", op)), add(zt_Fmt("%st r0, [r1], -r2", op));
  }
  for (const char* op : {"ldrd", "strd"}) {
    add(zt_Fmt("%s r0, r1, [r2]", op)), add(zt_Fmt("%s r2, r3, [r4, #-8]!", op)), add(zt_Fmt("%s r12, r13, [r0], #255", op));
    add(zt_Fmt("%s r0, r1, [r2, r3]", op)), add(zt_Fmt("%s r4, r5, [r6], -r7", op));
  }
  for (const char* op : {"ldrex", "ldrexb", "ldrexh"}) add(zt_Fmt("%s r0, [r1]", op)), add(zt_Fmt("%sne r14, [r13]", op));
  for (const char* op : {"strex", "strexb", "strexh"}) add(zt_Fmt("%s r0, r1, [r2]", op)), add(zt_Fmt("%s r14, r12, [r13]", op));
  add("ldrexd r0, r1, [r2]"), add("ldrexd r12, r13, [r14]"), add("strexd r0, r2, r3, [r4]"), add("strexd r14, r12, r13, [r1]");
  add(".inst 0xe1020091"), add(".inst 0xe1420091");  // swp, swpb: the assembler has retired them
  // Load-acquire and store-release: unsupported by the decoder, named by the printer.
  for (const char* op : {"lda", "ldab", "ldah", "ldaex", "ldaexb", "ldaexh"}) add(zt_Fmt("%s r0, [r1]", op)), add(zt_Fmt("%sne r14, [r13]", op));
  for (const char* op : {"stl", "stlb", "stlh"}) add(zt_Fmt("%s r0, [r1]", op)), add(zt_Fmt("%sgt r14, [r13]", op));
  for (const char* op : {"stlex", "stlexb", "stlexh"}) add(zt_Fmt("%s r0, r1, [r2]", op)), add(zt_Fmt("%s r14, r12, [r13]", op));
  add("ldaexd r0, r1, [r2]"), add("stlexd r0, r2, r3, [r4]");
  // Block transfers.
  for (const char* m : {"da", "ia", "db", "ib"}) {
    add(zt_Fmt("ldm%s r0, {r1, r2}", m)), add(zt_Fmt("stm%s r0!, {r1-r3, r14}", m)), add(zt_Fmt("ldm%s r1!, {r0, r15}", m));
    add(zt_Fmt("stm%s r13, {r0-r15}", m));
  }
  add("push {r4, lr}"), add("pop {r4, pc}"), add("push {r0}"), add("pop {r1}"), add("push {r0-r12, r14}");
  add("ldmib r0, {r1, r2}^"), add("stmdb r14, {r0, r15}^"), add("ldm r1!, {r0, r15}^"), add("stmda sp, {r4}^");
  add("stmdb sp!, {r4}"), add("ldmia sp!, {r4}"), add("stmia sp!, {r0, r1}"), add("ldmdb sp!, {r0, r1}"), add("popne {r0-r3}");
  // Branches and exceptions.
  for (int c = 0; c < 15; ++c) add(zt_Fmt("b%s .+8", kCond[c])), add(zt_Fmt("bl%s .-4", kCond[c]));
  add("b .+0x2000000"), add("b .-0x1fffff8"), add("b ."), add("bl .+12"), add("blx .+16"), add("blx .+10"), add("blx .-6");
  add("bx lr"), add("bx r0"), add("bxne r14"), add("blx r0"), add("blx r14"), add("blxgt r12");
  add("svc #0"), add("svc #0xffffff"), add("svcne #1"), add("udf #0"), add("udf #65535"), add("udf #4660");
  add("mrs r0, APSR"), add("mrs r14, APSR"), add("msr APSR_nzcvq, r0"), add("msr APSR_g, r1"), add("msr APSR_nzcvqg, r14");
  add("msrne APSR_nzcvq, r2");
  for (const char* op : {"nop", "yield", "wfe", "wfi", "sev"}) add(op), add(zt_Fmt("%seq", op));
  add("clrex"), add("dmb ish"), add("dmb sy"), add("dsb ishst"), add("dsb osh"), add("dmb oshst"), add("dsb nsh"), add("dmb nshst");
  add("dsb st"), add("isb sy"), add("dmb ld"), add("dsb ishld");
  add("pld [r0]"), add("pld [r0, #4095]"), add("pld [r0, #-4095]"), add("pldw [r1, #8]"), add("pli [r2, #-8]");
  add("pld [r0, r1]"), add("pld [r0, -r1, lsl #2]"), add("pldw [r0, r1, ror #31]"), add("pli [r0, -r1]"), add("pld [pc, #-4]");
  add("mcr p15, 0, r0, c7, c10, 5"), add("mrc p15, 0, r0, c13, c0, 3"), add("mrcne p14, 7, r14, c15, c15, 7");
  add("mcr2 p2, 1, r1, c2, c3, 4"), add("mrc2 p15, 0, r0, c0, c0, 0");
  // VFP.
  for (const char* t : {"s", "d"}) {
    const bool dbl = t[0] == 'd';
    const char* f = dbl ? "f64" : "f32";
    const int hi = 31;
    for (const char* op : {"vadd", "vsub", "vmul", "vdiv", "vmla", "vmls", "vnmla", "vnmls", "vnmul", "vfma", "vfms",
                           "vfnma", "vfnms"})
      add(zt_Fmt("%s.%s %s0, %s1, %s%d", op, f, t, t, t, hi)), add(zt_Fmt("%sne.%s %s%d, %s16, %s15", op, f, t, hi, t, t));
    for (const char* op : {"vmov", "vabs", "vneg", "vsqrt", "vrintr", "vrintz", "vrintx", "vrinta", "vrintn", "vrintp",
                           "vrintm", "vcmp", "vcmpe"})
      add(zt_Fmt("%s.%s %s0, %s%d", op, f, t, t, hi)), add(zt_Fmt("%s.%s %s%d, %s1", op, f, t, hi, t));
    add(zt_Fmt("vcmp.%s %s0, #0", f, t)), add(zt_Fmt("vcmpe.%s %s%d, #0", f, t, hi));
    for (const char* imm : {"1.0", "-2.0", "0.125", "31.0", "-0.1875"}) add(zt_Fmt("vmov.%s %s3, #%s", f, t, imm));
    add(zt_Fmt("vcvt.s32.%s s0, %s1", f, t)), add(zt_Fmt("vcvt.u32.%s s31, %s%d", f, t, hi));
    add(zt_Fmt("vcvtr.s32.%s s0, %s1", f, t)), add(zt_Fmt("vcvtr.u32.%s s2, %s3", f, t));
    add(zt_Fmt("vcvt.%s.s32 %s0, s1", f, t)), add(zt_Fmt("vcvt.%s.u32 %s%d, s31", f, t, hi));
    for (const char* fx : {"s16", "u16", "s32", "u32"}) {
      const int bits = fx[1] == '1' ? 16 : 32;
      add(zt_Fmt("vcvt.%s.%s %s2, %s2, #1", fx, f, t, t)), add(zt_Fmt("vcvt.%s.%s %s2, %s2, #%d", f, fx, t, t, bits));
    }
    add(zt_Fmt("vldr %s0, [r0]", t)), add(zt_Fmt("vldr %s%d, [r1, #-1020]", t, hi)), add(zt_Fmt("vstr %s1, [sp, #1020]", t));
    add(zt_Fmt("vstrne %s2, [r14, #-4]", t)), add(zt_Fmt("vldr %s3, [pc, #8]", t));
    add(zt_Fmt("vpush {%s8-%s15}", t, t)), add(zt_Fmt("vpop {%s0}", t)), add(zt_Fmt("vldmia r0!, {%s0-%s3}", t, t));
    add(zt_Fmt("vldmia r0, {%s1-%s2}", t, t)), add(zt_Fmt("vstmdb r1!, {%s16-%s31}", t, t)), add(zt_Fmt("vstmia r14, {%s%d}", t, hi));
    add(zt_Fmt("vldmdb r2!, {%s4}", t)), add(zt_Fmt("vstmia sp!, {%s0-%s1}", t, t));
  }
  add("vcvt.f64.f32 d0, s1"), add("vcvt.f32.f64 s31, d31"), add("vcvtne.f64.f32 d16, s0");
  add("vmov r0, r1, d0"), add("vmov d31, r2, r14"), add("vmov r0, r1, s0, s1"), add("vmov s30, s31, r2, r3"), add("vmovne r0, r1, d17");
  add("vmov s0, r0"), add("vmov r14, s31"), add("vmrs r0, fpscr"), add("vmrs APSR_nzcv, fpscr"), add("vmsr fpscr, r14");
  add("vmov.32 d0[0], r0"), add("vmov.32 d31[1], r1"), add("vmov.16 d1[3], r2"), add("vmov.8 d2[7], r3"), add("vmov.8 d16[0], r14");
  add("vmov.32 r0, d0[1]"), add("vmov.s16 r1, d1[2]"), add("vmov.u16 r1, d31[3]"), add("vmov.s8 r2, d2[7]"), add("vmov.u8 r3, d3[0]");
  // Advanced SIMD modified immediates, every op:cmode.
  for (const char* s : {"vmov.i32 d0, #0xff", "vorr.i32 d1, #0x12", "vmov.i32 q0, #0xff00", "vorr.i32 q1, #0x1200",
                        "vmov.i32 d31, #0xff0000", "vorr.i32 d2, #0x120000", "vmov.i32 q15, #0xff000000",
                        "vorr.i32 d3, #0x12000000", "vmov.i16 d0, #0xff", "vorr.i16 q1, #0x12", "vmov.i16 d4, #0xff00",
                        "vorr.i16 d5, #0x1200", "vmov.i32 d0, #0x12ff", "vmov.i32 q2, #0x12ffff", "vmov.i8 d0, #0",
                        "vmov.i8 q3, #255", "vmov.f32 d0, #1.0", "vmov.f32 q4, #-0.125", "vmvn.i32 d0, #0xff",
                        "vbic.i32 d1, #0x12", "vmvn.i32 q0, #0xff00", "vbic.i32 q1, #0x1200", "vmvn.i32 d0, #0xff0000",
                        "vbic.i32 d2, #0x120000", "vmvn.i32 d0, #0xff000000", "vbic.i32 d3, #0x12000000",
                        "vmvn.i16 d0, #0xff", "vbic.i16 q1, #0x12", "vmvn.i16 d4, #0xff00", "vbic.i16 d5, #0x1200",
                        "vmvn.i32 d0, #0x12ff", "vmvn.i32 q2, #0x12ffff", "vmov.i64 d0, #0xff00ff00ff00ff00",
                        "vmov.i64 q5, #0"})
    add(s);
  add("vdup.32 d0, r0"), add("vdup.16 q1, r1"), add("vdup.8 q15, r14"), add("vdup.8 d31, r2"), add("vmrsne r0, fpscr");
  for (const string& s : SimdSource()) add(s);
  return L;
}

TEST(DcdarmAArch32Oracle, A32ListCoversTheBuiltClasses) {
  ++gListsRun;
  const std::vector<string> source = A32Source();
  string text;
  for (const string& l : source) text += l + "\n";
  string error;
  const std::vector<uint8_t> bytes = Assemble(text, false, &error);
  ASSERT_EQ(bytes.size(), source.size() * 4) << error;
  Comparison c;
  Compare(bytes, false, &source, &c);
  for (int cls = 1; cls <= 66; ++cls) {
    if (Silent(cls)) continue;
    EXPECT_GT(c.perClass[cls], 0) << "no word of class " << cls;
  }
  for (size_t r = 0; r < kDeviationCount; ++r) EXPECT_GT(c.used[r], 0u) << "unused deviation: " << kDeviations[r].what;
  EXPECT_EQ(c.failures, 0) << "of " << c.compared;
  printf("%d words compared\n", c.compared);
}

// One assembled instruction per class lands in that class: every mask and value of the
// three lists is checked against an instruction of the architecture's group.
struct ClassCase {
  const char* source;
  int cls;
};

const ClassCase kA32Classes[] = {
    {"clrex", 1}, {"dmb ish", 2}, {"udf #1", 3}, {"vadd.i32 q0, q1, q2", 4}, {"vmov.i32 q0, #0xff", 5},
    {"vcvt.s32.f32 q0, q1, #16", 6}, {"vshr.u32 q0, q1, #3", 7}, {"vext.8 d0, d1, d2, #3", 8},
    {"vtbl.8 d0, {d1, d2}, d3", 9}, {"vrev64.8 d0, d1", 10}, {"vdup.16 d0, d1[2]", 11},
    {"vaddl.s16 q0, d1, d2", 12}, {"vmla.i32 q0, q1, d2[1]", 13}, {"vld1.32 {d0}, [r0]", 14},
    {"pld [r0, r1]", 15}, {"pld [r0, #4]", 16}, {"blx .+8", 17}, {"vrinta.f32 s0, s1", 18},
    {"setend be", 19}, {"mul r0, r1, r2", 20}, {"ldrex r0, [r1]", 21}, {"ldrh r0, [r1]", 22},
    {"msr APSR_nzcvq, r0", 23}, {"mrs r0, APSR", 24}, {"bx r0", 25}, {"clz r0, r1", 26}, {"qadd r0, r1, r2", 27},
    {"bkpt #0", 28}, {"add r0, r1, r2, lsl r3", 29}, {"smlabb r0, r1, r2, r3", 30}, {"mrs r0, SPSR", 31},
    {"add r0, r1, r2", 32}, {"pkhbt r0, r1, r2", 33}, {"sel r0, r1, r2", 34}, {"movw r0, #1", 35}, {"wfi", 36},
    {"msr CPSR_f, #0xf0000000", 37}, {"add r0, r1, #1", 38}, {"ldr r0, [r1, r2]", 39}, {"ldr r0, [r1, #4]", 40},
    {"b .+8", 41}, {"sadd16 r0, r1, r2", 42}, {"rev r0, r1", 43}, {"ssat16 r0, #8, r1", 44}, {"usat r0, #8, r1", 45},
    {"sxtb r0, r1", 46}, {"sdiv r0, r1, r2", 47}, {"usad8 r0, r1, r2", 48}, {"ubfx r0, r1, #2, #3", 49},
    {"bfi r0, r1, #2, #3", 50}, {"push {r4, lr}", 51}, {"vmov r0, r1, d0", 52}, {"vldr d0, [r0]", 53},
    {"vpush {d8}", 54}, {"vmov s0, r0", 55}, {"vmov.f32 s0, #1.0", 56}, {"vabs.f64 d0, d1", 57},
    {"vcmp.f32 s0, s1", 58}, {"vrintz.f32 s0, s1", 59}, {"vcvt.f64.f32 d0, s1", 60}, {"vcvt.s32.f32 s0, s1", 61},
    {"vcvt.f32.s32 s0, s1", 62}, {"vcvt.f32.s32 s0, s0, #16", 63}, {"vmul.f32 s0, s1, s2", 64},
    {"mcr p15, 0, r0, c7, c10, 5", 65}, {"svc #0", 66}, {".inst 0x07f000f0", 67},
};

const ClassCase kT16Classes[] = {
    {"adds r0, r0, r1", 69}, {"movs r0, r1", 70}, {"lsls r0, r1, #2", 71}, {"movs r0, #1", 72}, {"ands r0, r1", 73},
    {"bx lr", 74}, {"add r0, r8", 75}, {"ldr r0, [pc, #4]", 76}, {"str r0, [r1, r2]", 77}, {"str r0, [r1, #4]", 78},
    {"ldrb r0, [r1, #1]", 79}, {"strh r0, [r1, #2]", 80}, {"ldr r0, [sp, #4]", 81}, {"svc #1", 82},
    {"beq.n .+4", 83}, {".inst.n 0xa001", 84}, {"add r0, sp, #4", 85}, {"add sp, #8", 86}, {"uxtb r0, r1", 87},
    {"rev r0, r1", 88}, {"cbz r0, .+4", 89}, {"push {r4}", 90}, {"ldmia r0!, {r1}", 91}, {"nop.n", 92},
    {"b.n .+4", 94}, {"bkpt #0", 95}, {"it eq", 93}, {"moveq r0, r8", 75},
};

const ClassCase kT32Classes[] = {
    {"tbb [r0, r1]", 97}, {"ldrexb r0, [r1]", 98}, {"ldrex r0, [r1, #4]", 99}, {"ldrd r0, r1, [r2, #8]", 100},
    {"ldmia.w r0, {r1, r2}", 101}, {"stmdb r0!, {r1, r2}", 102}, {"pkhbt r0, r1, r2", 103},
    {"add.w r0, r1, r2", 104}, {"sadd16 r0, r1, r2", 105}, {"qadd r0, r1, r2", 106}, {"rev.w r0, r1", 107},
    {"sel r0, r1, r2", 108}, {"clz r0, r1", 109}, {"sxtb.w r0, r1", 110}, {"lsl.w r0, r1, r2", 111},
    {"mul r0, r1, r2", 112}, {"smlalbb r0, r1, r2, r3", 113}, {"smlald r0, r1, r2, r3", 114},
    {"umull r0, r1, r2, r3", 115}, {"udiv r0, r1, r2", 116}, {"msr APSR_nzcvq, r0", 117}, {"mrs r0, APSR", 118},
    {"ubfx r0, r1, #2, #3", 119}, {"bfi r0, r1, #2, #3", 120}, {"ssat r0, #8, r1", 121},
    {"add.w r0, r1, #1", 122}, {"addw r0, r1, #1", 123}, {"nop.w", 124}, {"clrex", 125}, {"dsb sy", 126},
    {"udf.w #1", 127}, {"beq.w .+0x100", 128}, {"bl .+0x100", 129}, {"vld1.32 {d0}, [r0]", 130},
    {"pld [pc, #8]", 131}, {"pld [r0, #-8]", 132}, {"pld [r0, r1]", 133}, {"pld [r0, #8]", 134},
    {"ldr.w r0, [pc, #8]", 135}, {"ldr r0, [r1, #-8]", 136}, {"ldr.w r0, [r1, r2]", 137},
    {"ldr.w r0, [r1, #8]", 138}, {"vmov r0, r1, d0", 139}, {"vldr d0, [r0]", 140}, {"vpush {d8}", 141},
    {"vmov s0, r0", 142}, {"vmov.f32 s0, #1.0", 143}, {"vabs.f64 d0, d1", 144}, {"vcmp.f32 s0, s1", 145},
    {"vrintz.f32 s0, s1", 146}, {"vcvt.f64.f32 d0, s1", 147}, {"vcvt.s32.f32 s0, s1", 148},
    {"vcvt.f32.s32 s0, s1", 149}, {"vcvt.f32.s32 s0, s0, #16", 150}, {"vmul.f32 s0, s1, s2", 151},
    {"vext.8 d0, d1, d2, #3", 152}, {"vrinta.f32 s0, s1", 153}, {"vdup.16 d0, d1[2]", 154},
    {"vtbl.8 d0, {d1, d2}, d3", 155}, {"vrev64.8 d0, d1", 156}, {"vadd.i32 q0, q1, q2", 157},
    {"vmov.i32 q0, #0xff", 158}, {"vcvt.s32.f32 q0, q1, #16", 159}, {"vshr.u32 q0, q1, #3", 160},
    {"vaddl.s16 q0, d1, d2", 161}, {"vmla.i32 q0, q1, d2[1]", 162}, {"mcr p15, 0, r0, c7, c10, 5", 163},
    {"ldc p1, c0, [r0]", 164},
};

void CheckClasses(const ClassCase* cases, size_t n, bool thumb) {
  string text;
  for (size_t i = 0; i < n; ++i) text += string(cases[i].source) + "\n";
  string error;
  const std::vector<uint8_t> bytes = Assemble(text, thumb, &error);
  ASSERT_FALSE(bytes.empty()) << error;
  dcdarm_DecodingContext context{};
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    ASSERT_LT(at, bytes.size());
    const bool wasActive = context.active_ != 0;
    const Ours o = Decode(bytes.data() + at, thumb, &context);
    if (thumb) dcdarm_AdvanceItContext(&context, wasActive);
    EXPECT_EQ(o.d.cls, cases[i].cls) << cases[i].source << zt_Fmt(" 0x%08x", o.word);
    at += o.size;
  }
  EXPECT_EQ(at, bytes.size());
}

TEST(DcdarmAArch32Oracle, OneInstructionPerClassLandsInIt) {
  CheckClasses(kA32Classes, sizeof kA32Classes / sizeof kA32Classes[0], false);
  CheckClasses(kT16Classes, sizeof kT16Classes / sizeof kT16Classes[0], true);
  CheckClasses(kT32Classes, sizeof kT32Classes / sizeof kT32Classes[0], true);
}

// ---- Invalid register choices ----

// A group with UNPREDICTABLE register choices: a base word and the positions of its
// register fields (low bit of each four-bit field), each swept over 0, 1, 13, 14 and 15.
struct SweepGroup {
  const char* what;
  uint32_t base;
  std::vector<int> fields;
};

const SweepGroup kA32Sweeps[] = {
    {"mul", 0xe0000291, {16, 8, 0}},
    {"mla", 0xe0203291, {16, 12, 8, 0}},
    {"umull", 0xe0810392, {16, 12, 8, 0}},
    {"umaal", 0xe0410392, {16, 12, 8, 0}},
    {"ldrex", 0xe1910f9f, {16, 12}},
    {"strex", 0xe1820f91, {16, 12, 0}},
    {"ldrexd", 0xe1b20f9f, {16, 12}},
    {"strexd", 0xe1a40f92, {16, 12, 0}},
    {"ldrh post-indexed", 0xe0d100b2, {16, 12}},
    {"ldrh register", 0xe19100b2, {16, 12, 0}},
    {"strh pre-indexed write-back", 0xe1e100b2, {16, 12}},
    {"ldrd immediate", 0xe1c200d8, {16, 12}},
    {"ldrd register write-back", 0xe1a200d3, {16, 12, 0}},
    {"strd", 0xe1c200f8, {16, 12}},
    {"msr", 0xe128f000, {0}},
    {"mrs", 0xe10f0000, {12}},
    {"blx register", 0xe12fff30, {0}},
    {"clz", 0xe16f0f11, {12, 0}},
    {"qadd", 0xe1020051, {16, 12, 0}},
    {"data processing, register-shifted register", 0xe0810312, {16, 12, 8, 0}},
    {"smlabb", 0xe1003281, {16, 12, 8, 0}},
    {"smlalbb", 0xe1410382, {16, 12, 8, 0}},
    {"pkhbt", 0xe6810012, {16, 12, 0}},
    {"sel", 0xe6810fb2, {16, 12, 0}},
    {"movw", 0xe3000001, {12}},
    {"ldr immediate write-back", 0xe5b10004, {16, 12}},
    {"ldrb register", 0xe7d10002, {16, 12, 0}},
    {"str post-indexed register", 0xe6810002, {16, 12, 0}},
    {"sadd16", 0xe6110f12, {16, 12, 0}},
    {"rev", 0xe6bf0f31, {12, 0}},
    {"ssat", 0xe6a00011, {12, 0}},
    {"ssat16", 0xe6a00f31, {12, 0}},
    {"sxtab", 0xe6a10072, {16, 12, 0}},
    {"smlad", 0xe7003211, {16, 12, 8, 0}},
    {"sdiv", 0xe710f211, {16, 8, 0}},
    {"smlald", 0xe7410312, {16, 12, 8, 0}},
    {"usada8", 0xe7803211, {16, 12, 8, 0}},
    {"ubfx", 0xe7e20251, {12, 0}},
    {"bfi", 0xe7c20211, {12, 0}},
    {"ldm", 0xe8900006, {16}},
    {"ldm write-back", 0xe8b00006, {16}},
    {"vmov two core registers", 0xec510b10, {16, 12}},
    {"vmov core and singleword", 0xee000a10, {12}},
    {"vldm write-back", 0xecb00b04, {16}},
};

// Where our invalid marking and objdump's differ, and why. objdump checks only some of the
// architecture's UNPREDICTABLE register choices; every difference below is a choice the
// architecture calls UNPREDICTABLE that objdump prints without a mark. None goes the other way.
struct KnownDifference {
  const char* group;
  bool oursOnly;  // true: we mark op 403, objdump prints no mark; false: the other way
  const char* why;
};
const KnownDifference kKnownDifferences[] = {
    {"bfi", true, "Rd = PC, or msb below lsb"},
    {"ubfx", true, "Rd or Rn = PC, or lsb + width above 32"},
    {"data processing, register-shifted register", true, "any register = PC"},
    {"ldm write-back", true, "a loaded base register with write-back"},
    {"ldr immediate write-back", true, "base = PC or base = Rt with write-back"},
    {"ldrb register", true, "Rt = PC for a byte, Rm = PC"},
    {"ldrd immediate", true, "odd Rt or Rt = LR"},
    {"ldrd register write-back", true, "odd Rt, Rt = LR, Rm = PC or in the pair, base in the pair"},
    {"ldrex", true, "Rt = PC"},
    {"ldrexd", true, "odd Rt or Rt = LR"},
    {"ldrh post-indexed", true, "base = PC or base = Rt with write-back"},
    {"ldrh register", true, "Rt = PC or Rm = PC"},
    {"msr", true, "Rn = PC"},
    {"sdiv", true, "any register = PC"},
    {"ssat16", true, "Rd or Rn = PC"},
    {"str post-indexed register", true, "base = PC or base = Rt with write-back, Rm = PC"},
    {"strd", true, "odd Rt or Rt = LR"},
    {"strex", true, "a register = PC, status register = base or stored register"},
    {"strexd", true, "odd Rt, Rt = LR, status register = base or in the pair"},
    {"strh pre-indexed write-back", true, "Rt = PC, base = PC or base = Rt with write-back"},
    {"umaal", true, "RdHi = RdLo"},
    {"vldm write-back", true, "base = PC with write-back"},
    {"vmov core and singleword", true, "Rt = PC"},
    {"vmov two core registers", true, "a core register = PC, or the same register twice on a load"},
};

// Sweeps the register fields of each group and compares our invalid marking with objdump's
// "<UNPREDICTABLE>"; every difference must be a known one. Returns the words we mark.
int SweepAgainstObjdump(const SweepGroup* sweeps, size_t n, bool thumb, const KnownDifference* known, size_t nKnown) {
  std::vector<uint32_t> words;
  std::vector<const SweepGroup*> groups;
  const uint32_t values[] = {0, 1, 13, 14, 15};
  for (const SweepGroup* g = sweeps; g < sweeps + n; ++g) {
    size_t combos = 1;
    for (size_t i = 0; i < g->fields.size(); ++i) combos *= 5;
    for (size_t k = 0; k < combos; ++k) {
      uint32_t w = g->base;
      size_t rest = k;
      for (int at : g->fields) {
        w = (w & ~(0xfu << at)) | values[rest % 5] << at;
        rest /= 5;
      }
      words.push_back(w);
      groups.push_back(g);
    }
  }
  // Thumb words go to memory as their first halfword, then the second.
  std::vector<uint8_t> bytes(words.size() * 4);
  for (size_t i = 0; i < words.size(); ++i) {
    const uint32_t m = thumb ? (words[i] << 16 | words[i] >> 16) : words[i];
    memcpy(bytes.data() + i * 4, &m, 4);
  }
  const std::vector<ObjdumpLine> lines = Disassemble(bytes, thumb);
  EXPECT_EQ(lines.size(), words.size());
  if (lines.size() != words.size()) return 0;
  std::map<std::pair<string, bool>, int> differences;
  std::map<std::pair<string, bool>, uint32_t> example;
  int marked = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    dcdarm_DecodingContext context{};
    const Ours o = Decode(bytes.data() + i * 4, thumb, &context);
    const bool theirs = lines[i].comment.find("UNPREDICTABLE") != string::npos;
    const bool ours = o.d.op == kDcdarmOpInvalid;
    marked += ours ? 1 : 0;
    if (ours == theirs || lines[i].text.find("undefined") != string::npos || lines[i].comment.find("UNDEFINED") != string::npos)
      continue;
    const auto key = std::make_pair(string(groups[i]->what), ours);
    if (differences[key]++ == 0) example[key] = words[i];
  }
  for (const auto& d : differences) {
    bool isKnown = false;
    for (const KnownDifference* k = known; k < known + nKnown; ++k)
      isKnown = isKnown || (d.first.first == k->group && d.first.second == k->oursOnly);
    EXPECT_TRUE(isKnown) << d.first.first << (d.first.second ? ": only we mark " : ": only objdump marks ") << d.second
                         << zt_Fmt(" words, e.g. 0x%08x", example[d.first]);
  }
  for (const KnownDifference* k = known; k < known + nKnown; ++k)
    EXPECT_GT(differences.count(std::make_pair(string(k->group), k->oursOnly)), 0u) << "no longer differs: " << k->group;
  return marked;
}

TEST(DcdarmAArch32Oracle, InvalidRegisterChoicesMatchObjdump) {
  EXPECT_GT(SweepAgainstObjdump(kA32Sweeps, sizeof kA32Sweeps / sizeof kA32Sweeps[0], false, kKnownDifferences,
                                sizeof kKnownDifferences / sizeof kKnownDifferences[0]),
            100);
}

// The 32-bit Thumb groups and the Advanced SIMD register choices. objdump marks no Thumb word
// "<UNPREDICTABLE>" and no Advanced SIMD word at all: every group below is a choice the
// architecture calls UNPREDICTABLE (or, for odd Q registers and lists past d31, UNDEFINED)
// that objdump prints without a mark.
const SweepGroup kT32Sweeps[] = {
    {"mul.w", 0xfb01f002, {16, 8, 0}},
    {"mla", 0xfb013002, {16, 12, 8, 0}},
    {"umull", 0xfba20103, {16, 12, 8, 0}},
    {"sdiv", 0xfb91f0f2, {16, 8, 0}},
    {"add.w register", 0xeb010002, {16, 8, 0}},
    {"and.w register", 0xea010002, {16, 8, 0}},
    {"add.w immediate", 0xf1010001, {16, 8}},
    {"mov.w register", 0xea4f0001, {8, 0}},
    {"ldrex", 0xe8510f00, {16, 12}},
    {"strex", 0xe8421001, {16, 12, 8}},
    {"ldrd immediate", 0xe9d20100, {16, 12, 8}},
    {"ldm.w", 0xe8900006, {16}},
    {"ldr.w immediate", 0xf8d10008, {16, 12}},
    {"ldrb.w register", 0xf8110002, {16, 12, 0}},
    {"ssat", 0xf3010007, {16, 8}},
    {"rev.w", 0xfa91f081, {16, 8, 0}},
    {"tbb", 0xe8d0f001, {16, 0}},
    {"movw", 0xf2400000, {8}},
};
const KnownDifference kT32KnownDifferences[] = {
    {"mul.w", true, "Rd, Rn or Rm = SP or PC"},
    {"mla", true, "Rd, Rn or Rm = SP or PC, Ra = SP"},
    {"umull", true, "a register = SP or PC, RdLo = RdHi"},
    {"sdiv", true, "Rd, Rn or Rm = SP or PC"},
    {"add.w register", true, "Rd = SP without SP as Rn, Rd = PC without S, Rn = PC, Rm = SP or PC"},
    {"and.w register", true, "a register = SP or PC"},
    {"add.w immediate", true, "Rd = SP without SP as Rn, Rd = PC without S, Rn = PC"},
    {"mov.w register", true, "Rd or Rm = PC, both SP"},
    {"ldrex", true, "Rt = SP or PC, Rn = PC"},
    {"strex", true, "a register = SP or PC, status register = base or stored register"},
    {"ldrd immediate", true, "Rt or Rt2 = SP or PC, Rt = Rt2"},
    {"ldm.w", true, "base = PC, fewer than two registers, SP in the list, base in the list with write-back"},
    {"ldr.w immediate", true, "Rt = SP for a byte load, none for the word load: only base = Rt with write-back"},
    {"ldrb.w register", true, "Rt = SP, Rm = SP or PC"},
    {"ssat", true, "Rd or Rn = SP or PC"},
    {"rev.w", true, "Rd or Rm = SP or PC, the two Rm fields differ"},
    {"tbb", true, "Rn = SP, Rm = SP or PC"},
    {"movw", true, "Rd = SP or PC"},
};
const SweepGroup kSimdSweeps[] = {
    {"vadd.i32 q", 0xf2220844, {12, 16, 0}},
    {"vaddl", 0xf2910002, {12, 16, 0}},
    {"vld1 multiple", 0xf4200a0f, {16, 12, 0}},
};
const KnownDifference kSimdKnownDifferences[] = {
    {"vadd.i32 q", true, "an odd Q register"},
    {"vaddl", true, "an odd Q destination"},
    {"vld1 multiple", true, "base = PC, a list past d31"},
};

TEST(DcdarmAArch32Oracle, ThumbAndSimdInvalidRegisterChoices) {
  EXPECT_GT(SweepAgainstObjdump(kT32Sweeps, sizeof kT32Sweeps / sizeof kT32Sweeps[0], true, kT32KnownDifferences,
                                sizeof kT32KnownDifferences / sizeof kT32KnownDifferences[0]),
            100);
  EXPECT_GT(SweepAgainstObjdump(kSimdSweeps, sizeof kSimdSweeps / sizeof kSimdSweeps[0], false, kSimdKnownDifferences,
                                sizeof kSimdKnownDifferences / sizeof kSimdKnownDifferences[0]),
            10);
}

// ---- The generated 16-bit Thumb list ----

std::vector<string> T16Source() {
  std::vector<string> L;
  auto add = [&](const string& s) { L.push_back(s); };
  add("adds r0, r1, r2"), add("subs r7, r6, r5"), add("adds r0, r1, #7"), add("subs r7, r0, #0"), add("adds r1, r1, #1");
  add("movs r0, r1"), add("movs r7, r0");
  for (const char* sh : {"lsls", "lsrs", "asrs"}) add(zt_Fmt("%s r0, r1, #1", sh)), add(zt_Fmt("%s r7, r6, #31", sh));
  add("lsrs r0, r1, #32"), add("asrs r2, r3, #32"), add("lsls r0, r1, #0");
  add("movs r0, #0"), add("movs r7, #255"), add("cmp r0, #0"), add("cmp r7, #255"), add("adds r3, #1"), add("subs r4, #255");
  for (const char* op : {"ands", "eors", "lsls", "lsrs", "asrs", "adcs", "sbcs", "rors", "tst", "cmp", "cmn", "orrs", "bics", "mvns"})
    add(zt_Fmt("%s r0, r1", op)), add(zt_Fmt("%s r7, r6", op));
  add("rsbs r0, r1, #0"), add("muls r2, r3, r2");
  add("bx lr"), add("bx r0"), add("blx r1"), add("blx lr"), add("bx sp");
  add("add r0, r8"), add("add r8, r0"), add("add sp, r1"), add("add r0, pc"), add("cmp r8, r0"), add("cmp r0, r12");
  add("mov r8, r0"), add("mov r0, sp"), add("mov pc, lr"), add("mov r14, r15");
  add("ldr r0, [pc, #0]"), add("ldr r7, [pc, #1020]");
  for (const char* op : {"str", "strh", "strb", "ldrsb", "ldr", "ldrh", "ldrb", "ldrsh"}) add(zt_Fmt("%s r0, [r1, r2]", op)), add(zt_Fmt("%s r7, [r6, r5]", op));
  for (const char* op : {"str", "ldr"}) add(zt_Fmt("%s r0, [r1]", op)), add(zt_Fmt("%s r7, [r6, #124]", op));
  for (const char* op : {"strb", "ldrb"}) add(zt_Fmt("%s r0, [r1]", op)), add(zt_Fmt("%s r7, [r6, #31]", op));
  for (const char* op : {"strh", "ldrh"}) add(zt_Fmt("%s r0, [r1]", op)), add(zt_Fmt("%s r7, [r6, #62]", op));
  for (const char* op : {"str", "ldr"}) add(zt_Fmt("%s r0, [sp]", op)), add(zt_Fmt("%s r7, [sp, #1020]", op));
  add("udf #0"), add("udf #255"), add("svc #0"), add("svc #255");
  for (int c = 0; c < 14; ++c) add(zt_Fmt("b%s.n .+4", kCond[c])), add(zt_Fmt("b%s.n .-252", kCond[c]));
  add("bne.n .+258"), add("b.n .+4"), add("b.n .-2044"), add("b.n .+2050"), add("b.n .");
  add("adr r0, .+4"), add("add r7, pc, #1020"), add("add r0, sp, #0"), add("add r7, sp, #1020");
  add("add sp, #0"), add("add sp, #508"), add("sub sp, #4"), add("sub sp, #508");
  for (const char* op : {"sxth", "sxtb", "uxth", "uxtb", "rev", "rev16", "revsh"}) add(zt_Fmt("%s r0, r1", op)), add(zt_Fmt("%s r7, r6", op));
  add("cbz r0, .+4"), add("cbnz r7, .+130"), add("cbz r3, .+64");
  add("push {r0}"), add("push {r4, lr}"), add("push {r0-r7, lr}"), add("push {lr}"), add("pop {r0}"), add("pop {r4, pc}"), add("pop {pc}");
  add("ldmia r0!, {r1, r2}"), add("ldmia r1, {r0, r1}"), add("stmia r0!, {r1-r7}"), add("stmia r7!, {r0}");
  for (const char* op : {"nop", "yield", "wfe", "wfi", "sev"}) add(zt_Fmt("%s.n", op));
  // IT blocks of one to four slots, the conditions taken inside.
  add("it eq"), add("addeq r0, r1"), add("itt ne"), add("movne r0, r1"), add("addne r0, r0, #1");
  add("ite gt"), add("movgt r0, #1"), add("movle r0, #2");
  add("ittt cs"), add("addcs r0, r1, r2"), add("lslcs r0, r1, #2"), add("andcs r0, r1");
  add("itete mi"), add("submi r0, #1"), add("subpl r0, #1"), add("strmi r0, [r1]"), add("ldrpl r0, [sp, #4]");
  add("ittee vs"), add("movvs r0, r1"), add("pushvs {r0}"), add("popvc {r0}"), add("bvc.n .+8");
  add("itttt le"), add("cmple r0, #1"), add("mulle r0, r1, r0"), add("rsble r0, r1, #0"), add("bxle lr");
  add("it al"), add("nop.n"), add("ite hi"), add("nophi.n"), add("bls.n .+8");
  return L;
}

TEST(DcdarmAArch32Oracle, T16ListCoversEveryClass) {
  ++gListsRun;
  const std::vector<string> source = T16Source();
  string text;
  for (const string& l : source) text += l + "\n";
  string error;
  const std::vector<uint8_t> bytes = Assemble(text, true, &error);
  ASSERT_EQ(bytes.size(), source.size() * 2) << error;
  Comparison c;
  Compare(bytes, true, nullptr, &c);
  for (int cls = 69; cls <= 94; ++cls) EXPECT_GT(c.perClass[cls], 0) << "no halfword of class " << cls;
  for (size_t r = kThumbWideRules; r < kThumbDeviationCount; ++r)
    EXPECT_GT(c.thumbUsed[r], 0u) << "unused deviation: " << kThumbDeviations[r].what;
  EXPECT_EQ(c.failures, 0) << "of " << c.compared;
  printf("%d halfwords compared\n", c.compared);
}

TEST(DcdarmAArch32Oracle, T32SimdSharesTheA32Printers) {
  ++gListsRun;
  const std::vector<string> source = SimdSource();
  string text;
  for (const string& l : source) text += l + "\n";
  string error;
  const std::vector<uint8_t> bytes = Assemble(text, true, &error);
  ASSERT_EQ(bytes.size(), source.size() * 4) << error;
  Comparison c;
  Compare(bytes, true, &source, &c);
  for (int cls : {130, 152, 154, 155, 156, 157, 159, 160, 161, 162}) EXPECT_GT(c.perClass[cls], 0) << "no word of class " << cls;
  // Inside IT blocks every group takes the slot's condition.
  const std::vector<uint8_t> it = Assemble(
      "itttt eq\nvaddeq.i32 q0, q1, q2\nvrev64eq.8 d0, d1\nvaddleq.s16 q0, d1, d2\nvld1eq.32 {d0}, [r0]\n"
      "itttt ne\nvextne.8 d0, d1, d2, #3\nvmovne.i32 d0, #0xff\nvtblne.8 d0, {d1}, d2\nvdupne.16 d0, d1[2]\n"
      "ittt gt\nvshrgt.u32 q0, q1, #3\nvmlagt.i32 q0, q1, d2[1]\nvcvtgt.s32.f32 q0, q1, #16\n",
      true, &error);
  ASSERT_FALSE(it.empty()) << error;
  Compare(it, true, nullptr, &c);
  EXPECT_EQ(c.failures, 0) << "of " << c.compared;
  printf("%d words compared\n", c.compared);
}

// ---- The generated 32-bit Thumb list (integer classes) ----

std::vector<string> T32Source() {
  std::vector<string> L;
  auto add = [&](const string& s) { L.push_back(s); };
  add("tbb [r0, r1]"), add("tbh [r14, r12, lsl #1]"), add("tbb [pc, r1]");
  for (const char* op : {"ldrexb", "ldrexh"}) add(zt_Fmt("%s r0, [r1]", op)), add(zt_Fmt("%s r14, [r12]", op));
  for (const char* op : {"strexb", "strexh"}) add(zt_Fmt("%s r0, r1, [r2]", op)), add(zt_Fmt("%s r12, r14, [r0]", op));
  add("ldrexd r0, r1, [r2]"), add("ldrexd r12, r14, [r0]"), add("strexd r0, r2, r3, [r4]"), add("strexd r14, r1, r12, [r0]");
  add("ldrex r0, [r1]"), add("ldrex r14, [r12, #1020]"), add("strex r0, r1, [r2]"), add("strex r12, r14, [r0, #4]");
  for (const char* op : {"lda", "ldab", "ldah", "ldaex", "ldaexb", "ldaexh"}) add(zt_Fmt("%s r0, [r1]", op));
  for (const char* op : {"stl", "stlb", "stlh"}) add(zt_Fmt("%s r0, [r1]", op));
  for (const char* op : {"stlex", "stlexb", "stlexh"}) add(zt_Fmt("%s r0, r1, [r2]", op));
  add("ldaexd r0, r1, [r2]"), add("stlexd r0, r2, r3, [r4]");
  for (const char* op : {"ldrd", "strd"}) {
    add(zt_Fmt("%s r0, r1, [r2]", op)), add(zt_Fmt("%s r0, r14, [r2, #-1020]!", op)), add(zt_Fmt("%s r12, r1, [r2], #1020", op));
    add(zt_Fmt("%s r2, r3, [r4, #8]", op)), add(zt_Fmt("%s r4, r5, [r6], #-4", op));
  }
  add("ldrd r0, r1, [pc, #-8]");
  for (const char* op : {"ldmia.w", "stmia.w", "ldmdb", "stmdb"}) {
    add(zt_Fmt("%s r0, {r1, r2}", op)), add(zt_Fmt("%s r0!, {r1, r14}", op)), add(zt_Fmt("%s r14, {r0-r12}", op));
  }
  add("ldmia.w r0, {r1, pc}"), add("push.w {r4, r5}"), add("pop.w {r4, r5, pc}"), add("push.w {r0-r12, lr}"), add("ldmdb sp!, {r0, r1}");
  add("stmia.w sp!, {r0, r1}"), add("ldmia.w sp, {r0, r1}");
  add("pkhbt r0, r1, r2"), add("pkhbt r0, r1, r2, lsl #31"), add("pkhtb r14, r12, r1, asr #1"), add("pkhtb r0, r1, r2, asr #32");
  // Data processing, shifted register and modified immediate.
  for (const char* op : {"and", "bic", "orr", "orn", "eor", "add", "adc", "sbc", "sub", "rsb"}) {
    add(zt_Fmt("%s.w r0, r1, r2", op)), add(zt_Fmt("%ss.w r14, r12, r1, lsl #31", op));
    add(zt_Fmt("%s.w r0, r1, r2, lsr #32", op)), add(zt_Fmt("%s.w r0, r1, r2, asr #1", op)), add(zt_Fmt("%s.w r0, r1, r2, ror #7", op));
    add(zt_Fmt("%s.w r0, r1, r2, rrx", op));
    add(zt_Fmt("%s.w r0, r1, #1", op)), add(zt_Fmt("%ss.w r14, r12, #0xff000000", op)), add(zt_Fmt("%s.w r0, r1, #0x00ff00ff", op));
    add(zt_Fmt("%s.w r0, r1, #0xab00ab00", op)), add(zt_Fmt("%s.w r0, r1, #0xabababab", op)), add(zt_Fmt("%s.w r0, r1, #0x3fc", op));
  }
  for (const char* op : {"tst", "teq", "cmp", "cmn"})
    add(zt_Fmt("%s.w r0, r1", op)), add(zt_Fmt("%s.w r14, r12, asr #3", op)), add(zt_Fmt("%s.w r0, #0x80000000", op)), add(zt_Fmt("%s.w r1, #255", op));
  for (const char* op : {"mov", "mvn"}) {
    add(zt_Fmt("%s.w r0, r1", op)), add(zt_Fmt("%ss.w r8, r1, lsl #3", op)), add(zt_Fmt("%s.w r14, r12, lsr #32", op));
    add(zt_Fmt("%s.w r0, r1, rrx", op)), add(zt_Fmt("%s.w r0, #1", op)), add(zt_Fmt("%ss.w r14, #0xff00ff00", op));
  }
  add("add.w r0, sp, r1"), add("sub.w sp, sp, #4"), add("add.w r0, sp, #1020"), add("mov.w sp, r0"), add("mov.w r0, sp");
  // Register-register groups.
  for (const char* p : {"s", "q", "sh", "u", "uq", "uh"})
    for (const char* o : {"add16", "asx", "sax", "sub16", "add8", "sub8"}) add(zt_Fmt("%s%s r0, r1, r2", p, o));
  add("uhsub8 r14, r12, r1");
  for (const char* op : {"qadd", "qsub", "qdadd", "qdsub"}) add(zt_Fmt("%s r0, r1, r2", op)), add(zt_Fmt("%s r14, r12, r1", op));
  for (const char* op : {"rev.w", "rev16.w", "rbit", "revsh.w", "clz"}) add(zt_Fmt("%s r0, r1", op)), add(zt_Fmt("%s r14, r12", op));
  add("sel r0, r1, r2"), add("sel r14, r12, r1");
  for (const char* op : {"sxtb.w", "sxth.w", "uxtb.w", "uxth.w", "sxtb16", "uxtb16"})
    add(zt_Fmt("%s r0, r1", op)), add(zt_Fmt("%s r14, r12, ror #8", op)), add(zt_Fmt("%s r0, r1, ror #24", op));
  for (const char* op : {"sxtab", "sxtah", "uxtab", "uxtah", "sxtab16", "uxtab16"})
    add(zt_Fmt("%s r0, r1, r2", op)), add(zt_Fmt("%s r14, r12, r1, ror #16", op));
  for (const char* op : {"lsl", "lsr", "asr", "ror"}) add(zt_Fmt("%s.w r0, r1, r2", op)), add(zt_Fmt("%ss.w r14, r12, r1", op));
  // Multiplies and divisions.
  add("mul.w r0, r1, r2"), add("mla r0, r1, r2, r3"), add("mls r14, r12, r1, r2"), add("mul r14, r12, r1");
  for (const char* xy : {"bb", "bt", "tb", "tt"})
    add(zt_Fmt("smla%s r0, r1, r2, r3", xy)), add(zt_Fmt("smul%s r0, r1, r2", xy)), add(zt_Fmt("smlal%s r0, r1, r2, r3", xy));
  for (const char* y : {"b", "t"}) add(zt_Fmt("smlaw%s r0, r1, r2, r3", y)), add(zt_Fmt("smulw%s r14, r1, r2", y));
  for (const char* op : {"smlad", "smladx", "smlsd", "smlsdx", "smmla", "smmlar", "smmls", "smmlsr", "usada8", "smlald",
                         "smlaldx", "smlsld", "smlsldx", "smull", "umull", "smlal", "umlal", "umaal"})
    add(zt_Fmt("%s r0, r1, r2, r3", op)), add(zt_Fmt("%s r14, r12, r1, r2", op));
  for (const char* op : {"smuad", "smuadx", "smusd", "smusdx", "smmul", "smmulr", "usad8", "sdiv", "udiv"})
    add(zt_Fmt("%s r0, r1, r2", op)), add(zt_Fmt("%s r14, r12, r1", op));
  // Status register, bit fields, saturation, wide immediates.
  add("msr APSR_nzcvq, r0"), add("msr APSR_g, r14"), add("msr APSR_nzcvqg, r1"), add("mrs r0, APSR"), add("mrs r14, APSR");
  add("sbfx r0, r1, #0, #1"), add("sbfx r0, r1, #0, #32"), add("ubfx r14, r12, #31, #1"), add("ubfx r0, r1, #4, #8");
  add("bfc r0, #0, #1"), add("bfc r14, #0, #32"), add("bfi r0, r1, #31, #1"), add("bfi r12, r14, #8, #16");
  add("ssat r0, #1, r1"), add("ssat r14, #32, r12, lsl #31"), add("ssat r0, #8, r1, asr #1"), add("ssat r0, #8, r1, asr #31");
  add("usat r0, #0, r1"), add("usat r0, #31, r1, lsl #1"), add("usat r14, #16, r12, asr #31");
  add("ssat16 r0, #1, r1"), add("ssat16 r14, #16, r12"), add("usat16 r0, #0, r1"), add("usat16 r0, #15, r1");
  add("addw r0, r1, #0"), add("addw r14, r12, #4095"), add("subw r0, r1, #1"), add("subw r14, sp, #4095"), add("addw sp, sp, #8");
  add("addw r0, pc, #6"), add("subw r1, pc, #8");
  add("movw r0, #0"), add("movw r14, #65535"), add("movt r0, #0x1234"), add("movt r12, #65535");
  // System and branches.
  for (const char* op : {"nop", "yield", "wfe", "wfi", "sev"}) add(zt_Fmt("%s.w", op));
  add("clrex"), add("dsb sy"), add("dmb ish"), add("isb sy"), add("dsb ishst"), add("dmb oshst"), add("dsb nsh"), add("dmb ld");
  add("udf.w #0"), add("udf.w #65535"), add("udf.w #4660");
  for (int c = 0; c < 14; ++c) add(zt_Fmt("b%s.w .+0x100", kCond[c])), add(zt_Fmt("b%s.w .-0x100", kCond[c]));
  add("beq.w .+0xffffc"), add("bne.w .-0xffffc"), add("b.w .+0x1000"), add("b.w .-0xfffff0"), add("b.w .+0xfffff0");
  add("bl .+0x100"), add("bl .-0x100"), add("bl .+0xfffff0"), add("bl .-0xfffff0"), add(".align 2"), add("blx .+0x100"), add("nop.n");
  add("blx .-0x100");
  add("mcr p15, 0, r0, c7, c10, 5"), add("mrc p15, 0, r14, c13, c0, 3"), add("mcr2 p14, 7, r1, c15, c15, 7"), add("mrc2 p2, 1, r1, c2, c3, 4");
  // Preloads, loads and stores.
  add("pld [pc, #8]"), add("pld [pc, #-4095]"), add("pli [pc, #4095]"), add("pli [pc, #-8]");
  add("pld [r0, #-8]"), add("pldw [r14, #-255]"), add("pli [r0, #-1]");
  add("pld [r0, r1]"), add("pld [r0, r1, lsl #3]"), add("pldw [r12, r14, lsl #1]"), add("pli [r0, r1, lsl #2]");
  add("pld [r0, #4095]"), add("pldw [r0, #8]"), add("pli [r14, #0]"), add("pld [r1]");
  for (const char* op : {"ldr", "ldrb", "ldrh", "ldrsb", "ldrsh"}) add(zt_Fmt("%s.w r0, [pc, #8]", op)), add(zt_Fmt("%s.w r14, [pc, #-4095]", op));
  for (const char* op : {"ldr", "ldrb", "ldrh", "ldrsb", "ldrsh", "str", "strb", "strh"}) {
    add(zt_Fmt("%s r0, [r1, #-8]", op)), add(zt_Fmt("%s r0, [r1, #-255]", op)), add(zt_Fmt("%s r12, [r14, #255]!", op));
    add(zt_Fmt("%s r0, [r1, #-1]!", op)), add(zt_Fmt("%s r0, [r1], #255", op)), add(zt_Fmt("%s r0, [r1], #-8", op));
    add(zt_Fmt("%s.w r0, [r1, r2]", op)), add(zt_Fmt("%s.w r12, [r14, r1, lsl #3]", op)), add(zt_Fmt("%s.w r0, [r1, r2, lsl #1]", op));
    add(zt_Fmt("%s.w r0, [r1, #4095]", op)), add(zt_Fmt("%s.w r14, [r12]", op)), add(zt_Fmt("%s.w r0, [sp, #8]", op));
  }
  for (const char* op : {"ldrt", "ldrbt", "ldrht", "ldrsbt", "ldrsht", "strt", "strbt", "strht"})
    add(zt_Fmt("%s r0, [r1]", op)), add(zt_Fmt("%s r14, [r12, #255]", op));
  add("ldr.w pc, [sp], #4"), add("ldr.w pc, [r0, #8]"), add("str.w r0, [sp, #-4]!"), add("ldr.w r1, [sp], #4");
  // IT blocks: the conditions of the slots.
  add("itte eq"), add("addeq.w r0, r1, r2"), add("ldreq.w r0, [r1, #4]"), add("movne.w r0, #1");
  add("itt gt"), add("mulgt r0, r1, r2"), add("bgt.w .+4");
  add("it lt"), add("bllt .+0x100"), add("ittt hi"), add("sdivhi r0, r1, r2"), add("clzhi r0, r1"), add("pophi.w {r4, pc}");
  add("itttt mi"), add("dmbmi ish"), add("nopmi.w"), add("movtmi r0, #1"), add("bmi.w .-0x100");
  return L;
}

TEST(DcdarmAArch32Oracle, T32ListCoversTheIntegerClasses) {
  ++gListsRun;
  const std::vector<string> source = T32Source();
  string text;
  for (const string& l : source) text += l + "\n";
  string error;
  const std::vector<uint8_t> bytes = Assemble(text, true, &error);
  ASSERT_FALSE(bytes.empty()) << error;
  Comparison c;
  Compare(bytes, true, nullptr, &c);
  for (int cls = 97; cls <= 138; ++cls) {
    if (cls == 130) continue;  // Advanced SIMD
    EXPECT_GT(c.perClass[cls], 0) << "no word of class " << cls;
  }
  for (size_t r = 0; r < kThumbWideRules; ++r)
    EXPECT_GT(c.thumbUsed[r], 0u) << "unused deviation: " << kThumbDeviations[r].what;
  EXPECT_EQ(c.failures, 0) << "of " << c.compared;
  printf("%d words compared\n", c.compared);
}

// The VFP classes of T32 share the A32 decoding and printing (their words keep the "(0x%08x)"
// prefix); the condition comes from the IT context.
std::vector<string> T32VfpSource() {
  std::vector<string> L;
  auto add = [&](const string& s) { L.push_back(s); };
  for (const char* t : {"s", "d"}) {
    const char* f = t[0] == 'd' ? "f64" : "f32";
    for (const char* op : {"vadd", "vsub", "vmul", "vdiv", "vmla", "vnmls", "vfma", "vfnms"})
      add(zt_Fmt("%s.%s %s0, %s1, %s31", op, f, t, t, t));
    for (const char* op : {"vmov", "vabs", "vsqrt", "vrintr", "vrintz", "vrintx", "vrinta", "vrintm", "vcmpe"})
      add(zt_Fmt("%s.%s %s31, %s1", op, f, t, t));
    add(zt_Fmt("vcmp.%s %s0, #0", f, t)), add(zt_Fmt("vmov.%s %s3, #-2.0", f, t));
    add(zt_Fmt("vcvt.s32.%s s0, %s1", f, t)), add(zt_Fmt("vcvtr.u32.%s s2, %s3", f, t)), add(zt_Fmt("vcvt.%s.u32 %s4, s5", f, t));
    add(zt_Fmt("vcvt.s16.%s %s2, %s2, #1", f, t, t)), add(zt_Fmt("vcvt.%s.u32 %s2, %s2, #32", f, t, t));
    add(zt_Fmt("vldr %s0, [r0, #-1020]", t)), add(zt_Fmt("vstr %s1, [sp, #8]", t));
    add(zt_Fmt("vpush {%s8-%s15}", t, t)), add(zt_Fmt("vldmia r0!, {%s0-%s3}", t, t)), add(zt_Fmt("vstmdb r1!, {%s4}", t));
  }
  add("vcvt.f64.f32 d0, s1"), add("vmov r0, r1, d0"), add("vmov s30, s31, r2, r3"), add("vmov s0, r0"), add("vmrs APSR_nzcv, fpscr");
  add("vmov.32 d0[1], r0"), add("vmov.u8 r3, d3[7]"), add("vdup.16 q1, r1");
  add("it eq"), add("vaddeq.f32 s0, s1, s2"), add("ite ne"), add("vmovne r0, s1"), add("vcmpeq.f64 d0, d1");
  return L;
}

TEST(DcdarmAArch32Oracle, T32VfpSharesTheA32Printers) {
  ++gListsRun;
  const std::vector<string> source = T32VfpSource();
  string text;
  for (const string& l : source) text += l + "\n";
  string error;
  const std::vector<uint8_t> bytes = Assemble(text, true, &error);
  ASSERT_FALSE(bytes.empty()) << error;
  Comparison c;
  Compare(bytes, true, nullptr, &c);
  for (int cls = 139; cls <= 153; ++cls) {
    if (cls == 152) continue;  // VEXT, Advanced SIMD
    EXPECT_GT(c.perClass[cls], 0) << "no word of class " << cls;
  }
  EXPECT_EQ(c.failures, 0) << "of " << c.compared;
}

// Run after the list tests: together they reach every operation the handlers assign. The
// register forms of VCLT and VCLE and the internal VMOV row have no handler (the architecture
// writes them as VCGT and VCGE with swapped operands, and VORR); invalid words are swept
// apart.
TEST(DcdarmAArch32Oracle, ZListsReachEveryOperation) {
  if (gListsRun < 5) GTEST_SKIP() << "needs the five list tests in the same run";
  for (uint32_t op = 0; op < uint32_t(kDcdarmOperationCount); ++op) {
    const char* name = kDcdarmOperations.rows[op].internal;
    if (op == kDcdarmOpInvalid || strcmp(name, "n_vclt") == 0 || strcmp(name, "n_vcle") == 0 || strcmp(name, "n_vmov") == 0)
      continue;
    EXPECT_EQ(gOpsReached.count(op), 1u) << "no listed word has operation " << op << " (" << name << ")";
  }
}

}  // namespace
