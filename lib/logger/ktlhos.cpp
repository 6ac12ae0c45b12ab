// Logger host services (hos.h).
//
// The logger reaches the common services only through this layer.  The
// set "HMEMSET" is created by the process that starts the logger and
// connected to by the others; its first block is the host header followed
// by the logger's anchor.  The creator holds the set's mutex until the
// header says State 1, so a process that connects in between waits on the
// mutex and then sees a complete header.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hlgrank.h"
#include "hos.h"

namespace {

// How many attachments this thread holds on each "HMEMSET" it reached
// through hosInitialise.  The common services connect a thread to a set
// once: a second attachment in the same thread (two logger users, or the
// starter and a user) shares that one connection, so only the thread's
// last attachment may give it up.  Without the count, the first user to
// detach would take the set away from every other user of the thread.
struct SetUse {
  i32 Shmid;
  u32 Count;
  HSUBPOOL Subpool;  // as this thread's attach connected to it
};
thread_local std::vector<SetUse> tSetUses;
// A forked child starts without the parent's connections.
[[maybe_unused]] const int gForgetUsesAtFork =
    pthread_atfork(nullptr, nullptr, [] { tSetUses.clear(); });

u32* usesOf(i32 shmid, HSUBPOOL subpool = {}) {
  for (SetUse& u : tSetUses) {
    if (u.Shmid == shmid) return &u.Count;
  }
  tSetUses.push_back(SetUse{shmid, 0, subpool});
  return &tSetUses.back().Count;
}
void forgetSet(i32 shmid) {
  for (size_t i = 0; i < tSetUses.size(); ++i) {
    if (tSetUses[i].Shmid == shmid) {
      tSetUses.erase(tSetUses.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

constexpr u32 kHeaderSize = sizeof(HostAnchorHeader);
// The connection slot (xcsATTR_SLOT_MASK) of the queue manager's own
// processes, as the checkpoint program's.
constexpr u16 kKernelSlot = 0x2;
constexpr u32 kSetClass = 3;
constexpr u32 kSetSize = 262144;
constexpr u32 kSetOptions = 13;  // clear, mutex held on return, growable
constexpr u32 kEventType = 3;
constexpr i32 kEndWaitMs = 50000;
constexpr i32 kEndSliceMs = 1000;  // how often the end wait tests for dead users
constexpr u32 kMessageDestination = 0xf0000010;

bool isStop(xcsRC rc) { return rc == xecSTOP || rc == xecSTOP_ALL; }

HostAnchorHeader* headerOf(void* anchor) {
  return reinterpret_cast<HostAnchorHeader*>(static_cast<char*>(anchor) - kHeaderSize);
}

void record(fn11::Row fn, u32 probe, xcsRC rc, DumpChain* chain = nullptr) {
  xcsPDCR(fn, probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), chain, 0);
}

void printCommandLine(const char* program, const char* arguments) {
  printf("User program invocation requested. Command line:\n");
  if (arguments == nullptr) {
    printf("%s\n", program);
  } else {
    const char* sep = "";
    for (const char* p = arguments; *p != '\0'; p += strlen(p) + 1) {
      printf("%s%s", sep, p);
      sep = " ";
    }
    printf("\n");
  }
  fflush(stdout);
}

}  // namespace

XCS_API u32 hosInitialise(const char* subpoolName, const char* subpoolData, u32 mode,
                          u32 anchorSize, void** anchor) {
  XTR_FUNCTION(fn11::hosInitialise);
  if (anchor == nullptr) XTR_RETURN(hrcE_BAD_PARAMETER);
  *anchor = nullptr;
  HSUBPOOL subpool{};
  xcsRC rc = xcsInitialize(xcsSCOPE_CONNECT, xcsATTR_NONPERSISTENT | kKernelSlot, subpoolName,
                           subpoolData, &subpool);
  if (rc == xecI_S_FAIL) XTR_RETURN(xecSTOP);
  if (rc != 0 && rc != xecI_I_ALREADY_INIT) {
    record(fn11::hosInitialise, 1, rc);
    XTR_RETURN(hrcE_UNEXPECTED_ERROR);
  }
  const bool startedServices = rc == 0;
  HSHMEMS set = NULL_HSHMEMS;
  HSHMEMB first = NULL_HSHMEMB;
  HMTX setMutex = NULL_HMTX;
  bool created = false;
  bool connected = false;
  u32 result = 0;
  void* block = nullptr;
  if (mode & hosMODE_CREATE) {
    // The set comes with its mutex held by its creator.
    xcsLockRankCheck(krank::HostSet, 0);
    rc = xcsCreateSharedMemSet2(subpool, hosSET_NAME, nullptr, kSetClass, kSetSize,
                                anchorSize + kHeaderSize, kSetOptions, &set, &first, &setMutex);
    if (rc == xecS_E_NO_SEG) {
      result = hrcE_STORAGE_NOT_AVAILABLE;
    } else if (rc == xecS_E_SET_EXISTS) {
      result = hrcE_ALREADY_STARTED;
    } else if (rc != 0) {
      record(fn11::hosInitialise, 2, rc);
      result = hrcE_UNEXPECTED_ERROR;
    } else {
      created = true;
      xcsLockRankTaken(krank::HostSet, &setMutex);
      rc = xcsHSHMEMBtoPTRFn(&first, &block);
      if (rc != 0 || block == nullptr) {
        record(fn11::hosInitialise, 2, rc);
        result = hrcE_UNEXPECTED_ERROR;
      } else {
        auto* h = static_cast<HostAnchorHeader*>(block);
        h->Subpool = subpool;
        h->Set = set;
        h->SetMutex = setMutex;
        h->State = 1;
        rc = xcsCreateTypedEventSem(subpool, kEventType, 0, &h->EndEvent);
        if (rc != 0) {
          record(fn11::hosInitialise, 5, rc);
          result = isStop(rc) ? rc : hrcE_UNEXPECTED_ERROR;
        }
      }
      xcsLockRankGiven(&setMutex);
      xcsReleaseMutexSemFn(&setMutex);
    }
  } else {
    rc = xcsConnectSharedMem(subpool, hosSET_NAME, kSetClass, &set, &first, &setMutex);
    if (rc == xecS_E_MEM_SET_NOT_FOUND) {
      result = hrcE_NOT_STARTED;
    } else if (rc != 0 && rc != xecS_W_ALREADY_CONNECTED) {
      record(fn11::hosInitialise, 4, rc);
      result = hrcE_UNEXPECTED_ERROR;
    } else {
      connected = rc == 0;
      xcsLockRankCheck(krank::HostSet, 0);
      rc = xcsRequestMutexSemFn(&setMutex, -1);
      if (rc != 0 && rc != xecL_W_SEM_OWNER_DIED) {
        record(fn11::hosInitialise, 3, rc);
        result = rc;
      } else {
        xcsLockRankTaken(krank::HostSet, &setMutex);
        rc = xcsHSHMEMBtoPTRFn(&first, &block);
        if (rc != 0 || block == nullptr) {
          record(fn11::hosInitialise, 3, rc);
          result = hrcE_UNEXPECTED_ERROR;
        } else if (static_cast<HostAnchorHeader*>(block)->State != 1) {
          result = hrcE_NOT_STARTED;
        }
        xcsLockRankGiven(&setMutex);
        xcsReleaseMutexSemFn(&setMutex);
      }
    }
  }
  if (result == 0) {
    ++*usesOf(set.Shmid, subpool);
    *anchor = static_cast<char*>(block) + kHeaderSize;
    XTR_RETURN(0);
  }
  if (!isStop(result)) {
    if (connected) xcsDisconnectSharedMem(set);
    if (created) {
      xcsDisconnectSharedMem(set);
      xcsDestroySharedMemSet(set, xcsSHM_DESTROY_IF_UNUSED);
    }
    if (startedServices) xcsTerminate(subpool, xcsTERM_DETACH);
  }
  XTR_RETURN(result);
}

XCS_API u32 hosTerminate(void* anchor, u32 mode) {
  XTR_FUNCTION(fn11::hosTerminate);
  if (anchor == nullptr) XTR_RETURN(0);
  HostAnchorHeader* h = headerOf(anchor);
  const HSUBPOOL subpool = h->Subpool;
  const HSHMEMS set = h->Set;
  const HEV endEvent = h->EndEvent;
  if (mode & hosMODE_CREATE) {
    // The set goes, whoever else in the thread still uses it.
    forgetSet(set.Shmid);
    h->State = 0;
    // With others still connected (0 rather than "no other connections")
    // the owner gives them up to 50 seconds to leave.  A user that was
    // killed never disconnects and never posts, so the wait goes in slices,
    // and after each the set goes at once if every process still counted
    // on it is dead (the destroy drops dead processes from its list).
    bool destroyed = false;
    if (xcsDisconnectSharedMem(set) == 0) {
      for (i32 waited = 0; waited < kEndWaitMs && !destroyed; waited += kEndSliceMs) {
        const xcsRC rc = xcsWaitEventSem(endEvent, kEndSliceMs);
        if (rc != xecL_W_TIMEOUT) {
          if (rc != 0 && !isStop(rc)) record(fn11::hosTerminate, 1, rc);
          break;
        }
        destroyed = xcsDestroySharedMemSet(set, xcsSHM_DESTROY_IF_UNUSED) == 0;
      }
    }
    xcsCloseEventSem(endEvent);
    if (!destroyed) xcsDestroySharedMemSet(set, xcsSHM_DESTROY_IF_UNUSED);
  } else {
    u32* uses = usesOf(set.Shmid);
    if (*uses > 0) --*uses;
    if (*uses == 0) {
      forgetSet(set.Shmid);
      if (xcsDisconnectSharedMem(set) == xecS_I_NO_OTHER_CONNS) xcsPostEventSem(endEvent);
    }
  }
  xcsTerminate(subpool, xcsTERM_DETACH);
  XTR_RETURN(0);
}

VKL_INTERNAL i32 hosSetId(void* anchor) { return anchor == nullptr ? -1 : headerOf(anchor)->Set.Shmid; }

VKL_INTERNAL void hosForgetUse(i32 setId) {
  for (SetUse& u : tSetUses) {
    if (u.Shmid != setId) continue;
    // The attach's connection to the subpool outlives the set: without
    // this the process stays connected (and its signal monitor running)
    // for good.  The subpool is the one this thread connected to itself.
    const HSUBPOOL subpool = u.Subpool;
    if (u.Count > 1) {
      --u.Count;
    } else {
      forgetSet(setId);
    }
    xcsTerminate(subpool, xcsTERM_DETACH);
    return;
  }
}

VKL_INTERNAL u32 hosAllocateSharedMem(void* anchor, u32 size, u32, void** address) {
  XTR_FUNCTION(fn11::hosAllocateSharedMem);
  if (anchor == nullptr || address == nullptr) XTR_RETURN(hrcE_BAD_PARAMETER);
  *address = nullptr;
  HostAnchorHeader* h = headerOf(anchor);
  HSHMEMB block = NULL_HSHMEMB;
  xcsRC rc = xcsAllocateMemBlock(h->Set, size + sizeof(HSHMEMB), 0, &block, nullptr);
  if (rc == xecS_E_MEM_NOT_ALLOC || rc == xecS_E_NO_MEM) XTR_RETURN(hrcE_STORAGE_NOT_AVAILABLE);
  if (isStop(rc)) XTR_RETURN(rc);
  void* p = nullptr;
  if (rc == 0) rc = xcsHSHMEMBtoPTRFn(&block, &p);
  if (rc != 0 || p == nullptr) {
    record(fn11::hosAllocateSharedMem, 0, rc);
    XTR_RETURN(rc != 0 ? rc : hrcE_UNEXPECTED_ERROR);
  }
  // The block carries its own handle in front of what the caller sees.
  memcpy(p, &block, sizeof block);
  *address = static_cast<char*>(p) + sizeof(HSHMEMB);
  XTR_RETURN(0);
}

VKL_INTERNAL u32 hosFreeSharedMem(void* anchor, void* address) {
  XTR_FUNCTION(fn11::hosFreeSharedMem);
  if (anchor == nullptr || address == nullptr) XTR_RETURN(hrcE_BAD_PARAMETER);
  HSHMEMB block;
  memcpy(&block, static_cast<char*>(address) - sizeof(HSHMEMB), sizeof block);
  const xcsRC rc = xcsFreeMemBlock(headerOf(anchor)->Set, block);
  if (rc != 0 && !isStop(rc)) record(fn11::hosFreeSharedMem, 0, rc);
  XTR_RETURN(rc);
}

VKL_INTERNAL u32 hosAllocatePrivateMem(void*, u32 size, void** address) {
  XTR_FUNCTION(fn11::hosAllocatePrivateMem);
  if (address == nullptr) XTR_RETURN(hrcE_BAD_PARAMETER);
  const xcsRC rc = xcsGetMem(fn11::hosAllocatePrivateMem, size, 0, address);
  if (rc == xecS_E_NONE) XTR_RETURN(hrcE_STORAGE_NOT_AVAILABLE);
  if (rc != 0 && !isStop(rc)) record(fn11::hosAllocatePrivateMem, 0, rc);
  XTR_RETURN(rc);
}

VKL_INTERNAL u32 hosFreePrivateMem(void*, void* address) {
  XTR_FUNCTION(fn11::hosFreePrivateMem);
  const xcsRC rc = xcsFreeMem(fn11::component, address);
  if (rc == 0 || isStop(rc)) XTR_RETURN(rc);
  record(fn11::hosFreePrivateMem, 0, rc);
  XTR_RETURN(hrcE_UNEXPECTED_ERROR);
}

VKL_INTERNAL u32 hosMutexOptions(u32 kind) {
  u32 options = kind | xcsSHM_MUTEX;
  if (secure_getenv("KTL_HOS_SPIN") != nullptr && (kind & hosMUTEX_NEVER_SPIN) == 0) {
    options = xcsSHM_MUTEX_TYPE3 | xcsSHM_MUTEX;
  }
  if (secure_getenv("KTL_HOS_NOSPIN") != nullptr) options &= ~xcsSHM_MUTEX_TYPE3;
  return options | xcsSHM_MUTEX_ATTR1;
}

VKL_INTERNAL u32 hosCreateMutexSem(void* anchor, u32 kind, HostMutex* mutex) {
  XTR_FUNCTION(fn11::hosCreateMutexSem);
  if (anchor == nullptr || mutex == nullptr) XTR_RETURN(hrcE_BAD_PARAMETER);
  const xcsRC rc = xcsAllocateMemBlock(headerOf(anchor)->Set, 2, hosMutexOptions(kind),
                                       &mutex->Block, &mutex->Mutex);
  if (rc == 0 || isStop(rc)) XTR_RETURN(rc);
  if (rc == xecS_E_NO_MEM) XTR_RETURN(hrcE_STORAGE_NOT_AVAILABLE);
  record(fn11::hosCreateMutexSem, 0, rc);
  XTR_RETURN(hrcE_UNEXPECTED_ERROR);
}

VKL_INTERNAL u32 hosDeleteMutexSem(void* anchor, HostMutex* mutex) {
  XTR_FUNCTION(fn11::hosDeleteMutexSem);
  if (anchor == nullptr || mutex == nullptr) XTR_RETURN(hrcE_BAD_PARAMETER);
  const xcsRC rc = xcsFreeMemBlock(headerOf(anchor)->Set, mutex->Block);
  if (rc == 0 || isStop(rc)) XTR_RETURN(rc);
  record(fn11::hosDeleteMutexSem, 0, rc);
  XTR_RETURN(hrcE_UNEXPECTED_ERROR);
}

VKL_INTERNAL u32 hosCreateWaitPostArea(void* anchor, WaitPostArea* area) {
  XTR_FUNCTION(fn11::hosCreateWaitPostArea);
  if (anchor == nullptr || area == nullptr) XTR_RETURN(hrcE_BAD_PARAMETER);
  area->Word = 0;
  const xcsRC rc = xcsCreateTypedEventSem(headerOf(anchor)->Subpool, kEventType, 0, &area->Event);
  if (rc == 0 || isStop(rc)) XTR_RETURN(rc);
  if (rc == xecS_E_NONE) XTR_RETURN(hrcE_STORAGE_NOT_AVAILABLE);
  record(fn11::hosCreateWaitPostArea, 0, rc);
  XTR_RETURN(hrcE_UNEXPECTED_ERROR);
}

VKL_INTERNAL u32 hosDeleteWaitPostArea(void* anchor, WaitPostArea* area) {
  XTR_FUNCTION(fn11::hosDeleteWaitPostArea);
  if (anchor == nullptr || area == nullptr) XTR_RETURN(hrcE_BAD_PARAMETER);
  const xcsRC rc = xcsCloseEventSem(area->Event);
  if (rc == 0 || isStop(rc)) XTR_RETURN(rc);
  record(fn11::hosDeleteWaitPostArea, 0, rc);
  XTR_RETURN(hrcE_UNEXPECTED_ERROR);
}

VKL_INTERNAL u32 hosWaitWaitPostArea(void* anchor, WaitPostArea* area, i32 timeout, u32* word) {
  XTR_FUNCTION(fn11::hosWaitWaitPostArea);
  if (anchor == nullptr || area == nullptr || word == nullptr) XTR_RETURN(hrcE_BAD_PARAMETER);
  if (timeout < 0) timeout = -1;
  xcsRC rc;
  do {
    rc = xcsWaitEventSem(area->Event, timeout);
  } while (rc == xecL_E_INTERRUPT);
  if (rc == 0) {
    *word = area->Word;
    XTR_RETURN(0);
  }
  if (rc == xecL_W_TIMEOUT) XTR_RETURN(hrcE_VKLO_SEM_TIMEOUT);
  if (isStop(rc)) XTR_RETURN(rc);
  record(fn11::hosWaitWaitPostArea, 0, rc);
  XTR_RETURN(hrcE_UNEXPECTED_ERROR);
}

VKL_INTERNAL u32 hosPostWaitPostArea(void* anchor, WaitPostArea* area, u32 word) {
  XTR_FUNCTION(fn11::hosPostWaitPostArea);
  if (anchor == nullptr || area == nullptr) XTR_RETURN(hrcE_BAD_PARAMETER);
  area->Word = word;
  const xcsRC rc = xcsPostEventSem(area->Event);
  if (rc == 0 || rc == xecL_I_ALREADY_POSTED) XTR_RETURN(0);
  if (isStop(rc)) XTR_RETURN(rc);
  record(fn11::hosPostWaitPostArea, 0, rc);
  XTR_RETURN(hrcE_UNEXPECTED_ERROR);
}

VKL_INTERNAL u32 hosResetWaitPostArea(void* anchor, WaitPostArea* area) {
  XTR_FUNCTION(fn11::hosResetWaitPostArea);
  if (anchor == nullptr || area == nullptr) XTR_RETURN(hrcE_BAD_PARAMETER);
  const xcsRC rc = xcsResetEventSem(area->Event);
  if (rc == 0 || isStop(rc)) XTR_RETURN(rc);
  record(fn11::hosResetWaitPostArea, 0, rc);
  XTR_RETURN(hrcE_UNEXPECTED_ERROR);
}

VKL_INTERNAL u32 hosDisplayMessage(void* anchor, u32 number, const char* insert1,
                                   const char* insert2) {
  XTR_FUNCTION(fn11::hosDisplayMessage);
  if (anchor == nullptr) XTR_RETURN(hrcE_BAD_PARAMETER);
  const xcsRC rc = xcsDisplayMessageForSubpool(headerOf(anchor)->Subpool, number,
                                               xcsMakeInserts(0, 0, insert1, insert2),
                                               kMessageDestination);
  if (rc == 0 || isStop(rc)) XTR_RETURN(rc);
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "Message number", &number, sizeof number);
  record(fn11::hosDisplayMessage, 0, rc, chain);
  XTR_RETURN(hrcE_UNEXPECTED_ERROR);
}

VKL_INTERNAL u32 hosExecFailureCode(xcsRC rc) {
  if (rc == xecP_E_NO_RESOURCE) return hrcE_STORAGE_NOT_AVAILABLE;
  if (rc == xecP_E_PGM_NOT_FOUND || rc == xecP_E_PROC_LIMIT || rc == xecP_E_ACCESS_DENIED) {
    return hrcE_PROGRAM_EXEC_FAILED;
  }
  if (rc == xecP_E_INVALID_ATTR || rc == xecP_E_INVALID_EXECFLAG || rc == xecP_E_INVALID_PID) {
    return hrcE_BAD_PARAMETER;
  }
  return hrcE_UNEXPECTED_ERROR;
}

VKL_INTERNAL u32 hosExecProgram(void*, const char* program, const char* arguments, u32,
                                i32* pid) {
  XTR_FUNCTION(fn11::hosExecProgram);
  if (program == nullptr || pid == nullptr) XTR_RETURN(hrcE_BAD_PARAMETER);
  *pid = 0;
  auto failed = [&](u32 probe, xcsRC code) {
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "Program Name", program,
                    static_cast<u16>(strnlen(program, 4096) + 1));
    xcsPDCR(fn11::hosExecProgram, probe, xecF_E_UNEXPECTED_RC,
            xcsMakeInserts(code, 0, program), chain, 0);
  };
  // Only a full path is started: a bare name would run whatever file of
  // that name the working directory or PATH offers.
  if (program[0] != '/') {
    failed(0, hrcE_PROGRAM_EXEC_FAILED);
    XTR_RETURN(hrcE_PROGRAM_EXEC_FAILED);
  }
  if (secure_getenv("VKSLOGDEBUG") != nullptr) {
    printCommandLine(program, arguments);
    XTR_RETURN(hrcW_USER_EXEC_REQUESTED);
  }
  static constexpr char kNoArguments[] = "";
  const xcsRC rc = xcsExecProgram(program, xprPRIORITY_NORMAL,
                                  arguments != nullptr ? arguments : kNoArguments, nullptr,
                                  xprEXEC_ATTACHED, 0, pid);
  if (rc == 0) XTR_RETURN(0);
  const u32 code = hosExecFailureCode(rc);
  if (code == hrcE_PROGRAM_EXEC_FAILED) {
    failed(0, rc);
  } else if (code == hrcE_BAD_PARAMETER) {
    failed(1, rc);
  } else if (code == hrcE_UNEXPECTED_ERROR) {
    failed(2, rc);
  }
  XTR_RETURN(code);
}
