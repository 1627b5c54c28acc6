// A stand-in for zoropt in the VM batches: it speaks the optimizer's protocol on the
// descriptor after "--opt_fd" and refuses every region (three empty blocks), or misbehaves
// as ZT_STANDIN_MODE asks: "close" ends without replying, "oversize" announces a block
// larger than any reply buffer. With ZT_STANDIN_LOG it appends one line per event to that
// file: "start PID", "request PID NUMBER FLAGS PATH-LENGTH PAYLOAD-LENGTH", "end PID".
// With ZT_STANDIN_GATE=FILE, the first stand-in to start (the one that creates FILE.claim)
// holds each reply until FILE exists and removes FILE once the reply is written, so that a
// guest can have a reply arrive while it blocks in a system call; other stand-ins (those of
// its forked children) reply at once.
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <vector>

namespace {

FILE* gLog;

void Log(const char* format, unsigned long a, unsigned long b = 0, unsigned long c = 0, unsigned long d = 0) {
  if (gLog == nullptr) return;
  fprintf(gLog, format, static_cast<unsigned long>(getpid()), a, b, c, d);
  fflush(gLog);
}

bool ReadAll(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    const ssize_t r = read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= size_t(r);
  }
  return true;
}

bool WriteAll(int fd, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    const ssize_t r = write(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= size_t(r);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  int fd = -1;
  for (int i = 0; i + 1 < argc; ++i)
    if (strcmp(argv[i], "--opt_fd") == 0) fd = atoi(argv[i + 1]);
  if (const char* log = getenv("ZT_STANDIN_LOG")) gLog = fopen(log, "a");
  const char* mode = getenv("ZT_STANDIN_MODE");
  if (mode == nullptr) mode = "refuse";
  Log("start %lu\n", 0);
  if (fd < 0) return 2;
  std::string gate;
  if (const char* g = getenv("ZT_STANDIN_GATE")) {
    const int claim = open((std::string(g) + ".claim").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (claim >= 0) {
      close(claim);
      gate = g;
    }
  }
  for (;;) {
    uint32_t header[4];
    if (!ReadAll(fd, header, sizeof header)) break;
    if (header[0] > (1u << 20) || header[3] > 4096) break;
    std::vector<uint8_t> rest(size_t(header[3]) + header[0]);
    if (!ReadAll(fd, rest.data(), rest.size())) break;
    if (gLog) {
      fprintf(gLog, "request %lu %u %u %u %u\n", static_cast<unsigned long>(getpid()), header[2], header[1],
              header[3], header[0]);
      fflush(gLog);
    }
    if (strcmp(mode, "close") == 0) break;
    // The gate opens within seconds or never: a guest that blocks no more goes on unanswered.
    // The runtime's end closing (its process is gone) ends the wait.
    struct stat st;
    pollfd p = {fd, POLLIN, 0};
    for (int waited = 0; !gate.empty() && stat(gate.c_str(), &st) != 0 && waited < 20000 && poll(&p, 1, 1) == 0;)
      ++waited;
    const uint32_t oversized[3] = {0xffffffffu, 0, 0};
    const uint32_t refused[3] = {0, 0, 0};
    if (!WriteAll(fd, strcmp(mode, "oversize") == 0 ? oversized : refused, 12)) break;
    if (!gate.empty()) {
      Log("gate %lu\n", 0);
      unlink(gate.c_str());
    }
  }
  Log("end %lu\n", 0);
  return 0;
}
