// Ini stanzas: the line parser and the canonical writer of the stanza
// format, the stanza reader, the browse that hands stanzas to a caller's
// callback and (in rewrite mode) writes back what the callbacks keep, the
// attribute edits callbacks make, appending a stanza, and the look-up of a
// queue manager's qm.ini in vks.ini.
//
// A rewrite reads the old text from the backup stream of the file layer and
// writes from position 0 of the stanza file, which the close then cuts at
// the end of what was written; any failure puts the backup back, so the
// file holds either the old text or the whole new one.
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "ktlxinit.h"
#include "ktlxini.h"
#include "xcsint.h"

namespace {

using namespace xini;

constexpr u32 kLineMax = 2048;      // piece of a copied tail, a traced line
constexpr size_t kTextRoom = 512;   // text area of a record read from a file

// Callback results.
constexpr u32 kKeepContinue = 0;
constexpr u32 kKeepContinue8 = 8;
constexpr u32 kAbandon = 9;
constexpr u32 kKeepStop = 10;
constexpr u32 kDropStop = 12;

// Block lengths are kept multiples of 8: the allocator's tail tag sits
// right after the caller's area and must stay aligned.
u32 blockLength(size_t length) { return static_cast<u32>((length + 7) & ~size_t{7}); }

bool isWhite(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

char* skipWhite(char* p) {
  while (*p != '\0' && isWhite(*p)) ++p;
  return p;
}

// End of [begin, end) with trailing whitespace removed.
char* trimEnd(char* begin, char* end) {
  while (end > begin && isWhite(end[-1])) --end;
  return end;
}

// Copies [begin, end) and a terminator to the cursor; returns the copy.
char* put(char*& cursor, const char* begin, const char* end) {
  char* start = cursor;
  size_t n = static_cast<size_t>(end - begin);
  memcpy(cursor, begin, n);
  cursor[n] = '\0';
  cursor += n + 1;
  return start;
}

void freeList(StanzaLine* line) {
  while (line != nullptr) {
    StanzaLine* next = line->Next;
    xusDelStanzaLineList(line);
    line = next;
  }
}

void recordStreamError(fn24::Row fn, u32 probe, const char* label, const FILE* stream,
                       const char* errnoLabel, const char* textLabel, int err) {
  i32 errValue = err;
  char text[128];
  xcsStrerror(err, text, sizeof text);
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, label, stream, sizeof(FILE));
  xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, errnoLabel, &errValue, sizeof errValue);
  xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, textLabel, text, static_cast<u16>(strlen(text) + 1));
  xcsPDCR(fn, probe, xecU_E_INI_FILE_ERROR, xcsMakeInserts(), chain, 0);
}

// Copies the rest of from to to unchanged.  false after a read or write
// error (errno set).
bool copyTail(FILE* from, FILE* to) {
  char buffer[kLineMax];
  for (;;) {
    size_t n = fread(buffer, 1, sizeof buffer, from);
    if (n > 0 && fwrite(buffer, 1, n, to) != n) return false;
    if (n < sizeof buffer) return !ferror(from) && !ferror(to);
  }
}

// User data of xuiBuildFilename.
struct FilenameSearch {
  char SubpoolName[52];
  char* Result;  // xcsPATH_LEN bytes, empty until a name is built
};

}  // namespace

// ---------------------------------------------------------------------------
// Lines
// ---------------------------------------------------------------------------

XCS_API u32 xusGetLineType(const char* text) {
  XTR_FUNCTION(fn24::xusGetLineType);
  const char* p = text;
  while (*p != '\0' && isWhite(*p)) ++p;
  if (*p == '\0' || *p == '#' || *p == ';') XTR_RETURN(xcsLINE_COMMENT);
  const char* first = strpbrk(p, ":=#;");
  XTR_RETURN(first != nullptr && *first == ':' ? xcsLINE_STANZA : xcsLINE_ATTRIBUTE);
}

