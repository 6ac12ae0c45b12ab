// qmlaunch: starts a queue manager (ktlzslsq.cpp).
#include "zslqm.h"

int main(int argc, char** argv) { return zslStartMain(argc, argv); }
