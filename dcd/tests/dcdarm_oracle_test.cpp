// The A64 printers against the cross binutils. Words come from three sources: the assembler
// over a generated list that covers every class (edge registers 0, 30 and 31, shifts,
// extends, immediates at their limits, every condition, the vector arrangements), the code
// in the mapper's golden listings, and sweeps of the mapper's encoders over their fields.
// objdump's text for each word, rewritten by the deviation table below, must be exactly our
// text; every other difference is a failure.
#include <stdio.h>
#include <string.h>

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
#include "dcd/tests/zt_dcd_capture.h"
#include "mapper/qbarm_encode.h"
#include "mapper/qbarm_encode_ext.h"
#include "mapper/qbarm_encode_lanes.h"
#include "mapper/tests/zt_asm_cases.h"
#include "mapper/tests/zt_binutils.h"

namespace {

using std::string;

// Extracts bits hi down to lo of w, both ends included, shifted down to bit 0. The field must be
// narrower than 32 bits, because a shift of 1u by 32 is undefined. For a word ending in 0x245f,
// F(w, 11, 5) gives 0x22, which is hint number 34.
constexpr uint32_t F(uint32_t w, int hi, int lo) { return (w >> lo) & ((1u << (hi - lo + 1)) - 1); }

// The rules' patterns are literals: each is compiled once.
const std::regex& Pattern(const char* pattern) {
  // The key is the pointer, not the characters it points to. A literal keeps its address for the
  // whole run, so it hits its own entry, but a reused buffer with new text in it would get the old
  // regex back. The map has no lock, so calls must come from one thread at a time.
  static std::map<const char*, std::regex> compiled;
  auto it = compiled.find(pattern);
  if (it == compiled.end()) it = compiled.emplace(pattern, std::regex(pattern)).first;
  // The reference stays valid while further patterns are added, since std::map does not move its
  // nodes.
  return it->second;
}

// Rewrites each match of the pattern in s, not just the first, and gives s back unchanged when
// there is none. In the replacement, $1, $2 and so on stand for the groups of the pattern.
string Replace(const string& s, const char* pattern, const string& with) {
  return std::regex_replace(s, Pattern(pattern), with);
}

// The index is the condition's four-bit encoding, so the order is fixed. Neighbours at 2n and 2n+1
// are opposites, which InvertCond relies on.
const char* kCond[16] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc",
                         "hi", "ls", "ge", "lt", "gt", "le", "al", "nv"};
// Flips the low bit of the condition's index: eq (0) becomes ne (1), lt (11) becomes ge (10), and
// al and nv swap with each other. A name that is not in the table comes back as it was.
string InvertCond(const string& c) {
  for (int i = 0; i < 16; ++i)
    if (c == kCond[i]) return kCond[i ^ 1];
  return c;
}

// What a rewrite rule may look at besides the text: the word itself for its fields, its class for
// deciding whether the rule applies, and the address it was disassembled at for turning absolute
// targets into offsets.
struct Input {
  uint32_t word;
  uint32_t pc;
  int cls;
};

using Rewrite = string (*)(const Input& in, const string& text);

// One deviation of our text from objdump's: where it applies and how it rewrites objdump's
// text into ours. Each rule must be needed by at least one word of the generated list.
struct Deviation {
  // Printed by the coverage test when no generated word needed the rule, so it should identify the
  // deviation without the code.
  const char* what;
  // Must return the text unchanged where the rule does not apply. Compare takes any change as a
  // use of the rule, and there is no other signal.
  Rewrite rewrite;
};

// The pattern has to cover the whole text; otherwise the result is empty and callers test
// m.empty(). The result holds iterators into text, so text must be a string that outlives it. The
// rules pass their own parameter t, never a temporary.
std::smatch Match(const string& text, const char* pattern) {
  std::smatch m;
  std::regex_match(text, m, Pattern(pattern));
  return m;
}

