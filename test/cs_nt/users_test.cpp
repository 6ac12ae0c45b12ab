// The user, group and wrapper tests against the build without threads, whose
// lookups hand back the C library's static records.
#include "../cs/users_test.cpp"
