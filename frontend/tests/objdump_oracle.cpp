/*
 * Runs the host's binutils through the shell and turns their text output into instruction records.
 * Both disassembly entry points start objdump with popen and feed the pipe to one line parser,
 * which subtracts a base address so that offsets count from the start of the code. A raw blob
 * first goes through a temporary file; for an ELF file, the section's bytes and address are
 * fetched before objdump runs on the file itself. A separate scanner picks register names out of
 * the operand text in these records.
 */
#include "frontend/tests/objdump_oracle.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string_view>
#include <unordered_set>

namespace zt {
namespace {

// mkstemp creates an empty file to reserve a unique name, and the result is that name plus the
// tag. Two files therefore exist once the caller writes its own, and the caller has to unlink
// both.
std::string TempPath(const char* tag) {
  char path[] = "/tmp/qfx86_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) abort();
  close(fd);
  return std::string(path) + tag;
}

bool IsPrefixWord(std::string_view w) {
  static constexpr std::string_view kWords[] = {
      "lock", "rep", "repz", "repnz", "repe", "repne", "data16", "data32", "addr16", "addr32",
      "cs", "ds", "es", "ss", "fs", "gs", "notrack", "bnd", "xacquire", "xrelease", "{vex}",
      "{vex3}", "{evex}"};
  // Matches every spelling that starts with "rex", such as "rex.W" or "rex.WRXB".
  if (w.substr(0, 3) == "rex") return true;
  for (std::string_view k : kWords)
    if (w == k) return true;
  return false;
}

// Parses the lines "  off:\tbytes\ttext" of objdump's output. The sweeps give it millions of
// lines, so it reads through a large buffer and takes no memory per line but the record's.
std::vector<ObjdumpInsn> Parse(FILE* in, uint64_t base, size_t expected) {
  // Static because the stream keeps using the buffer until the caller's pclose, after this
  // function has returned. All calls share it, so only one parse may run at a time.
  static char buffer[1 << 20];
  setvbuf(in, buffer, _IOFBF, sizeof buffer);
  std::vector<ObjdumpInsn> out;
  out.reserve(expected);
  char* line = nullptr;
  size_t cap = 0;
  while (getline(&line, &cap, in) > 0) {
    char* tab = strchr(line, '\t');
    if (!tab) continue;
    char* end;
    uint64_t addr = strtoull(line, &end, 16);
    // Headers and other text lines are dropped here: a record needs a hexadecimal address directly
    // followed by a colon.
    if (end == line || *end != ':') continue;
    char* bytes = tab + 1;
    char* tab2 = strchr(bytes, '\t');
    uint32_t n = 0;
    // Counts the starts of space-separated groups, so "48 89 c3" padded with spaces gives 3.
    for (char* p = bytes; *p && p != tab2 && *p != '\n'; ++p)
      if (p[0] != ' ' && (p == bytes || p[-1] == ' ')) ++n;
    if (!tab2) {
      // A continuation of the previous instruction's bytes.
      if (!out.empty()) out.back().length += n;
      continue;
    }
    ObjdumpInsn& insn = out.emplace_back(ObjdumpInsn{addr - base, n, false, "", ""});
    std::string_view text(tab2 + 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    size_t hash = text.find(" #");
    // Cutting the comment can expose padding before it, hence the second trim that follows.
    if (hash != std::string_view::npos) text = text.substr(0, hash);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    size_t pos = 0;
    for (;;) {
      while (pos < text.size() && text[pos] == ' ') ++pos;
      size_t e = text.find(' ', pos);
      std::string_view w = text.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos);
      // The last word is never skipped as a prefix. "rep stos ..." yields "stos", while a lone
      // "rep" stays as the mnemonic and is marked bad below.
      if (e != std::string_view::npos && IsPrefixWord(w)) {
        pos = e;
        continue;
      }
      insn.mnemonic = w;
      if (e != std::string_view::npos) {
        size_t o = text.find_first_not_of(' ', e);
        if (o != std::string_view::npos) insn.operands = text.substr(o);
      }
      break;
    }
    insn.bad = insn.mnemonic == "(bad)" || insn.mnemonic.empty() || IsPrefixWord(insn.mnemonic) ||
               insn.operands.find("(bad)") != std::string::npos;
  }
  free(line);
  return out;
}

}  // namespace

std::vector<ObjdumpInsn> RunObjdump(const std::vector<uint8_t>& blob, int mode) {
  std::string path = TempPath(".bin");
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(blob.data(), 1, blob.size(), f);
  fclose(f);
  const char* machine = mode == 64 ? "-m i386:x86-64 -M intel"
                        : mode == 32 ? "-m i386 -M intel,i386" : "-m i386 -M intel,i8086";
  // -D is needed because a raw binary has no section marked as code, and -z keeps objdump from
  // collapsing runs of zero bytes. The width of 15 is the longest x86 instruction, so its bytes
  // fit on one line.
  std::string cmd = std::string("objdump -D -b binary -z --insn-width=15 ") + machine + " " + path;
  FILE* p = popen(cmd.c_str(), "r");
  // An instruction takes at least one byte, so the blob size is an upper bound for the
  // reservation.
  std::vector<ObjdumpInsn> out = Parse(p, 0, blob.size());
  pclose(p);
  unlink(path.c_str());
  // Dropping the four characters of ".bin" gives the name of the empty file from mkstemp.
  unlink(path.substr(0, path.size() - 4).c_str());
  return out;
}

uint64_t ElfText(const std::string& path, std::vector<uint8_t>* text) {
  // In the section table of objdump -h, field 2 is the name and field 4 the address.
  std::string cmd = "objdump -h " + path + " | awk '$2 == \".text\" {print $4}'";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[64] = {0};
  // Without a .text row the buffer stays empty and the address parses as 0.
  if (!fgets(buf, sizeof buf, p)) buf[0] = 0;
  pclose(p);
  uint64_t vma = strtoull(buf, nullptr, 16);
  std::string bin = TempPath(".text");
  cmd = "objcopy -O binary --only-section=.text " + path + " " + bin;
  // Cleared before objcopy runs, so a failure leaves it empty, which RunObjdumpOnElfText takes as
  // nothing to disassemble.
  text->clear();
  if (system(cmd.c_str()) != 0) return vma;
  FILE* f = fopen(bin.c_str(), "rb");
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text->insert(text->end(), chunk, chunk + n);
  fclose(f);
  unlink(bin.c_str());
  unlink(bin.substr(0, bin.size() - 5).c_str());
  return vma;
}

std::vector<ObjdumpInsn> RunObjdumpOnElfText(const std::string& path, std::vector<uint8_t>* text) {
  const uint64_t vma = ElfText(path, text);
  if (text->empty()) return {};
  const std::string cmd = "objdump -d -j .text -z --insn-width=15 -M intel " + path;
  FILE* p = popen(cmd.c_str(), "r");
  // A third of the byte count is only an estimate for the reservation; the vector grows if there
  // are more instructions.
  std::vector<ObjdumpInsn> out = Parse(p, vma, text->size() / 3);
  pclose(p);
  return out;
}

std::vector<std::string> RegisterNames(const std::string& operands) {
  static const std::unordered_set<std::string> kRegs = [] {
    std::unordered_set<std::string> s;
    const char* fixed[] = {"al", "cl", "dl", "bl", "ah", "ch", "dh", "bh", "spl", "bpl", "sil",
                           "dil", "ax", "cx", "dx", "bx", "sp", "bp", "si", "di", "eax", "ecx",
                           "edx", "ebx", "esp", "ebp", "esi", "edi", "rax", "rcx", "rdx", "rbx",
                           "rsp", "rbp", "rsi", "rdi", "rip", "eip", "es", "cs", "ss", "ds",
                           "fs", "gs", "st"};
    for (const char* r : fixed) s.insert(r);
    for (int i = 0; i < 16; ++i) {
      std::string n = std::to_string(i);
      s.insert("xmm" + n);
      s.insert("cr" + n);
      s.insert("db" + n);
      if (i >= 8) {
        s.insert("r" + n);
        s.insert("r" + n + "b");
        s.insert("r" + n + "w");
        s.insert("r" + n + "d");
      } else {
        s.insert("mm" + n);
        s.insert("st(" + n + ")");
      }
    }
    return s;
  }();
  std::vector<std::string> out;
  size_t i = 0;
  while (i < operands.size()) {
    char ch = operands[i];
    bool word = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    // Words start at a letter, so "0x10" is scanned as "x10", which is not in the set.
    if (!word) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < operands.size() &&
           ((operands[j] >= 'a' && operands[j] <= 'z') || (operands[j] >= 'A' && operands[j] <= 'Z') ||
            (operands[j] >= '0' && operands[j] <= '9') || operands[j] == '(' || operands[j] == ')'))
      ++j;
    std::string w = operands.substr(i, j - i);
    for (char& c : w) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    // "st(0)" is objdump's "st"; a trailing ")" belongs to the register only for st(i).
    if (w.compare(0, 3, "st(") != 0) {
      while (!w.empty() && (w.back() == ')' || w.back() == '(')) w.pop_back();
    }
    if (w == "st(0)") w = "st";
    // Debug registers are reduced to one spelling: "dr7" becomes "db7", the form held in the set.
    if (w.compare(0, 2, "dr") == 0 && w.size() > 2 && w[2] >= '0' && w[2] <= '9') w = "db" + w.substr(2);
    bool segmentPrefix = j < operands.size() && operands[j] == ':';
    // Repeats are kept: "eax,eax" gives two entries. In "fs:[rax]" the colon after "fs" drops it
    // and only "rax" is returned.
    if (kRegs.count(w) && !segmentPrefix) out.push_back(w);
    i = j;
  }
  return out;
}

}  // namespace zt
