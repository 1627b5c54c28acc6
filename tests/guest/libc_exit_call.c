// Exit status from exit() deep in a call chain: atexit handlers run in reverse order and
// buffered standard output is flushed.
#include <stdio.h>
#include <stdlib.h>
static void first(void) { printf("first registered, last run\n"); }
static void second(void) { fprintf(stderr, "second registered, run first\n"); }
static void __attribute__((noinline)) deep(int level) {
  if (level == 0) {
    printf("leaving from depth\n");
    exit(101);
  }
  deep(level - 1);
  printf("not reached\n");
}
int main(void) {
  atexit(first);
  atexit(second);
  deep(10);
  return 0;
}
