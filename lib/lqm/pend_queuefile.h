// Until the catalogue's object entry lands: the entry fields that the queue
// layer reads, in the catalogue's order, and the session-area words it
// keeps.  Replaced by the catalogue's own header.
#pragma once

#include "aq.h"

struct LQH {
  char StrucId[4];  // "LQH "
  HMTX Mutex;
  HSHMEMB Self;
  char ObjName[48];
  u32 NameLength;
  u32 ObjType;
  u8 Attributes[816];
  u32 AttrLength;
  u8 LiveQueue[64];
  struct {
    char EyeCatcher[4];
    u32 Qid[2];
    u32 IndexSlot;
    u32 Flags;
    u32 TriggererCount;
    HQC CurrentCell;
    HQC OriginalCell;
    char RealName[129];
    u8 Pad[3];
    HSHMEMB GhostLink;
    u32 ModelQid[2];
    u32 ReuseCount;
    u32 IdleCkptCount;
    u32 EmptyCkptCount;
  } AOCDetail;
  AQLB QueueBlock;
  u32 OpenChange;
  u32 MediaLSN[2];
};

inline u8* aqEntryAttrs(LQH* entry) { return entry->Attributes; }
inline u32 aqEntryAttrLength(const LQH* entry) { return entry->AttrLength; }
inline u32 aqEntryObjType(const LQH* entry) { return entry->ObjType; }
inline bool aqEntryDamaged(const LQH* entry) { return (entry->AOCDetail.Flags & 0x1) != 0; }
inline const char* aqEntryRealName(const LQH* entry) { return entry->AOCDetail.RealName; }
inline const u32* aqEntryQid(const LQH* entry) { return entry->AOCDetail.Qid; }
inline HSHMEMB aqEntryHandle(const LQH* entry) { return entry->Self; }
inline AQLB* aqEntryBlock(LQH* entry) { return &entry->QueueBlock; }
inline u32 aqEntrySlotCount(const LQH* entry) { return aqWord(entry->Attributes, 60); }

// The catalogue load time (8 bytes, high word first) as the session area
// keeps it.
u32* aqCatalogueLoadTime();