// The rules run in table order and each one sees the output of those before it. The order matters:
// register 31 is renamed near the top, so later patterns look for x31 and w31 and would no longer
// match sp, xzr or wzr.
const Deviation kDeviations[] = {
    {"the trap word and words of top byte zero print as illegal instr",
     [](const Input& in, const string& t) {
       return in.cls == 221 || in.cls == 188 ? string("illegal instr") : t;
     }},
    {"register 31 has no name of its own: sp, xzr, wsp, wzr print as x31 or w31",
     [](const Input&, const string& t) {
       // The word boundaries keep the first pattern from hitting the "sp" inside "wsp", so that
       // the 32-bit names are left for the second one and become w31 instead of a mangled "wx31".
       return Replace(Replace(t, R"(\b(sp|xzr)\b)", "x31"), R"(\b(wsp|wzr)\b)", "w31");
     }},
    {"branch and literal targets are byte offsets from the instruction",
     [](const Input& in, const string& t) {
       if (in.cls != 187 && in.cls != 189 && in.cls != 190 && in.cls != 197 && in.cls != 198) return t;
       std::smatch m = Match(t, R"((.*[ ,])0x([0-9a-f]+))");
       // The leading group is greedy and ends in a space or comma, so the number taken is the last
       // operand. Registers and conditions before it stay in group 1.
       if (m.empty()) return t;
       // A target below address 0 is printed as a large 64-bit number. Reading it unsigned and
       // then casting to signed makes the subtraction come out right: 0xfffffffffff00010 at pc
       // 0x10 is -0xffff0 - 0x10, which is -0x100000.
       return m[1].str() + zt_ObjdumpOffset(int64_t(strtoull(m[2].str().c_str(), nullptr, 16)) - int64_t(in.pc));
     }},
    {"ADR and ADRP print their immediate in eight hex digits before the register",
     [](const Input& in, const string& t) {
       std::smatch m = Match(t, R"((adrp?) (x\d+), 0x([0-9a-f]+))");
       if (in.cls != 220 || m.empty()) return t;
       const int64_t target = int64_t(strtoull(m[3].str().c_str(), nullptr, 16));
       // ADR counts bytes from the instruction, ADRP counts 4 KB pages from the page that holds
       // it. With pc 0x1234 and target 0x3000, ADRP gives (0x3000 - 0x1000) >> 12 = 2. The mask is
       // a long long so that the difference is signed 64-bit and may be negative.
       const int64_t imm = m[1] == "adr" ? target - in.pc : (target - (in.pc & ~0xfffll)) >> 12;
       // A negative immediate shows as its low 32 bits: ADR to .-0x100000 prints fff00000.
       return m[1].str() + zt_Fmt(" %08x, ", uint32_t(imm)) + m[2].str();
     }},
    {"FP immediates print as their bit pattern in hex; vector compares with zero print #0",
     [](const Input& in, const string& t) {
       // Matches only a last operand that has a decimal point, so integer immediates pass through
       // untouched. Class 166, the scalar compares, keeps objdump's own form of zero.
       std::smatch m = Match(t, R"((.*)#([-+]?\d+\.\d+(e[-+]\d+)?))");
       if (m.empty() || in.cls == 166) return t;
       if (in.cls == 176) return m[1].str() + "#0";
       // The width decides the bit pattern: 1.0 is 0x3ff0000000000000 as a double but 0x3f800000
       // as a single. Scalar FMOV, class 170, gives it in bit 22 of the word; for the vector form
       // the .2d arrangement in the text tells.
       const bool isDouble = in.cls == 170 ? (in.word >> 22 & 1) != 0 : t.find(".2d") != string::npos;
       return m[1].str() + zt_Fmt("#0x%llx", (unsigned long long)zt_FloatLiteralBits(m[2].str(), isDouble));
     }},
    {"MOVZ and MOVN keep their names and fields instead of the mov alias",
     [](const Input& in, const string& t) {
       std::smatch m = Match(t, R"(mov ([wx]\d+), #(-?\d+))");
       if (in.cls != 217 || m.empty()) return t;
       // The fields are read from the word because the alias text holds just the finished value,
       // which does not say how it was split into a 16-bit immediate and a shift.
       const uint32_t opc = F(in.word, 30, 29), hw = F(in.word, 22, 21), imm16 = F(in.word, 20, 5);
       const bool sf = (in.word >> 31) != 0;
       // Recomputes the value the instruction produces and rewrites the text only if objdump shows
       // the same one. For MOVZ with 0x1234 and hw 1, v is 0x12340000, so "mov x0, #305397760"
       // becomes "movz x0, #4660, lsl #16".
       uint64_t v = uint64_t(imm16) << (16 * hw);
       if (opc == 0) v = ~v;
       // For a W register the inversion above has also set the upper 32 bits. MOVN w0, #1 yields
       // 0xfffffffe, not 0xfffffffffffffffe.
       if (!sf) v &= 0xffffffffull;
       // The number is read both ways because the text may be signed or unsigned. strtoll stops at
       // the largest signed value, so an unsigned number with bit 63 set is caught by the strtoull
       // comparison.
       if (v != uint64_t(strtoll(m[2].str().c_str(), nullptr, 10)) &&
           v != strtoull(m[2].str().c_str(), nullptr, 10))
         return t;
       return zt_Fmt("mov%s %s, #%u", opc == 0 ? "n" : "z", m[1].str().c_str(), imm16) +
              (hw ? zt_Fmt(", lsl #%u", hw * 16) : "");
     }},
    {"ADD #0 to or from the stack pointer keeps its name instead of mov",
     [](const Input& in, const string& t) {
       // The operands are plain names here, since the pattern has no place for a # sign. "mov x0,
       // x31" turns into "add x0, x31, #0".
       std::smatch m = Match(t, R"(mov (\w+), (\w+))");
       return in.cls == 219 && !m.empty() ? "add " + m[1].str() + ", " + m[2].str() + ", #0" : t;
     }},
    {"ORR immediate from the zero register always prints as mov",
     [](const Input& in, const string& t) {
       // objdump keeps the name orr where a move-wide instruction could load the same value, as
       // with #1, and uses mov elsewhere. This rule brings the first group to mov too. It needs
       // the zero register already renamed to x31 or w31.
       std::smatch m = Match(t, R"(orr (\w+), [wx]31, (#.*))");
       return in.cls == 202 && !m.empty() ? "mov " + m[1].str() + ", " + m[2].str() : t;
     }},
    {"ANDS immediate keeps its name instead of tst",
     [](const Input& in, const string& t) {
       // TST has no destination operand, so register 31 of the same width is put back: "tst w0,
       // #15" becomes "ands w31, w0, #15".
       std::smatch m = Match(t, R"(tst ([wx])(\d+), (#.*))");
       return in.cls == 202 && !m.empty()
                  ? "ands " + m[1].str() + "31, " + m[1].str() + m[2].str() + ", " + m[3].str() : t;
     }},
    {"variable shifts keep their v names",
     [](const Input& in, const string& t) {
       return in.cls == 194 ? Replace(t, R"(^(lsl|lsr|asr|ror) )", "$1v ") : t;
     }},
    {"CSNEG keeps its name instead of cneg",
     [](const Input& in, const string& t) {
       // The alias hides a repeated source and shows the opposite condition. "cneg x0, x30, eq" is
       // therefore "csneg x0, x30, x30, ne".
       std::smatch m = Match(t, R"(cneg (\w+), (\w+), (\w+))");
       return in.cls == 195 && !m.empty() ? "csneg " + m[1].str() + ", " + m[2].str() + ", " +
                                                m[2].str() + ", " + InvertCond(m[3].str()) : t;
     }},
    {"vector moves keep their names: umov, ins, dup, orr, not",
     [](const Input& in, const string& t) {
       // The same alias "mov" covers several instructions, so the class decides which name is
       // restored. For class 175 the alias also drops the second source, which equals the first
       // and is repeated.
       if (in.cls == 182) return Replace(t, "^mov ", "umov ");
       if (in.cls == 183) return Replace(t, "^mov ", "ins ");
       if (in.cls == 181) return Replace(t, "^mov ", "dup ");
       if (in.cls == 176) return Replace(t, "^mvn ", "not ");
       std::smatch m = Match(t, R"(mov (v\d+\.\w+), (v\d+\.\w+))");
       return in.cls == 175 && !m.empty() ? "orr " + m[1].str() + ", " + m[2].str() + ", " + m[2].str() : t;
     }},
    {"SSHLL and USHLL by 0 keep their names instead of sxtl and uxtl",
     [](const Input& in, const string& t) {
       // The optional 2 of the upper-half form is kept and the shift amount is added: "sxtl2
       // v0.8h, v1.16b" becomes "sshll2 v0.8h, v1.16b, #0".
       return in.cls == 180 ? Replace(Replace(t, R"(^([su])xtl(2?) (.*))", "$1shll$2 $3, #0"), "^uxtl", "ushll") : t;
     }},
    {"hints past sevl print as hint #n",
     [](const Input& in, const string& t) {
       static const std::set<string> kNamed = {"nop", "yield", "wfe", "wfi", "sev", "sevl"};
       // Six hints keep their names, and text that already starts with "hint" is left for the
       // number clean-up. Any other name is replaced by the number in bits 11 to 5, so the result
       // does not depend on which newer hints the installed objdump can name.
       if (in.cls != 205 || kNamed.count(t) || t.rfind("hint", 0) == 0) return t;
       return zt_Fmt("hint #%u", F(in.word, 11, 5));
     }},
    {"system registers and system instructions print in the generic form",
     [](const Input& in, const string& t) {
       if (in.cls != 206) return t;
       // The text is built from the fields alone, so the names objdump knows for registers and
       // cache operations do not matter. 0xd53b4400 has op0 3, op1 3, CRn 4, CRm 4, op2 0 and Rt
       // 0, which gives "mrs x0, S3_3_C4_C4_0".
       const uint32_t op0 = F(in.word, 20, 19), op1 = F(in.word, 18, 16), crn = F(in.word, 15, 12);
       const uint32_t crm = F(in.word, 11, 8), op2 = F(in.word, 7, 5), rt = F(in.word, 4, 0);
       const bool l = (in.word >> 21 & 1) != 0;
       const string reg = zt_Fmt("S%u_%u_C%u_C%u_%u", op0, op1, crn, crm, op2);
       // Bit 21 is the direction: set reads into Xt, clear writes from it. With op0 0 none of
       // these forms applies, and the text goes on unchanged to the barrier rule below.
       if (op0 >= 2) return l ? zt_Fmt("mrs x%u, ", rt) + reg : "msr " + reg + zt_Fmt(", x%u", rt);
       if (op0 == 1)
         return l ? zt_Fmt("sysl x%u, #%u, C%u, C%u, #%u", rt, op1, crn, crm, op2)
                  : zt_Fmt("sys #%u, C%u, C%u, #%u, x%u", op1, crn, crm, op2, rt);
       return t;
     }},
    {"barriers always name their option; unnamed options print as sy",
     [](const Input& in, const string& t) {
       if (in.cls != 206) return t;
       if (t == "isb") return string("isb sy");
       return Replace(t, R"(^(dmb|dsb) #\d+$)", "$1 sy");
     }},
    {"register lists name every register, never a range",
     [](const Input& in, const string& t) {
       std::smatch m = Match(t, R"((.*)v(\d+)\.(\w+)-v(\d+)\.\w+(.*))");
       if ((in.cls < 173 || in.cls > 174) && in.cls != 184) return t;
       if (m.empty()) return t;
       string list;
       const int first = std::stoi(m[2].str()), last = std::stoi(m[4].str());
       // Walks the registers modulo 32, because a list may run past v31: v31 to v2 gives v31, v0,
       // v1, v2. The loop therefore ends on reaching the last register and not on a greater-than
       // test, which would stop such a list too early.
       for (int r = first;; r = (r + 1) & 31) {
         list += (list.empty() ? "" : ", ") + zt_Fmt("v%d.", r) + m[3].str();
         if (r == last) break;
       }
       return m[1].str() + list + m[5].str();
     }},
    {"structure lists have spaces inside the braces; post-index increments are not shown",
     [](const Input& in, const string& t) {
       if (in.cls != 173 && in.cls != 174) return t;
       string s = Replace(Replace(t, R"(\{)", "{ "), R"(\})", " }");
       // Removes the increment after the closing bracket, whether an immediate or a register. A
       // post-indexed word is thus expected to print the same text as the plain one.
       s = Replace(s, R"(\], (#\d+|x\d+)$)", "]");
       return s;
     }},
    {"the 1d arrangement prints as ERROR",
     [](const Input& in, const string& t) {
       return in.cls >= 173 && in.cls <= 176 ? Replace(t, R"(\.1d\b)", ".ERROR") : t;
     }},
    {"extended registers: Rm takes the sf letter; the SP form keeps its extend name",
     [](const Input& in, const string& t) {
       if (in.cls != 200) return t;
       const bool sf = (in.word >> 31) != 0;
       // objdump writes Rm as a W register for the narrower extends even in a 64-bit operation,
       // while our text follows the sf bit: "add x0, x30, w1, uxtb #1" becomes "add x0, x30, x1,
       // uxtb #1".
       string s = sf ? Replace(t, R"(, w(\d+)(, [us]xt))", ", x$1$2") : t;
       // With the stack pointer as an operand, objdump shows the neutral extend as lsl. Our text
       // names it by width, uxtx for 64 bits and uxtw for 32. The pattern needs an amount, so a
       // form without one is left alone.
       return Replace(s, R"(, lsl (#\d+)$)", sf ? ", uxtx $1" : ", uxtw $1");
     }},
    {"widening sums across lanes name the source element",
     [](const Input& in, const string& t) {
       // The result is wider than the lanes summed, and objdump names the result's size. Ours
       // takes the letter of the source lanes: "saddlv h0, v1.16b" becomes "saddlv b0, v1.16b".
       std::smatch m = Match(t, R"(([su]addlv) [hsd](\d+), (v\d+\.\d+)([bhs]))");
       return in.cls == 177 && !m.empty() ? m[1].str() + " " + m[4].str() + m[2].str() + ", " +
                                                m[3].str() + m[4].str() : t;
     }},
    {"bitfield moves: bfc is bfi from register 31; the extends print for both widths",
     [](const Input& in, const string& t) {
       if (in.cls != 218) return t;
       const bool sf = (in.word >> 31) != 0;
       const string r = sf ? "x" : "w";
       std::smatch m = Match(t, R"(bfc (\w+), (.*))");
       if (!m.empty()) return "bfi " + m[1].str() + ", " + r + "31, " + m[2].str();
       m = Match(t, R"((sxt[bhw]) x(\d+), w(\d+))");
       // The source takes the 64-bit letter like the destination: "sxtb x0, w1" becomes "sxtb x0,
       // x1".
       if (!m.empty()) return m[1].str() + " x" + m[2].str() + ", x" + m[3].str();
       m = Match(t, R"(ubfx (\w+), (\w+), #0, #(8|16|32))");
       if (!m.empty()) return (m[3] == "8" ? "uxtb " : m[3] == "16" ? "uxth " : "uxtw ") + m[1].str() + ", " + m[2].str();
       m = Match(t, R"((asr|lsr) (w\d+), (w\d+), #0)");
       // A 32-bit shift right by 0 is the bitfield move of bits 0 to 31, which the printer names
       // as an extend from 32 bits. "asr w0, w1, #0" becomes "sxtw w0, w1".
       if (!m.empty()) return (m[1] == "asr" ? "sxtw " : "uxtw ") + m[2].str() + ", " + m[3].str();
       return t;
     }},
    {"the status register of an exclusive store takes the letter of the stored register",
     [](const Input& in, const string& t) {
       // Applies only when the stored register is an X register, as the literal x after the comma
       // demands. "stxr w0, x1, [x2]" becomes "stxr x0, x1, [x2]", while the byte, halfword and W
       // forms keep w0.
       std::smatch m = Match(t, R"((st\w*x[rp]\w*) w(\d+), x(.*))");
       return in.cls == 211 && !m.empty() ? m[1].str() + " x" + m[2].str() + ", x" + m[3].str() : t;
     }},
    {"shifts by 0 are not shown",
     [](const Input& in, const string& t) {
       // objdump leaves out lsl #0 by itself but prints the other shift types with amount 0, since
       // their encodings differ. Our text drops the amount for all four.
       return in.cls == 199 || in.cls == 201 ? Replace(t, R"(, (lsl|lsr|asr|ror) #0$)", "") : t;
     }},
};
constexpr size_t kDeviationCount = sizeof kDeviations / sizeof kDeviations[0];

