// The ranks of the kernel's locks: the logger's and those of lib/lqm, one
// table (lib/lqm/README.md, "Lock order").  A thread takes a lock only
// while every lock it holds has a lower or the same rank; test builds watch
// it (inc/xcslockrank.h).
#pragma once

#include "xcsbase.h"
#include "xcslockrank.h"

namespace krank {
inline constexpr u32 CheckpointProgram = 1;   // ALMG's checkpoint mutex
inline constexpr u32 LogInformation = 2;      // ALMG's log-information mutex
inline constexpr u32 Branch = 3;              // a branch mutex (held across its association)
inline constexpr u32 Catalogue = 4;           // the catalogue lock's first mutex
inline constexpr u32 CatalogueSecond = 5;     // its second mutex
inline constexpr u32 InDoubt = 6;             // TMAB's in-doubt mutex
inline constexpr u32 TransactionManager = 7;  // TMAB's TM mutex
inline constexpr u32 Browse = 8;              // the transaction browse mutex
inline constexpr u32 Table = 9;               // the transaction-table mutex
inline constexpr u32 Data = 10;               // a unit of work's data mutex
inline constexpr u32 KernelWaiter = 11;       // KAB's waiter mutex (a cancel's, before the entry)
inline constexpr u32 Entry = 12;              // object-entry mutexes (several at once)
inline constexpr u32 KernelSet = 13;          // KAB's set mutex
inline constexpr u32 KernelTransfer = 14;     // KAB's transfer-buffer mutexes
inline constexpr u32 Media = 15;              // the media lock
inline constexpr u32 QueueGlobal = 16;        // AQMG's mutex
inline constexpr u32 LogManager = 17;         // ALMG's mutex
inline constexpr u32 LoggerUsers = 18;        // the process's register of logger users
inline constexpr u32 ArchiveProgram = 19;     // the log archive program's lock
inline constexpr u32 ReadPage = 20;           // the read pages' lock
inline constexpr u32 RestartLsn = 21;         // the restart-LSN lock
inline constexpr u32 Append = 22;             // the record-append lock
inline constexpr u32 IoRequest = 23;          // the I/O request lock
inline constexpr u32 Page = 24;               // a buffer page's lock
inline constexpr u32 ControlState = 25;       // the control-state lock
inline constexpr u32 LsnState = 26;           // the LSN-state lock
inline constexpr u32 Spare = 27;              // the spare read extent's lock
inline constexpr u32 LoggerAnchor = 28;       // the global anchor's mutex
inline constexpr u32 HostSet = 29;            // "HMEMSET"'s own mutex
}  // namespace krank
