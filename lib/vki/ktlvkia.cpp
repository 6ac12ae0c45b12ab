// The exported verbs of the interface (vkapi.h): each records itself on the
// thread's function stack, hands its arguments to the checking routine of
// lib/zst and records the Reason as its result.  VKCONN first detaches a
// control block that a child created by fork inherited.  The rzst entries
// are kept for callers that bind them by name; they do nothing.
#include <cstdint>

#include "vkapi.h"
#include "zst.h"

namespace {

// The trace shows an object handle as the text the verbs have always used.
void* shown(VKHOBJ hobj) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(hobj)); }

// The caller's handle for the trace, read only when it is readable (the
// checks have not looked at it yet); 0 otherwise.
void* shownAt(const VKHOBJ* hobj) {
  if (hobj == nullptr || xcsCheckPointer(hobj, sizeof *hobj, xcsACCESS_READ) != 0) return nullptr;
  return shown(*hobj);
}

}  // namespace

XCS_API void VKCONN(const VKCHAR* QMgrName, VKHCONN* Hconn, VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::VKCONN);
  zstDetachInheritedCS();
  zstVKCONN(QMgrName, Hconn, CompCode, Reason, 0);
  XTR_SET_RC(static_cast<u32>(*Reason));
}

XCS_API void VKCONNX(const VKCHAR* QMgrName, VKCNO* ConnectOpts, VKHCONN* Hconn, VKLONG* CompCode,
                     VKLONG* Reason) {
  XTR_FUNCTION(fn32::VKCONNX);
  zstVKCONNX(QMgrName, ConnectOpts, Hconn, CompCode, Reason, 0);
  XTR_SET_RC(static_cast<u32>(*Reason));
}

XCS_API void zrtVKCONN(const VKCHAR* QMgrName, VKHCONN* Hconn, VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::zrtVKCONN);
  zstVKCONN(QMgrName, Hconn, CompCode, Reason, 1);
  XTR_SET_RC(static_cast<u32>(*Reason));
}

XCS_API void zrtVKCONNX(const VKCHAR* QMgrName, VKCNO* ConnectOpts, VKHCONN* Hconn,
                        VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::zrtVKCONNX);
  zstVKCONNX(QMgrName, ConnectOpts, Hconn, CompCode, Reason, 1);
  XTR_SET_RC(static_cast<u32>(*Reason));
}

XCS_API void VKDISC(VKHCONN* Hconn, VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::VKDISC);
  zstVKDISC(Hconn, CompCode, Reason);
  XTR_SET_RC(static_cast<u32>(*Reason));
}

XCS_API void VKOPEN(VKHCONN Hconn, VKOD* ObjDesc, VKLONG Options, VKHOBJ* Hobj, VKLONG* CompCode,
                    VKLONG* Reason) {
  XTR_FUNCTION(fn32::VKOPEN);
  zstVKOPEN(Hconn, ObjDesc, Options, Hobj, CompCode, Reason);
  // Shown only when the checks accepted the descriptor and the handle.
  if (*CompCode != VKCC_FAILED) {
    XTR_PARMS("ObjHandle=%p ObjType=%ld ObjName=%.48s", Hobj != nullptr ? shown(*Hobj) : nullptr,
              static_cast<long>(ObjDesc->ObjectType), ObjDesc->ObjectName);
  }
  XTR_SET_RC(static_cast<u32>(*Reason));
}

XCS_API void VKCLOSE(VKHCONN Hconn, VKHOBJ* Hobj, VKLONG Options, VKLONG* CompCode,
                     VKLONG* Reason) {
  XTR_FUNCTION(fn32::VKCLOSE);
  XTR_PARMS("ObjHandle=%p", shownAt(Hobj));
  zstVKCLOSE(Hconn, Hobj, Options, CompCode, Reason);
  XTR_SET_RC(static_cast<u32>(*Reason));
}

XCS_API void VKGET(VKHCONN Hconn, VKHOBJ Hobj, VKMD* MsgDesc, VKGMO* GetMsgOpts,
                   VKLONG BufferLength, VKPTR Buffer, VKLONG* DataLength, VKLONG* CompCode,
                   VKLONG* Reason) {
  XTR_FUNCTION(fn32::VKGET);
  zstVKGET(Hconn, Hobj, MsgDesc, GetMsgOpts, BufferLength, Buffer, DataLength, nullptr, CompCode,
           Reason);
  XTR_SET_RC(static_cast<u32>(*Reason));
}

