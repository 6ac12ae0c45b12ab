// Minimal ini readers used at start-up, before the stanza reader is needed:
// one value of one stanza of vks.ini or of a queue manager's qm.ini, found
// by a small tokeniser.  Stanza and key tokens compare upper-cased; the
// value comes back as written.
#include <cctype>
#include <cstring>

#include "ktlxini.h"
#include "xcsint.h"

namespace {

using namespace xini;

constexpr size_t kTokenMax = 4095;

// Next token of the stream into token (kTokenMax + 1 bytes): empty at the
// end of the file, "=" for an equals sign, else the text up to a line feed,
// '=', '#', tab or carriage return, without trailing spaces.  Blanks and
// line feeds before a token are skipped, and a ';' or '#' where a token
// could start makes the rest of the line a comment.
void getlex(FILE* stream, char* token, u32* lines) {
  XTR_FUNCTION(fn24::getlex);
  size_t n = 0;
  token[0] = '\0';
  int c;
  for (;;) {
    c = getc(stream);
    if (c == EOF) return;
    if (c == ' ' || c == '\t' || c == '\r') continue;
    if (c == '\n') {
      ++*lines;
      continue;
    }
    if (c == ';' || c == '#') {
      while ((c = getc(stream)) != EOF && c != '\n') {
      }
      if (c == EOF) return;
      ungetc(c, stream);
      continue;
    }
    break;
  }
  if (c == '=') {
    strcpy(token, "=");
    return;
  }
  token[n++] = static_cast<char>(c);
  while (n < kTokenMax) {
    c = getc(stream);
    if (c == EOF || c == '\t' || c == '\r') break;
    if (c == '\n' || c == '=' || c == '#') {
      ungetc(c, stream);  // read again by the next call
      break;
    }
    token[n++] = static_cast<char>(c);
  }
  while (n > 0 && token[n - 1] == ' ') --n;
  token[n] = '\0';
}

// The search of both readers.  true with the value copied to value.
bool findValue(FILE* stream, const char* stanza, const char* key, char* value) {
  char token[kTokenMax + 1];
  u32 lines = 1;
  for (;;) {
    getlex(stream, token, &lines);
    if (token[0] == '\0') return false;
    xcsUpper(token, static_cast<u32>(strlen(token)));
    if (strcmp(token, stanza) == 0) break;
  }
  for (;;) {
    getlex(stream, token, &lines);
    if (token[0] == '\0') return false;
    xcsUpper(token, static_cast<u32>(strlen(token)));
    if (strcmp(token, key) == 0) break;
    if (token[strlen(token) - 1] == ':') return false;  // the next stanza
  }
  getlex(stream, token, &lines);
  if (strcmp(token, "=") == 0) getlex(stream, token, &lines);
  strcpy(value, token);
  return true;
}

// Name of the qm.ini to read: for "*" the one in the mini subpool's data
// path, else the named queue manager's.  An empty path when no data path
// is known.
xcsRC getfile(const char* qmName, char* path) {
  XTR_FUNCTION(fn24::getfile);
  path[0] = '\0';
  if (qmName[0] == '*') {
    char prefix[xcsPATH_LEN] = "";
    u16 length = sizeof prefix;
    if (xcsQueryValueForSubpool(xcsIC_MINI_SUBPOOL, 10, prefix, &length) != 0) {
      // Until the value queries answer selector 10, the data path comes
      // straight from the control block.
      prefix[0] = '\0';
      if (CSCtrl != nullptr) snprintf(prefix, sizeof prefix, "%s", CSCtrl->DataPathPrefix);
    }
    prefix[sizeof prefix - 1] = '\0';
    if (char* blank = strchr(prefix, ' ')) *blank = '\0';
    // A data path too long for the name leaves no name: cut, it would name
    // another file.
    if (prefix[0] != '\0' && strlen(prefix) + sizeof "/qm.ini" <= xcsPATH_LEN) {
      snprintf(path, xcsPATH_LEN, "%.*s/qm.ini",
               static_cast<int>(xcsPATH_LEN - sizeof "/qm.ini"), prefix);
    }
    XTR_RETURN(0u);
  }
  char name[49];
  snprintf(name, sizeof name, "%s", qmName);
  if (char* blank = strchr(name, ' ')) *blank = '\0';
  XTR_RETURN(xcsGetIniFilename(name, path));
}

}  // namespace

XCS_API xcsRC xcsUpper(char* text, u32 length) {
  XTR_FUNCTION(fn24::xcsUpper);
  for (u32 i = 0; i < length; ++i) {
    text[i] = static_cast<char>(toupper(static_cast<unsigned char>(text[i])));
  }
  XTR_RETURN(0u);
}

XCS_API xcsRC xcsReadVKSini(const char* stanza, const char* key, char* value) {
  XTR_FUNCTION(fn24::xcsReadVKSini);
  char path[xcsPATH_LEN];
  xcsRC rc = xcsGetIniFilename(nullptr, path);
  if (rc != 0) XTR_RETURN(rc);
  FILE* stream = fopen(path, "re");
  if (stream == nullptr) {
    xtr_text("VKS.INI file not opened");
    XTR_RETURN(xecU_E_INI_FILE_ERROR);
  }
  bool found = findValue(stream, stanza, key, value);
  fclose(stream);
  XTR_RETURN(found ? 0u : xecU_E_INI_FILE_ERROR);
}

XCS_API xcsRC xcsReadQMini(const char* qmName, const char* stanza, const char* key, char* value,
                           u32* found) {
  XTR_FUNCTION(fn24::xcsReadQMini);
  if (*found) XTR_RETURN(0u);
  char path[xcsPATH_LEN];
  xcsRC rc = getfile(qmName, path);
  if (rc != 0) XTR_RETURN(rc);
  FILE* stream = path[0] != '\0' ? fopen(path, "re") : nullptr;
  if (stream == nullptr) {
    xtr_text("QM.INI file not opened");
    XTR_RETURN(0u);
  }
  char text[kTokenMax + 1];
  if (findValue(stream, stanza, key, text)) {
    strcpy(value, text);
    *found = 1;
  }
  fclose(stream);
  XTR_RETURN(0u);
}
