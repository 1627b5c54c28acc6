#include "mapper/tests/zt_binutils.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

std::string TempDir() {
  char templ[] = "/tmp/zt_binutils.XXXXXX";
  const char* d = mkdtemp(templ);
  return d ? d : "/tmp";
}

std::string Run(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

std::string Normalise(std::string s) {
  const size_t comment = s.find("//");
  if (comment != std::string::npos) s.erase(comment);
  std::string out;
  for (char c : s) {
    if (c == '\t') c = ' ';
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

std::vector<uint32_t> zt_Assemble(const std::string& source, std::string* error) {
  const std::string dir = TempDir();
  {
    std::ofstream s(dir + "/in.s");
    s << source << "\n";
  }
  int status;
  std::string msg = Run(std::string(ZT_AARCH64_AS) + " -W -o " + dir + "/in.o " + dir +
                            "/in.s 2>&1 && " + ZT_AARCH64_OBJCOPY + " -O binary -j .text " +
                            dir + "/in.o " + dir + "/in.bin 2>&1",
                        &status);
  std::vector<uint32_t> words;
  if (status != 0) {
    *error = msg;
  } else {
    std::ifstream b(dir + "/in.bin", std::ios::binary);
    uint32_t w;
    while (b.read(reinterpret_cast<char*>(&w), 4)) words.push_back(w);
  }
  Run("rm -rf " + dir, &status);
  return words;
}

std::vector<std::string> zt_Disassemble(const std::vector<uint32_t>& words) {
  const std::string dir = TempDir();
  {
    std::ofstream b(dir + "/in.bin", std::ios::binary);
    b.write(reinterpret_cast<const char*>(words.data()), std::streamsize(words.size() * 4));
  }
  int status;
  const std::string text =
      Run(std::string(ZT_AARCH64_OBJDUMP) + " -D -b binary -maarch64 " + dir + "/in.bin", &status);
  Run("rm -rf " + dir, &status);
  std::vector<std::string> lines(words.size());
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // "  1c:\t0e221020 \tsaddl\tv0.8h, v1.8b, v2.8b"
    const size_t colon = line.find(":\t");
    if (colon == std::string::npos) continue;
    const unsigned long offset = strtoul(line.c_str(), nullptr, 16);
    const size_t tab = line.find('\t', colon + 2);
    if (offset % 4 || offset / 4 >= lines.size() || tab == std::string::npos) continue;
    lines[offset / 4] = Normalise(line.substr(tab + 1));
  }
  return lines;
}