XCS_API void VKPUT(VKHCONN Hconn, VKHOBJ Hobj, VKMD* MsgDesc, VKPMO* PutMsgOpts,
                   VKLONG BufferLength, const void* Buffer, VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::VKPUT);
  zstVKPUT(Hconn, Hobj, MsgDesc, PutMsgOpts, BufferLength, Buffer, CompCode, Reason);
  XTR_PARMS("ObjHandle=%p BufferLen=%ld", shown(Hobj), static_cast<long>(BufferLength));
  // The data is shown only after the checks found the buffer readable.
  if (*CompCode != VKCC_FAILED && Buffer != nullptr && BufferLength > 0) {
    xtr_data(fn32::component, fn32::VKPUT, Buffer,
             static_cast<u16>(BufferLength < 32 ? BufferLength : 32));
  }
  XTR_SET_RC(static_cast<u32>(*Reason));
}

XCS_API void VKPUT1(VKHCONN Hconn, VKOD* ObjDesc, VKMD* MsgDesc, VKPMO* PutMsgOpts,
                    VKLONG BufferLength, const void* Buffer, VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::VKPUT1);
  zstVKPUT1(Hconn, ObjDesc, MsgDesc, PutMsgOpts, BufferLength, Buffer, CompCode, Reason);
  XTR_SET_RC(static_cast<u32>(*Reason));
}

XCS_API void VKINQ(VKHCONN Hconn, VKHOBJ Hobj, VKLONG SelectorCount, const VKLONG* Selectors,
                   VKLONG IntAttrCount, VKLONG* IntAttrs, VKLONG CharAttrLength, VKCHAR* CharAttrs,
                   VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::VKINQ);
  zstVKINQ(Hconn, Hobj, SelectorCount, Selectors, IntAttrCount, IntAttrs, CharAttrLength, CharAttrs,
           CompCode, Reason);
  XTR_SET_RC(static_cast<u32>(*Reason));
}

XCS_API void VKSET(VKHCONN Hconn, VKHOBJ Hobj, VKLONG SelectorCount, const VKLONG* Selectors,
                   VKLONG IntAttrCount, const VKLONG* IntAttrs, VKLONG CharAttrLength,
                   const VKCHAR* CharAttrs, VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::VKSET);
  zstVKSET(Hconn, Hobj, SelectorCount, Selectors, IntAttrCount, IntAttrs, CharAttrLength, CharAttrs,
           CompCode, Reason);
  XTR_SET_RC(static_cast<u32>(*Reason));
}

XCS_API void VKCMIT(VKHCONN Hconn, VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::VKCMIT);
  zstVKCMIT(Hconn, CompCode, Reason);
  XTR_SET_RC(static_cast<u32>(*Reason));
}

XCS_API void VKBACK(VKHCONN Hconn, VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::VKBACK);
  zstVKBACK(Hconn, CompCode, Reason);
  XTR_SET_RC(static_cast<u32>(*Reason));
}

XCS_API void VKBEGIN(VKHCONN Hconn, VKBO* BeginOptions, VKLONG* CompCode, VKLONG* Reason) {
  XTR_FUNCTION(fn32::VKBEGIN);
  zstVKBEGIN(Hconn, BeginOptions, CompCode, Reason);
  XTR_SET_RC(static_cast<u32>(*Reason));
}

// Entries without parameters or work.
XCS_API void rzstVKCONN(void) {}
XCS_API void rzstVKDISC(void) {}
XCS_API void rzstVKCONNX(void) {}
XCS_API void rzstVKOPEN(void) {}
XCS_API void rzstVKCLOSE(void) {}
XCS_API void rzstVKGET(void) {}
XCS_API void rzstVKPUT(void) {}
XCS_API void rzstVKPUT1(void) {}
XCS_API void rzstVKINQ(void) {}
XCS_API void rzstVKSET(void) {}
XCS_API void rzstVKCMIT(void) {}
XCS_API void rzstVKBACK(void) {}
XCS_API void rzstVKBEGIN(void) {}
