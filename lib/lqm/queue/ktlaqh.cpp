// The in-memory queue image: the preparation of a new heap (browse-cursor
// list, space ranges, directories, chains, message table) and the image's
// later steps.  Space, chains and counters are in ktlaqhs, the message
// table and search in ktlaqhm, groups and segments in ktlaqhg, repair,
// unload, compaction and reset in ktlaqhr.
#include <cstring>

#include "aqh.h"

// A new heap: its browse-cursor list, the file and buffer ranges, empty
// directories with the space block of index 0, empty chains and a fresh
// message table.
XCS_API xcsRC aqhInitialiseQueue(aqipThread* ctx, LQH*) {
  XTR_FUNCTION(fn04::aqhInitialiseQueue);
  AQSC* c = ctx->Ctl;
  HQC cell{};
  xcsRC rc = xcsAllocateQuickCell(aqipGData->CursorCells, &cell);
  if (rc != 0) XTR_RETURN(aqMapStorage(ctx, fn04::aqhInitialiseQueue, 0, rc));
  c->CursorAnchor.State = lcsANCHOR_IDLE;
  lcsFNCLinkHeaderInit(&c->CursorList, cell, offsetof(AQHB, Link));

  const u32 g = c->Control.Granularity;
  const u32 fileUnits = c->Control.MaxFileSize > aqhFILE_BASE
                            ? (c->Control.MaxFileSize - aqhFILE_BASE) / g : 0;
  u32 bufferUnits = c->Control.BufferSize > aqhBUFFER_BASE
                        ? (c->Control.BufferSize - aqhBUFFER_BASE) / g : 0;
  // The buffer's granules come out of the file's count; a buffer larger
  // than the file leaves the file range empty rather than wrapping.
  if (bufferUnits > fileUnits) bufferUnits = fileUnits;
  aqhRANGE* file = aqhFileRange(c);
  aqhRANGE* buffer = aqhBufferRange(c);
  *file = aqhRANGE{aqhFILE_BASE, c->Control.MaxFileSize, 1, fileUnits + 1 - bufferUnits};
  *buffer = aqhRANGE{aqhBUFFER_BASE, c->Control.BufferSize, file->Limit + 1,
                     file->Limit + 1 + bufferUnits};

  const u32 a = fileUnits, b = bufferUnits;
  memset(ctx->IndexDir, 0, (a / 8192 + b / 8192 + 2) * sizeof(HSHMEMB));
  memset(ctx->SummaryMap, 0, a / 8192 + b / 8192 + 3);
  memset(ctx->SpaceDir, 0, ((a / 512 + b / 512 + 2) / 256 + 1) * sizeof(HSHMEMB));
  aqForgetSpaceCache(ctx);
  void* zero = nullptr;
  rc = aqtIdxToNewSpcFn(ctx, 0, &zero);
  if (rc != 0) XTR_RETURN(rc);

  for (u32 p = 0; p <= aqipGData->HighPriority && p < aqqPRIORITIES; ++p) {
    c->Chains[p].Oldest = 0;
    c->Chains[p].Newest = 0;
  }
  aqhInitMsgTable(ctx, c->Control.MsgCacheSize);
  XTR_RETURN(0);
}