// Brings our line into the shape of objdump's: tabs become spaces and the trailing separator of an
// instruction without operands goes, so "ret" with its tab equals plain "ret". The numbers go
// through the same conversion as the expected text, so their notation cannot cause a difference.
string OurText(uint32_t word) {
  string s = zt_PrintA64(word);
  for (char& c : s)
    if (c == '\t') c = ' ';
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return zt_CanonicalNumbers(s);
}

// Totals of one Compare run. The counters only grow, so a test starts with a fresh object, and it
// reads them after the call to assert on coverage as well as on equality.
struct Comparison {
  int compared = 0;
  int failures = 0;
  // Words objdump calls undefined, leaving out those the source list gave as raw .inst values,
  // where that is expected.
  int undefined = 0;
  // Words that objdump can name but our classes do not hold. The count limits the messages to
  // twenty; the failures themselves are raised inside Compare.
  int unclassed = 0;
  std::map<int, int> perClass;
  // How many texts each rule changed, indexed like kDeviations. A rule is counted before the class
  // filters, so a word that is then skipped can count too.
  size_t used[kDeviationCount] = {};
};

// Each word is disassembled at pc 4 * its index.
void Compare(const std::vector<uint32_t>& words, const std::vector<string>& sources, Comparison* c) {
  // Texts and words are paired by index from here on, so the sizes must agree. The assertion
  // returns from this function only: the caller goes on with its counters still at zero, though
  // the test is already marked as failed.
  const std::vector<string> objdump = zt_Disassemble(words);
  ASSERT_EQ(objdump.size(), words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    const Input in{words[i], uint32_t(i * 4), dcdarm_ClassOfA64(words[i])};
    string expected = zt_CanonicalNumbers(objdump[i]);
    // Tested on objdump's own text before the rules run, since the first rule would replace the
    // text of a class 221 word as a whole.
    if (expected.find("undefined") != string::npos) {
      // An encoding the architecture leaves unallocated: nothing to compare it with.
      if (sources[i].rfind(".inst", 0) != 0) ++c->undefined;
      continue;
    }
    // Feeds the result of each rule into the next and records which ones changed something. All
    // rules see every word that gets this far, so a rule must check the class or a sufficiently
    // narrow pattern itself.
    for (size_t r = 0; r < kDeviationCount; ++r) {
      const string next = kDeviations[r].rewrite(in, expected);
      if (next != expected) ++c->used[r];
      expected = next;
    }
    // The rules insert numbers of their own, some in hex such as the FP bit patterns, so the text
    // has to be normalised a second time before it can equal OurText.
    expected = zt_CanonicalNumbers(expected);
    // An instruction objdump knows must belong to some class, otherwise the listing would silently
    // leave it out. Words given as .inst are excused, because the list contains one of no class on
    // purpose.
    if (in.cls == kDcdarmA64Other) {
      // An instruction of no class has no line in a listing: none of ours may be one.
      if (sources[i].rfind(".inst", 0) != 0 && c->unclassed++ < 20)
        ADD_FAILURE() << zt_Fmt("0x%08x of no class: ", in.word) << objdump[i] << " (" << sources[i] << ")";
      continue;
    }
    if (in.cls == 188) continue;  // the tester's trap word, which objdump does not know
    ++c->perClass[in.cls];
    ++c->compared;
    const string ours = OurText(in.word);
    // The counter advances for each mismatch, but only the first forty are reported in full, so
    // one broken printer does not bury the rest.
    if (ours != expected && c->failures++ < 40)
      ADD_FAILURE() << zt_Fmt("0x%08x class %d ", in.word, in.cls) << sources[i] << "\n  objdump: "
                    << objdump[i] << "\n  expected: " << expected << "\n  ours:     " << ours;
  }
}

// ---- The generated list ----