XCS_API StanzaLine* xusAddStanzaLineList(char* text, u32 kind) {
  XTR_FUNCTION(fn24::xusAddStanzaLineList);
  // A line's texts need at most its length and three terminators, so a
  // long line gets a record of its size rather than being cut.
  size_t length = strlen(text);
  size_t room = length + 3 > kTextRoom ? length + 3 : kTextRoom;
  void* block = nullptr;
  xcsRC rc = xcsGetMem(fn24::xusAddStanzaLineList, blockLength(sizeof(StanzaLine) + room),
                       0, &block);
  if (rc != 0) {
    if (block != nullptr) {
      xcsPDCR(fn24::xusAddStanzaLineList, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr,
              0);
      xcsFreeMem(fn24::component, block);
    }
    return nullptr;
  }
  if (block == nullptr) return nullptr;
  auto* line = static_cast<StanzaLine*>(block);
  memset(line, 0, sizeof *line);
  line->Kind = kind;
  char* cursor = reinterpret_cast<char*>(line + 1);

  if (kind == xcsLINE_ATTRIBUTE) {
    // The comment starts at the first '#', else the first ';', and takes
    // the whitespace before it along.
    char* mark = strchr(text, '#');
    if (mark == nullptr) mark = strchr(text, ';');
    if (mark != nullptr) {
      char* start = trimEnd(text, mark);
      line->Comment = put(cursor, start, start + strlen(start));
      *start = '\0';
    }
    char* key = skipWhite(text);
    char* equals = strchr(key, '=');
    char* keyEnd = equals != nullptr ? equals : key + strlen(key);
    line->Key = put(cursor, key, trimEnd(key, keyEnd));
    if (equals != nullptr) {
      char* value = skipWhite(equals + 1);
      line->Value = put(cursor, value, trimEnd(value, value + strlen(value)));
    }
  } else if (kind == xcsLINE_STANZA) {
    char* name = skipWhite(text);
    char* colon = strchr(name, ':');
    char* nameEnd = colon != nullptr ? colon : name + strlen(name);
    line->Key = put(cursor, name, trimEnd(name, nameEnd));
    if (colon != nullptr && colon[1] != '\0') {
      line->Comment = put(cursor, colon + 1, colon + 1 + strlen(colon + 1));
    }
  } else {
    line->Comment = put(cursor, text, text + length);
  }
  return line;
}

XCS_API xcsRC xusDelStanzaLineList(StanzaLine* line) {
  XTR_FUNCTION(fn24::xusDelStanzaLineList);
  if (line == nullptr) XTR_RETURN(0u);
  XTR_RETURN(xcsFreeMem(fn24::component, line));
}

XCS_API StanzaLine* xcsAddNewIniAttribute(StanzaLine* line, const char* key, const char* value) {
  XTR_FUNCTION(fn24::xcsAddNewIniAttribute);
  if (key == nullptr) return nullptr;
  size_t keyLength = strlen(key) + 1;
  size_t valueLength = value != nullptr ? strlen(value) + 1 : 0;
  void* block = nullptr;
  if (xcsGetMem(fn24::xcsAddNewIniAttribute,
                blockLength(sizeof(StanzaLine) + keyLength + valueLength), 0,
                &block) != 0 ||
      block == nullptr) {
    if (block != nullptr) xcsFreeMem(fn24::component, block);
    return nullptr;
  }
  auto* added = static_cast<StanzaLine*>(block);
  memset(added, 0, sizeof *added);
  added->Kind = xcsLINE_ATTRIBUTE;
  char* cursor = reinterpret_cast<char*>(added + 1);
  added->Key = put(cursor, key, key + keyLength - 1);
  if (value != nullptr) added->Value = put(cursor, value, value + valueLength - 1);
  for (StanzaLine* l = line; l != nullptr; l = l->Next) {
    if (l->Kind != xcsLINE_COMMENT) {
      added->Next = l->Next;
      l->Next = added;
      break;
    }
  }
  return added;
}

