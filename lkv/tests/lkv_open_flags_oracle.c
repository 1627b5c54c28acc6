// Prints the x86-64 value of every open flag the runtime converts, as the host's kernel
// headers have them, one "name value" line each, into the file given.
#include <asm/fcntl.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  FILE* f = fopen(argv[1], "w");
  if (!f) return 1;
#define X(name) fprintf(f, "%s %u\n", #name, (unsigned)(name));
#include "lkv/tests/lkv_open_flag_names.inc"
#undef X
  return fclose(f) != 0;
}
