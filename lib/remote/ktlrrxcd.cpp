// The channel definition file and the client channel table (rrx.h), as far
// as the control commands reach them while the channel code is not there:
// no file can be opened, so the open records the missing file in the work
// structure's error block and returns it, and the operations on an open
// file are never reached (a handle can only come from an open).
#include "rrx.h"

XCS_API xcsRC rrxOpenChannelDef(u32 mode, u32, const char* fileName, RCHN** handle, RWRK* work) {
  XTR_FUNCTION(fn20::rrxOpenChannelDef);
  XTR_PARMS("Mode(%u) File(%s)", mode, fileName != nullptr ? fileName : "");
  *handle = nullptr;
  const char* name = fileName != nullptr && fileName[0] != '\0'
                         ? (fileName[0] == '*' || fileName[0] == '!' ? "KTLCLCHL.TAB" : fileName)
                         : "KTLRFCDA.DAT";
  rrxError(&work->Error, rrcE_FILE_NOT_FOUND, 0, 0, -1, name, 0, nullptr, 0, nullptr);
  XTR_RETURN(rrcE_FILE_NOT_FOUND);
}

XCS_API xcsRC rrxReadChannelDef(RCHN*, const char*, u32, u16*, void*, RWRK* work) {
  XTR_FUNCTION(fn20::rrxReadChannelDef);
  rrxError(&work->Error, rrcE_BAD_PARAMETER, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
  XTR_RETURN(rrcE_BAD_PARAMETER);
}

XCS_API xcsRC rrxWriteChannelDef(RCHN*, const void*, RWRK* work) {
  XTR_FUNCTION(fn20::rrxWriteChannelDef);
  rrxError(&work->Error, rrcE_BAD_PARAMETER, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
  XTR_RETURN(rrcE_BAD_PARAMETER);
}

XCS_API xcsRC rrxCloseChannelDef(RCHN*, RWRK* work) {
  XTR_FUNCTION(fn20::rrxCloseChannelDef);
  rrxError(&work->Error, rrcE_BAD_PARAMETER, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
  XTR_RETURN(rrcE_BAD_PARAMETER);
}

XCS_API xcsRC rrxGetFirstChannelDef(RCHN*, const char*, u16*, void*, RWRK* work) {
  XTR_FUNCTION(fn20::rrxGetFirstChannelDef);
  rrxError(&work->Error, rrcE_BAD_PARAMETER, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
  XTR_RETURN(rrcE_BAD_PARAMETER);
}

XCS_API xcsRC rrxGetNextChannelDef(RCHN*, u16*, void*, RWRK* work) {
  XTR_FUNCTION(fn20::rrxGetNextChannelDef);
  rrxError(&work->Error, rrcE_BAD_PARAMETER, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
  XTR_RETURN(rrcE_BAD_PARAMETER);
}
