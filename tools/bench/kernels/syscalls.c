// A loop of cheap system calls that the kernel answers at once.
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(void) {
  uint32_t sum = 0;
  for (int i = 0; i < 20000; ++i) {
    sum += (uint32_t)syscall(SYS_getppid);
    sum += (uint32_t)syscall(SYS_getuid);
  }
  return (int)((sum != 0) & 0x7F);
}
