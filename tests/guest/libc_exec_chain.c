// Runs its arguments as a new program (argv[1] is the path, argv[1..] its arguments) after
// printing what it was given; without arguments, or with "end" next, the chain ends. Used
// through binfmt_misc to show each launch's command line reaching the guest intact.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static const char* base(const char* p) {
  const char* s = strrchr(p, '/');
  return s != NULL ? s + 1 : p;
}

int main(int argc, char** argv) {
  printf("chain %d: %s", argc, base(argv[0]));
  for (int i = 1; i < argc; ++i) printf(" %s", argv[i][0] == '/' ? base(argv[i]) : argv[i]);
  printf("\n");
  fflush(stdout);
  if (argc < 2 || strcmp(argv[1], "end") == 0) return 0;
  execv(argv[1], argv + 1);
  printf("execv failed: %s\n", strerror(errno));
  return 127;
}