std::vector<string> GeneratedSource() {
  // Each entry must assemble to exactly one instruction word. The coverage test compares the two
  // counts and then uses the index to tie a word to its source line, so a label, a directive
  // without output or a macro of two instructions would break the pairing.
  std::vector<string> L;
  auto add = [&](const string& s) { L.push_back(s); };
  const char* x3[] = {"x0", "x30", "xzr"};
  const char* w3[] = {"w0", "w30", "wzr"};
  // Register number 31 is the stack pointer in some operand positions and the zero register in
  // others, and the assembler accepts only the fitting name. Hence two lists that differ in their
  // last entry.
  const char* xsp[] = {"x0", "x30", "sp"};
  // Floating point.
  for (const char* t : {"s", "d"}) {
    add(zt_Fmt("fcmp %s0, %s31", t, t)), add(zt_Fmt("fcmpe %s30, #0.0", t)), add(zt_Fmt("fcmp %s1, #0.0", t));
    add(zt_Fmt("fcmpe %s0, %s1", t, t));
    for (const char* op : {"fmov", "fabs", "fneg", "fsqrt", "frintn", "frintp", "frintm", "frintz", "frinta", "frintx", "frinti"})
      add(zt_Fmt("%s %s0, %s31", op, t, t));
    for (const char* op : {"fmul", "fdiv", "fadd", "fsub", "fmax", "fmin", "fmaxnm", "fminnm", "fnmul"})
      add(zt_Fmt("%s %s0, %s30, %s31", op, t, t, t));
    for (int c = 0; c < 16; ++c) add(zt_Fmt("fcsel %s0, %s1, %s31, %s", t, t, t, kCond[c]));
    // These values fit the 8-bit FP immediate, a multiple of 1/16 from 1 to 31/16 times a power of
    // two from 2^-3 to 2^4. 0.125 is its smallest magnitude and 31.0 its largest.
    for (const char* imm : {"1.0", "-2.5", "0.125", "31.0", "-0.1875"}) add(zt_Fmt("fmov %s%d, #%s", t, 7, imm));
    for (const char* op : {"fmadd", "fmsub", "fnmadd", "fnmsub"}) add(zt_Fmt("%s %s0, %s1, %s30, %s31", op, t, t, t, t));
    for (const char* g : {"w", "x"}) {
      for (const char* op : {"fcvtns", "fcvtnu", "fcvtas", "fcvtau", "fcvtps", "fcvtpu", "fcvtms", "fcvtmu", "fcvtzs", "fcvtzu"})
        add(zt_Fmt("%s %s0, %s31", op, g, t));
      add(zt_Fmt("scvtf %s0, %s30", t, g)), add(zt_Fmt("ucvtf %s31, %szr", t, g));
    }
  }
  add("fcvt d0, s1"), add("fcvt s0, d31"), add("fcvt h0, s1"), add("fcvt h30, d1");
  add("fmov w0, s1"), add("fmov s0, w1"), add("fmov x0, d1"), add("fmov d30, xzr");
  // Advanced SIMD loads and stores.
  for (const char* ld : {"ld", "st"}) {
    add(zt_Fmt("%s1 {v0.b}[0], [x0]", ld)), add(zt_Fmt("%s1 {v31.b}[15], [sp]", ld));
    add(zt_Fmt("%s1 {v0.h}[7], [x1]", ld)), add(zt_Fmt("%s1 {v0.s}[3], [x1]", ld));
    add(zt_Fmt("%s1 {v0.d}[1], [x30]", ld)), add(zt_Fmt("%s2 {v0.s, v1.s}[1], [x0]", ld));
    // The three-register list wraps from v31 to v0, which the encoding allows since it stores just
    // the first register.
    add(zt_Fmt("%s3 {v30.h, v31.h, v0.h}[2], [x1]", ld)), add(zt_Fmt("%s4 {v0.b, v1.b, v2.b, v3.b}[9], [x1]", ld));
    // An immediate post-index is not free: it must equal the bytes transferred, here 4 for a
    // single s lane, or the assembler refuses the line. A register increment can be anything.
    add(zt_Fmt("%s1 {v0.s}[1], [x0], #4", ld)), add(zt_Fmt("%s1 {v0.s}[1], [x0], x2", ld));
    add(zt_Fmt("%s1 {v0.16b}, [x0]", ld)), add(zt_Fmt("%s1 {v0.8b, v1.8b}, [x1]", ld));
    add(zt_Fmt("%s1 {v0.4s, v1.4s, v2.4s}, [x1]", ld)), add(zt_Fmt("%s1 {v31.2d, v0.2d, v1.2d, v2.2d}, [sp]", ld));
    add(zt_Fmt("%s2 {v0.4s, v1.4s}, [x0]", ld)), add(zt_Fmt("%s3 {v0.8h, v1.8h, v2.8h}, [x0]", ld));
    add(zt_Fmt("%s4 {v28.4h, v29.4h, v30.4h, v31.4h}, [x0]", ld)), add(zt_Fmt("%s1 {v0.1d}, [x0]", ld));
    add(zt_Fmt("%s1 {v0.16b}, [x0], #16", ld)), add(zt_Fmt("%s2 {v0.2s, v1.2s}, [x0], x3", ld));
  }
  add("ld1r {v0.4s}, [x0]"), add("ld2r {v0.8b, v1.8b}, [x0]"), add("ld3r {v0.4h, v1.4h, v2.4h}, [x0]");
  add("ld4r {v0.2d, v1.2d, v2.2d, v3.2d}, [x0]"), add("ld1r {v0.1d}, [x0], #8");
  // Three same, two-register miscellaneous, three different, across lanes: every row.
  for (int i = 0; i < kDcdSimdThreeSameRows; ++i) {
    const dcdarm_SimdRow& r = kDcdSimdThreeSame[i];
    // The row's printer class picks arrangements it can take. Logical operations exist for bytes
    // only and FP ones for s and d lanes. An arrangement the assembler rejects for some row would
    // upset the count of one word per line.
    if (r.printerClass == kDcdSimdSameLogical) {
      add(zt_Fmt("%s v0.16b, v1.16b, v31.16b", r.mnemonic)), add(zt_Fmt("%s v30.8b, v1.8b, v2.8b", r.mnemonic));
    } else if (r.printerClass == kDcdSimdSameFp) {
      add(zt_Fmt("%s v0.4s, v1.4s, v31.4s", r.mnemonic)), add(zt_Fmt("%s v0.2d, v30.2d, v2.2d", r.mnemonic));
      add(zt_Fmt("%s v0.2s, v1.2s, v2.2s", r.mnemonic));
    } else {
      add(zt_Fmt("%s v0.4s, v1.4s, v31.4s", r.mnemonic)), add(zt_Fmt("%s v0.8h, v1.8h, v2.8h", r.mnemonic));
      add(zt_Fmt("%s v0.8b, v1.8b, v2.8b", r.mnemonic)), add(zt_Fmt("%s v30.4h, v1.4h, v2.4h", r.mnemonic));
    }
  }
  for (const char* op : {"sqadd", "sqsub", "cmgt", "cmge", "sshl", "sqshl", "srshl", "sqrshl", "add", "cmtst",
                         "uqadd", "uqsub", "cmhi", "cmhs", "ushl", "uqshl", "urshl", "uqrshl", "sub", "cmeq"})
    add(zt_Fmt("%s d0, d1, d31", op));
  add("sqadd b0, b1, b2"), add("uqsub h0, h1, h2"), add("sqshl s0, s1, s2");
  for (const char* op : {"fabd", "fcmeq", "fcmge", "fcmgt", "facge", "facgt", "frecps", "frsqrts"})
    add(zt_Fmt("%s s0, s1, s31", op)), add(zt_Fmt("%s d30, d1, d2", op));
  for (int i = 0; i < kDcdSimdTwoRegMiscRows; ++i) {
    const dcdarm_SimdRow& r = kDcdSimdTwoRegMisc[i];
    const string m = r.mnemonic;
    switch (r.printerClass) {
      // Source lanes are half as wide as the result's and twice as many: sixteen bytes give eight
      // halfwords, and two words give one doubleword, the 1d case that has a rule of its own.
      case kDcdSimdMiscPairLong: add(m + " v0.8h, v1.16b"), add(m + " v0.1d, v31.2s"); break;
      // Narrowing fills the lower half of the destination; the name with a 2 fills the upper half,
      // so its arrangement is the full-width one.
      case kDcdSimdMiscNarrow: add(m + " v0.8b, v1.8h"), add(m + "2 v0.8h, v31.4s"), add(m + " v0.2s, v1.2d"); break;
      case kDcdSimdMiscCmpZero: add(m + " v0.4s, v1.4s, #0"), add(m + " v30.2d, v1.2d, #0"), add(m + " v0.8b, v1.8b, #0"); break;
      case kDcdSimdMiscLogical: add(m + " v0.16b, v31.16b"), add(m + " v0.8b, v1.8b"); break;
      case kDcdSimdMiscFpCmpZero: add(m + " v0.4s, v1.4s, #0.0"), add(m + " v0.2d, v31.2d, #0.0"); break;
      case kDcdSimdMiscFpNarrow: add(m + " v0.4h, v1.4s"), add(m + "2 v0.4s, v1.2d"); break;
      case kDcdSimdMiscFpLong: add(m + " v0.4s, v1.4h"), add(m + "2 v0.2d, v31.4s"); break;
      case kDcdSimdMiscFp32: add(m + " v0.4s, v1.4s"), add(m + " v0.2s, v1.2s"); break;
      case kDcdSimdMiscFp: add(m + " v0.4s, v1.4s"), add(m + " v0.2d, v31.2d"), add(m + " v30.2s, v1.2s"); break;
      default:
        // The remaining rows share a printer class but not their lane sizes, so the mnemonic
        // decides: rev16 and cnt take bytes, rev32 bytes and halfwords, rev64, cls and clz nothing
        // wider than a word. The others also accept 2d.
        if (m == "rev16" || m == "cnt") add(m + " v0.16b, v1.16b"), add(m + " v0.8b, v1.8b");
        else if (m == "rev32") add(m + " v0.8h, v1.8h"), add(m + " v0.16b, v1.16b");
        else if (m == "rev64" || m == "cls" || m == "clz") add(m + " v0.4s, v1.4s"), add(m + " v0.8h, v31.8h");
        else add(m + " v0.4s, v1.4s"), add(m + " v0.2d, v31.2d"), add(m + " v0.8b, v1.8b");
    }
  }
  for (const char* s : {"abs d0, d1", "neg d0, d31", "sqabs s0, s1", "sqneg b0, b1", "cmgt d0, d1, #0", "cmle d0, d1, #0",
                        "sqxtn b0, h1", "sqxtun h0, s1", "uqxtn s0, d1", "fcvtzs s0, s1", "scvtf d0, d1",
                        "fcmgt s0, s1, #0.0", "fcmle d0, d1, #0.0", "frecpe d0, d1", "ucvtf s0, s1", "fcvtzu d0, d1",
                        "frsqrte s0, s1"})
    add(s);
  for (int i = 0; i < kDcdSimdThreeDifferentRows; ++i) {
    const dcdarm_SimdRow& r = kDcdSimdThreeDifferent[i];
    const string m = r.mnemonic;
    // The classes differ in which operands are wide: long has a wide result from two narrow
    // sources, wide has a wide result and first source, and the last group narrows two wide
    // sources. The 2 forms take or fill the upper half.
    if (r.printerClass == kDcdSimdDiffLong)
      add(m + " v0.8h, v1.8b, v2.8b"), add(m + "2 v0.4s, v1.8h, v31.8h"), add(m + " v0.2d, v1.2s, v2.2s");
    else if (r.printerClass == kDcdSimdDiffWide)
      add(m + " v0.8h, v1.8h, v2.8b"), add(m + "2 v0.2d, v30.2d, v2.4s");
    else
      add(m + " v0.8b, v1.8h, v2.8h"), add(m + "2 v0.16b, v1.8h, v31.8h"), add(m + " v0.2s, v1.2d, v2.2d");
  }
  for (int i = 0; i < kDcdSimdAcrossLanesRows; ++i) {
    const dcdarm_SimdRow& r = kDcdSimdAcrossLanes[i];
    const string m = r.mnemonic;
    if (r.printerClass == kDcdSimdAcrossFp) add(m + " s0, v1.4s"), add(m + " s31, v30.4s");
    else if (m == "saddlv" || m == "uaddlv") add(m + " h0, v1.16b"), add(m + " s0, v1.8h"), add(m + " d0, v31.4s");
    else add(m + " b0, v1.16b"), add(m + " h0, v1.4h"), add(m + " s31, v1.4s");
  }
  // Modified immediates, every op:cmode.
  for (const char* s : {"movi v0.16b, #0xff", "movi v0.8b, #0", "movi v0.4s, #0x12", "movi v0.4s, #0x12, lsl #8",
                        "movi v0.2s, #0xff, lsl #16", "movi v31.4s, #0x80, lsl #24", "movi v0.8h, #0x34",
                        "movi v0.4h, #0x12, lsl #8", "movi v0.4s, #0x12, msl #8", "movi v0.2s, #0x12, msl #16",
                        "orr v0.4s, #0x1", "orr v0.4s, #0x1, lsl #8", "orr v0.2s, #0x1, lsl #16",
                        "orr v0.4s, #0xff, lsl #24", "orr v0.8h, #0x1", "orr v0.4h, #0x1, lsl #8",
                        "mvni v0.4s, #0x12", "mvni v0.4s, #0x12, lsl #8", "mvni v0.4s, #0x12, lsl #16",
                        "mvni v0.4s, #0x12, lsl #24", "mvni v0.8h, #0x12", "mvni v0.4h, #0x12, lsl #8",
                        "mvni v0.4s, #0x12, msl #8", "mvni v0.2s, #0x12, msl #16", "bic v0.4s, #0x12",
                        "bic v0.4s, #0x12, lsl #8", "bic v0.4s, #0x12, lsl #16", "bic v0.4s, #0x12, lsl #24",
                        "bic v0.8h, #0x12", "bic v0.8h, #0x12, lsl #8", "movi v0.2d, #0xff00ff00ff00ff00",
                        "movi v0.2d, #0", "movi d0, #0xff", "movi d31, #0", "fmov v0.4s, #1.0", "fmov v0.2s, #-0.5",
                        "fmov v0.2d, #-0.5", "fmov v30.2d, #31.0"})
    add(s);
  // Shifts by immediate, every row at its limits.
  for (int i = 0; i < kDcdSimdShiftImmRows; ++i) {
    const dcdarm_SimdRow& r = kDcdSimdShiftImm[i];
    const string m = r.mnemonic;
    // A right shift runs from 1 to the lane width, so #8 for bytes and #64 for doublewords. A left
    // shift runs from 0 to the width less 1. The long forms shift left too, limited by the
    // narrower source lane: 0 to 7 for bytes.
    if (r.printerClass == kDcdSimdShiftRight) {
      add(m + " v0.16b, v1.16b, #1"), add(m + " v0.8b, v1.8b, #8"), add(m + " v0.8h, v1.8h, #16");
      add(m + " v0.4s, v31.4s, #32"), add(m + " v30.2d, v1.2d, #64"), add(m + " v0.2s, v1.2s, #3");
    } else if (r.printerClass == kDcdSimdShiftLeft) {
      add(m + " v0.16b, v1.16b, #0"), add(m + " v0.8b, v1.8b, #7"), add(m + " v0.8h, v1.8h, #15");
      add(m + " v0.4s, v31.4s, #31"), add(m + " v30.2d, v1.2d, #63"), add(m + " v0.4h, v1.4h, #1");
    } else {
      add(m + " v0.8h, v1.8b, #0"), add(m + "2 v0.8h, v1.16b, #7"), add(m + " v0.4s, v1.4h, #15");
      add(m + "2 v0.2d, v31.4s, #31"), add(m + " v0.2d, v1.2s, #3");
    }
  }
  // Lanes, tables, permutes.
  for (const char* s : {"dup v0.4s, w1", "dup v0.2d, x30", "dup v0.16b, wzr", "dup v0.4h, w1", "dup v0.8h, v1.h[7]",
                        "dup v0.2d, v31.d[1]", "dup v0.8b, v1.b[15]", "dup v0.2s, v1.s[3]", "dup b0, v1.b[15]",
                        "dup d0, v1.d[1]", "dup s30, v1.s[2]", "dup h0, v1.h[0]", "smov w0, v1.b[15]",
                        "smov x0, v1.h[7]", "smov x30, v1.s[3]", "smov w0, v31.h[0]", "umov w0, v1.b[0]",
                        "umov w0, v1.h[1]", "umov w0, v1.s[3]", "umov x0, v1.d[1]", "umov wzr, v1.b[3]",
                        "ins v0.b[15], w1", "ins v0.d[1], xzr", "ins v0.h[3], w30", "ins v0.s[3], v1.s[0]",
                        "ins v31.h[0], v0.h[7]", "ins v0.b[1], v1.b[15]", "ins v0.d[0], v1.d[1]",
                        "tbl v0.16b, {v1.16b}, v2.16b", "tbl v0.8b, {v31.16b, v0.16b}, v2.8b",
                        "tbx v0.16b, {v1.16b, v2.16b, v3.16b}, v31.16b", "tbx v0.8b, {v29.16b, v30.16b, v31.16b, v0.16b}, v1.8b",
                        "ext v0.16b, v1.16b, v2.16b, #15", "ext v0.8b, v31.8b, v2.8b, #7", "ext v0.16b, v1.16b, v2.16b, #0"})
    add(s);
  for (const char* op : {"uzp1", "uzp2", "trn1", "trn2", "zip1", "zip2"})
    for (const char* t : {"16b", "8b", "4h", "8h", "4s", "2s", "2d"}) add(zt_Fmt("%s v0.%s, v1.%s, v31.%s", op, t, t, t));
  // Branches.
  for (int c = 0; c < 16; ++c) add(zt_Fmt("b.%s .+8", kCond[c])), add(zt_Fmt("b.%s .-4", kCond[c]));
  // Limits of a signed 19-bit word offset: 2^18 - 1 words forward is 0xffffc bytes and 2^18 words
  // back is 0x100000. The raw words are of the trap class, which Compare passes over.
  add("b.eq .+0xffffc"), add("b.ne .-0x100000"), add(".inst 0xe7f000f0"), add(".inst 0xe7fabcff");
  add("cbz x0, .+0x40"), add("cbnz w30, .-0x100000"), add("cbz xzr, .+0xffffc"), add("cbnz x1, .");
  // B has a signed 26-bit word offset, so it reaches 0x7fffffc bytes forward and 0x8000000 back.
  add("b .+0x7fffffc"), add("b .-0x8000000"), add("bl .+4"), add("bl .-4"), add("b .");
  add("br x0"), add("br x30"), add("blr x16"), add("blr xzr"), add("ret"), add("ret x1"), add("ret xzr");
  // Data processing, general registers.
  for (int s = 0; s < 2; ++s) {
    // One pass for the W registers and one for the X registers. The index rotation below puts 0,
    // 30 and the zero register into each operand position in turn.
    const char** r = s ? x3 : w3;
    for (int i = 0; i < 3; ++i) {
      // The addend is never the zero register, because MADD with that addend is MUL, which has its
      // own line below.
      add(zt_Fmt("madd %s, %s, %s, %s", r[i], r[(i + 1) % 3], r[(i + 2) % 3], r[i == 2 ? 0 : 1]));
      add(zt_Fmt("msub %s, %s, %s, %s", r[i], r[(i + 1) % 3], r[(i + 2) % 3], r[0]));
      add(zt_Fmt("mul %s, %s, %s", r[i], r[(i + 1) % 3], r[(i + 2) % 3]));
      add(zt_Fmt("mneg %s, %s, %s", r[i], r[(i + 1) % 3], r[(i + 2) % 3]));
      add(zt_Fmt("udiv %s, %s, %s", r[i], r[(i + 1) % 3], r[(i + 2) % 3]));
      add(zt_Fmt("sdiv %s, %s, %s", r[i], r[(i + 1) % 3], r[(i + 2) % 3]));
      for (const char* sh : {"lslv", "lsrv", "asrv", "rorv"}) add(zt_Fmt("%s %s, %s, %s", sh, r[i], r[(i + 1) % 3], r[(i + 2) % 3]));
      for (const char* op : {"rbit", "rev16", "rev", "clz", "cls"}) add(zt_Fmt("%s %s, %s", op, r[i], r[(i + 1) % 3]));
    }
    const int bits = s ? 64 : 32;
    // EXTR is given two different sources here, since with equal ones objdump would name it ror.
    // The ror lines cover that case, up to the largest amount, 31 or 63.
    add(zt_Fmt("extr %s, %s, %s, #%d", r[0], r[1], r[2], bits - 1)), add(zt_Fmt("extr %s, %s, %s, #0", r[1], r[0], r[2]));
    add(zt_Fmt("ror %s, %s, #%d", r[0], r[1], bits - 1)), add(zt_Fmt("ror %s, %s, #1", r[2], r[2]));
    for (int c = 0; c < 16; ++c) {
      // The sources differ in these four lines, so that the words keep their basic names; equal
      // sources would turn them into aliases such as cinc or cneg, which the next loop covers.
      add(zt_Fmt("csel %s, %s, %s, %s", r[0], r[1], r[2], kCond[c]));
      add(zt_Fmt("csinc %s, %s, %s, %s", r[1], r[2], r[0], kCond[c]));
      add(zt_Fmt("csinv %s, %s, %s, %s", r[0], r[2], r[1], kCond[c]));
      add(zt_Fmt("csneg %s, %s, %s, %s", r[0], r[1], r[0], kCond[c]));
      add(zt_Fmt("ccmp %s, #31, #15, %s", r[c % 3], kCond[c])), add(zt_Fmt("ccmn %s, %s, #0, %s", r[c % 3], r[1], kCond[c]));
      add(zt_Fmt("ccmp %s, %s, #5, %s", r[1], r[c % 3], kCond[c])), add(zt_Fmt("ccmn %s, #0, #10, %s", r[0], kCond[c]));
    }
    // Stops before al and nv, since the assembler does not accept them for these aliases: their
    // encoding holds the inverted condition, and those two have no useful inverse.
    for (int c = 0; c < 14; ++c) {
      add(zt_Fmt("cset %s, %s", r[c % 2], kCond[c])), add(zt_Fmt("csetm %s, %s", r[c % 2], kCond[c]));
      add(zt_Fmt("cinc %s, %s, %s", r[0], r[1], kCond[c])), add(zt_Fmt("cinv %s, %s, %s", r[1], r[0], kCond[c]));
      add(zt_Fmt("cneg %s, %s, %s", r[0], r[1], kCond[c]));
    }
    // Add/subtract, shifted and extended.
    const char* wsp[] = {"w0", "w30", "wsp"};
    const char** rs = s ? xsp : wsp;
    for (const char* op : {"add", "adds", "sub", "subs"}) {
      // There is no ror here, unlike the logical operations below, because add and subtract do not
      // have that shift.
      for (const char* sh : {"lsl", "lsr", "asr"}) {
        add(zt_Fmt("%s %s, %s, %s, %s #%d", op, r[0], r[1], r[2], sh, bits - 1));
        add(zt_Fmt("%s %s, %s, %s, %s #0", op, r[1], r[2], r[0], sh));
      }
      add(zt_Fmt("%s %s, %s, %s", op, r[2], r[0], r[1]));
      // op[3] is the fourth letter: the final s of adds and subs, or the terminating zero of add
      // and sub. The flag-setting forms have the zero register as destination 31, the others the
      // stack pointer, so the choice keeps each line valid.
      add(zt_Fmt("%s %s, %s, #4095", op, op[3] ? r[0] : rs[2], rs[1]));
      add(zt_Fmt("%s %s, %s, #1, lsl #12", op, op[3] ? r[2] : rs[0], rs[2]));
      add(zt_Fmt("%s %s, %s, #0", op, op[3] ? r[1] : rs[1], rs[0]));
      for (int e = 0; e < 8; ++e) {
        const char* ext[] = {"uxtb", "uxth", "uxtw", "uxtx", "sxtb", "sxth", "sxtw", "sxtx"};
        // Rm is written as an X register just for uxtx and sxtx in the 64-bit pass; all other
        // extends take a W register.
        const bool xm = s && (e == 3 || e == 7);
        // The amount cycles through 0 to 4, the whole range an extended register allows, and the
        // first source through 0, 30 and the stack pointer.
        add(zt_Fmt("%s %s, %s, %s%s, %s #%d", op, op[3] ? r[0] : rs[2], rs[e % 3], xm ? "x" : "w", "1", ext[e], e % 5));
        add(zt_Fmt("%s %s, %s, %s%s, %s", op, op[3] ? r[1] : rs[0], rs[(e + 1) % 3], xm ? "x" : "w", "30", ext[e]));
      }
      // With the stack pointer as an operand the assembler must choose the extended-register
      // encoding, although the line shows no extend. That makes it a case for the rule on extended
      // registers.
      add(zt_Fmt("%s %s, %s, %s", op, op[3] ? r[0] : rs[2], rs[2], s ? "x1" : "w1"));
      add(zt_Fmt("%s %s, %s, %s, lsl #3", op, op[3] ? r[1] : rs[2], rs[0], s ? "x1" : "w1"));
    }
    add(zt_Fmt("mov %s, %s", rs[0], rs[2])), add(zt_Fmt("mov %s, %s", rs[2], rs[1]));
    add(zt_Fmt("cmp %s, %s, lsl #3", r[0], r[1])), add(zt_Fmt("cmn %s, %s", r[1], r[0])), add(zt_Fmt("neg %s, %s, asr #2", r[0], r[1]));
    add(zt_Fmt("negs %s, %s", r[1], r[2])), add(zt_Fmt("cmp %s, #4095", rs[2])), add(zt_Fmt("cmn %s, #1, lsl #12", rs[0]));
    add(zt_Fmt("cmp %s, %s", rs[2], s ? "x1" : "w1")), add(zt_Fmt("cmn %s, w1, sxth #1", rs[0]));
    // Logical.
    for (const char* op : {"and", "bic", "orr", "orn", "eor", "eon", "ands", "bics"}) {
      for (const char* sh : {"lsl", "lsr", "asr", "ror"})
        add(zt_Fmt("%s %s, %s, %s, %s #%d", op, r[0], r[1], r[2], sh, bits - 1)), add(zt_Fmt("%s %s, %s, %s, %s #0", op, r[1], r[0], r[1], sh));
      add(zt_Fmt("%s %s, %s, %s", op, r[2], r[2], r[0]));
    }
    add(zt_Fmt("mov %s, %s", r[0], r[1])), add(zt_Fmt("mov %s, %s", r[1], r[2])), add(zt_Fmt("tst %s, %s, lsr #3", r[0], r[1]));
    add(zt_Fmt("mvn %s, %s, ror #%d", r[0], r[1], bits - 1)), add(zt_Fmt("mvn %s, %s", r[2], r[0]));
    for (const char* op : {"and", "orr", "eor", "ands"}) {
      // The immediates are bitmask patterns: a run of ones at the bottom, a single high bit,
      // alternating bits, and a run starting at bit 1. The destination follows the same choice by
      // the fourth letter as above, since ands alone writes the zero register.
      add(zt_Fmt("%s %s, %s, #0xff", op, op[3] ? r[0] : rs[2], r[1]));
      add(zt_Fmt("%s %s, %s, #0x80000000", op, op[3] ? r[2] : rs[0], r[2]));
      add(zt_Fmt("%s %s, %s, #%s", op, r[1], r[0], s ? "0x5555555555555555" : "0x55555555"));
      add(zt_Fmt("%s %s, %s, #0xfffffffe", op, r[0], r[1]));
      // A run of ones that wraps round from bit 63 to bit 0 needs 64 bits. The line with #0x1
      // takes the zero register as source, which for orr is a value objdump shows without the mov
      // alias.
      if (s) add(zt_Fmt("%s %s, %s, #0xfff0000000000fff", op, r[0], r[1])), add(zt_Fmt("%s %s, %s, #0x1", op, r[0], r[2]));
    }
    add(zt_Fmt("tst %s, #0xf", r[0])), add(zt_Fmt("mov %s, #%s", rs[0], s ? "0xff00ff00ff00ff00" : "0xff00ff00")), add(zt_Fmt("orr %s, %s, #0x1", r[0], r[2]));
    // Move wide.
    for (int hw = 0; hw < (s ? 4 : 2); ++hw)
      for (const char* op : {"movz", "movn", "movk"})
        for (const char* imm : {"0", "1", "0xffff", "0x1234"}) add(zt_Fmt("%s %s, #%s, lsl #%d", op, r[hw % 3], imm, 16 * hw));
    // Bitfield.
    for (const char* op : {"sbfm", "bfm", "ubfm"}) {
      // The rotations 0, 1, half and full width less 1, combined with field ends at byte, halfword
      // and word limits, reach the shift, extract, insert and extend aliases. In the 32-bit pass
      // 31 occurs twice among the field ends, which merely repeats a word.
      for (int immr : {0, 1, bits / 2, bits - 1})
        for (int imms : {0, 7, 15, 31, bits - 2, bits - 1}) add(zt_Fmt("%s %s, %s, #%d, #%d", op, r[immr % 2], r[1], immr, imms));
    }
    // A BFI from the zero register is the word objdump shows as bfc, the one case for that branch
    // of the bitfield rule.
    add(zt_Fmt("bfi %s, %s, #3, #4", r[0], r[2]));
  }
  // System.
  for (const char* s : {"nop", "yield", "wfe", "wfi", "sev", "sevl", "hint #6", "hint #0x22", "hint #20", "hint #127",
                        "dmb ish", "dmb sy", "dsb ishst", "dmb ld", "dmb oshld", "dsb nsh", "dmb st", "dmb ishld",
                        "dsb osh", "dmb nshst", "isb", "dmb #4", "dsb #8", "mrs x0, fpcr", "msr fpsr, x1",
                        "mrs x30, tpidr_el0", "msr nzcv, xzr", "mrs x0, s3_3_c4_c4_0", "msr s3_0_c15_c2_7, x3",
                        "dc civac, x0", "ic ivau, x30", "ic iallu", "sys #0, c7, c5, #0", "sysl x0, #0, c1, c2, #3",
                        "dc cvau, x1", "dc zva, x2"})
    add(s);
  // Long multiplies.
  for (const char* op : {"smaddl", "smsubl", "umaddl", "umsubl"}) add(zt_Fmt("%s x0, w1, w30, x2", op)), add(zt_Fmt("%s xzr, wzr, w0, x30", op));
  for (const char* op : {"smull", "umull", "smnegl", "umnegl"}) add(zt_Fmt("%s x0, w1, w30", op));
  add("smulh x0, x1, xzr"), add("umulh x30, x0, x1"), add("rev32 x0, x1"), add("rev x30, xzr");
  // Loads and stores.
  for (const char* sz : {"b", "h", "", "x"}) {
    // The entry "x" stands for a 64-bit register and adds nothing to the mnemonic; the empty entry
    // is the 32-bit form. Reading sz[0] of the empty string is fine, as it yields the terminating
    // zero.
    const char* reg = sz[0] == 'x' ? "x" : "w";
    const char* name = sz[0] == 'x' ? "" : sz;
    for (const char* op : {"stxr", "stlxr"})
      add(zt_Fmt("%s%s w0, %s1, [x2]", op, name, reg)), add(zt_Fmt("%s%s w30, %szr, [sp]", op, name, reg));
    for (const char* op : {"ldxr", "ldaxr", "ldar", "stlr"})
      add(zt_Fmt("%s%s %s0, [x1]", op, name, reg)), add(zt_Fmt("%s%s %szr, [x30]", op, name, reg));
  }
  for (const char* s : {"ldxr w0, [x1]", "stxr w0, w1, [x2]", "ldaxr w30, [sp]", "stlr w0, [x1]", "ldar w0, [x1]",
                        "ldxp x0, x1, [x2]", "ldxp w0, w30, [sp]", "stxp w0, x1, x2, [x3]", "stlxp w30, w0, w1, [sp]",
                        "ldaxp x0, x1, [x30]"})
    add(s);
  for (const char* op : {"cas", "casa", "casl", "casal"})
    for (const char* sz : {"b", "h", ""}) add(zt_Fmt("%s%s w0, w1, [x2]", op, sz)), add(zt_Fmt("%s%s w30, wzr, [sp]", op, sz));
  for (const char* op : {"cas", "casa", "casl", "casal"}) add(zt_Fmt("%s x0, x1, [x2]", op));
  // CASP works on pairs of consecutive registers that start at an even number, so w30 with wzr is
  // the last pair possible.
  for (const char* op : {"casp", "caspa", "caspl", "caspal"}) add(zt_Fmt("%s x0, x1, x2, x3, [x4]", op)), add(zt_Fmt("%s w30, wzr, w2, w3, [sp]", op));
  for (const char* name : {"add", "clr", "eor", "set", "smax", "smin", "umax", "umin"}) {
    for (const char* ord : {"", "a", "l", "al"})
      for (const char* sz : {"b", "h", ""}) add(zt_Fmt("ld%s%s%s w0, w1, [x2]", name, ord, sz));
    // The st names are aliases of the ld forms with the zero register as destination. The
    // acquiring form written with wzr on the next line has no such alias and keeps its ld name.
    add(zt_Fmt("ld%s x0, x1, [sp]", name)), add(zt_Fmt("st%s w0, [x1]", name)), add(zt_Fmt("st%sl x30, [x1]", name));
    add(zt_Fmt("st%sb w0, [x1]", name)), add(zt_Fmt("ld%sa w0, wzr, [x1]", name));
  }
  for (const char* ord : {"", "a", "l", "al"})
    for (const char* sz : {"b", "h", ""}) add(zt_Fmt("swp%s%s w0, w1, [x2]", ord, sz));
  add("swpal x0, xzr, [sp]");
  for (int s = 0; s < 2; ++s) {
    const char* r = s ? "x" : "w";
    const int scale = s ? 8 : 4;
    for (const char* op : {"stp", "ldp"}) {
      // The offset is a signed 7-bit count of registers, so it runs from -64 to 63 times the
      // register size: -512 to 504 for X registers.
      add(zt_Fmt("%s %s0, %s1, [x2, #%d]", op, r, r, -64 * scale)), add(zt_Fmt("%s %s30, %szr, [sp, #%d]", op, r, r, 63 * scale));
      add(zt_Fmt("%s %s0, %s1, [x2]", op, r, r)), add(zt_Fmt("%s %s0, %s1, [x2], #%d", op, r, r, scale));
      add(zt_Fmt("%s %s0, %s1, [sp, #-%d]!", op, r, r, 2 * scale)), add(zt_Fmt("%s %s0, %s1, [x2], #%d", op, r, r, -64 * scale));
    }
    add(zt_Fmt("stnp %s0, %s1, [x2, #%d]", r, r, scale)), add(zt_Fmt("ldnp %s0, %s30, [sp]", r, r));
  }
  add("ldpsw x0, x1, [x2, #-256]"), add("ldpsw x0, x1, [sp], #252"), add("ldpsw x30, x1, [x2, #4]!");
  // Pairs of vector registers: the runtime-call sequences store and reload the guest's
  // vector registers with these.
  for (int s = 0; s < 3; ++s) {
    const char* r = s == 0 ? "s" : s == 1 ? "d" : "q";
    // Bytes per register: 4 for s, 8 for d and 16 for q, which gives q pairs a range of -1024 to
    // 1008.
    const int scale = 4 << s;
    for (const char* op : {"stp", "ldp"}) {
      add(zt_Fmt("%s %s16, %s17, [sp, #%d]", op, r, r, 63 * scale)), add(zt_Fmt("%s %s0, %s31, [x2, #%d]", op, r, r, -64 * scale));
      add(zt_Fmt("%s %s0, %s1, [x2], #%d", op, r, r, scale)), add(zt_Fmt("%s %s0, %s1, [sp, #-%d]!", op, r, r, 2 * scale));
    }
    add(zt_Fmt("stnp %s0, %s1, [x2, #%d]", r, r, scale)), add(zt_Fmt("ldnp %s0, %s30, [sp]", r, r));
  }
  // One load or store by mnemonic, register letter and access size in bytes. The size is that of
  // the memory access, not of the register: ldrsb into an X register has size 1.
  struct Ls {
    const char* name;
    const char* reg;
    int size;
  };
  const Ls ls[] = {{"strb", "w", 1}, {"ldrb", "w", 1}, {"ldrsb", "x", 1}, {"ldrsb", "w", 1}, {"strh", "w", 2},
                   {"ldrh", "w", 2},  {"ldrsh", "x", 2}, {"ldrsh", "w", 2}, {"str", "w", 4},  {"ldr", "w", 4},
                   {"ldrsw", "x", 4}, {"str", "x", 8},   {"ldr", "x", 8},   {"str", "b", 1},  {"ldr", "b", 1},
                   {"str", "h", 2},   {"ldr", "h", 2},   {"str", "s", 4},   {"ldr", "s", 4},  {"str", "d", 8},
                   {"ldr", "d", 8},   {"str", "q", 16},  {"ldr", "q", 16}};
  for (const Ls& l : ls) {
    const string n = l.name;
    // The unscaled and unprivileged names come from inserting a letter after the first two:
    // "ldrsb" gives "ldursb" and "ldtrsb", "str" gives "stur" and "sttr".
    const string un = n.substr(0, 2) + "u" + n.substr(2), tn = n.substr(0, 2) + "t" + n.substr(2);
    // Log2 of the access size, the one non-zero amount by which an index register can be shifted:
    // 3 for 8 bytes. For bytes it is 0, and the line then has an explicit #0.
    const int log = __builtin_ctz(unsigned(l.size));
    // The unsigned offset is a 12-bit count of access units, so its maximum grows with the size:
    // 4095 for a byte and 65520 for a q register. The write-back forms below use a signed byte
    // offset of -256 to 255 instead.
    add(zt_Fmt("%s %s0, [x1, #%d]", l.name, l.reg, 4095 * l.size)), add(zt_Fmt("%s %s30, [sp]", l.name, l.reg));
    add(zt_Fmt("%s %s0, [x1, #%d]", l.name, l.reg, l.size)), add(zt_Fmt("%s %s0, [x1], #-256", l.name, l.reg));
    const string r31 = string(l.reg) + (l.reg[0] == 'w' || l.reg[0] == 'x' ? "zr" : "31");
    add(zt_Fmt("%s %s, [x30, #255]!", l.name, r31.c_str())), add(zt_Fmt("%s %s0, [x1], #0", l.name, l.reg));
    add(zt_Fmt("%s %s0, [x1, #-256]", un.c_str(), l.reg)), add(zt_Fmt("%s %s0, [sp, #255]", un.c_str(), l.reg));
    add(zt_Fmt("%s %s0, [x1]", un.c_str(), l.reg));
    // The unprivileged forms exist for general registers only, so the vector entries are left out.
    if (l.reg[0] == 'w' || l.reg[0] == 'x') add(zt_Fmt("%s %s0, [x1, #-1]", tn.c_str(), l.reg)), add(zt_Fmt("%s %s0, [x1]", tn.c_str(), l.reg));
    add(zt_Fmt("%s %s0, [x1, x2]", l.name, l.reg)), add(zt_Fmt("%s %s0, [x1, x2, lsl #%d]", l.name, l.reg, log));
    add(zt_Fmt("%s %s0, [x1, w2, uxtw]", l.name, l.reg)), add(zt_Fmt("%s %s0, [sp, w30, sxtw #%d]", l.name, l.reg, log));
    add(zt_Fmt("%s %s0, [x1, x2, sxtx]", l.name, l.reg)), add(zt_Fmt("%s %s0, [x1, xzr, sxtx #%d]", l.name, l.reg, log));
  }
  for (const char* s : {"ldr w0, .+8", "ldr x30, .-4", "ldrsw x0, .+0xffffc", "ldr xzr, .-0x100000", "prfm pldl1keep, .+8",
                        "prfm pstl3strm, .-4", "prfum pldl1keep, [x0, #-256]", "prfum plil2strm, [sp, #255]",
                        "prfum pstl1keep, [x1]", "prfm pldl2keep, [x0]", "prfm pstl1strm, [x30, #32760]", "prfm #6, [x0]",
                        "prfm plil3strm, [x1, #8]", "prfm #31, [x0, #16]"})
    add(s);
  // ADR and ADRP (ADRP through its words: the assembler would want a relocation), words of
  // top byte zero and of no class.
  add("adr x0, .+0xfffff"), add("adr x30, .-0x100000"), add("adr xzr, ."), add("adr x1, .+1");
  // Raw words are written as .inst, and Compare looks for exactly that prefix to excuse those that
  // objdump calls undefined or that belong to no class.
  for (uint32_t w : {0x90000000u, 0xb0ffffe0u, 0xf080001eu, 0x9000003fu, 0x00000000u, 0x00ffffffu, 0x5f000000u})
    add(zt_Fmt(".inst 0x%08x", w));
  return L;
}