XCS_API u32 xcsDeleteIniAttribute(const char* key, StanzaLine* line) {
  XTR_FUNCTION(fn24::xcsDeleteIniAttribute);
  u32 removed = 0;
  if (key == nullptr) XTR_RETURN(removed);
  for (StanzaLine* prev = line; prev != nullptr && prev->Next != nullptr;) {
    StanzaLine* l = prev->Next;
    if (l->Kind != xcsLINE_COMMENT && l->Key != nullptr && strcmp(l->Key, key) == 0) {
      prev->Next = l->Next;
      xusDelStanzaLineList(l);
      ++removed;
    } else {
      prev = l;
    }
  }
  XTR_RETURN(removed);
}

XCS_API int xcsCompareKeyStrings(const char* text1, const char* text2) {
  XTR_FUNCTION(fn24::xcsCompareKeyStrings);
  char* a = strdup(text1 != nullptr ? text1 : "");
  char* b = strdup(text2 != nullptr ? text2 : "");
  if (a == nullptr || b == nullptr) {
    xtr_text("ERROR - malloc failed");
    free(a);
    free(b);
    XTR_RETURN(-1);
  }
  for (char* p = a; *p != '\0'; ++p) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  for (char* p = b; *p != '\0'; ++p) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  int result = strcmp(a, b);
  free(a);
  free(b);
  XTR_RETURN(result);
}

// ---------------------------------------------------------------------------
// Reading and writing stanzas
// ---------------------------------------------------------------------------

XCS_API xcsRC xusReadSingleStanza(FILE* stream, StanzaLine** first, StanzaLine** header,
                                  StanzaLine** last, u32* lineCounter) {
  XTR_FUNCTION(fn24::xusReadSingleStanza);
  xcsSetlocale(LC_ALL, "", nullptr, 0);
  *first = *header = *last = nullptr;
  StanzaLine* tail = nullptr;
  fpos_t afterLast;  // position just after the last significant line
  auto fail = [&]() {
    freeList(*first);
    *first = *header = *last = nullptr;
    return xecU_E_INI_FILE_ERROR;
  };
  // A line is read whole, however long: cut into pieces of the buffer's
  // size, a rewrite would write it back as several lines.
  char* text = nullptr;
  size_t capacity = 0;
  struct FreeText {
    char*& p;
    ~FreeText() { free(p); }
  } freeText{text};
  for (;;) {
    if (getline(&text, &capacity, stream) < 0) {
      // A read error must not pass for the end of the file: a rewrite
      // would then drop the rest of it.
      if (ferror(stream)) XTR_RETURN(fail());
      break;
    }
    if (char* nl = strchr(text, '\n')) *nl = '\0';
    u32 kind = xusGetLineType(text);
    if (*header != nullptr && kind == xcsLINE_STANZA) {
      // The next stanza begins.  Comments read since our last attribute
      // belong to it: hand them back and read them again next time.
      if (fsetpos(stream, &afterLast) != 0) {
        recordStreamError(fn24::xusReadSingleStanza, 1, "Fileptr  passed to fsetpos", stream,
                          "errno from fsetpos", "strerror from fsetpos", errno);
        XTR_RETURN(fail());
      }
      StanzaLine* extra = (*last)->Next;
      (*last)->Next = nullptr;
      while (extra != nullptr) {
        StanzaLine* next = extra->Next;
        xusDelStanzaLineList(extra);
        --*lineCounter;
        extra = next;
      }
      XTR_RETURN(0u);
    }
    StanzaLine* line = xusAddStanzaLineList(text, kind);
    if (line == nullptr) XTR_RETURN(fail());
    line->LineNumber = (*lineCounter)++;
    if (tail == nullptr) {
      *first = line;
    } else {
      tail->Next = line;
    }
    tail = line;
    if (*header == nullptr || kind == xcsLINE_ATTRIBUTE) {
      if (*header == nullptr && kind == xcsLINE_STANZA) *header = line;
      if (fgetpos(stream, &afterLast) != 0) XTR_RETURN(fail());
      *last = line;
    }
  }
  XTR_RETURN(2u);
}

