// The default message descriptor and put options of the command language's
// own puts and gets (the script runner's replies and requests, the command
// server's replies and gets): version-2 structures with every name field
// blank.  Header-only, shared by lib/vksc and the command server.
#ifndef VKM_PCMMD_H
#define VKM_PCMMD_H

#include <cstring>

#include "vkapi.h"

namespace pcm {

// A datagram in native encoding, persistence as the queue defines it.
inline void defaultDescriptor(VKMD* md) {
  memset(md, 0, sizeof *md);
  memcpy(md->StrucId, "MD  ", 4);
  md->Version = 2;
  md->MsgType = VKMT_DATAGRAM;
  md->Expiry = -1;
  md->Encoding = VKENC_NATIVE;
  memset(md->Format, ' ', sizeof md->Format);
  md->Priority = -1;
  md->Persistence = VKPER_PERSISTENCE_AS_Q_DEF;
  memset(md->ReplyToQ, ' ', sizeof md->ReplyToQ);
  memset(md->ReplyToQMgr, ' ', sizeof md->ReplyToQMgr);
  memset(md->UserIdentifier, ' ', sizeof md->UserIdentifier);
  memset(md->ApplIdentityData, ' ', sizeof md->ApplIdentityData);
  memset(md->PutApplName, ' ', sizeof md->PutApplName);
  memset(md->PutDate, ' ', sizeof md->PutDate);
  memset(md->PutTime, ' ', sizeof md->PutTime);
  memset(md->ApplOriginData, ' ', sizeof md->ApplOriginData);
  md->MsgSeqNumber = 1;
  md->OriginalLength = -1;
}

// Version-2 put options with no option set and the resolved names blank.
inline void defaultPutOptions(VKPMO* pmo) {
  memset(pmo, 0, sizeof *pmo);
  memcpy(pmo->StrucId, "PMO ", 4);
  pmo->Version = 2;
  pmo->Timeout = -1;
  memset(pmo->ResolvedQName, ' ', sizeof pmo->ResolvedQName);
  memset(pmo->ResolvedQMgrName, ' ', sizeof pmo->ResolvedQMgrName);
}

}  // namespace pcm

#endif
