// IPC keys made from files.
//
// Every System V semaphore set, shared-memory extent and machine-wide lock of
// the library is keyed by the identity (device and inode) of a file that
// stays in place for as long as the object lives.
#pragma once

#include <sys/types.h>
#include "xcsbase.h"

// Key letter of semaphore sets and extents; every other letter ('M', the
// trace control memory) sets bit 31 of the key.
inline constexpr int xcsFTOK_SEMAPHORE = 'S';
inline constexpr int xcsFTOK_MEMORY = 'M';

// The key of path for the letter id, or -1 when the file cannot be examined
// or path names a symbolic link.
XCS_API key_t xcsFtok(const char* path, int id);
struct stat;
// The key of a file already examined (fstat/fstatat without following).
key_t xcsKeyOfStat(const struct stat& st, int id);

// Gives path a fresh empty file of the given mode, so that it yields
// another key: a new file is made beside it (path with ".renew" appended,
// never through a link) and renamed over it, so that the two inodes differ.
// The new file's descriptor, open for writing, or -1 with errno.  For a
// file whose key met an object that is not ours: the file is where our
// processes find the key, so the object made under the new key is found
// as before, and the other object is left alone.
XCS_API int xcsRenewKeyFile(const char* path, mode_t mode);

// The fresh files one create has made for a key: each file it replaced is
// held open (no longer reachable by name) until the create ends, so that
// the file system cannot give that inode, and with it a key that met an
// object, to the next fresh file.  At most kMost renewals.
struct xcsKeyRenewals {
  static constexpr int kMost = 32;
  int Held[kMost];
  int Count = 0;
  xcsKeyRenewals();
  ~xcsKeyRenewals();
  xcsKeyRenewals(const xcsKeyRenewals&) = delete;
  xcsKeyRenewals& operator=(const xcsKeyRenewals&) = delete;
  bool exhausted() const { return Count == kMost; }
  // xcsRenewKeyFile, the replaced file held: the new file's descriptor and
  // in *key its key for id, taken from the descriptor (not the name again),
  // or -1 with errno.
  int renew(const char* path, mode_t mode, int id, key_t* key);
};
