// Log configuration stanzas.  Until the log manager reads them, the readers
// keep every LogDefaults and Log stanza unread, and a new qm.ini gets the
// Log stanza of the built-in log defaults.
#include <cstdio>
#include <cstring>

#include "aln.h"
#include "xcs.h"
#include "zsl.h"

#ifndef VKM_DATA_ROOT
#define VKM_DATA_ROOT "/var/vkm"
#endif

namespace {
}  // namespace

XCS_API u32 alnLogDefaultsStanzaReadCB(void*, StanzaLine*, StanzaLine*, StanzaLine*) {
  XTR_FUNCTION(fn02::alnLogDefaultsStanzaReadCB);
  XTR_RETURN(0u);
}

XCS_API u32 alnLogStanzaReadCB(void*, StanzaLine*, StanzaLine*, StanzaLine*) {
  XTR_FUNCTION(fn02::alnLogStanzaReadCB);
  XTR_RETURN(0u);
}

// The built-in defaults: three primary and two secondary files of 1024
// pages, circular, 17 buffer pages, under the build's log root.
XCS_API xcsRC alnLogBuildLineList(IniCallbackContext* ctx, StanzaLine** first) {
  XTR_FUNCTION(fn02::alnLogBuildLineList);
  *first = nullptr;
  // The session anchor is shared memory: its directory name is taken to its
  // field's size and only as a single path component.
  char directory[sizeof(LSAB::DirectoryName)] = "";
  if (labpSessionAnchor != nullptr) {
    memcpy(directory, labpSessionAnchor->DirectoryName,
           strnlen(labpSessionAnchor->DirectoryName, sizeof directory - 1));
  }
  if (directory[0] == '\0' || strchr(directory, '/') != nullptr || strcmp(directory, ".") == 0 ||
      strcmp(directory, "..") == 0) {
    snprintf(directory, sizeof directory, "%s", ctx->QMName != nullptr ? ctx->QMName : "");
  }
  char path[zutPATH_LEN];
  snprintf(path, sizeof path, "%s/log/%s/", VKM_DATA_ROOT, directory);
  const struct {
    u32 Type;
    const char* Key;
    const char* Value;
  } lines[] = {{xcsLINE_STANZA, "Log", nullptr},          {xcsLINE_ATTRIBUTE, "LogPrimaryFiles", "3"},
               {xcsLINE_ATTRIBUTE, "LogSecondaryFiles", "2"}, {xcsLINE_ATTRIBUTE, "LogFilePages", "1024"},
               {xcsLINE_ATTRIBUTE, "LogType", "CIRCULAR"},    {xcsLINE_ATTRIBUTE, "LogBufferPages", "17"},
               {xcsLINE_ATTRIBUTE, "LogPath", path}};
  StanzaLine** tail = first;
  for (const auto& l : lines) {
    xcsRC rc = zutAllocateStanzaLine(tail, l.Type, l.Key, l.Value);
    if (rc != 0) {
      zutwFreeStanzaLines(*first);
      *first = nullptr;
      XTR_RETURN(rc);
    }
    tail = &(*tail)->Next;
  }
  XTR_RETURN(0u);
}
