// qmremove: deletes a queue manager (ktlzsldq.cpp).
#include "zslqm.h"

int main(int argc, char** argv) { return zslDeleteMain(argc, argv); }
