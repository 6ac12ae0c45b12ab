// The time and value tests against the build without threads.
#include "../cs/time_test.cpp"
