// The queue file header: creating a queue file, reading, converting and
// validating its header when the queue is accessed, attribute and depth
// writes, purge, reuse and destroy.
//
// A new file is written with "?" in byte 0, forced, and only then given
// its eyecatcher, so a file cut short at any point is taken for damaged.
// Older header forms (version 1 short and long, version 2, attribute
// records below their version) are converted in memory, logged when the
// queue is logged, and written back once.  lib/lqm/queue/queuefile.md has the
// layout; aq.h the offsets.
#include <cstring>

#include "aq.h"
#include "aqh.h"

namespace {

// Also the bit pattern of a signed depth of -1, which is how the depth word is stored while the
// entry alone holds the real count.
constexpr u32 kAllFF = 0xFFFFFFFF;

bool logged(const aqipThread* ctx) { return (ctx->Block->Flags & aqf::Logging) != 0; }

u32 qtype(const u8* attrs) { return aqWord(attrs, aqa::QType); }
bool localOrModel(const u8* attrs) {
  return qtype(attrs) == aqqQTYPE_LOCAL || qtype(attrs) == aqqQTYPE_MODEL;
}

// The entry's own attribute length, capped at the header's attribute area. Copies between entry,
// header and file use it, so neither an overlong entry length nor a short record makes them run
// past the area.
u32 attrLength(const LQH* entry) {
  const u32 n = aqEntryAttrLength(entry);
  return n < aqqATTR_AREA ? n : aqqATTR_AREA;
}

// Puts the local date (12 bytes) and time (8 bytes) at the two given offsets. Both are fetched
// before either is stored, so a failed clock query leaves the attributes as they were.
xcsRC stampDateTime(aqipThread* ctx, fn04::Row fn, u8* attrs, u32 dateAt, u32 timeAt) {
  char date[12], time[8];
  const xcsRC rc = xcsQueryDateTime(xcsDATETIME_LOCAL, date, time);
  if (rc != 0) {
    aqRecord(ctx, fn, 9, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc));
    return lrcE_UNEXPECTED_ERROR;
  }
  memcpy(attrs + dateAt, date, sizeof date);
  memcpy(attrs + timeAt, time, sizeof time);
  return 0;
}

// A damage record of the header reader.
xcsRC damaged(aqipThread* ctx, u32 probe, const void* old, u32 oldLength, const AQQF* header) {
  // Callers that already hold an error code use this for the record alone and drop the returned
  // code.
  aqRecord(ctx, fn04::aqqAccessQHeader, probe, lrcE_OBJECT_DAMAGED, xcsMakeInserts(),
           "OldQHeader", old, oldLength, header != nullptr ? "NewQHeader" : nullptr, header,
           header != nullptr ? aqqHEADER_LEN : 0);
  return lrcE_OBJECT_DAMAGED;
}

// Turns a one-word link into the two-word form that aqqValidateQHeader demands: an empty link has
// aqqLINK_NONE in both words, a used one has a zero High word. Link 8192 becomes Low 8192, High 0.
void widenLink(AQQLINK* to, u32 link) {
  to->Low = link;
  to->High = link == aqqLINK_NONE ? aqqLINK_NONE : 0;
}

