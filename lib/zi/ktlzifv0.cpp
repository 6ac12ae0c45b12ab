// The fast-path verb slots 4-16: connect and disconnect set up and end the
// kernel's thread state around the entry layer's connect and disconnect;
// begin involves the outside resource managers; the other verbs are one
// family: the forced-stop check, the entry-layer call with the connection's
// kernel data area in the calling thread, the check again.
//
// Arrays the module allocates for the kernel are sized in 64 bits from the
// checked counts; a size that does not fit, or a failed allocation, is
// CompCode 2 and 2071.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>

#include "aoc.h"
#include "kpi.h"
#include "kpiint.h"
#include "krc.h"
#include "tmx.h"
#include "zif.h"
#include "ztm.h"
#include "zutlock.h"
#include "zutrc.h"

namespace {

// Matched with strcmp against the whole user name and the whole group name, so case and length
// count: "vkm1" and "VKM" both fail.
constexpr char kInstallationName[] = "vkm";
// installationIdentity fills the first 12 bytes; the other 40 stay zero from the initialiser in
// zifVKCONN and go to the kernel that way.
constexpr size_t kIdentityLength = 52;  // the user identifier (12) and the process value (40)

// Sets the two codes and leaves the return value to the caller, which differs by path: an
// allocation failure in a family verb returns xcsOK with 2 and 2071 in the codes.
void fail(VKLONG* compCode, VKLONG* reason, VKLONG why) {
  *compCode = VKCC_FAILED;
  *reason = why;
}

// The kernel entries store through this pointer straight into the caller's word, so VKLONG and u32
// must have the same size.
u32* out(VKLONG* p) { return reinterpret_cast<u32*>(p); }

// Private memory for the kernel: count elements of size bytes, in 64 bits;
// none for a count of 0.
class Scratch {
 public:
  // Holds nothing at first: as() gives null until an allocate with a count above 0 has succeeded.
  Scratch() = default;
  // Frees at the end of the scope, so the early returns of the verbs need no cleanup of their own.
  // Pointers taken with as() end with the object.
  ~Scratch() {
    if (p_ != nullptr) xcsFreeMem(fn32::component, p_);
  }
  // A copy would hold the same pointer, and the block would be freed twice.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  // false when it cannot be had (2071).
  bool allocate(fn32::Row function, u64 count, u64 size) {
    // The product may wrap, which the division below finds: a count of 2^62 with size 4 gives 0
    // bytes, and 0 / 4 is not 2^62, so it is refused. The upper bound then lets the size pass
    // through the cast to u32 unchanged.
    const u64 bytes = count * size;
    // Success without a block: the verb goes on and hands the kernel a null pointer with a count
    // of 0.
    if (count == 0) return true;
    if (bytes / size != count || bytes > 0x7FFFFFFFull) return false;
    void* p = nullptr;
    if (xcsGetMem(function, static_cast<u32>(bytes), 0, &p) != 0 || p == nullptr) {
      return false;
    }
    // Zeroed so that a record the kernel does not write reads as zeros and not as old memory.
    memset(p, 0, bytes);
    // One block per object. A second successful allocate would overwrite this pointer, and the
    // first block would not be freed.
    p_ = p;
    return true;
  }
  template <typename T>
  T* as() const {
    // The cast is unchecked: T must be the type whose size was given to allocate.
    return static_cast<T*>(p_);
  }

