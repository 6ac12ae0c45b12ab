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
// The common services' kinds are in lib/cs/xcsguard.h, the kernel's beside
// the locks they take (lib/logger/vklpcb.h, lib/lqm).
#pragma once

#include <utility>

#include "xcsbase.h"

template <class Kind>
class xcsGuard {
 public:
  template <class... Args>
  explicit xcsGuard(Args&&... args) : kind_(std::forward<Args>(args)...) {
    rc_ = kind_.take();
  }
  ~xcsGuard() {
    if (rc_ == 0) kind_.give();
  }
  xcsGuard(const xcsGuard&) = delete;
  xcsGuard& operator=(const xcsGuard&) = delete;

  xcsRC rc() const { return rc_; }
  // Gives the lock back now; 0 when it was not held.
  xcsRC release() {
    if (rc_ != 0) return 0;
    rc_ = kReleased;
    return kind_.give();
  }
  // Takes the lock again after release(); 0 at once when it is held.
  xcsRC retake() {
    if (rc_ == 0) return 0;
    rc_ = kind_.take();
    return rc_;
  }
  // Whether the lock is held now.
  bool held() const { return rc_ == 0; }
  const Kind& kind() const { return kind_; }

 private:
  static constexpr xcsRC kReleased = 1;
  Kind kind_;
  xcsRC rc_ = kReleased;
};