// Builds a version 3 header from a version 1 one.
void fromVersion1(const u8* v1, bool shortForm, AQQF* h) {
  // Version 1 keeps one 4-byte link per priority, so priority 3 is read from 12 bytes into its
  // table.
  for (u32 p = 0; p < aqqPRIORITIES; ++p) widenLink(&h->Chains[p], aqWord(v1, aqqV1_CHAINS + 4 * p));
  if (shortForm) {
    // The short record comes in two pieces: bytes 0 to 139 stay in place and the 324-byte tail
    // lands at 220 to 543. Bytes 140 to 219 get nothing here and keep the zeros the caller cleared
    // the header to.
    memcpy(h->Attributes, v1 + aqqV1_ATTRS, 140);
    memcpy(h->Attributes + 220, v1 + aqqV1_SHORT_ATTRS_TAIL, 324);
    aqSetWord(h->Attributes, aqa::Scope, 1);
    // The short form brings no control words, so fixed ones are supplied. They satisfy the checks
    // in aqqValidateQHeader: control version 1, granularity 1024 (a multiple of 512) and a message
    // cache size of 512, within 1 to 65535.
    h->Control = AQQCTL{1, 1024, 0, 512, 2147483647, 65536};
    if (qtype(h->Attributes) == aqqQTYPE_LOCAL) {
      constexpr u32 kWords[] = {80, 20, 0, 0, 0, 999999999, 0, 0};
      for (u32 i = 0; i < 8; ++i) aqSetWord(h->Attributes, aqa::Word516 + 4 * i, kWords[i]);
      // Marks the record as current, so needsWidening leaves a local queue's record alone after
      // this conversion.
      aqSetWord(h->Attributes, aqa::Version, 4);
    }
  } else {
    memcpy(h->Attributes, v1 + aqqV1_ATTRS, aqqATTR_AREA);
    memcpy(&h->Control, v1 + aqqV1_LONG_CONTROL, sizeof h->Control);
  }
}

// Moves the chain table, attributes and control words of a version 2
// header from where its offset words say to their version 3 places.
bool moveParts(AQQF* h) {
  // Version 3 headers come through here as well; with their parts already in place nothing is
  // copied.
  if (h->ChainOffset == aqqCHAIN_OFFSET && h->AttrOffset == aqqATTR_OFFSET &&
      h->ControlOffset == aqqCONTROL_OFFSET)
    return true;
  // The ends are summed in 64 bits because the offsets come from the file: 0xFFFFFFFF plus a
  // part's size would wrap to a small number in 32 bits and pass the check below.
  const u64 chainEnd = u64{h->ChainOffset} + sizeof h->Chains;
  const u64 attrEnd = u64{h->AttrOffset} + aqqATTR_AREA;
  const u64 ctlEnd = u64{h->ControlOffset} + sizeof h->Control;
  if (chainEnd > aqqHEADER_LEN || attrEnd > aqqHEADER_LEN || ctlEnd > aqqHEADER_LEN) return false;
  // Old and new places may overlap, so every part is taken from a copy; moving within the header
  // could overwrite a part not yet moved.
  u8 old[aqqHEADER_LEN];
  memcpy(old, h, sizeof old);
  memcpy(h->Chains, old + h->ChainOffset, sizeof h->Chains);
  memcpy(h->Attributes, old + h->AttrOffset, aqqATTR_AREA);
  memcpy(&h->Control, old + h->ControlOffset, sizeof h->Control);
  h->ChainOffset = aqqCHAIN_OFFSET;
  h->AttrOffset = aqqATTR_OFFSET;
  h->ControlOffset = aqqCONTROL_OFFSET;
  return true;
}

// Local and model records are current at version 4, the other types at 3. A version 3 record is
// therefore widened for a local queue but not for an alias.
bool needsWidening(const u8* attrs) {
  const u32 version = aqWord(attrs, aqa::Version);
  return localOrModel(attrs) ? version < 4 : version < 3;
}

// Opens a 76-byte gap in an older attribute record by moving bytes 144 to 499 up to 220 to 575,
// then fills in the new fields. The version is read first, since the last step overwrites it. The
// creation date and time become those of the conversion.
xcsRC widen(aqipThread* ctx, u8* attrs) {
  const u32 version = aqWord(attrs, aqa::Version);
  // The two ranges overlap from 220 to 499, hence memmove. It must come before the fills below,
  // which write over the old position of the moved bytes.
  memmove(attrs + 220, attrs + 144, 500 - 144);
  memset(attrs + 144, ' ', 48);
  aqSetWord(attrs, 192, 0);
  aqSetWord(attrs, 196, 0);
  const xcsRC rc = stampDateTime(ctx, fn04::aqqAccessQHeader, attrs, aqa::CreationDate,
                                 aqa::CreationTime);
  if (rc != 0) return rc;
  // Has to follow the move, which has just written this part of the record with older bytes.
  if (localOrModel(attrs) && version <= 2) aqSetWord(attrs, aqa::Word544, 0);
  aqSetWord(attrs, aqa::Version, localOrModel(attrs) ? 4 : 3);
  return 0;
}

