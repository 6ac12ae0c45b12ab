/* vksc.h as a program outside the delivery uses it, compiled alone in C
 * and in C++ (the build's tests vksc.header.*). */
#include "vksc.h"

int vkscUse(void);

int vkscUse(void) {
  char buffer[USC_PARSE_BUFFER_LENGTH];
  int32_t length = 0;
  int32_t error[USC_ERR_VALUES];
  VkChannelType type = VKCHT_CLUSSDR;
  UscErrChannelType code = USC_ERRCHL_CLUSSDR;
  if (uscParse("DISPLAY QMGR", buffer, &length, error) != 0) return error[USC_ERR_LENGTH];
  return length + (int)sizeof(PcfHeader) + (int)type + (int)code + VKCMD_INQUIRE_Q_MGR;
}
