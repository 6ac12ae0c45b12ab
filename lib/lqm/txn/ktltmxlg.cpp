// XA transaction manager: its log records (owner 1536) and their replay.
//
// 1537 participants: which resource managers exist and their logged ids,
//      written at every checkpoint in sets of at most seven images;
// 1538 prepared: a global unit of work whose commit is decided, with the
//      state of every participant, forced at prepare time and written again
//      by every checkpoint while it stays in doubt;
// 1539 forget: the unit of work is complete.
// Bodies are laid out in tmx.h; records go through the data layer's
// apiWriteLogRecord.  Restart replays them in log order before the
// transaction manager's second start-up stage: the participants set takes
// the TMAB to state 2, the first prepared record builds the transaction
// state (3), and what is prepared and not forgotten is left on the in-doubt
// list.
//
// The open and close strings of an entry may carry credentials: every
// logged image has them zeroed.  Replay needs only an entry's name and id.
#include <cstring>

#include "api.h"
#include "tmx.h"
#include "xcs.h"
#include "zutrc.h"

namespace {

// Largest ParticipantCount whose prepared record is built on the stack; tmiLogPrepared allocates a
// buffer above it.
constexpr u32 kLocalPrepared = 20;

// Common way out for the record writers here. A null xid means the record belongs to no unit of
// work, and option 1 is passed just for the prepared record forced at prepare time.
xcsRC write(KernelCallerContext* connection, u32 type, const XID* xid, u32 options,
            u32 partCount, const void* const* parts, const u32* lengths, fn21::Row function) {
  const xcsRC rc = apiWriteLogRecord(connection, tmxLOG_OWNER, type, xid, options, partCount,
                                     parts, lengths);
  return tmiPassThrough(rc, function, 10);
}

// The image of an entry as it is logged: bytes 4-807, strings zeroed.
void imageOf(const TRME& e, u8* image) {
  // The strings are cleared in a copy, so the live table entry keeps its own.
  TRME copy = e;
  memset(copy.XAOpenString, 0, sizeof copy.XAOpenString);
  memset(copy.XACloseString, 0, sizeof copy.XACloseString);
  memcpy(image, reinterpret_cast<const u8*>(&copy) + trmeIMAGE_OFFSET, trmeIMAGE_LENGTH);
}

// One participants record of the images collected.
xcsRC writeParticipants(KernelCallerContext* connection, u32 flags, u32 count, const u8* images) {
  // Part 0 is the header and parts 1 to count are the images, so seven images make eight parts.
  // The count must not exceed tmxPARTICIPANTS_PER_RECORD, the size of the arrays. With count 0 the
  // images pointer is not used and may be null.
  TLPH head{{'T', 'L', 'P', 'H'}, 1, flags, count};
  const void* parts[1 + tmxPARTICIPANTS_PER_RECORD];
  u32 lengths[1 + tmxPARTICIPANTS_PER_RECORD];
  parts[0] = &head;
  lengths[0] = sizeof head;
  for (u32 i = 0; i < count; ++i) {
    parts[1 + i] = images + i * trmeIMAGE_LENGTH;
    lengths[1 + i] = trmeIMAGE_LENGTH;
  }
  return write(connection, tmxLOG_PARTICIPANTS, nullptr, 0, 1 + count, parts, lengths,
               fn21::tmiLogParticipants);
}

void recordBody(fn21::Row function, u32 probe, xcsRC major, u32 number, const char* name,
                const void* body, u32 length) {
  tmiRecord(function, probe, major, xcsMakeInserts(1, number), name, body, length);
}

// A record that is not the transaction manager's: which word was wrong
// (1 the owner, 2 the type), the word, and the record.
void recordForeign(u32 which, const char* name, u32 word, const void* body, u32 length) {
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, name, &word, sizeof word);
  // The dump length is 16 bits wide. Without the cap a body of 0x10000 bytes would be cast to
  // length 0.
  xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "Log record", body,
                  static_cast<u16>(length > 0xFFFF ? 0xFFFF : length));
  xcsPDCR(fn21::tmxReplayLogRecord, which, xecF_E_INVALID_PARAMETER_VALUE,
          xcsMakeInserts(which, word), chain, 0);
}

}  // namespace

