// The put and load tests' messages: a 540-byte message header with its
// descriptor, data made of up to five parts, the put request built from
// them, and the put, load and read of one queue in a bracket.  Shared by
// the tests and their peer program (progs/aqput_peer.cpp).
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "aqh.h"
#include "queuefile_support.h"

namespace puttest {

// Granularity 512, a 100-entry table, 64 file units of which the buffer's
// 8 are taken: the file range holds 1..56, index 57 is the file limit and
// the buffer range holds 58..65.
inline constexpr AQQCTL kSmall{1, 512, 0, 100, 2048 + 512 * 64, 1024 + 512 * 8};
inline constexpr u32 kFileLimit = 57, kBufferFirst = 58, kBufferLimit = 66;
inline constexpr u32 kFirstRoom = 512 - 448, kPartRoom = 512 - 16;

inline u32 position(u32 index) { return 2048 + (index - 1) * 512; }

// The data byte i of message k.
inline u8 dataByte(u32 k, u32 i) { return static_cast<u8>(k * 7 + i * 13 + (i >> 8)); }
inline std::string dataOf(u32 k, u32 length) {
  std::string s(length, '\0');
  for (u32 i = 0; i < length; ++i) s[i] = static_cast<char>(dataByte(k, i));
  return s;
}

// A message to put.
struct Message {
  u32 Key = 0;  // names its data and MsgId
  u32 Length = 10;
  bool Persistent = true;
  u16 Priority = 0;
  u32 Expiry = 0xFFFFFFFF;
  u32 MsgType = 8, Feedback = 0;
  u32 MsgFlags = 0, SeqNumber = 1, Offset = 0, OriginalLength = 0xFFFFFFFF;
  u32 GroupWord = 0;
  u64 PutTime = 0;            // 0: now
  u32 HeaderTail = 0;         // data bytes carried after the 540 header bytes
  u32 Parts = 1;              // data parts after the header's tail (1 to 4)
  const char* Format = "        ";
};

// The header, the data and the put request of one message.
struct Put {
  u8 Header[aqqMSG_HEADER + 4096] = {};
  std::string Data;
  aqhPUTREQ Request{};

