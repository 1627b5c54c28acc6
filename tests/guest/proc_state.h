// Reading another process's state from /proc, for guests that wait until a process blocks.
#pragma once
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

// /proc/PID/FILE into BUF (at most SIZE - 1 bytes, NUL-terminated); 0 when unreadable.
static inline int proc_read(pid_t pid, const char* file, char* buf, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/%s", (int)pid, file);
  int fd = open(path, O_RDONLY);
  if (fd < 0) return 0;
  ssize_t n = read(fd, buf, size - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  return 1;
}

// State letter of a process from /proc/PID/stat, or 0.
static inline char state_of(pid_t pid) {
  char buf[512];
  if (!proc_read(pid, "stat", buf, sizeof buf)) return 0;
  const char* p = strrchr(buf, ')');
  return p != NULL && p[1] == ' ' ? p[2] : 0;
}