// Dumps the whole header under the probe number that tells which check failed, and gives the
// caller the code to return.
xcsRC invalid(aqipThread* ctx, u32 probe, const AQQF* h) {
  aqRecord(ctx, fn04::aqqValidateQHeader, probe, lrcE_OBJECT_DAMAGED, xcsMakeInserts(), "QHeader",
           h, aqqHEADER_LEN);
  return lrcE_OBJECT_DAMAGED;
}

// Eyecatcher and version by queue type: 0 when they match, else the probe.
u32 checkRecordKind(u8* attrs) {
  const char* eye = reinterpret_cast<const char*>(attrs);
  const u32 version = aqWord(attrs, aqa::Version);
  switch (qtype(attrs)) {
    case aqqQTYPE_LOCAL: return memcmp(eye, aqqEYE_LOCAL, 4) == 0 && version == 4 ? 0 : 2;
    case aqqQTYPE_MODEL: return memcmp(eye, aqqEYE_MODEL, 4) == 0 && version == 4 ? 0 : 2;
    case aqqQTYPE_ALIAS:
    case aqqQTYPE_REMOTE: {
      const char* want = qtype(attrs) == aqqQTYPE_ALIAS ? aqqEYE_ALIAS : aqqEYE_REMOTE;
      if (memcmp(eye, want, 4) != 0) return 2;
      // Version 1 of an alias or remote record is accepted and raised to 3, in the caller's header
      // only; nothing is written to the file here.
      if (version == 1) aqSetWord(attrs, aqa::Version, 3);
      return version == 1 || version == 3 ? 0 : 2;
    }
    default: return 3;
  }
}

// Until the layer's global data exists, the last priority the chain table can hold stands in.
u32 highestPriority() { return aqipGData != nullptr ? aqipGData->HighPriority : aqqPRIORITIES - 1; }

// Writes n bytes of 0xFF over the chain table.
xcsRC emptyChains(aqipThread* ctx, LQH* entry, u32 flags) {
  u8 ff[sizeof(AQQLINK) * aqqPRIORITIES];
  memset(ff, 0xFF, sizeof ff);
  return aqpWriteData(ctx, entry, flags, ff, aqqCHAIN_OFFSET, sizeof ff);
}

}  // namespace

// Returns 0 when there is no anchor, no queue manager entry yet, or its handle cannot be resolved.
// Header builders store that 0 and carry on.
u32 aqqQMgrCcsid() {
  LSAB* sa = aqAnchor();
  if (sa == nullptr || xcsIsNullHSHMEMB(sa->DataLayerArea.QMgrEntry)) return 0;
  void* p = nullptr;
  if (xcsHSHMEMBtoPTRFn(&sa->DataLayerArea.QMgrEntry, &p) != 0 || p == nullptr) return 0;
  return aqWord(aqEntryAttrs(static_cast<LQH*>(p)), aqqQMGR_CCSID);
}

