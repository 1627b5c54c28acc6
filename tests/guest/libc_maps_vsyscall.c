// /proc/self/maps lists the legacy vsyscall page, last, as an x86-64 kernel does; the
// page's time entry answers as the time system call.
#include <stdio.h>
#include <string.h>
#include <time.h>

int main(void) {
  FILE* f = fopen("/proc/self/maps", "r");
  if (f == NULL) return 1;
  char line[512], last[512] = "";
  int vsyscall = 0;
  while (fgets(line, sizeof line, f) != NULL) {
    if (strstr(line, "[vsyscall]") != NULL) ++vsyscall;
    strcpy(last, line);
  }
  fclose(f);
  printf("vsyscall lines %d, last line: %s", vsyscall, last);
  time_t (*vtime)(time_t*) = (time_t(*)(time_t*))0xffffffffff600400ul;
  const time_t before = time(NULL), t = vtime(NULL), after = time(NULL);
  printf("vsyscall time within the time calls: %s\n", before <= t && t <= after ? "yes" : "no");
  return 0;
}
