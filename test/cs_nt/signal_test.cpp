// The signal tests against the build without threads: the same cases, plus
// the process-wide verb bracket that only that build has.
#include "../cs/signal_test.cpp"