// The participants go first because replay needs them first: tmxReplayLogRecord passes over
// prepared records until a whole participants set has been seen. While configuring, just an empty
// set is written.
XCS_API xcsRC tmxCheckpoint(KernelCallerContext* connection, u32 configuring) {
  XTR_FUNCTION(fn21::tmxCheckpoint);
  if (configuring != 0) XTR_RETURN(tmiLogNoParticipants(connection));
  xcsRC rc = tmiLogParticipants(connection);
  if (rc == 0) rc = tmiLogAllIndoubts(connection);
  XTR_RETURN(rc);
}

// A full buffer is written only when one more image needs room, so the closing record carries the
// remainder. Nine loggable entries give a record of seven marked first and one of two marked last;
// seven or fewer, even none, give a single record with both marks.
XCS_API xcsRC tmiLogParticipants(KernelCallerContext* connection) {
  XTR_FUNCTION(fn21::tmiLogParticipants);
  const TMAB* a = tmxpProcess.Anchor;
  if (a == nullptr || tmxpProcess.Table == nullptr) XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  u8 images[tmxPARTICIPANTS_PER_RECORD][trmeIMAGE_LENGTH];
  u32 held = 0;
  u32 flags = tlphFIRST;
  xcsRC rc = 0;
  // Entry 0, the queue manager's own branch, is not logged; replay also starts its search at 1.
  for (u32 i = 1; i < a->EntryCount; ++i) {
    const TRME& e = tmxpProcess.Table[i];
    if ((e.Flags & trmeINACTIVE_IDLE) != 0) continue;
    if (held == tmxPARTICIPANTS_PER_RECORD) {
      rc = writeParticipants(connection, flags, held, images[0]);
      flags = 0;
      held = 0;
      // A failed write stops the walk; the last record still goes with
      // what was collected since.
      if (rc != 0) break;
    }
    imageOf(e, images[held++]);
  }
  rc = writeParticipants(connection, flags | tlphLAST, held, images[0]);
  XTR_RETURN(rc);
}

// An empty set still matters: with both marks on it, replay takes the TMAB from tmabMADE straight
// to tmabPARTICIPANTS_DONE.
XCS_API xcsRC tmiLogNoParticipants(KernelCallerContext* connection) {
  XTR_FUNCTION(fn21::tmiLogNoParticipants);
  XTR_RETURN(writeParticipants(connection, tlphFIRST | tlphLAST, 0, nullptr));
}

// With force set, tmiPerformPrepare calls this before it marks the transaction prepared, so a
// failure here, storage included, turns the unit of work to rollback. The checkpoint passes 0 to
// write the record again unforced.
XCS_API xcsRC tmiLogPrepared(KernelCallerContext* connection, TXTB* transaction, u32 force) {
  XTR_FUNCTION(fn21::tmiLogPrepared);
  struct Local {
    TLPR Head;
    TLPREntry Entries[kLocalPrepared];
  } local;
  u8* buffer = reinterpret_cast<u8*>(&local);
  void* allocated = nullptr;
  // The test uses all participants, the upper limit, because those not involved are dropped only
  // while the entries are filled. With 25 participants the buffer is allocated even if two are
  // involved.
  if (transaction->ParticipantCount > kLocalPrepared) {
    const u32 length = sizeof(TLPR) + transaction->ParticipantCount * sizeof(TLPREntry);
    xcsRC rc = xcsGetMem(fn21::tmiLogPrepared, length, 0, &allocated);
    rc = zutMapStorageCode(rc, fn21::tmiLogPrepared, 1);
    if (rc != 0) XTR_RETURN(rc);
    buffer = static_cast<u8*>(allocated);
  }
  auto* head = reinterpret_cast<TLPR*>(buffer);
  auto* entries = reinterpret_cast<TLPREntry*>(buffer + sizeof(TLPR));
  *head = TLPR{{'T', 'L', 'P', 'R'}, 1, force != 0 ? tlprAT_PREPARE : 0u, 0};
  for (u32 i = 0; i < transaction->ParticipantCount; ++i) {
    const TXPR& p = transaction->Participants[i];
    // Entries are packed, so their position is not the rmid and each carries its own. If
    // participant 1 of 0, 1 and 2 is not involved, Count ends at 2 with entries for 0 and 2.
    if (p.State == txprNOT_INVOLVED) continue;
    entries[head->Count++] = {p.Rmid, p.State};
  }
  const void* parts[1] = {buffer};
  // Only the filled entries are logged. Replay refuses a record whose length is not exactly the
  // header plus Count entries.
  const u32 lengths[1] = {static_cast<u32>(sizeof(TLPR) + head->Count * sizeof(TLPREntry))};
  const xcsRC rc = write(connection, tmxLOG_PREPARED, &transaction->Xid, force != 0 ? 1u : 0u, 1,
                         parts, lengths, fn21::tmiLogPrepared);
  if (allocated != nullptr) xcsFreeMem(fn21::component, allocated);
  XTR_RETURN(rc);
}

