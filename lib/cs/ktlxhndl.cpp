// The exported data of the library: the null and well-known handles, and
// the process-wide blocks that every unit reaches (the process block, the
// Common Services Control Block and the locks of start-up), defined here so
// that no unit owns them by accident of who set them up first.
#include "xcsint.h"

XCS_DATA_DEF xihProcessBlock xihProcess;
XCS_DATA_DEF u32 xihProcessBlockIsInitialized = 0;
XCS_DATA_DEF xcsControlBlock* CSCtrl = nullptr;
#if VKM_THREADED
// htmtxCSCtrl serialises xcsInitialize and xcsTerminate of all threads and
// guards CSCtrl (rank 1 of the lock order in lib/cs/README.md).
XCS_DATA_DEF HTMTX htmtxProcess = nullptr;
XCS_DATA_DEF HTMTX htmtxCSCtrl = nullptr;
XCS_DATA_DEF pthread_once_t xihProcessOnceBlock = PTHREAD_ONCE_INIT;
#endif

XCS_DATA_DEF const HSUBPOOL xcsIC_NULL_SUBPOOL = {0, 0, 0, -1};
XCS_DATA_DEF const HSUBPOOL xcsIC_SYSTEM_SUBPOOL = {1, 0, 0, -1};
XCS_DATA_DEF const HSUBPOOL xcsIC_MINI_SUBPOOL = {2, 0, 0, -1};
XCS_DATA_DEF const HSHMEMS NULL_HSHMEMS = {0, 0, -1, {0, 0, 0, -1}};
XCS_DATA_DEF const HSHMEMB NULL_HSHMEMB = {0, -1, {0, 0, -1, {0, 0, 0, -1}}};
XCS_DATA_DEF const HQC NULL_HQC = {0, 0, {0, -1, {0, 0, -1, {0, 0, 0, -1}}}};
XCS_DATA_DEF const HQCB NULL_HQCB = {0, -1, {0, 0, -1, {0, 0, 0, -1}}};
XCS_DATA_DEF const HMTX NULL_HMTX = {0, 0, {0, -1, {0, 0, -1, {0, 0, 0, -1}}}};
XCS_DATA_DEF const HEV NULL_HEV = {0, 0, {0, -1, {0, 0, -1, {0, 0, 0, -1}}}};
XCS_DATA_DEF const IDHDL NULL_IDHDL = 0;
