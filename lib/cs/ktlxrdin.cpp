// Minimal ini readers used at start-up.
// PLACEHOLDER: no file is read yet; every stanza reads as missing.
#include "xcsint.h"

XCS_API xcsRC xcsReadVKSini(const char*, const char*, char*) { return xecU_E_INI_FILE_ERROR; }
XCS_API xcsRC xcsReadQMini(const char*, const char*, const char*, char*, u32*) { return 0; }
