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
// A callee of a C interface is lent the hold through a word, nonzero while
// the lock is held: it drops and takes the lock through xcsLentHold<Kind>,
// which keeps the word true, and the caller tells its guard what the word
// says when the callee returns.
//
//   u32 word = lock.held() ? 1 : 0;
//   callee(&word);                        // xcsLentHold<Kind> lent(word)
//   lock.taken(word != 0 ? 0 : xcsLENT_NOT_HELD);
//
// The common services' kinds are in lib/cs/xcsguard.h, the kernel's beside
// the locks they take (lib/logger/vklpcb.h, lib/lqm).
#pragma once

#include <utility>

#include "xcsbase.h"

struct xcsTakeLater {};
inline constexpr xcsTakeLater xcsTAKE_LATER{};

// The code a guard is told (taken()) for a lent hold that came back not
// held, the callee having given the lock back without a take that failed.
inline constexpr xcsRC xcsLENT_NOT_HELD = 1;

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
  // The lock was taken for the scope outside the guard, rc the code of that
  // take: by the caller that handed its hold to the scope, by a callee the
  // hold was lent to that gave it back and took it again, or by a call that
  // finds and locks in one.  With 0 the guard holds it and gives it back
  // once; otherwise it holds nothing and rc() is the code.
  void taken(xcsRC rc) { rc_ = rc; }
  // Whether the lock is held now.
  bool held() const { return rc_ == 0; }
  const Kind& kind() const { return kind_; }

 private:
  static constexpr xcsRC kReleased = 1;
  Kind kind_;
  xcsRC rc_ = kReleased;
};

// A hold lent through a word, as the callee sees it: release() gives the
// caller's lock back and clears the word; retake() takes it again with the
// kind and sets the word only when the take succeeded, so that the caller's
// guard gives back what is held and nothing more.  Nothing is given back
// when it goes: the hold is the caller's.  Without a word (nullptr) the
// caller lent nothing and both do nothing.
template <class Kind>
class xcsLentHold {
 public:
  template <class... Args>
  explicit xcsLentHold(u32* word, Args&&... args)
      : word_(word), kind_(std::forward<Args>(args)...) {}
  xcsLentHold(const xcsLentHold&) = delete;
  xcsLentHold& operator=(const xcsLentHold&) = delete;

  // Gives the lock back when the word says it is held; 0 when it was not.
  xcsRC release() {
    if (word_ == nullptr || *word_ == 0) return 0;
    const xcsRC rc = kind_.give();
    *word_ = 0;
    return rc;
  }
  // Takes the lock again when the word says it is not held; 0 at once when
  // it is.
  xcsRC retake() {
    if (word_ == nullptr || *word_ != 0) return 0;
    const xcsRC rc = kind_.take();
    *word_ = rc == 0 ? 1 : 0;
    return rc;
  }
  bool held() const { return word_ != nullptr && *word_ != 0; }

 private:
  u32* word_;
  Kind kind_;
};