XCS_API xcsRC tmiLogAllIndoubts(KernelCallerContext* connection) {
  XTR_FUNCTION(fn21::tmiLogAllIndoubts);
  const TMAB* a = tmxpProcess.Anchor;
  // Up to this state no transaction state has been built, so there is nothing to write and the
  // checkpoint goes on.
  if (a == nullptr || a->State <= tmabPARTICIPANTS_DONE) XTR_RETURN(0u);
  xcsRC rc = tmiLockTMMutex();
  if (rc != 0) XTR_RETURN(tmiPassThrough(rc, fn21::tmiLogAllIndoubts, 1));
  for (TXTB* t = tmiFirstTransaction(false); t != nullptr && rc == 0;
       t = tmiNextTransaction(false, t)) {
    // Only a decided commit is logged again. A unit of work waiting on the list with its rollback
    // pending has state txtbROLLBACK and gets no record.
    if (t->State == txtbPREPARED) rc = tmiLogPrepared(connection, t, 0);
  }
  tmiUnlockTMMutex();
  XTR_RETURN(rc);
}

// The body is a bare header; the XID passed beside it says which unit of work is complete. It must
// follow that unit's prepared record in the log, since replay removes what the earlier record
// built.
XCS_API xcsRC tmiLogForget(KernelCallerContext* connection, TXTB* transaction) {
  XTR_FUNCTION(fn21::tmiLogForget);
  const TLFG body{{'T', 'L', 'F', 'G'}, 1, 0};
  const void* parts[1] = {&body};
  const u32 lengths[1] = {sizeof body};
  XTR_RETURN(write(connection, tmxLOG_FORGET, &transaction->Xid, 0, 1, parts, lengths,
                   fn21::tmiLogForget));
}

// ---------------------------------------------------------------------------
// Replay
// ---------------------------------------------------------------------------