 private:
  void* p_ = nullptr;
};

// The list arrays a verb hands the kernel: a private copy of the caller's
// object records, and response records of its own when the caller gave
// none; false (2071 given) when either cannot be had.
struct ListArrays {
  // These own the memory that Objects and Answers may point into, so the ListArrays object must
  // outlive the kernel call that uses those pointers.
  Scratch Records, Responses;
  VKOR* Objects = nullptr;
  VKRR* Answers = nullptr;
  // With n = 3, object records given and no response records, Objects points to a copy of the 3
  // records and Answers to 3 zeroed ones. With n = 0 both of the caller's pointers go through as
  // they came.
  bool prepare(fn32::Row function, u64 n, VKOR* objectRecords, VKRR* responseRecords,
               VKLONG* compCode, VKLONG* reason) {
    Objects = objectRecords;
    Answers = responseRecords;
    // A null objectRecords stays null even with a count, which zifVKPUT relies on as it has no
    // object records to give.
    if (n > 0 && objectRecords != nullptr) {
      if (!Records.allocate(function, n, sizeof(VKOR))) {
        fail(compCode, reason, VKRC_STORAGE_NOT_AVAILABLE);
        return false;
      }
      // The byte count cannot wrap here, since allocate has just accepted the same product.
      memcpy(Records.as<VKOR>(), objectRecords, n * sizeof(VKOR));
      Objects = Records.as<VKOR>();
    }
    // Responses made here are for the kernel to write into; they are not copied anywhere and go
    // away with this object. Records the caller did give are written in place.
    if (n > 0 && responseRecords == nullptr) {
      if (!Responses.allocate(function, n, sizeof(VKRR))) {
        fail(compCode, reason, VKRC_STORAGE_NOT_AVAILABLE);
        return false;
      }
      Answers = Responses.as<VKRR>();
    }
    return true;
  }
};

// The check before the kernel is entered: false (with CompCode 2 and the
// check's reason) when the verb is not to go on.
bool mayEnter(PCD* pcd, VKLONG* compCode, VKLONG* reason) {
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  // One value serves three uses: zero lets the verb go on, anything else becomes the Reason, and
  // the verbs return that Reason as their own result. The codes are reset above, so the family
  // verbs do not clear them themselves.
  const xcsRC why = zifShutdownOnForce(pcd);
  if (why == 0) return true;
  fail(compCode, reason, static_cast<VKLONG>(why));
  return false;
}

// The kernel's thread state started or ended: a failure is the stop code,
// its unexpected reasons recorded first.
xcsRC kernelOutcome(fn32::Row function, u32 probe, u32 cc, u32 rs, VKLONG* compCode,
                    VKLONG* reason) {
  // Any nonzero completion code counts as failure here, a warning included.
  if (cc == 0) return 0;
  // A stop, the two shortages and the kernel's own unexpected error are not recorded here, nor is
  // a reason of 0. The recording is all that differs: the caller gets VKRC_UNEXPECTED_ERROR in
  // each case.
  if (rs != 0 && !zutIsStop(rs) && rs != krcE_STORAGE_NOT_AVAILABLE &&
      rs != krcE_RESOURCE_PROBLEM && rs != krcE_UNEXPECTED_ERROR) {
    // Both callers pass probe 1, so it is the function row that tells a failed start from a failed
    // end in the record.
    xcsPDCR(function, probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rs), nullptr, 0);
  }
  fail(compCode, reason, VKRC_UNEXPECTED_ERROR);
  return xecSTOP;
}

