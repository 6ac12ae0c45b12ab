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
