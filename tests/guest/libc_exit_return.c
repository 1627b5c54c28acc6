// Exit status from main's return with buffered output and an atexit handler pending.
#include <stdio.h>
#include <stdlib.h>
static void last(void) { printf("atexit handler\n"); }
int main(int argc, char** argv) {
  atexit(last);
  printf("argc %d, returning 42\n", argc);
  return 42;
}
