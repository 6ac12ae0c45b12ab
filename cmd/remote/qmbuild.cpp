// qmbuild: creates a queue manager (ktlzslcq.cpp).
#include "zslqm.h"

int main(int argc, char** argv) { return zslCreateMain(argc, argv); }
