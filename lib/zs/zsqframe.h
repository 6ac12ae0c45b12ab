// Verb entry layer: the frame every entry with a connection handle
// follows, shared by the units of lib/zs.  CompCode and Reason are cleared
// and the handle checked against the calling thread (2018); a check
// fails only while CompCode is still 0; at the end the two stop codes are
// turned into 2/2195 (xecSTOP_ALL also marks the queue manager as ending
// preemptively).
#pragma once

#include "aoc.h"
#include "zsq.h"
#include "zut.h"

struct zsqFrame {
  u32* Cc;
  u32* Reason;
  ZSQC* Pcd = nullptr;
  zsqFrame(u32 hconn, u32* cc, u32* reason) : zsqFrame(cc, reason) {
    Pcd = zsqConnectionRecord(hconn);
    if (zsqVerifyPCD(Pcd) != 0) fail(zsqRC_HCONN_ERROR);
  }
  // A frame of a body that its entry's frame has checked the connection for.
  zsqFrame(u32* cc, u32* reason) : Cc(cc), Reason(reason) {
    *Cc = 0;
    *Reason = 0;
  }
  bool ok() const { return *Cc == 0; }
  void fail(u32 reason) {
    if (*Cc != 0) return;
    *Cc = 2;
    *Reason = reason;
  }
  bool skipChecks() const { return (Pcd->ConnectOptions & zsqCNO_NO_CHECKS) != 0; }
  u32 end() {
    if (*Reason == xecSTOP || *Reason == xecSTOP_ALL) zutAlors(*Reason, Cc, Reason);
    return *Reason;
  }
};

// A 48-character name blank-padded from its first NUL and checked by the
// name rules (all blanks allowed or not); true when it passes.
inline bool zsqPaddedNameValid(char* name, bool blankAllowed) {
  zutBlankPad(name, 48);
  return zapCheckValidName(name, blankAllowed ? zapNAME_BLANK_OK : 0, nullptr) == 0;
}

// The queue manager's MAXHANDS, read from its object entry through the
// session anchor; 0 when there is none to read (every open refused).
inline u32 zsqMaxHandles() {
  constexpr u32 kQmaMaxHandles = 236;
  const LSAB* s = labpSessionAnchor;
  const LQH* qm = s != nullptr ? zslBlock<LQH>(s->DataLayerArea.QMgrEntry) : nullptr;
  return qm != nullptr ? aocAttrWord(qm->Attributes, kQmaMaxHandles) : 0;
}
