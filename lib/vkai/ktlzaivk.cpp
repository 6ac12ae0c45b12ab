// The exported bag calls (vkapi.h): each starts the common services for
// its process on first use, records itself on the thread's function stack
// and hands its arguments to its checking function (ktlzaick), whose
// Reason it records as its result.
#include "zai.h"

// The entry's frame: services first, so that the function stack exists
// when the entry is recorded on it.
#define ZAI_ENTRY(row)  \
  zai::startServices(); \
  XTR_FUNCTION(row)
#define ZAI_RESULT() XTR_SET_RC(static_cast<u32>(*Reason))

XCS_API void vkCreateBag(VKLONG Options, VKHBAG* Bag, VKLONG* CompCode, VKLONG* Reason) {
  ZAI_ENTRY(fn25::vkCreateBag);
  zaiVKCreateBag(Options, Bag, CompCode, Reason);
  ZAI_RESULT();
}

XCS_API void vkDeleteBag(VKHBAG* Bag, VKLONG* CompCode, VKLONG* Reason) {
  ZAI_ENTRY(fn25::vkDeleteBag);
  zaiVKDeleteBag(Bag, CompCode, Reason);
  ZAI_RESULT();
}

XCS_API void vkAddInteger(VKHBAG Bag, VKLONG Selector, VKLONG ItemValue, VKLONG* CompCode,
                          VKLONG* Reason) {
  ZAI_ENTRY(fn25::vkAddInteger);
  zaiVKAddInteger(Bag, Selector, ItemValue, CompCode, Reason);
  ZAI_RESULT();
}

XCS_API void vkAddString(VKHBAG Bag, VKLONG Selector, VKLONG BufferLength, const VKCHAR* Buffer,
                         VKLONG* CompCode, VKLONG* Reason) {
  ZAI_ENTRY(fn25::vkAddString);
  zaiVKAddString(Bag, Selector, BufferLength, Buffer, CompCode, Reason);
  ZAI_RESULT();
}

XCS_API void vkAddInquiry(VKHBAG Bag, VKLONG Selector, VKLONG* CompCode, VKLONG* Reason) {
  ZAI_ENTRY(fn25::vkAddInquiry);
  zaiVKAddInquiry(Bag, Selector, CompCode, Reason);
  ZAI_RESULT();
}

XCS_API void vkSetInteger(VKHBAG Bag, VKLONG Selector, VKLONG ItemIndex, VKLONG ItemValue,
                          VKLONG* CompCode, VKLONG* Reason) {
  ZAI_ENTRY(fn25::vkSetInteger);
  zaiVKSetInteger(Bag, Selector, ItemIndex, ItemValue, CompCode, Reason);
  ZAI_RESULT();
}

XCS_API void vkSetString(VKHBAG Bag, VKLONG Selector, VKLONG ItemIndex, VKLONG BufferLength,
                         const VKCHAR* Buffer, VKLONG* CompCode, VKLONG* Reason) {
  ZAI_ENTRY(fn25::vkSetString);
  zaiVKSetString(Bag, Selector, ItemIndex, BufferLength, Buffer, CompCode, Reason);
  ZAI_RESULT();
}

XCS_API void vkInquireInteger(VKHBAG Bag, VKLONG Selector, VKLONG ItemIndex, VKLONG* ItemValue,
                              VKLONG* CompCode, VKLONG* Reason) {
  ZAI_ENTRY(fn25::vkInquireInteger);
  zaiVKInquireInteger(Bag, Selector, ItemIndex, ItemValue, CompCode, Reason);
  ZAI_RESULT();
}

XCS_API void vkInquireString(VKHBAG Bag, VKLONG Selector, VKLONG ItemIndex, VKLONG BufferLength,
                             VKCHAR* Buffer, VKLONG* StringLength, VKLONG* CodedCharSetId,
                             VKLONG* CompCode, VKLONG* Reason) {
  ZAI_ENTRY(fn25::vkInquireString);
  zaiVKInquireString(Bag, Selector, ItemIndex, BufferLength, Buffer, StringLength, CodedCharSetId,
                     CompCode, Reason);
  ZAI_RESULT();
}

XCS_API void vkInquireBag(VKHBAG Bag, VKLONG Selector, VKLONG ItemIndex, VKHBAG* ItemValue,
                          VKLONG* CompCode, VKLONG* Reason) {
  ZAI_ENTRY(fn25::vkInquireBag);
  zaiVKInquireBag(Bag, Selector, ItemIndex, ItemValue, CompCode, Reason);
  ZAI_RESULT();
}

