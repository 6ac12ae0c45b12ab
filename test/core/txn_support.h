// Test support for the local-transaction layer: identities, LSNs from
// numbers, records made as the start of a unit of work makes them, and
// views of the table's two lists.  Used by the tests and by txn_peer.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "aqm.h"
#include "atm.h"
#include "arc.h"
#include "cattest.h"

namespace txntest {

inline constexpr xcsRC kEndOfList = arcW_END_OF_LIST;
inline constexpr xcsRC kInvalid = arcE_XAER_INVAL;
inline constexpr xcsRC kNotThere = arcE_XAER_NOTA;

inline LSN lsn(uint64_t v) {
  LSN l;
  for (int i = 0; i < 8; ++i) l.Byte[i] = static_cast<u8>(v >> (56 - 8 * i));
  return l;
}
inline uint64_t value(const LSN& l) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | l.Byte[i];
  return v;
}

inline XTranid local(u32 high, u32 low) {
  XTranid t{};
  t.Leading = atmTRANID_LEADING;
  t.Kind = atmKIND_LOCAL;
  memcpy(t.Key, &high, 4);
  memcpy(t.Key + 4, &low, 4);
  return t;
}

// An XA branch: format id, global id length, qualifier length, data.
inline XTranid xa(const std::string& gtrid) {
  XTranid t{};
  t.Leading = atmTRANID_LEADING;
  t.Kind = atmKIND_XA;
  const u32 words[3] = {0x564B4D, static_cast<u32>(gtrid.size()), 0};
  memcpy(t.Key, words, sizeof words);
  memcpy(t.Key + 12, gtrid.data(), gtrid.size());
  return t;
}

// An identity from the command line: "l:<high>:<low>" or "x:<gtrid>".
inline XTranid parse(const std::string& s) {
  if (s.rfind("x:", 0) == 0) return xa(s.substr(2));
  const size_t colon = s.find(':', 2);
  return local(static_cast<u32>(std::stoul(s.substr(2, colon - 2))),
               static_cast<u32>(std::stoul(s.substr(colon + 1))));
}

inline ATXN* tranOf(const HSHMEMB& h) { return zslBlock<ATXN>(h); }

// One soft-log entry of work that waits for the unit of work's outcome
// but names no queue (in use and completed, without the queue layer's
// bit): the unit counts as active, and its outcome has nothing to apply.
inline xcsRC addWork(const HSHMEMB& h, KernelCallerContext* ctx) {
  SoftLogEntry* e = nullptr;
  const xcsRC rc = atmAllocNewSLE(ctx, h, 0, &e);
  if (rc != 0) return rc;
  e->Flags = 0x1 | 0x4;
  tranOf(h)->EntriesUsed += 1;
  return 0;
}

// The queue layer started for the queue manager and this thread, as the
// data layer's start leaves it: every commit and backout walks the unit of
// work's queues, and that walk refuses a queue layer that is not started.
inline xcsRC startQueues(KernelCallerContext* ctx) {
  const xcsRC rc = aqmStartup(ctx);
  return rc != 0 ? rc : aqmInitialise(ctx);
}
inline void stopQueues(KernelCallerContext* ctx) {
  if (labpSessionAnchor == nullptr ||
      xcsIsNullHSHMEMB(labpSessionAnchor->DataLayerArea.QueueLayerBlock))
    return;
  aqmTerminate(ctx);
  aqmShutdown(ctx, 0);
}

// A record as the start of a unit of work makes it: allocated, on its hash
// chain, and (first non-zero) hardened and on the ordered list.
inline xcsRC makeRecord(KernelCallerContext* ctx, const XTranid& id, uint64_t first,
                        HSHMEMB* out, u32 limit = 10000) {
  xcsRC rc = atmLockTTMutex(ctx, 1);
  if (rc != 0) return rc;
  const ATMPair pair = atmPair(ctx);
  rc = attAllocateTransaction(pair, &id, limit, out);
  if (rc == 0) rc = attAddTransaction(pair, *out);
  if (rc == 0) {
    atmSessionData()->RecFlags &= ~attCODE_MASK;
    if (first != 0) {
      ATXN* r = tranOf(*out);
      r->State |= atxnHARDENED;
      r->FirstLSN = r->LastLSN = lsn(first);
      rc = attInsertTransaction(pair, r);
    }
  }
  return atmUnlockTTMutex(ctx, rc);
}

// The records on the ordered list, front to back.
inline std::vector<ATXN*> ordered() {
  std::vector<ATXN*> v;
  ATTL* l = zslBlock<ATTL>(atmSessionData()->ListBlock);
  u32 end = 0;
  FNCLink link{};
  for (lcsFNCLinkFind(&l->Ordered, lcsFIND_FIRST, &end, &link); end == 0;
       lcsFNCLinkFind(&l->Ordered, lcsFIND_NEXT, &end, &link))
    v.push_back(tranOf(zslCell<ATTS>(link)->Tran));
  return v;
}

// The records on any hash chain.
inline std::vector<ATXN*> chained() {
  std::vector<ATXN*> v;
  ATTL* l = zslBlock<ATTL>(atmSessionData()->ListBlock);
  for (FNCLinkHeader& chain : l->Chains) {
    u32 end = 0;
    FNCLink link{};
    for (lcsFNCLinkFind(&chain, lcsFIND_FIRST, &end, &link); end == 0;
         lcsFNCLinkFind(&chain, lcsFIND_NEXT, &end, &link))
      v.push_back(tranOf(zslCell<ATTS>(link)->Tran));
  }
  return v;
}

inline bool contains(const std::vector<ATXN*>& v, const ATXN* r) {
  for (const ATXN* m : v)
    if (m == r) return true;
  return false;
}

}  // namespace txntest
