// Starts zoropt as the runtime does, through the host's binfmt_misc entry for the
// optimizer's magic text, and talks to it: a memory file holding just the 28-byte magic is
// executed with execveat(AT_EMPTY_PATH) and one end of a socket pair named by --opt_fd.
//
//   zoropt_launch_probe              two requests answered, status 0 at the close
//   zoropt_launch_probe --no-entry   without the entry the execveat fails with ENOEXEC
//
// Prints one "PASS: ..." or "FAIL: ..." line per check; the exit status is the failures.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static const char kMagic[] = "CORVANE_OPTIMIZER_AUX_x86_64";
static int failures;

static void check(const char* what, int ok) {
  printf("%s: %s\n", ok ? "PASS" : "FAIL", what);
  failures += !ok;
}

static int MagicFile(void) {
  int fd = memfd_create("zor-unnamed-temp-file", 0);
  if (fd < 0 || write(fd, kMagic, 28) != 28) return -1;
  return fd;
}

static int Exec(int file, int sock) {
  char fdText[16];
  snprintf(fdText, sizeof fdText, "%d", sock);
  // The runtime puts the --use_opt value first; the kernel drops it for the file's path.
  char* argv[] = {"zoropt", "--opt_fd", fdText, NULL};
  char* envp[] = {NULL};
  return (int)syscall(SYS_execveat, file, "", argv, envp, AT_EMPTY_PATH);
}

static int ReadAll(int fd, void* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = read(fd, (char*)buf + done, n - done);
    if (r <= 0) return -1;
    done += (size_t)r;
  }
  return 0;
}

// One request of a region of nop; ret at `addr`; true when answered with three blocks
// whose lengths are consistent (refused: all three empty).
static int Ask(int sock, uint32_t number, uint64_t addr) {
  const uint8_t code[] = {0x90, 0xC3};
  uint8_t payload[16 + 20 + sizeof code];
  const uint32_t head[4] = {0x2E4E4752 /* "RGN." */, 1, 1, sizeof code};
  const uint64_t last = addr + sizeof code - 1;
  const uint32_t flags = 1;
  memcpy(payload, head, 16);
  memcpy(payload + 16, &addr, 8);
  memcpy(payload + 24, &last, 8);
  memcpy(payload + 32, &flags, 4);
  memcpy(payload + 36, code, sizeof code);
  const uint32_t req[4] = {sizeof payload, 1, number, 0};
  if (write(sock, req, sizeof req) != sizeof req || write(sock, payload, sizeof payload) != sizeof payload)
    return 0;
  uint32_t lengths[3];
  static uint8_t block[0x8A020];
  for (int i = 0; i < 3; ++i) {
    if (ReadAll(sock, &lengths[i], 4) != 0 || lengths[i] > sizeof block) return 0;
    if (lengths[i] != 0 && ReadAll(sock, block, lengths[i]) != 0) return 0;
  }
  return lengths[0] != 0 || (lengths[1] == 0 && lengths[2] == 0);
}

int main(int argc, char** argv) {
  const int noEntry = argc > 1 && strcmp(argv[1], "--no-entry") == 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
    perror("socketpair");
    return 1;
  }
  const int file = MagicFile();
  check("memory file with the magic", file >= 0);
  if (noEntry) {
    errno = 0;
    const int r = Exec(file, sv[1]);
    check("without the entry execveat fails with ENOEXEC", r == -1 && errno == ENOEXEC);
    return failures;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(sv[0]);
    Exec(file, sv[1]);
    fprintf(stderr, "execveat: %s\n", strerror(errno));
    _exit(127);
  }
  close(sv[1]);
  check("first request answered", Ask(sv[0], 0, 0x401000));
  check("numbered request answered", Ask(sv[0], 7, 0x402000));
  close(sv[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  check("zoropt ends with status 0 at the close", WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return failures;
}
