// Locks held for a scope, as one family of guards.
//
// A lock kind says how its lock is taken and given back; xcsGuard<Kind>
// keeps the code of the take (rc()), gives the lock back when the scope
// ends only if it was taken, and release() gives it back early with the
// code of the release.  A scope that must drop the lock while it waits
// gives it back with release() and takes it again with retake(); kind()
// answers what the kind keeps of the take (a dead owner found, say).
//
//   xcsGuard<xcsSetListLock> lock(&subpool->SetList);
//   if (lock.rc() != 0) XTR_RETURN(lock.rc());
//
// A scope that takes its lock only on some paths, or later than its start,
// makes the guard with xcsTAKE_LATER and takes it with take(); arguments of
// take() and release() go to the kind's take and give, so that a kind
// whose release joins the caller's result (a lock whose give says what the
// call that held it ended with) is given back with release(rc) and its code
// collected by the caller.  The destructor gives back a lock still held
// with the kind's plain give(), whose code has nowhere to go: such a kind's
// callers give it back with release() on every path that returns a code.
//
//   xcsGuard<atmTableLock> table(xcsTAKE_LATER, ctx);
//   if (needed && (rc = table.take()) != 0) return rc;
//   ...
//   rc = zutWorse(rc, table.release(rc));
//
// The common services' kinds are in lib/cs/xcsguard.h, the kernel's beside
// the locks they take (lib/logger/vklpcb.h, lib/lqm).
#pragma once

#include <utility>

#include "xcsbase.h"

struct xcsTakeLater {};
inline constexpr xcsTakeLater xcsTAKE_LATER{};

template <class Kind>
class xcsGuard {
 public:
  template <class... Args>
  explicit xcsGuard(Args&&... args) : kind_(std::forward<Args>(args)...) {
    rc_ = kind_.take();
  }
  // The kind made, its lock not taken (take() takes it).
  template <class... Args>
  explicit xcsGuard(xcsTakeLater, Args&&... args) : kind_(std::forward<Args>(args)...) {}
  ~xcsGuard() {
    if (rc_ == 0) kind_.give();
  }
  xcsGuard(const xcsGuard&) = delete;
  xcsGuard& operator=(const xcsGuard&) = delete;

  xcsRC rc() const { return rc_; }
  // Gives the lock back now, with the kind's give(args); 0 when it was not
  // held.
  template <class... Args>
  xcsRC release(Args&&... args) {
    if (rc_ != 0) return 0;
    rc_ = kReleased;
    return kind_.give(std::forward<Args>(args)...);
  }
  // Takes the lock, with the kind's take(args): after xcsTAKE_LATER or
  // release(); 0 at once when it is held.
  template <class... Args>
  xcsRC take(Args&&... args) {
    if (rc_ == 0) return 0;
    rc_ = kind_.take(std::forward<Args>(args)...);
    return rc_;
  }
  // Takes the lock again after release(); 0 at once when it is held.
  xcsRC retake() { return take(); }
  // The scope lent its hold to a callee that gave the lock back (one that
  // drops and retakes it, and could not take it again): the guard no longer
  // holds it and gives nothing back.
  void forget() { rc_ = kReleased; }
  // Whether the lock is held now.
  bool held() const { return rc_ == 0; }
  const Kind& kind() const { return kind_; }

 private:
  static constexpr xcsRC kReleased = 1;
  Kind kind_;
  xcsRC rc_ = kReleased;
};