XCS_API xcsRC xusWriteSingleStanza(FILE* stream, StanzaLine* first) {
  XTR_FUNCTION(fn24::xusWriteSingleStanza);
  for (StanzaLine* l = first; l != nullptr; l = l->Next) {
    const char* key = l->Key != nullptr ? l->Key : "";
    const char* comment = l->Comment != nullptr ? l->Comment : "";
    // Written in pieces: a line made by a callback may be longer than any
    // line the reader delivers, and must not be cut.
    if (l->Kind == xcsLINE_STANZA) {
      fputs(key, stream);
      fputc(':', stream);
      fputs(comment, stream);
    } else if (l->Kind == xcsLINE_ATTRIBUTE) {
      fputs("   ", stream);
      fputs(key, stream);
      if (l->Value != nullptr) {
        fputc('=', stream);
        fputs(l->Value, stream);
      }
      fputs(comment, stream);
    } else {
      fputs(comment, stream);
    }
    fputc('\n', stream);
    if (xtrParmsWanted()) {
      char traced[kLineMax];
      if (l->Kind == xcsLINE_STANZA) {
        snprintf(traced, sizeof traced, "%s:%s", key, comment);
      } else if (l->Kind == xcsLINE_ATTRIBUTE) {
        snprintf(traced, sizeof traced, "   %s%s%s%s", key, l->Value != nullptr ? "=" : "",
                 l->Value != nullptr ? l->Value : "", comment);
      } else {
        snprintf(traced, sizeof traced, "%s", comment);
      }
      xtr_text(traced);
    }
    if (ferror(stream)) {
      recordStreamError(fn24::xusWriteSingleStanza, 1, "Fileptr  passed to fputs", stream,
                        "errno from fputs", "strerror from fputs", errno);
      XTR_RETURN(xecU_E_INI_FILE_ERROR);
    }
  }
  XTR_RETURN(0u);
}

// ---------------------------------------------------------------------------
// Browsing
// ---------------------------------------------------------------------------

