// Makes a directory holding one file for every name length from 1 to 255 beside the output
// file (OUTPUT.dir), and writes what the native x86-64 kernel's old getdents (78) returns
// for it, call after call into a zero-filled 64 KB buffer, into OUTPUT.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  char dir[4096], path[4400];
  snprintf(dir, sizeof dir, "%s.dir", argv[1]);
  mkdir(dir, 0755);
  for (int len = 1; len <= 255; ++len) {
    char name[256];
    memset(name, 'a' + len % 26, (size_t)len);
    name[len] = 0;
    snprintf(path, sizeof path, "%s/%s", dir, name);
    int fd = open(path, O_CREAT | O_WRONLY, 0644);
    if (fd < 0) return 1;
    close(fd);
  }
  int d = open(dir, O_RDONLY | O_DIRECTORY);
  FILE* f = fopen(argv[1], "wb");
  if (d < 0 || !f) return 1;
  static char buf[65536];
  for (;;) {
    memset(buf, 0, sizeof buf);
    long n = syscall(SYS_getdents, d, buf, sizeof buf);
    if (n < 0) return 1;
    if (n == 0) break;
    fwrite(buf, 1, (size_t)n, f);
  }
  close(d);
  return fclose(f) != 0;
}
