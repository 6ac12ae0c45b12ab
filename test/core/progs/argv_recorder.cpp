// Stands in for the checkpoint program in the helper tests (linked there
// under the program's name): writes its arguments, separated by blanks,
// into the file named by KTLZLLP0_ARGS and ends.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const char* out = getenv("KTLZLLP0_ARGS");
  if (out == nullptr) return 1;
  FILE* f = fopen(out, "w");
  if (f == nullptr) return 2;
  for (int i = 0; i < argc; ++i) fprintf(f, "%s%s", i > 0 ? " " : "", argv[i]);
  fclose(f);
  return 0;
}