  Put(const Put&) = delete;
  Put& operator=(const Put&) = delete;
  explicit Put(const Message& m) {
    Data = dataOf(m.Key, m.Length);
    u8* md = Header + aqhKERNEL_PREFIX;
    memcpy(Header + aqqKQMH, "KQMH", 4);
    aqSetWord(Header, aqqKQMH + 4, 1);
    u64 t = m.PutTime;
    if (t == 0) {
      xcsTIMEVALUE now{};
      xcsQueryTime(&now);
      t = xcsTimeValueMillis(now);
    }
    aqSetWord(Header, aqqPUT_TIME, static_cast<u32>(t >> 32));
    aqSetWord(Header, aqqPUT_TIME + 4, static_cast<u32>(t));
    memcpy(md, "MD  ", 4);
    aqSetWord(md, 4, 2);
    aqSetWord(md, 8, 0x00600000);
    aqSetWord(md, vkmd::MsgType, m.MsgType);
    aqSetWord(md, vkmd::Expiry, m.Expiry);
    aqSetWord(md, vkmd::Feedback, m.Feedback);
    aqSetWord(md, 24, 546);
    aqSetWord(md, 28, 1208);
    memcpy(md + 32, m.Format, 8);
    aqSetWord(md, 40, m.Priority);
    aqSetWord(md, vkmd::Persistence, m.Persistent ? 1 : 0);
    aqSetWord(md, vkmd::MsgId, 0x1D000000 | m.Key);
    aqSetWord(md, vkmd::CorrelId, 0xC0000000 | m.Key);
    aqSetWord(md, 96, 5);  // a backout count the put resets
    memset(md + 100, 'R', 48);
    memset(md + 284, 'T', 8);
    aqSetWord(md, vkmd::GroupId, m.GroupWord);
    aqSetWord(md, vkmd::MsgSeqNumber, m.SeqNumber);
    aqSetWord(md, vkmd::Offset, m.Offset);
    aqSetWord(md, vkmd::MsgFlags, m.MsgFlags);
    aqSetWord(md, vkmd::OriginalLength, m.OriginalLength);
    Request.Options = 0;
    Request.Priority = m.Priority;
    Request.Header = Header;
    Request.DataLength = m.Length;
    // The header's tail first, then the parts in roughly equal pieces.
    u32 at = 0;
    const u32 tail = m.HeaderTail < m.Length ? m.HeaderTail : m.Length;
    if (tail != 0) {
      memcpy(Header + aqqMSG_HEADER, Data.data(), tail);
      Request.Address[Request.Count] = Header + aqqMSG_HEADER;
      Request.Length[Request.Count++] = tail;
      at = tail;
    }
    const u32 rest = m.Length - at;
    for (u32 p = 0; p < m.Parts; ++p) {
      const u32 piece = p + 1 == m.Parts ? m.Length - at : rest / m.Parts;
      Request.Address[Request.Count] = reinterpret_cast<const u8*>(Data.data()) + at;
      Request.Length[Request.Count++] = piece;
      at += piece;
    }
  }
  u8* md() { return Header + aqhKERNEL_PREFIX; }
};

// One message read back.
struct Got {
  xcsRC Code = 0;
  u8 Header[aqqMSG_HEADER] = {};
  std::string Data;
  const u8* md() const { return Header + aqhKERNEL_PREFIX; }
};

// The queue's messages, priority 9 first, oldest first within one.
struct Listed {
  u32 Index, Priority, Persistent;
  std::string Data;
};

// A space entry through the exported conversion (null outside the image).
inline AQHSPC* spaceAt(aqipThread* x, u32 index) {
  if (index == 0) return nullptr;
  void* p = nullptr;
  aqtIdxToSpcFn(xihThreadBlock(), x, index, &p);
  return static_cast<AQHSPC*>(p);
}
inline xcsRC detailsOf(aqipThread* x, AQHSPC* s, AQHMTE** m) {
  if ((s->Flags & aqs::Cached) != 0) {
    *m = aqhTableEntry(x->MsgTable, s->TableEntry);
    return 0;
  }
  return aqhLoadMsgDetails(x, s, m, nullptr);
}

inline xcsRC putIn(KernelCallerContext* caller, LQH* e, Put& p) {
  return qftest::runOp(caller, e, [&](aqipThread* x) { return aqhPutMessage(x, e, &p.Request); });
}

inline Got readIn(KernelCallerContext* caller, LQH* e, u32 index, u32 wanted = 0xFFFFFFFF) {
  Got g;
  g.Code = qftest::runOp(caller, e, [&](aqipThread* x) {
    AQHSPC* s = spaceAt(x, index);
    if (s == nullptr) return xecSTOP_ALL;
    AQHMTE* m = nullptr;
    xcsRC rc = detailsOf(x, s, &m);
    if (rc != 0) return rc;
    const u32 n = wanted < m->Details.DataLength ? wanted : m->Details.DataLength;
    g.Data.assign(n, '\0');
    aqqGETDESC get{n, 0, g.Header, reinterpret_cast<u8*>(g.Data.data()), nullptr, nullptr};
    return aqqReadMsg(x, e, m, &get, 0);
  });
  return g;
}

// Access, heap and load, as the operations layer opens a queue.
inline xcsRC openIn(KernelCallerContext* caller, LQH* e) {
  xcsRC rc = qftest::access(caller, e);
  if (rc == 0) rc = qftest::runOp(caller, e, [&](aqipThread* x) { return aqsInitQHeap(x, e); });
  if (rc == 0) rc = qftest::runOp(caller, e, [&](aqipThread* x) { return aqhLoadQueue(x, e); });
  return rc;
}

// The queue closed (control block and heap released) and opened again from
// its file, as after a restart.
inline xcsRC reload(KernelCallerContext* caller, LQH* e) {
  qftest::runOp(caller, e, [&](aqipThread* x) { return aqsReleaseQCtl(x, e); });
  aqipThread x;
  aqsInitContext(&x, caller, e);
  aqpClose(&x, e);
  return openIn(caller, e);
}

inline std::vector<Listed> listIn(KernelCallerContext* caller, LQH* e) {
  std::vector<Listed> v;
  aqipThread x;
  aqsInitContext(&x, caller, e);
  for (int p = 9; p >= 0; --p) {
    for (u32 i = x.Ctl->Chains[p].Oldest; i != 0 && v.size() < 1000;) {
      AQHSPC* s = spaceAt(&x, i);
      if (s == nullptr) break;
      Got g = readIn(caller, e, i);
      v.push_back({i, static_cast<u32>(p), (s->Flags & aqs::Persistent) ? 1u : 0u, g.Data});
      aqsInitContext(&x, caller, e);
      i = spaceAt(&x, i)->Newer;
    }
  }
  return v;
}

}  // namespace puttest
