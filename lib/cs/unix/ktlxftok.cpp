// File-to-key mapping for System V IPC objects.
//
// Unlike ftok(3) the key keeps 23 bits of the inode and 8 of the device, and
// bit 31 separates semaphore keys from the others, so that the sets, extents
// and the trace control memory made from one file never share a key.
#include <sys/stat.h>

#include "xcsint.h"
#include "xcsipc.h"

// Not traced: the key is made on paths that run inside the trace itself.
XCS_API key_t xcsFtok(const char* path, int id) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) return static_cast<key_t>(-1);
  const u32 dev = static_cast<u32>(st.st_dev);
  const u32 key = (id != xcsFTOK_SEMAPHORE ? 0x80000000u : 0u) | ((dev & 0x7Fu) << 24) |
                  ((dev & 0x100u) << 15) | (static_cast<u32>(st.st_ino) & 0x7FFFFFu);
  return static_cast<key_t>(key);
}