XCS_API xcsRC xcsBrowseIniCallback(const char* fileName, u32 mode, void* userData,
                                   const char* stanzaName, IniBrowseCallback callback,
                                   u32 /*reserved*/) {
  XTR_FUNCTION(fn24::xcsBrowseIniCallback);
  if (mode > 1 || fileName == nullptr || callback == nullptr) {
    XTR_RETURN(xecF_E_INVALID_PARAMETER);
  }
  const bool rewrite = mode == 1;
  FILE* in = nullptr;   // mode 0: the file; mode 1: its backup
  FILE* out = nullptr;  // mode 1: the file, written from the start
  xcsRC rc = rewrite ? xufOpenIniEdit(fileName, &out, &in) : xufOpenIniRead(fileName, &in);
  if (rc != 0) XTR_RETURN(rc);

  xcsRC failure = 0;       // a read or write failure: the backup goes back
  bool restore = false;    // put the backup back when closing
  bool stoppedEarly = false;
  bool found = false;
  if (fseek(in, 0, SEEK_SET) != 0 || (rewrite && fseek(out, 0, SEEK_SET) != 0)) {
    failure = xecU_E_INI_FILE_ERROR;
    restore = true;
  }

  u32 lineCounter = 1;
  while (failure == 0) {
    StanzaLine* first = nullptr;
    StanzaLine* header = nullptr;
    StanzaLine* last = nullptr;
    xcsRC read = xusReadSingleStanza(in, &first, &header, &last, &lineCounter);
    if (read != 0 && read != 2) {
      failure = read;
      restore = true;
      freeList(first);
      break;
    }
    if (header == nullptr) {
      // End of a file without any stanza header.  Its lines are kept as
      // they are rather than dropped from a rewritten file.
      bool hadLines = first != nullptr;
      freeList(first);
      if (rewrite && hadLines) {
        if (fseek(in, 0, SEEK_SET) != 0) {
          failure = xecU_E_INI_FILE_ERROR;
          restore = true;
        }
        stoppedEarly = true;
      }
      break;
    }
    bool stop = read == 2;
    bool write = true;
    if (stanzaName == nullptr || xcsCompareKeyStrings(header->Key, stanzaName) == 0) {
      found = true;
      u32 action = callback(userData, first, header, last);
      switch (action) {
        case kKeepContinue:
        case kKeepContinue8:
          break;
        case kKeepStop:
          stop = true;
          stoppedEarly = read == 0;
          break;
        case kDropStop:
          write = false;
          stop = true;
          stoppedEarly = read == 0;
          break;
        case kAbandon:
          write = false;
          stop = true;
          restore = true;
          break;
        default:
          write = false;
          break;
      }
    }
    if (rewrite && write && !restore) {
      failure = xusWriteSingleStanza(out, first);
      if (failure != 0) restore = true;
    }
    freeList(first);
    if (stop) break;
  }

  if (!rewrite) {
    if (xufCloseIniRead(in) != 0) XTR_RETURN(xecU_E_INI_FILE_ERROR);
    rc = failure;
  } else if (restore) {
    rc = xufCloseIniEdit(fileName, xufRESTORE_AFTER_REWRITE, out, in);
    if (failure != 0) rc = failure;
  } else {
    if (stoppedEarly && !copyTail(in, out)) {
      recordStreamError(fn24::xcsBrowseIniCallback, 1, "fputs to the this file failed", out,
                        "errno from ferror", "strerror from ferror", errno);
      xufCloseIniEdit(fileName, xufRESTORE_AFTER_REWRITE, out, in);
      XTR_RETURN(xecU_E_INI_FILE_ERROR);
    }
    if (xufCloseIniEdit(fileName, xufKEEP_EDIT, out, in) != 0) {
      XTR_RETURN(xecU_E_INI_FILE_ERROR);
    }
    rc = 0;
  }
  if (rc == 0 && stanzaName != nullptr && !found) rc = xecU_W_KEY_NOT_FOUND;
  XTR_RETURN(rc);
}

XCS_API xcsRC xcsAddStanza(const char* fileName, StanzaLine* first, u32 /*reserved*/) {
  XTR_FUNCTION(fn24::xcsAddStanza);
  FILE* stanza = nullptr;
  FILE* backup = nullptr;
  xcsRC rc = xufOpenIniEdit(fileName, &stanza, &backup);
  if (rc != 0) XTR_RETURN(rc);
  rc = fseek(stanza, 0, SEEK_END) == 0 ? 0 : xecU_E_INI_FILE_ERROR;
  // A last line without its line feed would run into the new header.
  if (rc == 0 && ftell(stanza) > 0) {
    int lastByte = EOF;
    if (fseek(stanza, -1, SEEK_END) == 0) lastByte = fgetc(stanza);
    if (lastByte == EOF || fseek(stanza, 0, SEEK_END) != 0) {
      rc = xecU_E_INI_FILE_ERROR;
    } else if (lastByte != '\n' && fputc('\n', stanza) == EOF) {
      rc = xecU_E_INI_FILE_ERROR;
    }
  }
  if (rc == 0) rc = xusWriteSingleStanza(stanza, first);
  if (rc != 0) {
    xufCloseIniEdit(fileName, xufRESTORE_AFTER_APPEND, stanza, backup);
    XTR_RETURN(rc);
  }
  XTR_RETURN(xufCloseIniEdit(fileName, xufKEEP_EDIT, stanza, backup));
}

// ---------------------------------------------------------------------------
// Ini file names
// ---------------------------------------------------------------------------

XCS_API xcsRC xcsGetWorkPath(char* buffer) {
  XTR_FUNCTION(fn24::xcsGetWorkPath);
  snprintf(buffer, xcsPATH_LEN, "%s", xcsDataRoot());
  XTR_RETURN(0u);
}

