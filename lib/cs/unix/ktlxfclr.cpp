// Zero filler for files: writes length zero bytes to a descriptor in
// 1024-byte pieces.  Short writes are not repeated; callers that extend a
// file check its size themselves.
#include <unistd.h>

#include "xcsint.h"

XCS_API int fclear(int descriptor, u32 length) {
  static const char zeros[1024] = {};
  for (u32 i = 0; i < length / 1024; ++i) {
    if (write(descriptor, zeros, sizeof zeros) == -1) return -1;
  }
  return static_cast<int>(write(descriptor, zeros, length % 1024));
}
