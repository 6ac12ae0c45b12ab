// The environment check that the interface library asks before connect,
// disconnect, every checked verb and xa_open: 0 lets the call go on,
// anything else fails it (reason 2012, or XAER_PROTO for xa_open).
// Exported by libqmsrvenv with C linkage; C and C++ include this header.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((visibility("default"))) int zutCheckEnvironment(int caller);

#ifdef __cplusplus
}
#endif