// Attributes is both input and output: scope, depth, and the creation and alteration stamps are
// set in the caller's record. The header goes out first with the attributes as passed, and
// aqqInitQAttrs then rewrites that area with the stamped ones.
XCS_API xcsRC aqqCreateQueue(aqipThread* ctx, LQH* entry, u8* attributes, u32 logFlag) {
  XTR_FUNCTION(fn04::aqqCreateQueue);
  const u32 length = attrLength(entry);
  AQQF h{};
  memcpy(h.EyeCatcher, "AQQF", 4);
  h.Version = 3;
  h.Length = aqqHEADER_LEN;
  h.CodedCharSetId = aqqQMgrCcsid();
  h.Encoding = aqqENCODING;
  h.DataOffset = aqqHEADER_AREA;
  h.ChainOffset = aqqCHAIN_OFFSET;
  h.AttrOffset = aqqATTR_OFFSET;
  h.ControlOffset = aqqCONTROL_OFFSET;
  for (AQQLINK& l : h.Chains) l = AQQLINK{aqqLINK_NONE, aqqLINK_NONE};
  memcpy(h.Attributes, attributes, length);
  h.Control = AQQCTL{1, static_cast<u32>(aqTuning(aqtune::DefaultQGranularity)), 0,
                     static_cast<u32>(aqTuning(aqtune::DefaultMsgCacheSize)),
                     static_cast<u32>(aqTuning(aqtune::DefaultQFileSize)),
                     static_cast<u32>(aqTuning(aqtune::DefaultQBufferSize))};
  xcsRC rc = 0;
  // Logged ahead of any file write and while the eyecatcher is still whole, so the record
  // describes the finished header. If logging fails, no file write is made.
  if (logFlag != 0 && logged(ctx)) rc = aqlLogQCreate(ctx, entry, &h);
  if (rc != 0) XTR_RETURN(rc);
  h.EyeCatcher[0] = '?';
  rc = aqpWriteData(ctx, entry, aqpFILE, &h, 0, sizeof h);
  if (rc != 0) XTR_RETURN(rc);
  XCS_FAULT("aqqCreateQueue.afterHeader");
  if (aqWord(attributes, aqa::Scope) == 0) aqSetWord(attributes, aqa::Scope, 1);
  if (localOrModel(attributes)) aqSetWord(attributes, aqa::CurrentDepth, 0);
  rc = stampDateTime(ctx, fn04::aqqCreateQueue, attributes, aqa::CreationDate, aqa::CreationTime);
  if (rc == 0) {
    memcpy(attributes + aqa::AlterationDate, attributes + aqa::CreationDate, 12);
    memcpy(attributes + aqa::AlterationTime, attributes + aqa::CreationTime, 8);
    rc = aqqInitQAttrs(ctx, entry, attributes);
  }
  // Sizes the file to the bare header and forces it. Everything must be on disk before the real
  // eyecatcher is written, or a crash could leave a valid eyecatcher on an incomplete header.
  if (rc == 0) rc = aqpCheckPointQ(ctx, entry, aqqHEADER_LEN);
  if (rc != 0) XTR_RETURN(rc);
  XCS_FAULT("aqqCreateQueue.beforeEyecatcher");
  XTR_RETURN(aqpWriteData(ctx, entry, aqpFILE | aqpFORCE, "AQQF", 0, 4));
}