// A name of 3 characters compared with "vkm": the effective user's and
// group's, as the system knows them ("UNKNOWN" when it does not).
bool installationIdentity(char user[12]) {
  // getpwuid_r keeps the strings of the entry in this buffer and pw_name points into it, so it
  // must live as long as userName is used. An entry too large for it makes the call fail, and the
  // name stays "UNKNOWN".
  char buffer[4096];
  passwd pw{};
  passwd* found = nullptr;
  const char* userName = "UNKNOWN";
  // A user without an entry gives return 0 and a null found, so both have to be tested before pw
  // is read.
  if (getpwuid_r(geteuid(), &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    userName = pw.pw_name;
  }
  memset(user, ' ', 12);
  // The field is blank padded and has no terminator: "vkm" becomes those 3 characters and 9
  // blanks, and a longer name is cut at 12.
  memcpy(user, userName, strnlen(userName, 12));
  // Compares the full name and not the 12-byte field, so cutting a long name has no effect on the
  // match.
  const bool userOk = strcmp(userName, kInstallationName) == 0;
  group gr{};
  group* gfound = nullptr;
  const char* groupName = "UNKNOWN";
  char gbuffer[4096];
  if (getgrgid_r(getegid(), &gr, gbuffer, sizeof gbuffer, &gfound) == 0 && gfound != nullptr) {
    groupName = gr.gr_name;
  }
  // Both names must match. The user field has been filled by now whatever the answer is.
  return userOk && strcmp(groupName, kInstallationName) == 0;
}

// The queue manager's coded character set and maximum message length, from
// its record reached from the session anchor.
void queueManagerValues(VKLONG* ccsid, VKLONG* maxMsgLength) {
  // With no session anchor or no queue manager entry the function returns without touching the
  // outputs, so the caller's words keep what they held. Each output may also be null by itself.
  const LSAB* s = labpSessionAnchor;
  const LQH* qm = s != nullptr ? zslBlock<LQH>(s->DataLayerArea.QMgrEntry) : nullptr;
  if (qm == nullptr) return;
  if (ccsid != nullptr) *ccsid = static_cast<VKLONG>(aocAttrWord(qm->Attributes, kqiQMA_CCSID));
  if (maxMsgLength != nullptr) {
    *maxMsgLength = static_cast<VKLONG>(aocAttrWord(qm->Attributes, kqiQMA_MAXMSGL));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Connect and disconnect.
// ---------------------------------------------------------------------------
XCS_API xcsRC zifVKCONN(const char* qmName, u32* localLockHeld, int*, CLIAS* anchor, PCD* pcd,
                        const char* directory, const char* prefix, VKLONG* qmgrCCSID,
                        VKHCONN* kernelHconn, VKLONG* maxMsgLength, VKLONG connectionKind,
                        VKLONG, VKLONG*, VKLONG* compCode, VKLONG* reason) {
  // The steps depend on each other and each is skipped once CompCode is failed: identity, agent
  // connection, plug services, kernel thread state, resource manager list, kernel connect. The
  // State bits show which of the marked steps were reached.
  XTR_FUNCTION(fn32::zifVKCONN);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  xcsRC result = 0;
  pCLIASAnchor = anchor;
  // The identity the kernel connects under is the process's own, never
  // what the descriptor says.
  char identity[kIdentityLength] = {};
  // Called for its side effect too: the identity is filled even when the trusted option makes the
  // answer irrelevant.
  const bool installation = installationIdentity(identity);
  // Either the trusted option or a match of both user and group lets the connect go on.
  if ((pcd->ConnectOptions & zifCNO_TRUSTED) == 0 && !installation) {
    fail(compCode, reason, VKRC_ENVIRONMENT_ERROR);
    // The nonzero result skips the agent connect below, and the failed CompCode skips all the
    // later steps.
    result = zifRC_USER_NOT_AUTHORISED;
  }
  if (result == 0) {
    result = zifConnectToAgent(qmName, prefix, directory, anchor, pcd, 0, compCode, reason);
  }
  // Kept apart from result because a failure of the services is turned into codes only after the
  // lock has been let go.
  xcsRC services = 0;
  if (*compCode != VKCC_FAILED) {
    pcd->FastPathData.ContextFlags = static_cast<u32>(connectionKind);
    // Set before the start is tried, so the bit says that a start was attempted, not that it
    // worked.
    pcd->State |= zifSTATE_SERVICES;
    services = zifStartAllPlugServices(pcd->Subpool, qmName, nullptr);
  }
  xcsLentHold<zutLocalLock> lent(localLockHeld);
  // Given up on the failed paths as well, because the retake at the end runs on every path. The
  // kernel calls below thus run without the caller's lock.
  lent.release();
  if (*compCode != VKCC_FAILED && services != 0) {
    fail(compCode, reason, VKRC_UNEXPECTED_ERROR);
    result = services;
  }
  KernelCallerContext* c = &pcd->FastPathData;
  if (*compCode != VKCC_FAILED) {
    u32 cc = 0, rs = 0;
    kpiInitialise(c, &cc, &rs);
    result = kernelOutcome(fn32::zifVKCONN, 1, cc, rs, compCode, reason);
    // Set only after a good start: zifVKDISC uses this bit to decide whether there is a thread
    // state to end.
    if (result == 0) pcd->State |= zifSTATE_KERNEL;
  }
  if (*compCode != VKCC_FAILED) {
    void* table = nullptr;
    u32 length = 0;
    // An empty table is not an error: ThreadAssociations stays as it is, and zifVKBEGIN accepts a
    // null list.
    result = tmxSetRMConfiguration(&table, &length);
    if (result != 0) {
      fail(compCode, reason, VKRC_UNEXPECTED_ERROR);
    } else if (table != nullptr && length > 0) {
      // A descriptor keeps the list it was first given.
      if (pcd->ThreadAssociations == nullptr) {
        result = ztmProcessRMConfig(static_cast<const u8*>(table), length,
                                    &pcd->ThreadAssociations);
        if (result != 0) fail(compCode, reason, VKRC_UNEXPECTED_ERROR);
      }
    }
  }
  if (*compCode != VKCC_FAILED) {
    pcd->IdHandles[0] = NULL_IDHDL;
    const ConnIdentity& id = pcd->Identity;
    u32 hconn = zsqNO_HANDLE, word = 0;
    // The program name and accounting token come from the descriptor, but the identity is the
    // local one built above. The entry writes its codes directly into the caller's words.
    zsqVKCONN(c, 1, reinterpret_cast<u8*>(identity), id.ProgramName, id.AccountingToken,
              static_cast<u32>(getpid()), zutQueryThreadId(), 0, qmName, pcd->ConnectOptions,
              pcd->BindingFlags, &hconn, &word, out(compCode), out(reason));
    if (*compCode == VKCC_FAILED) {
      result = static_cast<xcsRC>(*reason);
    } else {
      // The handle goes back through the caller's word. The later verbs take theirs from
      // pcd->AgentHconn, which is not set in this function.
      if (kernelHconn != nullptr) *kernelHconn = static_cast<VKHCONN>(hconn);
      queueManagerValues(qmgrCCSID, maxMsgLength);
      // The result is not looked at, so a stop noticed here leaves the codes of the finished
      // connect as they are.
      zifShutdownOnForce(pcd);
    }
  }
  // The connect returns with the caller holding the lock, as it came (the
  // word stays clear when the lock cannot be had).
  lent.retake();
  // A failed CompCode is not returned with a zero result: if a step failed and still gave 0, the
  // caller gets xecSTOP. In other cases the result goes back unchanged.
  XTR_RETURN(*compCode == VKCC_FAILED && result == 0 ? xecSTOP : result);
}

XCS_API xcsRC zifVKDISC(PCD* pcd, VKLONG commit, VKLONG keepUnitOfWork, VKLONG* uowLeft,
                        VKLONG* compCode, VKLONG* reason) {
  // There is no forced-stop check on this path, so the disconnect goes to the kernel where a
  // family verb would be turned back.
  XTR_FUNCTION(fn32::zifVKDISC);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  KernelCallerContext* c = &pcd->FastPathData;
  // A local copy of the handle: whatever the entry stores in it is dropped, and the descriptor's
  // handle changes only at the end.
  u32 hconn = static_cast<u32>(pcd->AgentHconn), left = 0;
  xcsRC result = zsqVKDISC(c, &hconn, commit != 0 ? 1 : 0, keepUnitOfWork != 0 ? 1 : 0, &left,
                           out(compCode), out(reason));
  if (uowLeft != nullptr) *uowLeft = static_cast<VKLONG>(left);
  // The thread state is ended when the disconnect did not fail, no unit of work is left and a
  // state was started. With left nonzero it stays up, and so does its bit.
  if (*compCode != VKCC_FAILED && left == 0 && (pcd->State & zifSTATE_KERNEL) != 0) {
    // Cleared before the end is tried, so a later disconnect does not end the same thread state
    // again if this one fails.
    pcd->State &= ~zifSTATE_KERNEL;
    HQC none = NULL_HQC;
    u32 cc = 0, rs = 0;
    kpiTerminate(c, &none, &cc, &rs);
    c->EntryConnection = nullptr;
    result = kernelOutcome(fn32::zifVKDISC, 1, cc, rs, compCode, reason);
  }
  // Tested again because kernelOutcome may have set the failure. A disconnect that left a unit of
  // work also comes here, so its handle becomes unusable while the kernel state stays.
  if (*compCode != VKCC_FAILED) {
    pcd->AgentHconn = VKHC_UNUSABLE_HCONN;
    pcd->State &= ~zstPCD_CONNECTED;
  }
  XTR_RETURN(result);
}

// ---------------------------------------------------------------------------
// The family.
// ---------------------------------------------------------------------------
XCS_API xcsRC zifVKOPEN(PCD* pcd, VKOD* od, VKOR* objectRecords, VKRR* responseRecords,
                        VKLONG options, VKHOBJ* hobj, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zifVKOPEN);
  if (!mayEnter(pcd, compCode, reason)) XTR_RETURN(static_cast<xcsRC>(*reason));
  // A negative count must become 0 before it is widened; -1 taken as u64 would be the largest
  // value there is.
  const u64 n = od->RecsPresent > 0 ? u64(od->RecsPresent) : 0;
  ListArrays lists;
  if (!lists.prepare(fn32::zifVKOPEN, n, objectRecords, responseRecords, compCode, reason)) {
    // The result is xcsOK although the verb failed, so a caller has to look at CompCode to see the
    // 2071.
    XTR_RETURN(xcsOK);
  }
  // The kernel works on the copied object records, so what it stores there does not reach the
  // caller's array. The response records are the caller's own if it gave them.
  const xcsRC rc = zsqVKOPEN(&pcd->FastPathData, static_cast<u32>(pcd->AgentHconn),
                             pcd->ConnectOptions, od, lists.Objects, lists.Answers,
                             static_cast<u32>(options),
                             reinterpret_cast<u32*>(hobj), zifLastStatus(), out(compCode),
                             out(reason));
  // Run for its effect; the result is ignored and the outcome of the verb stands.
  zifShutdownOnForce(pcd);
  XTR_RETURN(rc);
}

XCS_API xcsRC zifVKCLOSE(PCD* pcd, VKHOBJ* hobj, VKLONG options, VKLONG* compCode,
                         VKLONG* reason) {
  XTR_FUNCTION(fn32::zifVKCLOSE);
  if (!mayEnter(pcd, compCode, reason)) XTR_RETURN(static_cast<xcsRC>(*reason));
  // The object handle goes by address, so a value the entry stores there lands in the caller's
  // word.
  const xcsRC rc = zsqVKCLOSE(&pcd->FastPathData, static_cast<u32>(pcd->AgentHconn),
                              reinterpret_cast<u32*>(hobj), static_cast<u32>(options),
                              out(compCode), out(reason));
  zifShutdownOnForce(pcd);
  XTR_RETURN(rc);
}

XCS_API xcsRC zifVKPUT(PCD* pcd, VKHOBJ hobj, VKMD* md, VKPMO* pmo, void* putMsgRecords,
                       VKRR* responseRecords, VKLONG bufferLength, const void* buffer,
                       VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zifVKPUT);
  if (!mayEnter(pcd, compCode, reason)) XTR_RETURN(static_cast<xcsRC>(*reason));
  // The count comes from the put options here, while open and put1 take it from the object
  // descriptor.
  const u64 n = pmo->RecsPresent > 0 ? u64(pmo->RecsPresent) : 0;
  ListArrays lists;
  if (!lists.prepare(fn32::zifVKPUT, n, nullptr, responseRecords, compCode, reason)) {
    XTR_RETURN(xcsOK);
  }
  const xcsRC rc = zsqVKPUT(&pcd->FastPathData, static_cast<u32>(pcd->AgentHconn),
                            pcd->ConnectOptions, static_cast<u32>(hobj), md, pmo, putMsgRecords,
                            lists.Answers, bufferLength, buffer, zifLastStatus(), out(compCode),
                            out(reason));
  zifShutdownOnForce(pcd);
  XTR_RETURN(rc);
}

XCS_API xcsRC zifVKPUT1(PCD* pcd, VKOD* od, VKMD* md, VKPMO* pmo, VKOR* objectRecords,
                        void* putMsgRecords, VKRR* responseRecords, VKLONG bufferLength,
                        const void* buffer, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zifVKPUT1);
  if (!mayEnter(pcd, compCode, reason)) XTR_RETURN(static_cast<xcsRC>(*reason));
  const u64 n = od->RecsPresent > 0 ? u64(od->RecsPresent) : 0;
  ListArrays lists;
  if (!lists.prepare(fn32::zifVKPUT1, n, objectRecords, responseRecords, compCode, reason)) {
    XTR_RETURN(xcsOK);
  }
  // The word goes in and out: the entry gets its address, and the value is stored back below
  // whatever the outcome was.
  u32 word = static_cast<u32>(pcd->AlterWord);
  const xcsRC rc = zsqVKPUT1(&pcd->FastPathData, static_cast<u32>(pcd->AgentHconn),
                             pcd->ConnectOptions, pcd->IdentityA, pcd->IdentityB, &word, od, md,
                             pmo, lists.Objects, putMsgRecords, lists.Answers, bufferLength, buffer,
                             zifLastStatus(), out(compCode), out(reason));
  pcd->AlterWord = static_cast<i32>(word);
  zifShutdownOnForce(pcd);
  XTR_RETURN(rc);
}

