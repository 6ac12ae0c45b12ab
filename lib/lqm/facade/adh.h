// The data-file layer: the kernel's data files reached by address.
//
// Queues, object definitions and the catalogue live in ordinary files under
// the queue manager's data directory.  Callers describe a file by its
// address ADHA and create, open, read, write, resize, force, close and
// delete it through the adh functions; files stay open between calls in the
// thread's file-control table (ADIF slots, at most 100, least recently used
// reused first), and a sequential read or write issues no seek.  Below it,
// adu keeps the table and works on path names and adi is the only place
// where data files meet the operating system, each call with its own errno
// translation.  lib/lqm/facade/README.md has the invariants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "adha.h"
#include "api.h"
#include "xcs.h"
#include "zsl.h"

// The layer's global block, in the data layer's catalogue set; its handle is
// the session anchor's DataFileBlock.
//
//   0 EyeCatcher "ADIG"   4 Set   32 DataLocation[128]  (160 bytes)
struct ADIG {
  char EyeCatcher[4];
  HSHMEMS Set;
  char DataLocation[128];  // blanks until adhSetLocation, then NUL-terminated
};
static_assert(sizeof(ADIG) == 160);
static_assert(offsetof(ADIG, DataLocation) == 32);

XCS_DATA ADIG* adipGData;

// Whether name (at most size - 1 characters) may name a file under the
// queue manager's directory: not empty, not absolute, and no component
// empty, "." or "..".  Names that come from shared memory or from a file
// are checked with it before they become paths.
inline bool adhIsRelativeName(const char* name, size_t size) {
  const size_t n = strnlen(name, size);
  if (n == 0 || n == size || name[0] == '/') return false;
  for (size_t start = 0; start <= n;) {
    const char* slash = static_cast<const char*>(memchr(name + start, '/', n - start));
    const size_t end = slash != nullptr ? static_cast<size_t>(slash - name) : n;
    const size_t length = end - start;
    if (length == 0) return false;
    if (name[start] == '.' && (length == 1 || (length == 2 && name[start + 1] == '.'))) return false;
    start = end + 1;
  }
  return true;
}

// This process's own data location (empty while it has none): what object
// file names are relative to, never ADIG's or the session area's copy.
std::string adhOwnLocation();

// Longest operating-system name of a data file: a base directory of 128,
// "/", a relative name of 128 and the NUL.
inline constexpr u32 adiOS_NAME_LEN = 260;

// A slot of the file-control table, in private memory.  Slots stay packed:
// a release moves the slots behind it down, so a slot's address is good
// only until the next release in the same table.
struct ADIF {
  char EyeCatcher[4];  // "ADIF"
  u32 Stamp;           // the use counter at the last lookup
  int64_t Position;        // the descriptor's offset; -1 unknown
  i32 FileDescriptor;
  u32 FileId[2];
  char OSName[adiOS_NAME_LEN];
};

// The context and table that the adu functions work on.
struct ADUTablePair {
  KernelCallerContext* Context;
  ADIFTable* Table;
};

// Flags of adhRead, adhWrite and adhWriteBuffers (and adiReadFile,
// adiWriteFile).
inline constexpr u32 adhCURRENT_POSITION = 0x01;  // no seek: where the last call ended
inline constexpr u32 adhSHORT_READ_OK = 0x02;     // read only: a short read ends the file

// adhCreate mode: replace an existing file; any other value requires that
// the file does not exist.
inline constexpr u32 adhCREATE_REPLACE = 1;

