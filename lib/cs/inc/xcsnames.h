// Function-name and return-code name tables.
#pragma once

#include "xcsbase.h"

struct xtrRetPair {
  u32 Code;
  const char* Name;
};

// Every return code of the system with its name, ending with
// {0xFFFFFFFF, "Unknown"}.
XCS_DATA const xtrRetPair xtrRetList[];

XCS_API xcsRC xtrGetFunction(u32 component, u16 index, const char** name);
XCS_API const char* xtr_fname(u16 component, u16 index, char* buffer);
XCS_API char* xtrFormatRC(char* buffer, u32 rc);