XCS_API xcsRC zifVKGET(PCD* pcd, VKHOBJ hobj, VKMD* md, VKGMO* gmo, VKLONG bufferLength,
                       void* buffer, VKLONG* dataLength, VKLONG* resultWord, VKLONG* compCode,
                       VKLONG* reason) {
  XTR_FUNCTION(fn32::zifVKGET);
  if (!mayEnter(pcd, compCode, reason)) XTR_RETURN(static_cast<xcsRC>(*reason));
  // What the caller sees if the entry writes neither: no data, and a result word of 1. Both are
  // stored after a failed get too, each only if its pointer is given.
  u32 length = 0, empty = 1;
  const xcsRC rc = zsqVKGET(&pcd->FastPathData, static_cast<u32>(pcd->AgentHconn),
                            pcd->ConnectOptions, static_cast<u32>(hobj), md, gmo, bufferLength,
                            buffer, &length, zifLastStatus(), &empty, out(compCode), out(reason));
  if (dataLength != nullptr) *dataLength = static_cast<VKLONG>(length);
  if (resultWord != nullptr) *resultWord = static_cast<VKLONG>(empty);
  zifShutdownOnForce(pcd);
  XTR_RETURN(rc);
}

XCS_API xcsRC zifVKSET(PCD* pcd, VKHOBJ hobj, VKLONG selectorCount, const VKLONG* selectors,
                       VKLONG intAttrCount, const VKLONG* intAttrs, VKLONG charAttrLength,
                       const VKCHAR* charAttrs, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zifVKSET);
  if (!mayEnter(pcd, compCode, reason)) XTR_RETURN(static_cast<xcsRC>(*reason));
  const xcsRC rc = zsqVKSET(&pcd->FastPathData, static_cast<u32>(pcd->AgentHconn),
                            static_cast<u32>(hobj), selectorCount, selectors, intAttrCount,
                            intAttrs, charAttrLength, charAttrs, out(compCode), out(reason));
  zifShutdownOnForce(pcd);
  XTR_RETURN(rc);
}

