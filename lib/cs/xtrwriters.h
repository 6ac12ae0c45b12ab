// Where the trace writers send their records.
//
// Normally the fixed and variable record writers of the trace file
// (trchkgt, trcgent).  Tests put their own pair in place to see exactly
// which records the writers produce, independently of the file format.
#pragma once

#include "xcsbase.h"

struct xtrRecordWriters {
  void (*Fixed)(u32 hook, u32 word, u32 d1, u32 d2, u32 d3, u32 d4);
  void (*Variable)(u32 hook, u32 typeWord, u32 length, const void* data);
};

// Replaces the record writers; null puts trchkgt and trcgent back.
XCS_API void xtrSetRecordWriters(const xtrRecordWriters* writers);