XCS_API u32 xuiBuildFilename(void* userData, StanzaLine* /*first*/, StanzaLine* header,
                             StanzaLine* /*last*/) {
  XTR_FUNCTION(fn24::xuiBuildFilename);
  auto* search = static_cast<FilenameSearch*>(userData);
  const char* directory = nullptr;
  const char* prefix = nullptr;
  bool named = false;
  for (StanzaLine* l = header->Next; l != nullptr; l = l->Next) {
    if (l->Kind != xcsLINE_ATTRIBUTE || l->Key == nullptr) continue;
    if (strcmp(l->Key, "Name") == 0) {
      if (named) break;  // a second Name ends the scan
      if (l->Value == nullptr || strcmp(l->Value, search->SubpoolName) != 0) XTR_RETURN(8u);
      named = true;
    } else if (strcmp(l->Key, "Directory") == 0 && l->Value != nullptr) {
      directory = l->Value;
    } else if (strcmp(l->Key, "Prefix") == 0 && l->Value != nullptr) {
      prefix = l->Value;
    }
  }
  if (!named) XTR_RETURN(8u);
  if (directory == nullptr || prefix == nullptr) XTR_RETURN(10u);
  size_t n = strlen(prefix);
  const char* slash = n > 0 && prefix[n - 1] == '/' ? "" : "/";
  int len = snprintf(search->Result, xcsPATH_LEN, "%s%sqmgrs/%s/qm.ini", prefix, slash,
                     directory);
  // A name that does not fit is no name: a cut one could be another file.
  if (len < 0 || static_cast<u32>(len) >= xcsPATH_LEN) search->Result[0] = '\0';
  XTR_RETURN(10u);
}

XCS_API xcsRC xcsGetIniFilename(const char* subpoolName, char* buffer) {
  XTR_FUNCTION(fn24::xcsGetIniFilename);
  char iniName[xcsPATH_LEN];
  snprintf(iniName, sizeof iniName, "%s/vks.ini", xcsDataRoot());
  if (subpoolName == nullptr) {
    snprintf(buffer, xcsPATH_LEN, "%s", iniName);
    XTR_RETURN(0u);
  }
  // A name longer than the record's field would be compared cut short and
  // could match another queue manager's stanza.
  if (strlen(subpoolName) >= sizeof FilenameSearch::SubpoolName) {
    XTR_RETURN(xecU_E_INI_FILE_ERROR);
  }
  char result[xcsPATH_LEN] = "";
  FilenameSearch search{};
  snprintf(search.SubpoolName, sizeof search.SubpoolName, "%s", subpoolName);
  search.Result = result;
  xcsRC rc = xcsBrowseIniCallback(iniName, 0, &search, "QueueManager", xuiBuildFilename, 0);
  switch (rc) {
    case 0:
      if (result[0] == '\0') XTR_RETURN(xecU_E_INI_FILE_ERROR);
      snprintf(buffer, xcsPATH_LEN, "%s", result);
      XTR_RETURN(0u);
    case xecU_W_KEY_NOT_FOUND:
    case xecU_W_INI_ACCESS_DENIED:
    case xecU_E_INI_FILE_ERROR:
    case xecU_E_INI_FILE_NOT_FOUND:
      XTR_RETURN(rc);
    default: {
      DumpChain* chain = nullptr;
      xcsBuildDumpPtr(&chain, xcsDUMP_START, "Subpool name", subpoolName,
                      static_cast<u16>(strlen(subpoolName) + 1));
      xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "Ini path/file name", iniName,
                      static_cast<u16>(strlen(iniName) + 1));
      xcsPDCR(fn24::xcsGetIniFilename, 1, rc, xcsMakeInserts(), chain, 0);
      XTR_RETURN(xecU_E_INI_FILE_ERROR);
    }
  }
}
