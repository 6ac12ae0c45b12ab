// qmtraceon: switches trace on for one queue manager or for early trace
// (ktlzsltr.cpp).
#include "zslcm.h"

int main(int argc, char** argv) { return zslTraceOnMain(argc, argv); }
