// The queue image's tests: a message placed the way a put places it (space,
// table entry, details, hashes, expiry code, chain, group cells), left with
// the flags and operation state its completion would leave, and a caller's
// message descriptor.  Shared by the tests and their peer program
// (progs/aqimage_peer.cpp).
#pragma once

#include <cstring>
#include <vector>

#include "aqh.h"
#include "queuefile_support.h"

namespace imgtest {

// A message to place.
struct Msg {
  u32 Length = 10;
  bool Persistent = true;
  u16 Priority = 0;
  u8 MsgId[24] = {};
  u8 CorrelId[24] = {};
  u8 GroupId[24] = {};
  u32 SeqNumber = 1;
  u32 Offset = 0;
  u32 Flags = 0;  // descriptor MsgFlags
  u32 OriginalLength = 0xFFFFFFFF;
  u8 ReportClass = 0;
  u32 Expiry = 0;      // expiry code
  u32 Action = aqhact::Put;
  HSHMEMB Transaction{};  // the unit of work of an action 2 put
};

inline void setId(u8* id, u32 word) {
  memset(id, 0, 24);
  aqSetWord(id, 0, word);
}

// Granularity 512, a 100-entry table, 64 file units of which the buffer's
// 8 are taken: the file range holds 1..56, index 57 is the file limit and
// the buffer range holds 58..65.
inline constexpr AQQCTL kSmall{1, 512, 0, 100, 2048 + 512 * 64, 1024 + 512 * 8};

// An accessed queue's heap built for control words c, its counters 0.
inline xcsRC build(KernelCallerContext* caller, LQH* e, AQSC* ctl, const AQQCTL& c) {
  ctl->Control = c;
  for (u32 w : {aqa::CurrentDepth, aqa::Uncommitted, aqa::AboveThreshold, aqa::Enqueued,
                aqa::Dequeued, aqa::HighDepth})
    aqSetWord(aqEntryAttrs(e), w, 0);
  return qftest::runOp(caller, e, [&](aqipThread* x) { return aqsInitQHeap(x, e); });
}

// The queue's next put sequence number (high, low), advanced as a put does.
inline void nextSeq(AQSC* c, u32 seq[2]) {
  seq[0] = c->PutSeq[0];
  seq[1] = c->PutSeq[1];
  if (c->PutSeq[1] != 0xFFFFFFFF) {
    ++c->PutSeq[1];
  } else {
    ++c->PutSeq[0];
    c->PutSeq[1] = 0;
  }
}

// Puts m with the queue's put (outside a unit of work): its expiry code
// comes from a put time whose code it is and an expiry of 100 ms, its
// report class from a report's feedback, its data is zeros.
inline xcsRC realPut(aqipThread* ctx, LQH* e, const Msg& m, u32* index) {
  u8 header[aqqMSG_HEADER] = {};
  std::vector<u8> data(m.Length);
  u8* md = header + aqhKERNEL_PREFIX;
  memcpy(header + aqqKQMH, "KQMH", 4);
  aqSetWord(header, aqqKQMH + 4, 1);
  const u64 t = u64{m.Expiry} << 18;
  aqSetWord(header, aqqPUT_TIME, static_cast<u32>(t >> 32));
  aqSetWord(header, aqqPUT_TIME + 4, static_cast<u32>(t));
  memcpy(md, "MD  ", 4);
  aqSetWord(md, 4, 2);
  static constexpr u32 kFeedback[5] = {0, 1, 258, 259, 260};
  aqSetWord(md, vkmd::MsgType, m.ReportClass != 0 ? 4 : 8);
  aqSetWord(md, vkmd::Feedback, m.ReportClass < 5 ? kFeedback[m.ReportClass] : 1);
  aqSetWord(md, vkmd::Expiry, m.Expiry == 0 ? 0xFFFFFFFF : 1);
  aqSetWord(md, 40, m.Priority);
  aqSetWord(md, vkmd::Persistence, m.Persistent ? 1 : 0);
  memcpy(md + vkmd::MsgId, m.MsgId, 24);
  memcpy(md + vkmd::CorrelId, m.CorrelId, 24);
  memcpy(md + vkmd::GroupId, m.GroupId, 24);
  aqSetWord(md, vkmd::MsgSeqNumber, m.SeqNumber);
  aqSetWord(md, vkmd::Offset, m.Offset);
  aqSetWord(md, vkmd::MsgFlags, m.Flags);
  aqSetWord(md, vkmd::OriginalLength, m.OriginalLength);
  aqhPUTREQ r{};
  r.Priority = m.Priority;
  r.Header = header;
  r.DataLength = m.Length;
  r.Count = 1;
  r.Address[0] = data.data();
  r.Length[0] = m.Length;
  const xcsRC rc = aqhPutMessage(ctx, e, &r);
  if (index != nullptr) *index = rc == 0 ? ctx->Ctl->OpIndex : 0;
  // The put completed itself; the bracket's end would leave this.
  AQLayerBlock* b = aqEntryBlock(e);
  if (rc == 0) {
    b->OperationState = aqsSTATE_IDLE;
    b->RecoveryFlags = 0;
  }
  return rc;
}

// Places m in the image: a plain put through the queue's put; a put inside
// a unit of work by hand (the put under syncpoint comes with the soft log),
// as the put places it.  The head index in *index.
inline xcsRC put(aqipThread* ctx, LQH* e, const Msg& m, u32* index = nullptr) {
  if (m.Action == aqhact::Put) return realPut(ctx, e, m, index);
  AQHSPC* head = nullptr;
  xcsRC rc = aqhLocateSpace(ctx, e, m.Persistent ? 0 : 1, m.Length, &head);
  if (rc != 0) return rc;
  if (aqWord(aqEntryAttrs(e), aqa::CurrentDepth) == 0) aqhResetMsgTable(ctx);
  AQHMTE* t = nullptr;
  aqhAllocMsg(ctx, head, &t);
  adtQMSGD& d = t->Details;
  memset(&d, 0, sizeof d);
  d.Priority = m.Priority;
  d.Persistence = m.Persistent ? 1 : 0;
  d.DataLength = m.Length;
  nextSeq(ctx->Ctl, d.PutSeq);
  memcpy(d.MsgId, m.MsgId, 24);
  memcpy(d.CorrelId, m.CorrelId, 24);
  memcpy(d.GroupId, m.GroupId, 24);
  d.MsgSeqNumber = m.SeqNumber;
  d.Offset = m.Offset;
  d.OriginalLength = m.OriginalLength;
  d.MsgFlags = m.Flags;
  d.ReportClass = m.ReportClass;
  head->MsgIdHash = aqhIdHash(d.MsgId);
  head->CorrelIdHash = aqhCorrelHash(d.CorrelId);
  head->GroupIdHash = aqhIdHash(d.GroupId);
  head->Flags = (head->Flags & ~(aqs::MsgFlagBits | aqs::Priority)) | aqhMsgFlagBits(m.Flags) |
                (m.Priority & aqs::Priority);
  aqhSetEntryExpiry(head, m.Expiry);
  // What the put's completion leaves on the head entry.
  if (m.Persistent) head->Flags |= aqs::Persistent | aqs::Linked;
  const bool uow = m.Action == aqhact::PutInUow;
  if (uow) head->Flags |= aqs::PutUncommitted;
  ctx->Conn->UowState = uow ? 1 : 0;
  ctx->Conn->Transaction = uow ? m.Transaction : NULL_HSHMEMB;
  if (m.Flags & aqhMF_ALL) rc = aqhAddGroupCell(ctx, t);
  if (rc == 0) rc = aqhAddMsg(ctx, e, head, m.Action);
  ctx->Conn->UowState = 0;
  ctx->Conn->Transaction = NULL_HSHMEMB;
  AQLayerBlock* b = aqEntryBlock(e);
  b->OperationState = aqsSTATE_IDLE;
  b->RecoveryFlags = 0;
  if (index != nullptr) *index = head->Index;
  return rc;
}

// A caller's version-2 message descriptor.
struct Descriptor {
  u8 Bytes[vkmd::Length] = {};
  Descriptor() {
    memcpy(Bytes, "MD  ", 4);
    aqSetWord(Bytes, 4, 2);
    aqSetWord(Bytes, vkmd::MsgSeqNumber, 1);
  }
  Descriptor& word(u32 offset, u32 v) {
    aqSetWord(Bytes, offset, v);
    return *this;
  }
  Descriptor& id(u32 offset, u32 first) {
    setId(Bytes + offset, first);
    return *this;
  }
};

// A get request whose header carries the descriptor.
struct Request {
  u8 Header[aqhKERNEL_PREFIX + vkmd::Length] = {};
  aqhGETREQ Req{};
  explicit Request(const Descriptor& d) {
    memcpy(Header + aqhKERNEL_PREFIX, d.Bytes, sizeof d.Bytes);
    Req.Header = Header;
  }
  u8* md() { return Header + aqhKERNEL_PREFIX; }
};

// A space entry through the exported conversion.
inline AQHSPC* spaceOf(aqipThread* ctx, u32 index) {
  void* p = nullptr;
  aqtIdxToSpcFn(xihThreadBlock(), ctx, index, &p);
  return static_cast<AQHSPC*>(p);
}

// The space indexes of a chain, oldest first.
inline std::vector<u32> chainOf(aqipThread* ctx, u32 priority) {
  std::vector<u32> v;
  for (u32 i = ctx->Ctl->Chains[priority].Oldest; i != 0 && v.size() < 100000;) {
    v.push_back(i);
    AQHSPC* s = spaceOf(ctx, i);
    if (s == nullptr) break;
    i = s->Newer;
  }
  return v;
}

}  // namespace imgtest
