// The converter of programmable command messages ("VKADMIN ", "VKEVENT ",
// "VKPCF   ").  Until the converter of their structures is written, such
// a message is answered as a format without a converter: 2110, nothing
// converted and the data left as it was.
#include "vkdc.h"

XCS_API i32 vwb_admin(vwbContext* /*c*/) {
  XTR_FUNCTION(fn22::vwb_admin);
  XTR_RETURN(VKRC_FORMAT_ERROR);
}
