// Loader test module with the entry point "VKStart" (answers 42) and one
// further export for xcsQueryProcAddr.
#define LD_EXPORT extern "C" __attribute__((visibility("default")))

LD_EXPORT int VKStart() { return 42; }
LD_EXPORT int ldExtra() { return 7; }