XCS_API void vkInquireItemInfo(VKHBAG Bag, VKLONG Selector, VKLONG ItemIndex, VKLONG* OutSelector,
                               VKLONG* ItemType, VKLONG* CompCode, VKLONG* Reason) {
  ZAI_ENTRY(fn25::vkInquireItemInfo);
  zaiVKInquireItemInfo(Bag, Selector, ItemIndex, OutSelector, ItemType, CompCode, Reason);
  ZAI_RESULT();
}

XCS_API void vkCountItems(VKHBAG Bag, VKLONG Selector, VKLONG* ItemCount, VKLONG* CompCode,
                          VKLONG* Reason) {
  ZAI_ENTRY(fn25::vkCountItems);
  zaiVKCountItems(Bag, Selector, ItemCount, CompCode, Reason);
  ZAI_RESULT();
}

XCS_API void vkDeleteItem(VKHBAG Bag, VKLONG Selector, VKLONG ItemIndex, VKLONG* CompCode,
                          VKLONG* Reason) {
  ZAI_ENTRY(fn25::vkDeleteItem);
  zaiVKDeleteItem(Bag, Selector, ItemIndex, CompCode, Reason);
  ZAI_RESULT();
}

XCS_API void vkClearBag(VKHBAG Bag, VKLONG* CompCode, VKLONG* Reason) {
  ZAI_ENTRY(fn25::vkClearBag);
  zaiVKClearBag(Bag, CompCode, Reason);
  ZAI_RESULT();
}

XCS_API void vkTruncateBag(VKHBAG Bag, VKLONG ItemCount, VKLONG* CompCode, VKLONG* Reason) {
  ZAI_ENTRY(fn25::vkTruncateBag);
  zaiVKTruncateBag(Bag, ItemCount, CompCode, Reason);
  ZAI_RESULT();
}

XCS_API void vkPad(const VKCHAR* String, VKLONG BufferLength, VKCHAR* Buffer, VKLONG* CompCode,
                   VKLONG* Reason) {
  ZAI_ENTRY(fn25::vkPad);
  zaiVKPad(String, BufferLength, Buffer, CompCode, Reason);
  ZAI_RESULT();
}

XCS_API void vkTrim(VKLONG BufferLength, const VKCHAR* Buffer, VKCHAR* String, VKLONG* CompCode,
                    VKLONG* Reason) {
  ZAI_ENTRY(fn25::vkTrim);
  zaiVKTrim(BufferLength, Buffer, String, CompCode, Reason);
  ZAI_RESULT();
}

XCS_API void vkExecute(VKHCONN Hconn, VKLONG Command, VKHBAG OptionsBag, VKHBAG RequestBag,
                       VKHBAG ReplyBag, VKHOBJ Requestq, VKHOBJ Replyq, VKLONG* CompCode,
                       VKLONG* Reason) {
  ZAI_ENTRY(fn25::vkExecute);
  zaiVKExecute(Hconn, Command, OptionsBag, RequestBag, ReplyBag, Requestq, Replyq, CompCode,
               Reason);
  ZAI_RESULT();
}

XCS_API void vkPutBag(VKHCONN Hconn, VKHOBJ Hobj, VKMD* MsgDesc, VKPMO* PutMsgOpts, VKHBAG Bag,
                      VKLONG* CompCode, VKLONG* Reason) {
  ZAI_ENTRY(fn25::vkPutBag);
  zaiVKPutBag(Hconn, Hobj, MsgDesc, PutMsgOpts, Bag, CompCode, Reason);
  ZAI_RESULT();
}

XCS_API void vkGetBag(VKHCONN Hconn, VKHOBJ Hobj, VKMD* MsgDesc, VKGMO* GetMsgOpts, VKHBAG Bag,
                      VKLONG* CompCode, VKLONG* Reason) {
  ZAI_ENTRY(fn25::vkGetBag);
  zaiVKGetBag(Hconn, Hobj, MsgDesc, GetMsgOpts, Bag, CompCode, Reason);
  ZAI_RESULT();
}

XCS_API void vkBufferToBag(VKHBAG OptionsBag, VKLONG BufferLength, const void* Buffer,
                           VKHBAG DataBag, VKLONG* CompCode, VKLONG* Reason) {
  ZAI_ENTRY(fn25::vkBufferToBag);
  zaiVKBufferToBag(OptionsBag, BufferLength, Buffer, DataBag, CompCode, Reason);
  ZAI_RESULT();
}

XCS_API void vkBagToBuffer(VKHBAG OptionsBag, VKHBAG DataBag, VKLONG BufferLength, void* Buffer,
                           VKLONG* DataLength, VKLONG* CompCode, VKLONG* Reason) {
  ZAI_ENTRY(fn25::vkBagToBuffer);
  zaiVKBagToBuffer(OptionsBag, DataBag, BufferLength, Buffer, DataLength, CompCode, Reason);
  ZAI_RESULT();
}