XCS_API xcsRC aqqAccessQHeader(aqipThread* ctx, LQH* entry, AQQF* header) {
  XTR_FUNCTION(fn04::aqqAccessQHeader);
  u8 first[12];
  // Only the first 12 bytes are read at first, because the eyecatcher, version and word 8 decide
  // which form, and so how many bytes, to read.
  xcsRC rc = aqpReadData(ctx, entry, aqpFILE, first, 0, sizeof first);
  if (rc != 0) {
    const LSAB* sa = aqAnchor();
    if (sa == nullptr || sa->DataLayerMode == 0) {
      aqRecord(ctx, fn04::aqqAccessQHeader, 1, rc, xcsMakeInserts(rc));
    }
    XTR_RETURN(rc);
  }
  const u32 version = aqWord(first, 4);
  const u32 word8 = aqWord(first, 8);
  if (memcmp(first, "AQQF", 4) != 0 || version < 1 || version > 3)
    XTR_RETURN(damaged(ctx, 2, first, sizeof first, nullptr));
  // Word 8 tells the short version 1 form from the long one; in versions 2 and 3 it is the header
  // length, except that version 2 may also have all ones there.
  const bool ok = version == 1   ? (word8 == aqqV1_SHORT_WORD8 || word8 == aqqV1_LONG_WORD8)
                  : version == 2 ? (word8 == aqqHEADER_LEN || word8 == kAllFF)
                                 : word8 == aqqHEADER_LEN;
  if (!ok) XTR_RETURN(damaged(ctx, 3, first, sizeof first, nullptr));

  // What was read, for the migration record and the failure dumps.
  u8 old[aqqHEADER_LEN];
  u32 oldLength;
  // Clearing matters for version 1, whose conversion does not fill every byte of the new header.
  memset(header, 0, sizeof *header);
  if (version == 1) {
    const bool shortForm = word8 == aqqV1_SHORT_WORD8;
    oldLength = shortForm ? aqqV1_SHORT_LEN : aqqV1_LONG_LEN;
    rc = aqpReadData(ctx, entry, aqpFILE, old, 0, oldLength);
    if (rc != 0) {
      aqRecord(ctx, fn04::aqqAccessQHeader, 4, rc, xcsMakeInserts(rc));
      XTR_RETURN(rc);
    }
    memcpy(header, old, 12);
    memcpy(header->EyeCatcher, "AQQF", 4);
    header->CodedCharSetId = aqqQMgrCcsid();
    header->Encoding = aqqENCODING;
    header->DataOffset = aqqHEADER_AREA;
    fromVersion1(old, shortForm, header);
  } else {
    oldLength = aqqHEADER_LEN;
    rc = aqpReadData(ctx, entry, aqpFILE, old, 0, oldLength);
    if (rc != 0) {
      aqRecord(ctx, fn04::aqqAccessQHeader, 4, rc, xcsMakeInserts(rc));
      XTR_RETURN(rc);
    }
    memcpy(header, old, sizeof *header);
    if (!moveParts(header)) XTR_RETURN(damaged(ctx, 5, old, oldLength, nullptr));
  }
  // Set when the file's form differs from the one in memory, through the header version or, below,
  // the attribute record's. Changes made by validation do not count: a tuned message cache size
  // alone causes no write-back.
  bool changed = version != 3;
  header->Version = 3;
  header->Length = aqqHEADER_LEN;
  header->ChainOffset = aqqCHAIN_OFFSET;
  header->AttrOffset = aqqATTR_OFFSET;
  header->ControlOffset = aqqCONTROL_OFFSET;
  if (needsWidening(header->Attributes)) {
    xtr_data(fn04::aqqAccessQHeader, header, aqqHEADER_LEN);
    rc = widen(ctx, header->Attributes);
    if (rc != 0) XTR_RETURN(rc);
    xtr_data(fn04::aqqAccessQHeader, header, aqqHEADER_LEN);
    changed = true;
  }
  // Validation comes before logging and writing, so a conversion that gives a bad header leaves
  // the file in its old form.
  rc = aqqValidateQHeader(ctx, entry, header);
  if (rc != 0) {
    if (changed) damaged(ctx, 6, old, oldLength, header);
    XTR_RETURN(rc);
  }
  if (!changed) XTR_RETURN(0);
  // The log record goes first, and the file is written only if it succeeded. The write is not
  // forced here.
  if (logged(ctx)) rc = aqlLogMigration(ctx, entry, 0, aqqHEADER_LEN, header, oldLength, old);
  if (rc == 0) rc = aqpWriteData(ctx, entry, aqpFILE, header, 0, aqqHEADER_LEN);
  // Adds a record with both headers; the caller still gets the code of the failed log or write.
  if (rc != 0) damaged(ctx, 7, old, oldLength, header);
  XTR_RETURN(rc);
}

