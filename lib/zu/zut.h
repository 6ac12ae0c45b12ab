// Kernel utilities: the process anchor and process services.
#pragma once

#include "xcs.h"

// This process's anchor in the session set; null until it is created.
struct LPAB;
XCS_DATA LPAB* labpProcessAnchor;

// The status mirrors of the process anchor's "ZLAM" sub-block, kept by
// zapInquireAndUpdateStatus together with the session anchor's counters.
struct ZLAMStatusMirrors {
  i32 Counter1;
  i32 Counter2;
  i32 SavedCounter1;
  i32 SavedCounter2;
  u32 UpdateFlag;
};
static_assert(sizeof(ZLAMStatusMirrors) == 20);

// The mirrors of labpProcessAnchor; null while the process has none.
ZLAMStatusMirrors* zutStatusMirrors();

XCS_API xcsRC zutGetTid(u32* tid);

// Names, return-code maps and first-failure records.

// Class of each character in a name: 1 valid, 2 blank, 3 generic ("*"),
// 0 invalid.
inline constexpr u32 zutNAME_LEN = 48;
// Flags of zapCheckValidName.
inline constexpr u32 zapNAME_BLANK_OK = 1;
inline constexpr u32 zapNAME_GENERIC_OK = 2;
inline constexpr u32 zapNAME_TEMP_QMGR = 4;

XCS_API xcsRC zapCheckValidName(const char* name, u32 flags, i32* genericPos);
XCS_API xcsRC zutCheckValidName(const char* name, u32 allBlankAllowed, u32 genericAllowed,
                                i32* genericPos);
XCS_API u32 zutCheckQMName(const char* name, u32* compCode, u32* reason);
XCS_API u32 zutIsItBlank(const char* name);
XCS_API void zutCvtVKName2Str(const char* name, char* string, u32 length);
XCS_API void zutCvtVKNameFromStr(const char* string, char* name, u32 length);
XCS_API void zutCvtVKUser2Str(const char* user, char* string, u32 length);
XCS_API void zutBlankPad(char* buffer, u32 length);
XCS_API void zutMapRCTo8bit(xcsRC* code);
XCS_API void zutMapRCFrom8bit(xcsRC* code);
XCS_API xcsRC zutDisplayCSPError(HSUBPOOL subpool, u32 exitCode, xcsRC code, XMSA inserts);
XCS_API u32 zutAlors(xcsRC code, u32* compCode, u32* reason);
XCS_API xcsRC zutPDCROnZError(u16 component, u16 function, u32 probe, DumpChain* chain);
XCS_API xcsRC zutPDCROnOSError(int error, u16 component, u16 function, u32 probe,
                               const char* call, const char* object);
XCS_API xcsRC zutDoPDCROnCSError(xcsRC code, u16 component, u16 function, u32 probe,
                                 DumpChain* chain);