XCS_API xcsRC tmxReplayLogRecord(KernelCallerContext* connection, u32 owner, u32 type,
                                 const XID* xid, const void* body, u32 length) {
  XTR_FUNCTION(fn21::tmxReplayLogRecord);
  if (owner != tmxLOG_OWNER) {
    recordForeign(1, "Log record owner", owner, body, length);
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  TMAB* a = tmxpProcess.Anchor;
  if (a == nullptr) XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  xcsRC rc = 0;
  switch (type) {
    case tmxLOG_PARTICIPANTS:
      rc = tmiReplayParticipants(body, length);
      break;
    case tmxLOG_PREPARED:
      // The first prepared record finds the participants done and builds the transaction state,
      // which is why the state is tested again below. Before the participants are done the record
      // is passed over with result 0.
      if (a->State == tmabPARTICIPANTS_DONE) rc = tmiInitTransactionState();
      if (rc == 0 && a->State > tmabPARTICIPANTS_DONE) {
        rc = xid != nullptr ? tmiReplayPrepared(connection, xid, body, length)
                            : lrcE_UNEXPECTED_ERROR;
      }
      break;
    case tmxLOG_FORGET:
      // Without transaction state no prepared record has been replayed, so there is nothing to
      // forget.
      if (a->State > tmabPARTICIPANTS_DONE) {
        rc = xid != nullptr ? tmiReplayForget(connection, xid, body, length)
                            : lrcE_UNEXPECTED_ERROR;
      }
      break;
    default:
      recordForeign(2, "Log record type", type, body, length);
      rc = lrcE_UNEXPECTED_ERROR;
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC tmiReplayParticipants(const void* body, u32 length) {
  XTR_FUNCTION(fn21::tmiReplayParticipants);
  TMAB* a = tmxpProcess.Anchor;
  TLPH head{};
  if (length >= sizeof head) memcpy(&head, body, sizeof head);
  // The order of the tests matters: Count is limited before it is multiplied, and the length must
  // then match exactly. Two images need the header plus 2 * 804 bytes.
  if (length < sizeof head || memcmp(head.EyeCatcher, "TLPH", 4) != 0 || head.Version != 1 ||
      head.Count > tmxPARTICIPANTS_PER_RECORD ||
      length != sizeof head + head.Count * trmeIMAGE_LENGTH) {
    recordBody(fn21::tmiReplayParticipants, 1, xecF_E_INVALID_PARAMETER_VALUE, length,
               "Participants log", body, length);
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  const bool first = (head.Flags & tlphFIRST) != 0;
  const bool last = (head.Flags & tlphLAST) != 0;
  // A set must open with a first record and run to a last one. A continuation in tmabMADE, or a
  // second first record in tmabREPLAYING_PARTICIPANTS, is recorded and refused before any image is
  // merged.
  switch (a->State) {
    case tmabMADE:
      if (first) {
        a->State = last ? tmabPARTICIPANTS_DONE : tmabREPLAYING_PARTICIPANTS;
        break;
      }
      // The state is still tmabMADE here, so the test below fails and control reaches the error.
      [[fallthrough]];
    case tmabREPLAYING_PARTICIPANTS:
      if (a->State == tmabREPLAYING_PARTICIPANTS && !first) {
        if (last) a->State = tmabPARTICIPANTS_DONE;
        break;
      }
      tmiRecord(fn21::tmiReplayParticipants, 2, xecF_E_INVALID_PARAMETER_VALUE,
                xcsMakeInserts(a->State, head.Flags), "Participants log", body, length);
      XTR_RETURN(lrcE_UNEXPECTED_ERROR);
    default:
      break;  // a later set (a checkpoint's) merges into what is known
  }
  const u8* images = static_cast<const u8*>(body) + sizeof head;
  for (u32 i = 0; i < head.Count; ++i) {
    TRME image{};
    memcpy(reinterpret_cast<u8*>(&image) + trmeIMAGE_OFFSET, images + i * trmeIMAGE_LENGTH,
           trmeIMAGE_LENGTH);
    // Forces an end to the name so that strcmp cannot run past the field.
    image.Name[sizeof image.Name - 1] = '\0';
    TRME* found = nullptr;
    for (u32 j = 1; j < a->EntryCount; ++j) {
      if (strcmp(tmxpProcess.Table[j].Name, image.Name) == 0) {
        found = &tmxpProcess.Table[j];
        break;
      }
    }
    if (found != nullptr) {
      // Entries match by name because an id can change between configurations. One logged as 3 and
      // now at index 1 gets LoggedRmid 3 and keeps its current Rmid.
      found->LoggedRmid = image.Rmid;
      continue;
    }
    // A resource manager that took part before and is no longer
    // configured: an inactive entry, never opened (its strings are empty).
    const u32 n = a->EntryCount + 1;
    HSHMEMB block = NULL_HSHMEMB;
    // The table grows by one entry per unknown name. The new block is obtained before the old one
    // is touched, so a storage failure leaves the table as it was.
    xcsRC rc = xcsAllocateMemBlock(labpSessionAnchor->TranMgrSet, n * sizeof(TRME), xcsSHM_CLEAR,
                                   &block, nullptr);
    TRME* table = rc == 0 ? zslBlock<TRME>(block) : nullptr;
    if (rc == 0 && table == nullptr) rc = xecS_E_INVALID_HSMB;
    rc = zutMapStorageCode(rc, fn21::tmiReplayParticipants, 3);
    if (rc != 0) XTR_RETURN(rc);
    memcpy(table, tmxpProcess.Table, a->EntryCount * sizeof(TRME));
    // The old block may go only after the copy, and pointers into the old table are invalid from
    // here. The block handle in the TMAB and the process's table pointer must change together.
    xcsFreeMemBlock(labpSessionAnchor->TranMgrSet, a->Table);
    a->Table = block;
    tmxpProcess.Table = table;
    TRME& e = table[a->EntryCount];
    memset(&e, 0, sizeof e);
    memcpy(e.EyeCatcher, "TRME", 4);
    memcpy(e.Name, image.Name, sizeof e.Name);
    memcpy(e.SwitchFile, image.SwitchFile, sizeof e.SwitchFile);
    e.SwitchFile[sizeof e.SwitchFile - 1] = '\0';
    // The old count is the new entry's index and id: with EntryCount 3 it becomes entry 3 and the
    // count goes to 4.
    e.Rmid = a->EntryCount;
    e.LoggedRmid = image.Rmid;
    e.Flags = 0;
    a->EntryCount = n;
  }
  XTR_RETURN(0u);
}

// The first record for an XID builds the transaction; a later one, such as a checkpoint's, is only
// checked against it.
XCS_API xcsRC tmiReplayPrepared(KernelCallerContext* connection, const XID* xid, const void* body,
                                u32 length) {
  XTR_FUNCTION(fn21::tmiReplayPrepared);
  TLPR head{};
  if (length >= sizeof head) memcpy(&head, body, sizeof head);
  if (length < sizeof head || memcmp(head.EyeCatcher, "TLPR", 4) != 0 || head.Version != 1 ||
      length != sizeof head + head.Count * sizeof(TLPREntry)) {
    recordBody(fn21::tmiReplayPrepared, 1, xecF_E_INVALID_PARAMETER_VALUE, length,
               "Prepared log", body, length);
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  const auto* entries =
      reinterpret_cast<const TLPREntry*>(static_cast<const u8*>(body) + sizeof head);
  TXTB* t = nullptr;
  xcsRC rc = tmiSearchTranList(xid, &t);
  // Kept now because tmiRecreateTransaction overwrites rc.
  const bool known = rc == 0;
  if (rc == trcW_TRAN_NOT_FOUND) {
    rc = tmiRecreateTransaction(connection, xid, &t);
    if (rc != 0) XTR_RETURN(rc);
    t->State = txtbPREPARED;
  } else if (rc != 0) {
    XTR_RETURN(tmiPassThrough(rc, fn21::tmiReplayPrepared, 2));
  }
  for (u32 i = 0; i < head.Count; ++i) {
    TLPREntry entry{};
    // Copied out because the entry may not be aligned within the log body.
    memcpy(&entry, &entries[i], sizeof entry);
    u32 rmid = 0;
    // The logged id is translated to the current one, and the range test keeps the index inside
    // Participants. Failure returns xecSTOP_ALL, unlike the malformed record above.
    if (tmiInquireNewRMId(entry.Rmid, &rmid) != 0 || rmid >= t->ParticipantCount) {
      recordBody(fn21::tmiReplayPrepared, 3, xecF_E_INVALID_PARAMETER_VALUE, entry.Rmid,
                 "Prepared log", body, length);
      XTR_RETURN(xecSTOP_ALL);
    }
    TXPR& p = t->Participants[rmid];
    if (known) {
      if (p.State != txprPREPARED) {
        recordBody(fn21::tmiReplayPrepared, 4, xecF_E_INVALID_PARAMETER_VALUE, rmid,
                   "Transaction", t, tmxpProcess.Anchor->CellSize);
        XTR_RETURN(xecSTOP_ALL);
      }
    } else {
      p.State = txprPREPARED;  // the logged state word is not used
    }
  }
  // Listed only after every entry has been resolved, so a failure in the loop leaves no
  // half-filled transaction on the in-doubt list.
  if (!known) tmiAddToIndoubtList(t);
  XTR_RETURN(0u);
}

XCS_API xcsRC tmiReplayForget(KernelCallerContext*, const XID* xid, const void* body,
                              u32 length) {
  XTR_FUNCTION(fn21::tmiReplayForget);
  TLFG head{};
  if (length >= sizeof head) memcpy(&head, body, sizeof head);
  if (length < sizeof head || memcmp(head.EyeCatcher, "TLFG", 4) != 0 || head.Version != 1) {
    recordBody(fn21::tmiReplayForget, 1, xecF_E_INVALID_PARAMETER_VALUE, length, "Forget log",
               body, length);
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  TXTB* t = nullptr;
  const xcsRC rc = tmiSearchIndoubtList(tmxKEY_XID, xid, &t);
  // A forget for a unit of work that is not on the list counts as already done.
  if (rc == trcW_TRAN_NOT_FOUND) XTR_RETURN(0u);
  if (rc != 0) XTR_RETURN(tmiPassThrough(rc, fn21::tmiReplayForget, 2));
  // The transaction comes off its lists before its storage is released; t must not be used after
  // that.
  tmiRemoveFromIndoubtList(t);
  tmiRemoveTransaction(t);
  XTR_RETURN(tmiDeallocateTransaction(t));
}
