// Inside the installable-services units: the one dispatch walk that the
// name-service and user-identifier dispatchers share.
#pragma once

#include "zfp.h"

// How a component's reason is taken by one dispatcher.
enum class zfpReasonKind : u8 {
  Final,         // the code ends the walk
  NextOrFinal,   // continuation 1: the code ends the walk; 0: ask the next
  NextRemember,  // as NextOrFinal, and the code is remembered for the end
};
struct zfpReasonRow {
  i32 Reason;
  zfpReasonKind Kind;
  xcsRC Code;
};

// One dispatcher: its slot, its reason table, its results for a service
// without components and at the end of the chain, and how a bad reason is
// recorded (major code and whether the queue name is an insert).
struct zfpDispatch {
  fn28::Row Function;
  u32 Slot;
  const zfpReasonRow* Rows;
  u32 RowCount;
  xcsRC EmptyResult;
  xcsRC EndResult;
  xcsRC BadReasonMajor;
  const char* QueueName;  // insert of the bad-reason record, or null
  // Calls the component's function in the slot with a private copy of the
  // queue manager name; args is the dispatcher's own.
  void (*Call)(zfpFunction fn, char* qmName, void* args, void* data, i32* continuation,
               i32* compCode, i32* reason);
  void* Args;
};

// Exported: the framework travels in the interface library, the
// dispatchers in the kernel's.
XCS_API xcsRC zfpRunDispatch(const zfpDispatch& d, ZFSA* anchor, const char* qmName,
                             const char* component);

// Settles and checks the path of a component's module (zfpss).
// Exported: the kernel checks a connection's workload exit the same way.
XCS_API xcsRC zfpCheckModule(HSUBPOOL subpool, const char* module, char* path);
