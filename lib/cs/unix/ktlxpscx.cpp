// Users, groups and system-call wrappers.
// PLACEHOLDER: only the error text is provided until this unit is built.
#include <cstring>

#include "xcsint.h"

XCS_API char* xcsStrerror(int error, char* buffer, size_t length) {
  char* text = strerror_r(error, buffer, length);
  if (text != buffer && length > 0) {
    strncpy(buffer, text, length - 1);
    buffer[length - 1] = '\0';
  }
  return buffer;
}
