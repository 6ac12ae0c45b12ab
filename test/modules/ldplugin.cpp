// Loader test module without "VKStart": "VKPlugInit" counts its calls and
// returns ldPluginEntry as the entry function.
#define LD_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" {
__attribute__((visibility("default"))) int ldPlugInitCalls = 0;
}
LD_EXPORT int ldPluginEntry() { return 43; }
LD_EXPORT void* VKPlugInit() {
  ++ldPlugInitCalls;
  return reinterpret_cast<void*>(&ldPluginEntry);
}