XCS_API xcsRC zifVKINQ(PCD* pcd, VKHOBJ hobj, VKLONG selectorCount, const VKLONG* selectors,
                       VKLONG intAttrCount, VKLONG* intAttrs, VKLONG charAttrLength,
                       VKCHAR* charAttrs, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zifVKINQ);
  if (!mayEnter(pcd, compCode, reason)) XTR_RETURN(static_cast<xcsRC>(*reason));
  // Counts, lengths and arrays go through as given, without the private copies of the list verbs;
  // the attribute values land directly in the caller's arrays.
  const xcsRC rc = zsqVKINQ(&pcd->FastPathData, static_cast<u32>(pcd->AgentHconn),
                            static_cast<u32>(hobj), selectorCount, selectors, intAttrCount,
                            intAttrs, charAttrLength, charAttrs, out(compCode), out(reason));
  zifShutdownOnForce(pcd);
  XTR_RETURN(rc);
}

XCS_API xcsRC zifVKCMIT(PCD* pcd, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zifVKCMIT);
  if (!mayEnter(pcd, compCode, reason)) XTR_RETURN(static_cast<xcsRC>(*reason));
  const xcsRC rc = zsqVKCMIT(&pcd->FastPathData, static_cast<u32>(pcd->AgentHconn), out(compCode),
                             out(reason));
  zifShutdownOnForce(pcd);
  XTR_RETURN(rc);
}