// The mapper keeps its own list of the shift-by-immediate rows for its encoders: every row
// there must be the row of that name here.
TEST(DcdarmOracle, MapperShiftRowsAreThePrintersRows) {
  for (const qbarm_ShiftImmRow& m : kQbarmShiftImmRows) {
    // Just the U bit at 29 and the opcode from bit 11 are set, which is enough for the lookup to
    // find the row. A row missing or renamed on either side shows up as a different mnemonic.
    const uint32_t word = m.u << 29 | m.opcode << 11;
    EXPECT_STREQ(dcdarm_SimdMatch(kDcdSimdShiftImm, word).mnemonic, m.mnemonic);
  }
}

TEST(DcdarmOracle, GeneratedListCoversEveryClass) {
  const std::vector<string> source = GeneratedSource();
  // The compare-and-swap and atomic memory operations in the list need the lse extension enabled,
  // otherwise the assembler rejects them.
  string text = ".arch armv8.2-a+lse\n";
  for (const string& l : source) text += l + "\n";
  string error;
  const std::vector<uint32_t> words = zt_Assemble(text, &error);
  // Stops before the comparison when a line did not assemble to one word, since every later word
  // would be blamed on the wrong source line.
  ASSERT_EQ(words.size(), source.size()) << error;
  Comparison c;
  Compare(words, source, &c);
  // Every class from 166 to 221 needs a word that was really compared. Class 188 is left out
  // because Compare skips it before counting.
  for (int cls = 166; cls <= 221; ++cls)
    if (cls != 188) {
      EXPECT_GT(c.perClass[cls], 0) << "no word of class " << cls;
    }
  // Keeps the table honest: a rule that no word needs any more, for instance after a printer
  // changed, has to be removed or given a case.
  for (size_t r = 0; r < kDeviationCount; ++r) EXPECT_GT(c.used[r], 0u) << "unused deviation: " << kDeviations[r].what;
  EXPECT_EQ(c.failures, 0) << "of " << c.compared;
  EXPECT_EQ(c.undefined, 0) << "assembled words that objdump calls undefined";
  printf("%d words compared\n", c.compared);
}

