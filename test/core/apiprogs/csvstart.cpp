// A starter of the command server: one call of pcmSPIStrCmdSvr ("spi") or
// pcmStartCommandServer ("trusted") for the queue manager named, and its
// result.
//
//   csvstart <queue manager> spi|trusted
//
// Prints "result=<8 hex digits> insert=<n>".  Exit 0; 2 on bad arguments.
#include <cstdio>
#include <cstring>
#include <string>

#include "vksc.h"
#include "xcs.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string how = argv[2];
  u32 result = 0, insert = 0;
  if (how == "spi") {
    XMSA inserts = xcsMakeInserts();
    result = pcmSPIStrCmdSvr(argv[1], &inserts);
    insert = inserts.Arith1;
  } else if (how == "trusted") {
    result = pcmStartCommandServer(argv[1], &insert);
  } else {
    return 2;
  }
  printf("result=%08x insert=%u\n", result, insert);
  fflush(stdout);
  return 0;
}