XCS_API xcsRC zifVKBACK(PCD* pcd, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zifVKBACK);
  if (!mayEnter(pcd, compCode, reason)) XTR_RETURN(static_cast<xcsRC>(*reason));
  const xcsRC rc = zsqVKBACK(&pcd->FastPathData, static_cast<u32>(pcd->AgentHconn), out(compCode),
                             out(reason));
  zifShutdownOnForce(pcd);
  XTR_RETURN(rc);
}

XCS_API xcsRC zifVKBEGIN(PCD* pcd, VKBO*, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zifVKBEGIN);
  if (!mayEnter(pcd, compCode, reason)) XTR_RETURN(static_cast<xcsRC>(*reason));
  u32 count = 0;
  xcsRC rc = ztmBeginInitialise(pcd, &count);
  // Two outcomes are no obstacle: no resource managers, or one not available. The begin then goes
  // on with the count it was given, which may be 0.
  if (rc != 0 && rc != zrcM_W_NO_RESOURCE_MGRS && rc != zrcM_W_RM_NOT_AVAILABLE) {
    fail(compCode, reason, VKRC_UNEXPECTED_ERROR);
    XTR_RETURN(rc);
  }
  // The open resource managers' ids, in list order.
  const auto* list = static_cast<const ThreadAssocList*>(pcd->ThreadAssociations);
  // ids goes in and joined comes back. Both are sized by count, and for a count of 0 both are null
  // pointers passed with n = 0.
  Scratch ids, joined;
  if (!ids.allocate(fn32::zifVKBEGIN, count, sizeof(u32)) ||
      !joined.allocate(fn32::zifVKBEGIN, count, sizeof(u32))) {
    fail(compCode, reason, VKRC_STORAGE_NOT_AVAILABLE);
    XTR_RETURN(xcsOK);
  }
  u32 n = 0;
  // The test n < count keeps the writes inside ids even if the list has more open entries: with a
  // count of 2 and 3 open entries the third is left out.
  for (u32 i = 0; list != nullptr && i < list->Count && n < count; ++i) {
    if ((list->Entries[i].State & ztmRM_OPEN) != 0) {
      ids.as<u32>()[n++] = static_cast<u32>(list->Entries[i].RmId);
    }
  }
  XID xid{};
  u32 participants = 0;
  // Replaces the rc of the initialise step, so a warning accepted above does not reach the caller.
  rc = zsqVKBEGIN(&pcd->FastPathData, static_cast<u32>(pcd->AgentHconn), n, ids.as<u32>(), &xid,
                  &participants, joined.as<u32>(), zifLastStatus(), out(compCode), out(reason));
  if (*compCode != VKCC_FAILED) {
    // Keeps the next call within the ids that were offered: 5 participants reported for n = 3 are
    // taken as 3.
    if (participants > n) participants = n;
    rc = ztmAssociateParticipants(pcd, &xid, participants, joined.as<u32>(), compCode, reason);
    // The association may itself set the failure, so the bit is set only when both the kernel's
    // begin and the association went through.
    if (*compCode != VKCC_FAILED) pcd->State |= zifSTATE_GLOBAL_UOW;
  }
  zifShutdownOnForce(pcd);
  XTR_RETURN(rc);
}

XCS_API xcsRC zifBrowseUnlock(PCD* pcd, VKHOBJ hobj, VKGMO* gmo, VKLONG* compCode,
                              VKLONG* reason) {
  XTR_FUNCTION(fn32::zifBrowseUnlock);
  if (!mayEnter(pcd, compCode, reason)) XTR_RETURN(static_cast<xcsRC>(*reason));
  const xcsRC rc = zsqBrowseUnlock(&pcd->FastPathData, static_cast<u32>(pcd->AgentHconn),
                                   static_cast<u32>(hobj), gmo, out(compCode), out(reason));
  zifShutdownOnForce(pcd);
  XTR_RETURN(rc);
}