XCS_API xcsRC aqqValidateQHeader(aqipThread* ctx, LQH*, AQQF* h) {
  XTR_FUNCTION(fn04::aqqValidateQHeader);
  AQQCTL& c = h->Control;
  if (c.Version != 1) XTR_RETURN(invalid(ctx, 12, h));
  // A tuning value of -1 means no override. Any other value replaces the header's before the range
  // check below, so an override of 0 fails with probe 13.
  if (const i32 set = aqTuning(aqtune::SetMsgCacheSize); set != -1)
    c.MsgCacheSize = static_cast<u32>(set);
  // Zero needs its own test, as 0 % 512 is 0. A granularity of 1536 passes, 1000 does not.
  if (c.Granularity == 0 || c.Granularity % 512 != 0) XTR_RETURN(invalid(ctx, 15, h));
  if (c.MsgCacheSize < 1 || c.MsgCacheSize > 65535) XTR_RETURN(invalid(ctx, 13, h));
  if (c.HeapPlacement > 1) XTR_RETURN(invalid(ctx, 14, h));
  // Capped at the last index so that the loop cannot run beyond the chain table, whatever the
  // global data says.
  const u32 top = highestPriority() < aqqPRIORITIES ? highestPriority() : aqqPRIORITIES - 1;
  for (u32 p = 0; p <= top; ++p) {
    const AQQLINK& l = h->Chains[p];
    if (l.Low == aqqLINK_NONE) {
      if (l.High != aqqLINK_NONE) XTR_RETURN(invalid(ctx, 16, h));
      continue;
    }
    if (l.High != 0) XTR_RETURN(invalid(ctx, 17, h));
    // A first message must start at or after the end of the header area and below the file size
    // limit.
    if (l.Low < aqqHEADER_AREA || l.Low >= c.MaxFileSize) XTR_RETURN(invalid(ctx, 1, h));
  }
  u8* a = h->Attributes;
  if (const u32 probe = checkRecordKind(a); probe != 0) XTR_RETURN(invalid(ctx, probe, h));
  if (localOrModel(a)) {
    if (aqWord(a, aqa::Word336) > 1) XTR_RETURN(invalid(ctx, 4, h));
    if (aqWord(a, aqa::Word340) > 1) XTR_RETURN(invalid(ctx, 5, h));
    // Definition types run from 1 to 3, and a model queue may not have type 1.
    const u32 def = aqWord(a, aqa::DefinitionType);
    if (def < 1 || def > 3 || (def == 1 && qtype(a) == aqqQTYPE_MODEL))
      XTR_RETURN(invalid(ctx, 6, h));
    if (static_cast<i32>(aqWord(a, aqa::Word268)) < 0) XTR_RETURN(invalid(ctx, 7, h));
    // Read as signed so that a value with the top bit set is refused as negative before the
    // unsigned comparison.
    const i32 w272 = static_cast<i32>(aqWord(a, aqa::Word272));
    if (w272 < 0 || static_cast<u32>(w272) > c.MaxFileSize) XTR_RETURN(invalid(ctx, 8, h));
  }
  XTR_RETURN(0);
}

// Loads the checked header into the entry's attributes and the control block. ctx->Ctl must
// already be there, and for a local queue the anchor too, as neither is tested.
XCS_API xcsRC aqqAccessQueue(aqipThread* ctx, LQH* entry) {
  XTR_FUNCTION(fn04::aqqAccessQueue);
  AQQF h;
  const xcsRC rc = aqqAccessQHeader(ctx, entry, &h);
  if (rc != 0) XTR_RETURN(rc);
  u8* attrs = aqEntryAttrs(entry);
  memcpy(attrs, h.Attributes, attrLength(entry));
  // These words describe the current run, so whatever the file holds for them is replaced. The
  // current depth is not among them and stays as read.
  if (qtype(attrs) == aqqQTYPE_LOCAL) {
    memset(attrs + aqa::RunTime, 0, 8);
    aqSetWord(attrs, aqa::Uncommitted, 0);
    aqSetWord(attrs, aqa::AboveThreshold, kAllFF);
    aqSetWord(attrs, aqa::Enqueued, 0);
    aqSetWord(attrs, aqa::Dequeued, 0);
    aqSetWord(attrs, aqa::HighDepth, 0);
    // The statistics reset time: the catalogue's load time, high word first.
    const u32* loaded = aqAnchor()->DataLayerArea.CatalogueLoadTime;
    aqSetWord(attrs, aqa::ResetTimeHigh, loaded[0]);
    aqSetWord(attrs, aqa::ResetTimeLow, loaded[1]);
  }
  AQSC* c = ctx->Ctl;
  c->Control = h.Control;
  for (u32 p = 0; p < aqqPRIORITIES; ++p) {
    // The high word is not carried over: validation allows only 0 or the empty mark in it for the
    // chains it checks, so Low says it all.
    c->Chains[p].FileHead = h.Chains[p].Low;
    c->Chains[p].FileHead2 = kAllFF;
  }
  // Only the header is known to exist so far; later reads and writes through the byte functions
  // raise this mark.
  c->HighWater = aqqHEADER_LEN;
  XTR_RETURN(0);
}

