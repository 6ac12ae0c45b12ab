// Named fault points for tests.
//
// A test build (VKM_FAULT_INJECTION=1) lets a test stop a process at an
// exact place: the code under test says XCS_FAULT("name") where a crash or a
// failed system call matters, and a test arms the point through the
// environment of the process it starts:
//
//   VKM_FAULTS="name=action[@n[+]][,name=action[@n[+]]...]"
//
// The action happens at the n-th pass of that point in the process (first
// pass when @n is missing), and only then; with "+" after n, at that pass
// and at every pass after it (a disk that stays full, say):
//   kill   the process sends itself SIGKILL (never returns)
//   stop   the process sends itself SIGSTOP, then goes on when continued
//   fail   XCS_FAULT returns XCS_FAULT_FAIL: the caller fails the step as
//          the system call would have (its own errno or code)
//   short  XCS_FAULT returns XCS_FAULT_SHORT: the caller does half the
//          write (or whatever "short" means at that point)
// Every other pass returns 0.  In other builds XCS_FAULT is the constant 0
// and the compiler drops the branch, so release and installed builds carry
// no fault points and read no such variable.
#pragma once

#include "xcsbase.h"

#ifndef VKM_FAULT_INJECTION
#define VKM_FAULT_INJECTION 0
#endif

enum : int { XCS_FAULT_NONE = 0, XCS_FAULT_FAIL = 1, XCS_FAULT_SHORT = 2 };

#if VKM_FAULT_INJECTION
// Counts a pass of the named point and carries out its armed action.
XCS_API int xcsFaultPoint(const char* name);
// Forgets the arming and the counts, so that the next pass reads
// VKM_FAULTS again: for a forked child whose parent has passed points
// already.  Only while no other thread passes a point.
XCS_API void xcsFaultReset(void);
#define XCS_FAULT(name) xcsFaultPoint(name)
#else
// A call rather than a bare 0, so that a point written as a statement does
// not draw "statement has no effect".
constexpr int xcsFaultPointOff(const char*) { return XCS_FAULT_NONE; }
#define XCS_FAULT(name) xcsFaultPointOff(name)
inline void xcsFaultReset() {}
#endif
