// Ini files: the stanza format, the browse interface that reads and
// rewrites stanza files, the crash-safe file layer underneath it, the
// minimal start-up readers and the option parser of the command programs.
//
// A rewrite goes through three files: F itself (rewritten in place), F.tmp
// (a copy being made) and F.bak (the complete old text while F is being
// rewritten).  Whenever F.bak exists, F may be incomplete; the next edit
// open copies F.bak back before it does anything else.
#pragma once

#include <cstdio>

#include "xcsbase.h"

// ---------------------------------------------------------------------------
// Stanza lines.  A stanza is a singly linked list of parsed lines in file
// order: the comment lines before its header, the header, its attributes.
// ---------------------------------------------------------------------------
inline constexpr u32 xcsLINE_STANZA = 0;     // "Name:"      Key = stanza name
inline constexpr u32 xcsLINE_ATTRIBUTE = 1;  // "key=value"  Key, Value (null: no '=')
inline constexpr u32 xcsLINE_COMMENT = 2;    // comment or blank line, kept verbatim

struct StanzaLine {
  char* Key;         // stanza name (kind 0), key (kind 1), null (kind 2)
  char* Value;       // kind 1 only; null when the line has no '='
  char* Comment;     // text after ':' (0), trailing comment (1), whole line (2)
  u32 Kind;          // xcsLINE_*
  u32 LineNumber;    // from 1; 0 for a line added by xcsAddNewIniAttribute
  StanzaLine* Next;  // null at the end of the stanza
};

// Called for each stanza of a browse with the stanza's first line, its
// header and its last attribute (the header when there is none).  Results:
// 0 or 8 keep and continue, 10 keep and stop, 12 drop and stop, 9 stop and
// (in rewrite mode) put the old file back, anything else drop and continue.
using IniBrowseCallback = u32 (*)(void* userData, StanzaLine* first, StanzaLine* header,
                                  StanzaLine* last);

// mode 0 reads, mode 1 rewrites the file from what the callbacks keep.
// stanzaName (compared ignoring case) selects stanzas; null gives all.
XCS_API xcsRC xcsBrowseIniCallback(const char* fileName, u32 mode, void* userData,
                                   const char* stanzaName, IniBrowseCallback callback,
                                   u32 reserved);
XCS_API xcsRC xcsAddStanza(const char* fileName, StanzaLine* first, u32 reserved);
XCS_API StanzaLine* xcsAddNewIniAttribute(StanzaLine* line, const char* key, const char* value);
XCS_API u32 xcsDeleteIniAttribute(const char* key, StanzaLine* line);
XCS_API int xcsCompareKeyStrings(const char* text1, const char* text2);
// buffer: 4096 bytes.  Null name: the product ini file; else the queue
// manager's qm.ini as its QueueManager stanza in vks.ini gives it.
XCS_API xcsRC xcsGetIniFilename(const char* subpoolName, char* buffer);
XCS_API u32 xuiBuildFilename(void* userData, StanzaLine* first, StanzaLine* header,
                             StanzaLine* last);
// buffer: 4096 bytes.
XCS_API xcsRC xcsGetWorkPath(char* buffer);

XCS_API xcsRC xusReadSingleStanza(FILE* stream, StanzaLine** first, StanzaLine** header,
                                  StanzaLine** last, u32* lineCounter);
XCS_API xcsRC xusWriteSingleStanza(FILE* stream, StanzaLine* first);
XCS_API u32 xusGetLineType(const char* text);
XCS_API StanzaLine* xusAddStanzaLineList(char* text, u32 kind);
XCS_API xcsRC xusDelStanzaLineList(StanzaLine* line);

// ---------------------------------------------------------------------------
// Crash-safe file layer.
// ---------------------------------------------------------------------------
// xufCloseIniEdit options.
inline constexpr u32 xufKEEP_EDIT = 0;
inline constexpr u32 xufRESTORE_AFTER_APPEND = 1;
inline constexpr u32 xufRESTORE_AFTER_REWRITE = 2;
// xufHasAccessToStanzaFile request bits.
inline constexpr u32 xufACCESS_READ = 1;
inline constexpr u32 xufACCESS_WRITE = 2;
inline constexpr u32 xufACCESS_GROUP = 4;
// xufCopyPerm result after a failure (both streams are then closed).
inline constexpr xcsRC xufCOPY_FAILED = 2;

XCS_API xcsRC xufOpenIniRead(const char* fileName, FILE** stream);
XCS_API xcsRC xufCloseIniRead(FILE* stream);
XCS_API xcsRC xufOpenIniEdit(const char* fileName, FILE** stanza, FILE** backup);
XCS_API xcsRC xufCloseIniEdit(const char* fileName, u32 option, FILE* stanza, FILE* backup);
XCS_API xcsRC xufRecover(const char* fileName, FILE** stanza);
XCS_API xcsRC xufTruncateFile(const char* fileName, FILE* stream);
XCS_API xcsRC xufRemoveFile(const char* fileName, FILE* stream);
XCS_API xcsRC xufCopyPerm(FILE* source, long sourceOffset, FILE* target, long targetOffset);
// selector 1: name + ".bak"; other non-zero: name + ".tmp"; 0: untouched.
XCS_API xcsRC xufGetStanzaPath(const char* fileName, char* buffer, u32 selector);
XCS_API u32 xufHasAccessToStanzaFile(const char* fileName, u32 request);
XCS_API u32 xufSetStanzaAccess(const char* path, u32 mode, long gid);

// ---------------------------------------------------------------------------
// Minimal readers used at start-up (value buffers hold at least 4096 bytes).
// stanza is given upper-cased with its ':', key upper-cased.
// ---------------------------------------------------------------------------
XCS_API xcsRC xcsReadVKSini(const char* stanza, const char* key, char* value);
XCS_API xcsRC xcsReadQMini(const char* qmName, const char* stanza, const char* key, char* value,
                           u32* found);
XCS_API xcsRC xcsUpper(char* text, u32 length);

// ---------------------------------------------------------------------------
// Option parser of the command programs: the platform's getopt with its
// messages off; the parser's state is copied out after every call.
// ---------------------------------------------------------------------------
XCS_DATA int xugoptind;
XCS_DATA int xugoptopt;
XCS_DATA char* xugoptarg;
XCS_API int xugGetOpt(int argc, char* const argv[], const char* options);
XCS_API int xugGetOpt2(int argc, char* const argv[], const char* options, void* unused);
