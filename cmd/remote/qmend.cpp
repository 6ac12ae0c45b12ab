// qmend: ends a queue manager (ktlzsleq.cpp).
#include "zslqm.h"

int main(int argc, char** argv) { return zslEndMain(argc, argv); }