// Neither logged nor forced; callers that need it on disk follow with aqpCheckPointQ.
XCS_API xcsRC aqqInitQAttrs(aqipThread* ctx, LQH* entry, const u8* attributes) {
  XTR_FUNCTION(fn04::aqqInitQAttrs);
  XTR_RETURN(aqpWriteData(ctx, entry, aqpFILE, attributes, aqqATTR_OFFSET, attrLength(entry)));
}

// Stages the new attributes in the control block and lets aqqSetQAttrs commit them. The depth in
// the passed record is ignored for a local queue: the entry's current depth counts.
XCS_API xcsRC aqqUpdateQAttrs(aqipThread* ctx, LQH* entry, const u8* attributes) {
  XTR_FUNCTION(fn04::aqqUpdateQAttrs);
  AQSC* c = ctx->Ctl;
  const u8* current = aqEntryAttrs(entry);
  memcpy(c->Attributes, attributes, attrLength(entry));
  u32 recount = 0;
  if (qtype(current) == aqqQTYPE_LOCAL) {
    recount = aqWord(attributes, aqa::PriorityThreshold) != aqWord(current, aqa::PriorityThreshold);
    const u32 depth = aqWord(current, aqa::CurrentDepth);
    const bool loaded = (ctx->Block->Flags & aqf::Image) != 0;
    // With the queue's image loaded, the stored depth is all ones and the real one waits in
    // LastDepth. At depth 7, log and file get 0xFFFFFFFF while the entry ends up with 7 again.
    aqSetWord(c->Attributes, aqa::CurrentDepth, loaded ? kAllFF : depth);
    c->LastDepth = static_cast<i32>(depth);
  }
  XTR_RETURN(aqqSetQAttrs(ctx, entry, recount));
}

// Commits what is staged in ctx->Ctl->Attributes, with LastDepth set beforehand for a local queue.
// The order is log, forced file write, then the entry, so a failed log or write leaves the entry's
// attributes unchanged.
XCS_API xcsRC aqqSetQAttrs(aqipThread* ctx, LQH* entry, u32 recount) {
  XTR_FUNCTION(fn04::aqqSetQAttrs);
  AQLayerBlock* b = ctx->Block;
  AQSC* c = ctx->Ctl;
  const u32 length = attrLength(entry);
  b->OperationState = aqsSTATE_CHANGING;
  b->RecoveryFlags |= aqr::RepairFile;
  xcsRC rc = 0;
  if (logged(ctx)) rc = aqlLogQAttrs(ctx, entry, aqqATTR_OFFSET, c->Attributes, length);
  if (rc == 0) {
    // From here the change counts as made: the log has it, or the queue is not logged. RepairFile
    // stays set while the file may still lag behind.
    b->OperationState = aqsSTATE_COMMITTED;
    XCS_FAULT("aqqSetQAttrs.committed");
    rc = aqpWriteData(ctx, entry, aqpFILE | aqpFORCE, c->Attributes, aqqATTR_OFFSET, length);
  }
  if (rc == 0) {
    u8* attrs = aqEntryAttrs(entry);
    memcpy(attrs, c->Attributes, length);
    if (qtype(attrs) == aqqQTYPE_LOCAL) {
      // The copy above may have brought in the all-ones depth, so the real one is put back before
      // any recalculation.
      aqSetWord(attrs, aqa::CurrentDepth, static_cast<u32>(c->LastDepth));
      if ((b->Flags & aqf::Image) != 0 && recount != 0) rc = aqhReCalculateDepth(ctx, entry, 0);
    }
  }
  // Reached on failure as well as success, so neither the state nor the flags outlast the call.
  b->RecoveryFlags = 0;
  b->OperationState = aqsSTATE_IDLE;
  XTR_RETURN(rc);
}

