// Start-up and exit of a static C library program that prints one line.
#include <stdio.h>

int main(void) {
  puts("hello, world");
  return 0;
}
