// Loader test module whose "VKPlugInit" returns no entry function.
#define LD_EXPORT extern "C" __attribute__((visibility("default")))

LD_EXPORT void* VKPlugInit() { return nullptr; }
