// The same behaviour in the build without threads: socket waits and spin
// locks do not differ there.
#include "../cs/sockwait_test.cpp"