// The alphabet and marker of mangled object file names.
inline constexpr char adhMANGLE_ALPHABET[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ!_%#@";
inline constexpr char adhMANGLED_DIR[] = "@MANGLED";
inline constexpr u32 adhNAME_LEN = 129;  // relative file name buffer of adhTranslateName

// Handle layer.
XCS_API xcsRC adhStartup(KernelCallerContext* context);
XCS_API xcsRC adhShutdown(KernelCallerContext* context);
XCS_API xcsRC adhInitialise(KernelCallerContext* context);
XCS_API xcsRC adhTerminate(KernelCallerContext* context);
XCS_API xcsRC adhSetLocation(KernelCallerContext* context, const char* path);
XCS_API xcsRC adhCreate(KernelCallerContext* context, const ADHA* address, u32 mode, u32 unused);
XCS_API xcsRC adhOpen(KernelCallerContext* context, const ADHA* address);
XCS_API xcsRC adhQueryOpen(KernelCallerContext* context, const ADHA* address, u32* open);
XCS_API xcsRC adhClose(KernelCallerContext* context, const ADHA* address, u32 unused);
XCS_API xcsRC adhDelete(KernelCallerContext* context, const ADHA* address);
XCS_API xcsRC adhRead(KernelCallerContext* context, const ADHA* address, u32 flags, void* buffer,
                      u32 position, u32 length, u32* lengthRead);
XCS_API xcsRC adhWrite(KernelCallerContext* context, const ADHA* address, u32 flags,
                       const void* buffer, u32 position, u32 length);
XCS_API xcsRC adhWriteBuffers(KernelCallerContext* context, const ADHA* address, u32 flags,
                              u32 position, u32 count, const void* const* buffers,
                              const u32* lengths);
XCS_API xcsRC adhReSize(KernelCallerContext* context, const ADHA* address, u32 size);
XCS_API xcsRC adhForce(KernelCallerContext* context, const ADHA* address);
XCS_API xcsRC adhCheckFile(KernelCallerContext* context, const ADHA* address);
XCS_API xcsRC adhDumpFileCtl(KernelCallerContext* context);
XCS_API xcsRC adhTranslateName(KernelCallerContext* context, const char* directory,
                               const char* objectName, u32 nameLength, const char* fileText,
                               u32 id0, u32 id1, char* name);

// One call's file, looked up once: adhOpenSlot opens as adhOpen does and
// hands out the file's slot; adhReadSlot and adhWriteSlot then read or
// write (as adhRead and adhWriteBuffers) through that slot while it is
// still a slot of the thread's table in use, open and holding address's
// file, and look address up as those do otherwise.  A slot is good only
// until the next release in the table, so it is kept for one call, never
// across calls.
XCS_API xcsRC adhOpenSlot(KernelCallerContext* context, const ADHA* address, ADIF** slot);
XCS_API xcsRC adhReadSlot(KernelCallerContext* context, const ADHA* address, ADIF* slot,
                          u32 flags, void* buffer, u32 position, u32 length, u32* lengthRead);
XCS_API xcsRC adhWriteSlot(KernelCallerContext* context, const ADHA* address, ADIF* slot,
                           u32 flags, u32 position, u32 count, const void* const* buffers,
                           const u32* lengths);

// File-control table and path names.
XCS_API xcsRC aduAllocFileCtl(ADUTablePair pair, ADIF** slot);
XCS_API xcsRC aduReleaseFileCtl(ADUTablePair pair, ADIF* slot);
XCS_API xcsRC aduLocateFileCtl(ADUTablePair pair, const ADHA* address, u32 openIfMissing,
                               ADIF** slot);
XCS_API xcsRC aduResetUpdates(ADUTablePair pair);
XCS_API xcsRC aduDumpFileCtl(ADUTablePair pair);
XCS_API xcsRC aduBuildOSName(const ADHA* address, char* name);  // name: adiOS_NAME_LEN bytes
XCS_API xcsRC aduEnsurePath(const char* path);
XCS_API xcsRC aduDeletePath(const char* path);
XCS_API xcsRC aduCountPathDirectories(const char* path, u32* count, u32* prefixLength);
// buffer: at least strlen(path) + 1 bytes.
XCS_API xcsRC aduSlicePath(const char* path, u32 n, u32 prefixLength, char* buffer);

// Operating-system interface.
XCS_API xcsRC adiOpenFile(ADIF* slot, u32 unused);
XCS_API xcsRC adiCreateFile(ADIF* slot, u32 mode);
XCS_API xcsRC adiCloseFile(ADIF* slot);
XCS_API xcsRC adiDeleteFile(const char* name);
XCS_API xcsRC adiReadFile(ADIF* slot, u32 flags, void* buffer, u32 position, u32 length,
                          u32* lengthRead);
XCS_API xcsRC adiWriteFile(ADIF* slot, u32 flags, u32 position, u32 count,
                           const void* const* buffers, const u32* lengths);
XCS_API xcsRC adiSetFSize(ADIF* slot, u32 size);
XCS_API xcsRC adiForceFile(ADIF* slot);
XCS_API xcsRC adiCheckFile(const char* name);
XCS_API xcsRC adiCheckLocation(const char* path);
XCS_API xcsRC adiCheckForEmptyDirectory(const char* path);
XCS_API xcsRC adiCreateDir(const char* path);
XCS_API xcsRC adiDeleteDir(const char* path);
XCS_API xcsRC adiCheckPath(const char* path);
XCS_API xcsRC adiCheckPathIsLocal(void);
