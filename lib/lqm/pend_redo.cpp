// Stand-ins for calls of the redo pass and the restart passes whose own
// units are being written now; each gives the least behaviour its owner
// allows and goes when the owner's code arrives.
//
// - the checkpoint file: none has been written;
// - the queue layer's soft-log rebuild: nothing is rebuilt.
#include "almint.h"
#include "aqm.h"

XCS_API xcsRC alsReadCheckPoint(KernelCallerContext*, void*) { return arcE_OBJECT_MISSING; }
XCS_API xcsRC aqmRebuildSoftLog(ThreadData*, LQH*, HSHMEMB, const void*) { return 0; }
XCS_API xcsRC aqmRebuildSLImage(ThreadData*, HSHMEMB, const void*) { return 0; }
