// Fault points of test builds (see inc/xcsfault.h for how a test arms them).
//
// The arming is read from VKM_FAULTS once per process, on the first pass of
// any point, and kept in a small fixed table: a fault point may sit where
// memory cannot be allocated (inside a lock, in a forked child), so nothing
// here allocates or locks.  Pass counts are atomic, so threads of one
// process share them.  A forked child inherits the counts its parent had at
// the fork.
#include "xcsfault.h"

#if VKM_FAULT_INJECTION

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

enum class Action { kill, stop, fail, shortIo };

struct Armed {
  char name[64];
  Action action;
  unsigned long pass;             // the pass that acts, from 1
  bool onward;                    // and every pass after it
  std::atomic<unsigned long> seen;
};

constexpr int kMaxArmed = 16;
Armed armed[kMaxArmed];
std::atomic<int> armedCount{-1};  // -1 until the environment is read
std::atomic_flag parsing = ATOMIC_FLAG_INIT;

bool parseAction(const char* s, std::size_t n, Action* a) {
  static constexpr struct {
    const char* word;
    Action action;
  } words[] = {{"kill", Action::kill}, {"stop", Action::stop},
               {"fail", Action::fail}, {"short", Action::shortIo}};
  for (const auto& w : words) {
    if (std::strlen(w.word) == n && std::strncmp(w.word, s, n) == 0) {
      *a = w.action;
      return true;
    }
  }
  return false;
}

// Reads "name=action[@n],..." into the table; malformed items are skipped.
void parseEnvironment() {
  int count = 0;
  const char* p = secure_getenv("VKM_FAULTS");
  while (p != nullptr && *p != '\0' && count < kMaxArmed) {
    const char* end = std::strchr(p, ',');
    if (end == nullptr) end = p + std::strlen(p);
    const char* eq = static_cast<const char*>(std::memchr(p, '=', end - p));
    if (eq != nullptr && eq > p && static_cast<std::size_t>(eq - p) < sizeof armed[0].name) {
      const char* at = static_cast<const char*>(std::memchr(eq, '@', end - eq));
      const char* actEnd = at != nullptr ? at : end;
      Armed& a = armed[count];
      unsigned long pass = 1;
      bool onward = false;
      if (at != nullptr) {
        char* passEnd = nullptr;
        pass = std::strtoul(at + 1, &passEnd, 10);
        onward = passEnd != nullptr && passEnd < end && *passEnd == '+';
      }
      if (pass > 0 && parseAction(eq + 1, actEnd - eq - 1, &a.action)) {
        a.onward = onward;
        std::memcpy(a.name, p, eq - p);
        a.name[eq - p] = '\0';
        a.pass = pass;
        a.seen.store(0, std::memory_order_relaxed);
        ++count;
      }
    }
    p = *end == ',' ? end + 1 : end;
  }
  armedCount.store(count, std::memory_order_release);
}

}  // namespace

XCS_API void xcsFaultReset(void) {
  armedCount.store(-1, std::memory_order_release);
  parsing.clear(std::memory_order_release);
}

XCS_API int xcsFaultPoint(const char* name) {
  int count = armedCount.load(std::memory_order_acquire);
  if (count < 0) {
    if (!parsing.test_and_set(std::memory_order_acq_rel)) {
      parseEnvironment();
    }
    while ((count = armedCount.load(std::memory_order_acquire)) < 0) {
      sched_yield();
    }
  }
  for (int i = 0; i < count; ++i) {
    Armed& a = armed[i];
    if (std::strcmp(a.name, name) != 0) continue;
    const unsigned long seen = a.seen.fetch_add(1, std::memory_order_relaxed) + 1;
    if (a.onward ? seen < a.pass : seen != a.pass) return XCS_FAULT_NONE;
    switch (a.action) {
      case Action::kill:
        kill(getpid(), SIGKILL);
        for (;;) pause();
      case Action::stop:
        kill(getpid(), SIGSTOP);
        return XCS_FAULT_NONE;
      case Action::fail:
        return XCS_FAULT_FAIL;
      case Action::shortIo:
        return XCS_FAULT_SHORT;
    }
  }
  return XCS_FAULT_NONE;
}

#endif
