// Loader test module with neither "VKStart" nor "VKPlugInit".
#define LD_EXPORT extern "C" __attribute__((visibility("default")))

LD_EXPORT int ldNothing() { return 0; }