// The code of the mapper's golden listings: everything the translator emits in them.
TEST(DcdarmOracle, MapperGoldenCode) {
  std::vector<uint32_t> words;
  std::vector<string> sources;
  std::set<uint32_t> seen;
  // Picks the word out of a listing line: indentation, a four-digit hex offset with an optional
  // colon, an optional marker character, then eight hex digits followed by two spaces. Lines of
  // any other shape are passed over.
  const std::regex line(R"(^\s+[0-9a-f]{4}:? [ *]?\s*([0-9a-f]{8})  )");
  for (const char* name : {"x86code.txt", "mapblock.txt", "prolog.txt", "trampolines.txt", "x86images.txt"}) {
    std::ifstream in(string(ZT_MAPPER_GOLDEN_DIR) + "/" + name);
    ASSERT_TRUE(in) << name;
    string l;
    std::smatch m;
    while (std::getline(in, l))
      if (std::regex_search(l, m, line)) {
        const uint32_t w = uint32_t(strtoul(m[1].str().c_str(), nullptr, 16));
        // A word is kept at its first appearance only, with the name of that file as its source.
        // The addresses used in Compare then come from the position in this list, not from the
        // listing.
        if (seen.insert(w).second) words.push_back(w), sources.push_back(name);
      }
  }
  // Guards against an empty success: if the listing format changed and the regex found next to
  // nothing, the comparison alone would still pass.
  ASSERT_GT(words.size(), 300u);
  Comparison c;
  Compare(words, sources, &c);
  EXPECT_EQ(c.failures, 0) << "of " << c.compared;
}

