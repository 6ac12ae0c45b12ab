// qmtraceoff: switches trace off for one queue manager, early trace or all
// (ktlzsltr.cpp).
#include "zslcm.h"

int main(int argc, char** argv) { return zslTraceOffMain(argc, argv); }
