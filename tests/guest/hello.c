#include <stdio.h>

int main(int argc, char** argv) {
  printf("hello from x86-64");
  for (int i = 1; i < argc; ++i) printf(" %s", argv[i]);
  printf("\n");
  return 0;
}