// The encoders over their fields.
TEST(DcdarmOracle, EncoderSweeps) {
  std::vector<uint32_t> w;
  // The edge registers. The expression 31 - r used below pairs 0 with 31 and 1 with 30, so both
  // ends of the range meet in one word.
  const uint32_t regs[] = {0, 1, 30, 31};
  for (uint32_t r : regs) {
    // opc 1 is left out, since it is unallocated among the move-wide instructions.
    for (uint32_t opc : {0u, 2u, 3u})
      for (uint32_t hw = 0; hw < 4; ++hw) w.push_back(qbarm_MoveWideShiftedWord(opc, hw, 0x8001, r));
    for (uint32_t load = 0; load < 2; ++load) {
      w.push_back(qbarm_LdpStpWWord(load, r, 1, 30));
      for (uint32_t mode = 1; mode < 4; ++mode)
        for (int off : {-512, -8, 0, 8, 504}) w.push_back(qbarm_LdpStpXWord(load, mode, r, off, 2, r));
    }
    for (uint32_t sf = 0; sf < 2; ++sf)
      for (uint32_t sub = 0; sub < 2; ++sub)
        for (uint32_t s = 0; s < 2; ++s) {
          w.push_back(qbarm_AddSubImmWord(sf, sub, s, r, 4095, 31 - r));
          w.push_back(qbarm_AddSubImmWord(sf, sub, s, 31 - r, 0x80000001u, r));
          w.push_back(qbarm_AddSubRegWord(sf, sub, s, r, 30, sf ? 63 : 31, 31 - r));
          w.push_back(qbarm_AddSubRegWord(sf, sub, s, 1, r, 0, r));
        }
    for (uint32_t sf = 0; sf < 2; ++sf)
      for (uint32_t opc = 0; opc < 4; ++opc) {
        for (uint32_t type = 0; type < 4; ++type) w.push_back(qbarm_LogicalRegWord(sf, opc, r, 2, type, 5, 31 - r));
        w.push_back(qbarm_LogicalRegWord(sf, opc, 31, r, 0, 0, 3));
        w.push_back(qbarm_LogicalReg64Word(opc, 1, r, 3, 4));
        for (uint64_t v : {0xffull, 0x5555555555555555ull, 0x8000000000000000ull, 0xfffffffeull}) {
          const int32_t imm = qbarm_EncodeLogicalImm(v, sf != 0);
          // A negative result means that the value has no bitmask encoding at this width, and no
          // word is made for it.
          if (imm >= 0) w.push_back(qbarm_LogicalImmWord(sf, opc, r, uint32_t(imm), 31 - r));
        }
      }
    // General registers go up to 8 bytes, so size 16 is for vector registers alone. For those opc
    // is cut to its low bit, which yields some words twice; that costs time but does no harm. The
    // offset is the largest scaled one.
    for (uint32_t bytes : {1u, 2u, 4u, 8u, 16u})
      for (uint32_t opc = 0; opc < 4; ++opc)
        for (uint32_t simd = 0; simd < 2; ++simd)
          if (bytes < 16 || simd) w.push_back(qbarm_LoadStoreWord(bytes, opc & (simd ? 1 : 3), simd, r, bytes * 4095, 31 - r));
    w.push_back(qbarm_BrWord(r)), w.push_back(qbarm_BlrWord(r));
  }
  for (uint32_t row = 0; row <= uint32_t(kDcdSimdThreeSameRows); ++row)
    for (uint32_t vb : {8u, 16u}) {
      w.push_back(qbarm_SimdThreeSameWord(row, vb, 1, 31, 0));
      for (uint32_t eb : {1u, 2u, 4u}) w.push_back(qbarm_SimdThreeSameSizedWord(row, vb, eb, 30, 2, 3));
    }
  for (uint32_t row = 0; row < uint32_t(kDcdSimdTwoRegMiscRows); ++row) {
    const uint64_t cls = kDcdSimdTwoRegMisc[row].printerClass;
    // The FP rows are sized by a single or double flag instead of a lane size in bytes, so they go
    // through an encoder of their own below.
    const bool fp = cls == kDcdSimdMiscFp || cls == kDcdSimdMiscFpCmpZero || cls == kDcdSimdMiscFpNarrow ||
                    cls == kDcdSimdMiscFpLong || cls == kDcdSimdMiscFp32;
    for (uint32_t vb : {8u, 16u}) {
      if (fp) {
        // Rows of the 32-bit class exist for single precision only, so the double pass is skipped
        // for them.
        for (uint32_t isDouble = 0; isDouble < (cls == kDcdSimdMiscFp32 ? 1u : 2u); ++isDouble)
          for (uint32_t scalar = 0; scalar < 2; ++scalar)
            w.push_back(qbarm_SimdFpTwoRegMiscWord(row, vb, isDouble, scalar, 31, 0));
      } else {
        for (uint32_t eb : {1u, 2u, 4u})
          if (cls != kDcdSimdMiscLogical || eb == 1) w.push_back(qbarm_SimdTwoRegMiscWord(row, vb, eb, 31, 0));
      }
    }
  }
  for (uint32_t row = 0; row < uint32_t(kDcdSimdThreeDifferentRows); ++row)
    for (uint32_t up = 0; up < 2; ++up)
      for (uint32_t eb : {1u, 2u, 4u}) w.push_back(qbarm_SimdThreeDifferentWord(row, up, eb, 1, 30, 31));
  for (uint32_t eb : {1u, 2u, 4u, 8u}) w.push_back(qbarm_SimdUnzipWord(0, eb, 1, 2, 3)), w.push_back(qbarm_SimdUnzipWord(1, eb, 31, 0, 30));
  for (uint64_t v : {0x0ull, 0xffull, 0x1200ull, 0x00ff00ff00ff00ffull, 0x3f8000003f800000ull, 0x12ffff0012ffffull,
                     0xff00ff00ff00ff00ull, 0x4000000000000000ull, 0xababababababababull})
    for (uint32_t vb : {8u, 16u}) {
      const uint64_t e = qbarm_EncodeSimdModImm(v);
      // The low half of the result says whether the constant can be encoded at all; constants that
      // cannot are left out of the sweep.
      if (uint32_t(e) != kQbarmSimdImmNone) w.push_back(qbarm_SimdModImmWord(e, vb, 7));
    }
  for (uint32_t r : regs) {
    // The operations the one-source and conversion name tables hold.
    for (uint32_t op : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 10u, 11u, 12u, 14u, 15u})
      for (uint32_t type = 0; type < 2; ++type) w.push_back(qbarm_FpOneSourceWord(op, type, r, 31 - r));
    for (uint32_t eb : {1u, 2u, 4u, 8u}) {
      // Lanes in a full 16-byte register, so lanes - 1 is the highest index: 15 for bytes, 7 for
      // halfwords and 1 for doublewords.
      const uint32_t lanes = 16 / eb;
      w.push_back(qbarm_InsElementWord(eb, lanes - 1, 0, r, 31 - r));
      w.push_back(qbarm_InsGeneralWord(eb, lanes - 1, r, 1));
      w.push_back(qbarm_UmovElementWord(eb, lanes - 1, r, 31 - r));
      w.push_back(qbarm_DupScalarWord(eb, lanes - 1, r, 2));
      for (uint32_t vb : {8u, 16u}) {
        w.push_back(qbarm_DupGeneralWord(vb, eb, r, 3));
        w.push_back(qbarm_DupElementWord(vb, eb, lanes - 1, r, 4));
        for (uint32_t op = 0; op < 3; ++op)
          for (uint32_t second = 0; second < 2; ++second) w.push_back(qbarm_PermuteWord(op, vb, eb, second, r, 1, 2));
      }
      // A long shift doubles the lane width, so 8-byte source lanes have no form.
      if (eb < 8)
        for (uint32_t up = 0; up < 2; ++up)
          for (uint32_t u = 0; u < 2; ++u) w.push_back(qbarm_ShiftLeftLongWord(u, up, eb, r, 5));
    }
    for (uint32_t vb : {8u, 16u}) {
      w.push_back(qbarm_ExtWord(vb, vb - 1, r, 1, 2));
      w.push_back(qbarm_TblWord(vb, r, 30, 0));
    }
    // Lanes of 8 bytes start at q = 1, because a 64-bit vector would hold a single one, which this
    // vector encoding does not allow.
    for (uint32_t row = 0; row < kQbarmShiftImmRowCount; ++row)
      for (uint32_t eb : {1u, 2u, 4u, 8u})
        for (uint32_t q = eb == 8 ? 1 : 0; q < 2; ++q) {
          // Tells right shifts from left ones by the position of the row, so it depends on the
          // order of the mapper's row numbers. Inserting a row there means checking these bounds.
          const bool right = row <= kQbarmShiftSrsra || (row >= kQbarmShiftUshr && row <= kQbarmShiftSri);
          const bool longForm = row == kQbarmShiftSshll || row == kQbarmShiftUshll;
          if (longForm && eb == 8) continue;
          // Right shifts use the amounts 1 and width - 1. Left shifts use one less, so that 0 is
          // covered: for halfword lanes that is 1 and 15 to the right, 0 and 14 to the left.
          for (uint32_t n : {1u, eb * 8 - 1})
            w.push_back(qbarm_SimdShiftImmWord(row, q, right ? qbarm_ShiftRightImmhb(eb, n) : qbarm_ShiftLeftImmhb(eb, n - 1), r, 6));
        }
    w.push_back(qbarm_SmaxvWord(r, 31 - r));
    for (uint32_t sf = 0; sf < 2; ++sf) {
      for (uint32_t conv : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 16u, 17u, 24u, 25u})
        for (uint32_t type = 0; type < 2; ++type)
          w.push_back(qbarm_FpIntWord(conv, sf, type, r, 31 - r));
      for (uint32_t opc = 0; opc < 3; ++opc)
        for (uint32_t immr : {0u, 1u, sf ? 63u : 31u})
          for (uint32_t imms : {0u, 7u, 15u, sf ? 63u : 31u}) w.push_back(qbarm_BitfieldWord(sf, opc, immr, imms, r, 31 - r));
      for (uint32_t kind = 0; kind < 4; ++kind) w.push_back(qbarm_ShiftVariableWord(sf, kind, r, 1, 31 - r));
      for (uint32_t cond = 0; cond < 16; ++cond)
        for (uint32_t op = 0; op < 4; ++op) {
          w.push_back(qbarm_CondSelectWord(sf, cond, op, r, 31 - r, 2));
          w.push_back(qbarm_CondSelectWord(sf, cond, op, r, r, 3));
        }
    }
  }
  // The common source text is not .inst, so a word that objdump can name but that falls in no
  // class counts as an error here.
  std::vector<string> sources(w.size(), "encoder sweep");
  Comparison c;
  Compare(w, sources, &c);
  EXPECT_EQ(c.failures, 0) << "of " << c.compared;
  printf("%d encoder words compared\n", c.compared);
}

}  // namespace