// Logs the depth before writing it to the file's depth word. The write is not forced, and a depth
// of -1 is stored as four 0xFF bytes.
XCS_API xcsRC aqqResetQDepth(aqipThread* ctx, LQH* entry, i32 depth) {
  XTR_FUNCTION(fn04::aqqResetQDepth);
  xcsRC rc = 0;
  const bool log = logged(ctx);
  if (log) rc = aqlLogQDepth(ctx, entry, aqqDEPTH_OFFSET, depth);
  if (rc != 0) XTR_RETURN(rc);
  rc = aqpWriteData(ctx, entry, aqpFILE, &depth, aqqDEPTH_OFFSET, sizeof depth);
  // The log now says the word holds depth; a failed write must not leave
  // redo believing it.
  if (rc != 0 && log) aqlLogQDepth(ctx, entry, aqqDEPTH_OFFSET, -1);
  XTR_RETURN(rc);
}

// Empties the chains, marks the depth as -1 and only then cuts the file to its header. Cutting
// first would leave chain heads pointing past the end of the file if the run stopped in between.
XCS_API xcsRC aqqPurgeQueue(aqipThread* ctx, LQH* entry) {
  XTR_FUNCTION(fn04::aqqPurgeQueue);
  AQLayerBlock* b = ctx->Block;
  b->OperationState = aqsSTATE_CHANGING;
  b->RecoveryFlags |= aqr::PurgeAgain;
  xcsRC rc = 0;
  if (logged(ctx)) {
    u8 ff[sizeof(AQQLINK) * aqqPRIORITIES];
    memset(ff, 0xFF, sizeof ff);
    rc = aqlLogPurge(ctx, entry, aqqCHAIN_OFFSET, ff, sizeof ff);
    if (rc != 0) {
      // Nothing in the file has changed yet, so there is no purge to repeat.
      b->RecoveryFlags &= ~aqr::PurgeAgain;
      XTR_RETURN(rc);
    }
  }
  rc = emptyChains(ctx, entry, aqpFILE | aqpFORCE);
  XCS_FAULT("aqqPurgeQueue.chains");
  if (rc == 0) {
    rc = aqqResetQDepth(ctx, entry, -1);
    if (rc != 0) XTR_RETURN(rc);  // purge again: the flag stays
    rc = aqpCheckPointQ(ctx, entry, aqqHEADER_LEN);
  }
  // Asked for only when chains, depth and file size have all been dealt with.
  if (rc == 0) b->RecoveryFlags |= aqr::ResetImage;
  b->RecoveryFlags &= ~aqr::PurgeAgain;
  XTR_RETURN(rc);
}

// Makes an existing file serve as an empty queue, clearing the chains in memory and in the file
// and setting the depth to 0. No log record is written.
XCS_API xcsRC aqqReuseQueue(aqipThread* ctx, LQH* entry) {
  XTR_FUNCTION(fn04::aqqReuseQueue);
  for (AQSCCHAIN& ch : ctx->Ctl->Chains) ch = AQSCCHAIN{kAllFF, kAllFF, 0, 0, 0};
  xcsRC rc = emptyChains(ctx, entry, aqpFILE);
  if (rc != 0) XTR_RETURN(rc);
  u8* attrs = aqEntryAttrs(entry);
  // Saved before the word is cleared: only a nonzero earlier depth, all ones included, leads to
  // the cut and force below.
  const u32 before = aqWord(attrs, aqa::CurrentDepth);
  aqSetWord(attrs, aqa::CurrentDepth, 0);
  rc = aqqInitQAttrs(ctx, entry, attrs);
  if (rc == 0 && before != 0) rc = aqpCheckPointQ(ctx, entry, aqqHEADER_LEN);
  XTR_RETURN(rc);
}

// Byte 0 is overwritten and forced before the file is cut, so a destroy that stops halfway leaves
// a file that aqqAccessQHeader refuses by its eyecatcher. An entry already marked damaged returns
// 0 with its file untouched.
XCS_API xcsRC aqqDestroyQueue(aqipThread* ctx, LQH* entry) {
  XTR_FUNCTION(fn04::aqqDestroyQueue);
  if (aqEntryDamaged(entry)) XTR_RETURN(0);
  xcsRC rc = aqpWriteData(ctx, entry, aqpFILE | aqpFORCE, "?", 0, 1);
  if (rc == 0) rc = aqpCheckPointQ(ctx, entry, aqqHEADER_LEN);
  XTR_RETURN(rc);
}
