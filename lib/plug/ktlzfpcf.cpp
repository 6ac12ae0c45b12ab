// Installable-service configuration: the readers of the Service and
// ServiceComponent stanzas of qm.ini.  Each stanza becomes an entry of a
// list in the session set whose head is in the session anchor; the entries
// are appended at the tail, so the lists keep the file's order, which is
// the order in which a service's components are asked.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xcs.h"
#include "zutrc.h"
#include "zfp.h"
#include "zsl.h"
#include "zut.h"

namespace {

bool is(const char* text, const char* expected) {
  return text != nullptr && expected != nullptr && strcmp(text, expected) == 0;
}

// A line the reader cannot take: first-failure record, unexpected result.
void badLine(IniCallbackContext* ctx, fn28::Row function, u32 probe) {
  zutPDCROnZError(function, probe, nullptr);
  ctx->Result = zrcE_UNEXPECTED_ERROR;
}

// What one stanza's keys give; Seen marks the keys met with a value.
struct Keys {
  static constexpr u32 kMax = 4;
  const char* Names[kMax];
  u32 Count;
  const char* Ignored;  // a key accepted and not used, or null
  const char* Values[kMax] = {};
};

// Walks the stanza's lines into keys, with the warnings for unknown keys
// and keys without a value.  False after a line of another kind.
bool readLines(IniCallbackContext* ctx, const StanzaLine* header, Keys& keys, fn28::Row function) {
  for (const StanzaLine* l = header->Next; l != nullptr; l = l->Next) {
    if (l->Kind == xcsLINE_COMMENT) continue;
    if (l->Kind != xcsLINE_ATTRIBUTE || l->Key == nullptr) {
      badLine(ctx, function, 2);
      return false;
    }
    if (l->Value == nullptr || l->Value[0] == '\0') {
      xcsDisplayMessageForSubpool(
          ctx->Subpool, lrcW_INI_INVALID_VALUE,
          xcsMakeInserts(l->LineNumber, 0, ctx->FileName, l->Key, ""), xcsDEST_LOG_2);
      continue;
    }
    bool known = is(l->Key, keys.Ignored);
    for (u32 i = 0; i < keys.Count && !known; ++i) {
      if (is(l->Key, keys.Names[i])) {
        keys.Values[i] = l->Value;
        known = true;
      }
    }
    if (!known) {
      xcsDisplayMessageForSubpool(ctx->Subpool, lrcW_INI_UNKNOWN_ATTRIBUTE,
                                  xcsMakeInserts(l->LineNumber, 0, ctx->FileName, l->Key),
                                  xcsDEST_LOG_2);
    }
  }
  for (u32 i = 0; i < keys.Count; ++i) {
    if (keys.Values[i] == nullptr) {
      ctx->Result = lpiRC_KEY_NOT_FOUND;
      return false;
    }
  }
  return true;
}

// A count or size in base 10; what does not convert whole counts as 0, so
// that a service with a bad count is refused at its start.
u32 number(const char* text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long v = strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v > 0xFFFFFFFFul || text[0] == '-') return 0;
  return static_cast<u32>(v);
}

// Copies at most size - 1 characters (the rest NUL), or exactly size when
// the field need not be terminated.
void copyField(char* field, size_t size, const char* text, bool terminated) {
  memset(field, 0, size);
  const size_t room = terminated ? size - 1 : size;
  memcpy(field, text, strnlen(text, room));
}

// Allocates a cleared entry of the session set and appends it to the list
// whose head is *head; the entry's next handle is at nextOffset.  Null when
// the allocation fails: the stanza is then dropped without a message.
template <class Entry>
Entry* appendEntry(HSHMEMB* head) {
  if (labpSessionAnchor == nullptr) return nullptr;
  HSHMEMB block{};
  if (xcsAllocateMemBlock(labpSessionAnchor->SessionSet, sizeof(Entry), xcsSHM_CLEAR, &block,
                          nullptr) != 0) {
    return nullptr;
  }
  auto* e = zslBlock<Entry>(block);
  if (e == nullptr) return nullptr;
  e->Next = NULL_HSHMEMB;
  HSHMEMB* tail = head;
  while (Entry* cur = zslBlock<Entry>(*tail)) tail = &cur->Next;
  *tail = block;
  return e;
}

// The common frame of both readers: checks the call, reads the keys.
bool readStanza(IniCallbackContext* ctx, const StanzaLine* header, const char* stanza, Keys& keys,
                fn28::Row function) {
  ctx->Result = 0;
  if (!is(header->Key, stanza)) {
    badLine(ctx, function, 1);
    return false;
  }
  if (ctx->Mode != zutINI_READ) return false;
  return readLines(ctx, header, keys, function);
}

}  // namespace

XCS_API u32 zfpServiceCB(void* context, StanzaLine*, StanzaLine* header, StanzaLine*) {
  XTR_FUNCTION(fn28::zfpServiceCB);
  auto* ctx = static_cast<IniCallbackContext*>(context);
  Keys keys{{"Name", "EntryPoints"}, 2, "SecurityPolicy"};
  if (readStanza(ctx, header, "Service", keys, fn28::zfcServiceReadCB)) {
    if (auto* e = appendEntry<ServiceEntry>(&labpSessionAnchor->ServiceList)) {
      copyField(e->Name, sizeof e->Name, keys.Values[0], false);
      e->EntryPoints = number(keys.Values[1]);
    }
  }
  XTR_RETURN(zutCB_KEEP);
}

XCS_API u32 zfpComponentCB(void* context, StanzaLine*, StanzaLine* header, StanzaLine*) {
  XTR_FUNCTION(fn28::zfpComponentCB);
  auto* ctx = static_cast<IniCallbackContext*>(context);
  Keys keys{{"Service", "Name", "Module", "ComponentDataSize"}, 4, nullptr};
  if (readStanza(ctx, header, "ServiceComponent", keys, fn28::zfcComponentReadCB)) {
    if (auto* e = appendEntry<ServiceComponentEntry>(&labpSessionAnchor->ServiceComponentList)) {
      copyField(e->Service, sizeof e->Service, keys.Values[0], false);
      copyField(e->Name, sizeof e->Name, keys.Values[1], false);
      copyField(e->Module, sizeof e->Module, keys.Values[2], true);
      e->DataSize = number(keys.Values[3]);
    }
  }
  XTR_RETURN(zutCB_KEEP);
}

XCS_API bool zfpServiceConfigured(const char* service) {
  if (labpSessionAnchor == nullptr) return false;
  char name[zfpNAME_LEN] = {};
  memcpy(name, service, strnlen(service, sizeof name));
  for (auto* e = zslBlock<ServiceEntry>(labpSessionAnchor->ServiceList); e != nullptr;
       e = zslBlock<ServiceEntry>(e->Next)) {
    if (memcmp(e->Name, name, sizeof name) == 0) return true;
  }
  return false;
}

namespace {
// The qm.ini walk hands the Service and ServiceComponent stanzas here.
constexpr zutStanzaRow kStanzas[] = {
    {zutINI_QM, "Service", zfpServiceCB, nullptr},
    {zutINI_QM, "ServiceComponent", zfpComponentCB, nullptr},
};
const zutStanzaRegistration kRegistered{kStanzas};
}  // namespace
