// The same behaviour in the build without threads: socket waits and spin
// locks do not differ there.
#include "../cs/spinlock_test.cpp"
