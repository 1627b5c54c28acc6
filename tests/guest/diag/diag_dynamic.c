// A dynamic program that dies where its argument says: in its own shared library ("lib"),
// inside the C library ("libc"), in an anonymous mapping ("anon") or at an address no
// mapping holds ("none"); "ok" runs a little and exits 0; "addr" prints where main is.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

void diag_lib_outer(volatile int* p);

int main(int argc, char** argv) {
  const char* how = argc > 1 ? argv[1] : "ok";
  if (strcmp(how, "lib") == 0) diag_lib_outer((volatile int*)16);
  if (strcmp(how, "libc") == 0) {
    const char* volatile bad = (const char*)(uintptr_t)16;
    return (int)strlen(bad);
  }
  if (strcmp(how, "anon") == 0) {
    unsigned char* page = mmap(NULL, 4096, PROT_READ | PROT_WRITE | PROT_EXEC,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    page[0] = 0x0f;  // ud2
    page[1] = 0x0b;
    ((void (*)(void))page)();
  }
  if (strcmp(how, "none") == 0) ((void (*)(void))(uintptr_t)0x10)();
  if (strcmp(how, "addr") == 0) {
    printf("%lx\n", (unsigned long)(uintptr_t)&main);
    return 0;
  }
  long sum = 0;
  for (int i = 0; i < 100000; ++i) sum += i % 7;
  printf("sum %ld\n", sum);
  return 0;
}
