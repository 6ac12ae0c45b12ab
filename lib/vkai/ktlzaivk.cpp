// The exported bag calls (vkapi.h): each starts the common services for
// its process on first use, records itself on the thread's function stack
// and hands its arguments to its checking function (ktlzaick), whose
// Reason it records as its result.
#include "zai.h"

// The entry's frame: services first, so that the function stack exists
// when the entry is recorded on it.
#define ZAI_ENTRY(row)  \
  zai::startServices(); \
  XTR_FUNCTION(row)
#define ZAI_RESULT() XTR_SET_RC(static_cast<u32>(*Reason))

#define ZAI_CALL(name, arguments, passed) \
  XCS_API void vk##name arguments {       \
    ZAI_ENTRY(fn25::vk##name);            \
    zaiVK##name passed;                   \
    ZAI_RESULT();                         \
  }
#include "zaicalls.def"
